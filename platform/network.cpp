#include "platform/network.h"

#include <QList>
#include <QStringList>

namespace Network {

namespace {

// The fields of a routing table line, tab-separated; the mask is followed by more.
constexpr int kRouteInterface = 0;
constexpr int kRouteDestination = 1;
constexpr int kRouteGateway = 2;
constexpr int kRouteMask = 7;
constexpr int kRouteMinFields = 8;
constexpr char kAnyAddress[] = "00000000";
constexpr int kAddressDigits = 8;

// A TCP table line: "sl local_address rem_address st ...", the remote as "AAAAAAAA:PPPP" in hexadecimal.
constexpr int kTcpRemote = 2;
constexpr int kTcpState = 3;
constexpr char kEstablished[] = "01";

} // namespace

DefaultRoute defaultRoute(const QByteArray& routeTable)
{
    for (const QByteArray& line : routeTable.split('\n')) {
        const QList<QByteArray> fields = line.split('\t');
        if (fields.size() < kRouteMinFields || fields[kRouteDestination] != kAnyAddress
            || fields[kRouteMask].trimmed() != kAnyAddress)
            continue;
        const QByteArray& field = fields[kRouteGateway];
        bool ok = false;
        const quint32 gateway = field.toUInt(&ok, 16);
        if (!ok || field.size() != kAddressDigits)
            return {};
        // The kernel writes the address in the host's byte order, little-endian on the unit and a PC.
        return { QStringLiteral("%1.%2.%3.%4")
                     .arg(gateway & 0xff)
                     .arg((gateway >> 8) & 0xff)
                     .arg((gateway >> 16) & 0xff)
                     .arg(gateway >> 24),
            QString::fromLatin1(fields[kRouteInterface].trimmed()) };
    }
    return {};
}

bool hasEstablished(const QByteArray& tcpTable, const QString& address, quint16 port)
{
    const QStringList octets = address.split(QLatin1Char('.'));
    if (octets.size() != 4)
        return false;
    quint32 value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | (octets[i].toUInt() & 0xff);
    const QByteArray wanted = QByteArray::number(value, 16).rightJustified(kAddressDigits, '0').toUpper() + ':'
        + QByteArray::number(port, 16).rightJustified(4, '0').toUpper();
    for (const QByteArray& line : tcpTable.split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > kTcpState && fields[kTcpRemote].toUpper() == wanted && fields[kTcpState] == kEstablished)
            return true;
    }
    return false;
}

} // namespace Network
