#include "mobile/src/mobile_network_change_observer.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QThread>

#include <array>
#include <cerrno>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvantic_mobile {

namespace {

// Links and addresses as rtnetlink reports them to a socket of the network namespace the
// observer was started in.
class Host_network_change_observer final : public Mobile_network_change_observer {
public:
    ~Host_network_change_observer() override { stop(); }

    bool start(std::function<void()> changed) override
    {
        stop();
        // The notifier calls back on the thread it lives on, which must be the main thread.
        QCoreApplication const* const application = QCoreApplication::instance();
        if (!application || QThread::currentThread() != application->thread())
            return false;
        int const fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (fd < 0)
            return false;
        sockaddr_nl address {};
        address.nl_family = AF_NETLINK;
        address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
        if (::bind(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0) {
            ::close(fd);
            return false;
        }
        m_fd = fd;
        m_changed = std::move(changed);
        m_notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        QObject::connect(
            m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(), [this] { drain(); });
        return true;
    }

    void stop() override
    {
        m_notifier.reset();
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        m_changed = nullptr;
    }

    [[nodiscard]] bool active() const override { return m_fd >= 0; }

private:
    void drain()
    {
        // The messages only say that something changed; a burst of them is one change.
        bool any = false;
        std::array<char, 16384> buffer {};
        for (;;) {
            ssize_t const received = ::recv(m_fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (received > 0) {
                any = true;
                continue;
            }
            if (received < 0 && errno == EINTR)
                continue;
            if (received < 0 && errno == ENOBUFS) { // the kernel dropped messages: still a change
                any = true;
                continue;
            }
            break;
        }
        if (!any)
            return;
        // Called from the event loop rather than from inside the notifier's signal, so that the
        // callback may stop or destroy this observer; a stop drops the call with the notifier.
        QMetaObject::invokeMethod(
            m_notifier.get(),
            [this] {
                std::function<void()> const changed = m_changed; // it may destroy this observer
                if (changed)
                    changed();
            },
            Qt::QueuedConnection);
    }

    int m_fd = -1;
    std::function<void()> m_changed;
    std::unique_ptr<QSocketNotifier> m_notifier;
};

} // namespace

std::unique_ptr<Mobile_network_change_observer> make_mobile_network_change_observer()
{
    return std::make_unique<Host_network_change_observer>();
}

} // namespace corvantic_mobile
