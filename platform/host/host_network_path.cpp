#include "mobile/src/platform/network_path.h"

#include <QFile>
#include <QHostAddress>
#include <QNetworkInterface>

#include <array>
#include <cstring>
#include <limits>

namespace corvantic_mobile::platform {

bool is_local_interface(QString const& interface_name, bool can_broadcast)
{
    QNetworkInterface const interface = QNetworkInterface::interfaceFromName(interface_name);
    if (!interface.isValid() || !can_broadcast)
        return false;
    QNetworkInterface::InterfaceFlags const flags = interface.flags();
    return flags.testFlag(QNetworkInterface::IsUp)
        && !flags.testFlag(QNetworkInterface::IsLoopBack);
}

// The IPv4 default route of the lowest metric, as "<interface> via <gateway>" (the gateway left
// out for a route without one). The kernel's route table of the calling thread's network
// namespace; IPv6 has no default network of its own here.
QString default_network_path()
{
    QFile table(QStringLiteral("/proc/thread-self/net/route"));
    if (!table.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    constexpr unsigned route_up = 0x1;
    constexpr unsigned route_via_gateway = 0x2;
    QString best;
    long best_metric = std::numeric_limits<long>::max();
    table.readLine(); // the column names
    while (!table.atEnd()) {
        QList<QByteArray> const columns = table.readLine().simplified().split(' ');
        // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
        if (columns.size() < 8)
            continue;
        bool numbers = true;
        bool ok = false;
        unsigned const destination = columns[1].toUInt(&ok, 16);
        numbers = numbers && ok;
        quint32 const gateway = columns[2].toUInt(&ok, 16);
        numbers = numbers && ok;
        unsigned const flags = columns[3].toUInt(&ok, 16);
        numbers = numbers && ok;
        long const metric = columns[6].toLong(&ok);
        numbers = numbers && ok;
        unsigned const mask = columns[7].toUInt(&ok, 16);
        numbers = numbers && ok;
        if (!numbers || destination != 0 || mask != 0 || !(flags & route_up)
            || metric >= best_metric)
            continue;
        best_metric = metric;
        best = QString::fromLocal8Bit(columns[0]);
        if (flags & route_via_gateway) {
            // The table prints the address's bytes, in network order, read as a number of the
            // machine's byte order: in memory they are in network order again.
            std::array<quint8, 4> bytes {};
            std::memcpy(bytes.data(), &gateway, bytes.size());
            QHostAddress const address(static_cast<quint32>((quint32(bytes[0]) << 24)
                | (quint32(bytes[1]) << 16) | (quint32(bytes[2]) << 8) | bytes[3]));
            best += QStringLiteral(" via ") + address.toString();
        }
    }
    return best;
}

} // namespace corvantic_mobile::platform
