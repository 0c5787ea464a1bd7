#pragma once

// A phone and a desktop on two networks of their own: named network namespaces P and D joined by
// a local network and a wide-area link, each a veth pair.
//
//   P: veth-lan 10.77.0.1/24 (broadcast), veth-wan 100.64.0.1/10, lo
//   D: lan-desk 10.77.0.2/24 (broadcast), wan-desk 100.64.0.2/10 and 100.64.0.3/10, lo
//
// 100.64.0.0/10 is shared address space, not a private network: a search of the private network
// never uses the wide-area link. The calling thread lives in P from construction to destruction;
// Desktop_scope moves it into D for a while, and what it opens there (listeners, the desktop's
// outgoing sockets) stays in D. A network namespace belongs to a thread, so tests build both ends
// on the thread that runs their event loop. Needs root and ip (iproute2).
//
// The namespaces are named "cvpd<pid>p" and "cvpd<pid>d"; a run that was killed leaves them
// behind, and the next one deletes those whose process is gone.

#include <QDeadlineTimer>
#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <unistd.h>

namespace corvantic::companion::testing {

class Phone_desktop_namespaces {
public:
    static constexpr char const* phone_lan_link = "veth-lan";
    static constexpr char const* phone_lan_address = "10.77.0.1";
    static constexpr char const* desktop_lan_address = "10.77.0.2";
    static constexpr char const* relay_address = "100.64.0.2";
    static constexpr char const* relay_authority_address = "100.64.0.3";

    Phone_desktop_namespaces()
    {
        if (::geteuid() != 0) {
            m_skip_reason = "needs root to create network namespaces";
            return;
        }
        m_ip = QStandardPaths::findExecutable(QStringLiteral("ip"));
        if (m_ip.isEmpty()) {
            m_skip_reason = "needs ip (iproute2)";
            return;
        }
        remove_leftovers();
        QString const tag = QStringLiteral("%1%2").arg(QLatin1StringView(prefix)).arg(::getpid());
        m_phone = tag + u'p';
        m_desktop = tag + u'd';
        for (QString const& name : { m_phone, m_desktop }) {
            (void)ip({ QStringLiteral("netns"), QStringLiteral("del"), name });
            m_failure.clear(); // there was none to delete
            if (!ip({ QStringLiteral("netns"), QStringLiteral("add"), name })) {
                m_skip_reason = "network namespaces cannot be made here: " + m_failure;
                m_failure.clear();
                return;
            }
            m_created.append(name);
        }
        if (!configure())
            return;
        m_saved = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (m_saved < 0 || !enter(m_phone)) {
            m_failure = "cannot enter the phone's namespace: " + std::string(std::strerror(errno));
            return;
        }
        m_in_phone = true;
    }

    Phone_desktop_namespaces(Phone_desktop_namespaces const&) = delete;
    Phone_desktop_namespaces& operator=(Phone_desktop_namespaces const&) = delete;

    ~Phone_desktop_namespaces()
    {
        if (m_saved >= 0) {
            (void)::setns(m_saved, CLONE_NEWNET);
            ::close(m_saved);
        }
        for (QString const& name : m_created)
            (void)ip({ QStringLiteral("netns"), QStringLiteral("del"), name });
    }

    // Empty when the machine can make the namespaces; otherwise why the test skips.
    [[nodiscard]] std::string const& skip_reason() const { return m_skip_reason; }
    [[nodiscard]] bool ready() const { return m_in_phone && m_failure.empty(); }
    [[nodiscard]] std::string const& failure() const { return m_failure; }
    [[nodiscard]] QString const& phone_namespace() const { return m_phone; }
    [[nodiscard]] QString const& desktop_namespace() const { return m_desktop; }

    // The calling thread in D while it lives, back in P after.
    class Desktop_scope {
    public:
        explicit Desktop_scope(Phone_desktop_namespaces& namespaces)
            : m_namespaces(namespaces)
            , m_entered(namespaces.enter(namespaces.m_desktop))
        {
        }
        Desktop_scope(Desktop_scope const&) = delete;
        Desktop_scope& operator=(Desktop_scope const&) = delete;
        ~Desktop_scope()
        {
            if (m_entered)
                (void)m_namespaces.enter(m_namespaces.m_phone);
        }
        [[nodiscard]] bool entered() const { return m_entered; }

    private:
        Phone_desktop_namespaces& m_namespaces;
        bool m_entered = false;
    };

    // Takes the phone's local network link down or up, and waits until the kernel reports it so.
    bool set_phone_lan(bool up)
    {
        QString const link = QLatin1StringView(phone_lan_link);
        if (!in(m_phone,
                { QStringLiteral("link"), QStringLiteral("set"), link,
                    up ? QStringLiteral("up") : QStringLiteral("down") }))
            return false;
        return wait_for_link(m_phone, link, up);
    }

    // Runs ip with `arguments`; on failure failure() says why.
    bool ip(QStringList const& arguments, QByteArray* output = nullptr)
    {
        QProcess process;
        process.start(m_ip, arguments);
        if (!process.waitForFinished(60'000)) {
            process.kill();
            process.waitForFinished();
            m_failure = "ip " + arguments.join(u' ').toStdString() + " did not finish";
            return false;
        }
        if (output)
            *output = process.readAllStandardOutput();
        if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
            m_failure = "ip " + arguments.join(u' ').toStdString()
                + " failed: " + process.readAllStandardError().trimmed().toStdString();
            return false;
        }
        return true;
    }

private:
    static constexpr char const* prefix = "cvpd";

    // Namespaces of this fixture whose process no longer runs.
    void remove_leftovers()
    {
        QByteArray listed;
        bool const found = ip({ QStringLiteral("netns"), QStringLiteral("list") }, &listed);
        m_failure.clear();
        if (!found)
            return;
        for (QByteArray const& line : listed.split('\n')) {
            QString const name = QString::fromUtf8(line.trimmed().split(' ').value(0));
            if (!name.startsWith(QLatin1StringView(prefix)) || name.size() < 6)
                continue;
            QString const pid = name.mid(4, name.size() - 5);
            bool number = false;
            (void)pid.toLongLong(&number);
            if (number && !QDir(QStringLiteral("/proc/") + pid).exists())
                (void)ip({ QStringLiteral("netns"), QStringLiteral("del"), name });
            m_failure.clear(); // another run may have removed it first
        }
    }

    bool enter(QString const& name)
    {
        int const fd = ::open(QStringLiteral("/run/netns/%1").arg(name).toLocal8Bit().constData(),
            O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        bool const entered = ::setns(fd, CLONE_NEWNET) == 0;
        ::close(fd);
        return entered;
    }

    // Runs ip with `arguments` in the namespace `name`: a child process starts in the namespace
    // of the thread that starts it. (ip's own -n wants mounts the build root does not allow.)
    bool in(QString const& name, QStringList const& arguments, QByteArray* output = nullptr)
    {
        int const here = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (here < 0 || !enter(name)) {
            m_failure = "cannot enter " + name.toStdString() + ": " + std::strerror(errno);
            if (here >= 0)
                ::close(here);
            return false;
        }
        bool const done = ip(arguments, output);
        bool const back = ::setns(here, CLONE_NEWNET) == 0;
        ::close(here);
        if (!back && done)
            m_failure = "cannot return from " + name.toStdString();
        return done && back;
    }

    bool configure()
    {
        auto const s = [](char const* text) { return QString::fromLatin1(text); };
        bool const made = in(m_phone, { s("link"), s("set"), s("lo"), s("up") })
            && in(m_desktop, { s("link"), s("set"), s("lo"), s("up") })
            && in(m_phone,
                { s("link"), s("add"), s("veth-lan"), s("type"), s("veth"), s("peer"), s("name"),
                    s("lan-desk"), s("netns"), m_desktop })
            && in(m_phone,
                { s("link"), s("add"), s("veth-wan"), s("type"), s("veth"), s("peer"), s("name"),
                    s("wan-desk"), s("netns"), m_desktop })
            && in(m_phone,
                { s("address"), s("add"), s("10.77.0.1/24"), s("brd"), s("+"), s("dev"),
                    s("veth-lan") })
            && in(m_phone, { s("address"), s("add"), s("100.64.0.1/10"), s("dev"), s("veth-wan") })
            && in(m_desktop,
                { s("address"), s("add"), s("10.77.0.2/24"), s("brd"), s("+"), s("dev"),
                    s("lan-desk") })
            && in(
                m_desktop, { s("address"), s("add"), s("100.64.0.2/10"), s("dev"), s("wan-desk") })
            && in(
                m_desktop, { s("address"), s("add"), s("100.64.0.3/10"), s("dev"), s("wan-desk") })
            && in(m_phone, { s("link"), s("set"), s("veth-lan"), s("up") })
            && in(m_phone, { s("link"), s("set"), s("veth-wan"), s("up") })
            && in(m_desktop, { s("link"), s("set"), s("lan-desk"), s("up") })
            && in(m_desktop, { s("link"), s("set"), s("wan-desk"), s("up") });
        return made && wait_for_link(m_phone, s("veth-lan"), true)
            && wait_for_link(m_phone, s("veth-wan"), true)
            && wait_for_link(m_desktop, s("lan-desk"), true)
            && wait_for_link(m_desktop, s("wan-desk"), true);
    }

    // The kernel reports a link's carrier a little after it was set.
    bool wait_for_link(QString const& name, QString const& link, bool up)
    {
        QDeadlineTimer const deadline(30'000);
        for (;;) {
            QByteArray shown;
            if (!in(name,
                    { QStringLiteral("-o"), QStringLiteral("link"), QStringLiteral("show"),
                        QStringLiteral("dev"), link },
                    &shown))
                return false;
            // A link set down shows "state DOWN"; one set up waits for its peer's carrier.
            if (shown.contains(up ? "state UP" : "state DOWN"))
                return true;
            if (deadline.hasExpired()) {
                m_failure = link.toStdString() + " did not go " + (up ? "up" : "down") + ": "
                    + shown.trimmed().toStdString();
                return false;
            }
            QThread::msleep(20);
        }
    }

    QString m_ip;
    QString m_phone;
    QString m_desktop;
    QStringList m_created;
    int m_saved = -1;
    bool m_in_phone = false;
    std::string m_skip_reason;
    std::string m_failure;
};

} // namespace corvantic::companion::testing
