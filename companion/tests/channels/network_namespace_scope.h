#pragma once

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvantic::companion::testing {

// Moves the calling thread into a network namespace of its own with its loopback up, and back
// when it goes: what a test opens in between lives only there, so the relay may take port 443.
class Network_namespace_scope {
public:
    Network_namespace_scope()
    {
        m_saved = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (m_saved < 0) {
            m_failure = std::strerror(errno);
            return;
        }
        if (::unshare(CLONE_NEWNET) != 0) {
            m_failure = std::strerror(errno);
            return;
        }
        m_entered = true;
        int const probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq request {};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        bool up = probe >= 0 && ::ioctl(probe, SIOCGIFFLAGS, &request) == 0;
        if (up) {
            request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
            up = ::ioctl(probe, SIOCSIFFLAGS, &request) == 0;
        }
        if (!up)
            m_failure = std::string("loopback stays down: ") + std::strerror(errno);
        if (probe >= 0)
            ::close(probe);
    }
    Network_namespace_scope(Network_namespace_scope const&) = delete;
    Network_namespace_scope& operator=(Network_namespace_scope const&) = delete;
    ~Network_namespace_scope()
    {
        if (m_entered && ::setns(m_saved, CLONE_NEWNET) != 0)
            ADD_FAILURE() << "could not return to the test's network namespace";
        if (m_saved >= 0)
            ::close(m_saved);
    }

    [[nodiscard]] bool ready() const { return m_entered && m_failure.empty(); }
    [[nodiscard]] std::string const& failure() const { return m_failure; }

private:
    int m_saved = -1;
    bool m_entered = false;
    std::string m_failure;
};

} // namespace corvantic::companion::testing
