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
constexpr int kAddressBytes = 4;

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
            || fields[kRouteMask] != kAnyAddress)
            continue;
        // The kernel writes the address as one 32-bit hexadecimal word in host byte order (little-endian on
        // the unit and a PC): the last pair is the first byte of the dotted form. A pair that is no
        // hexadecimal number reads as 0, as the controller has always read it.
        const QByteArray& gateway = fields[kRouteGateway];
        QStringList bytes;
        for (int pair = kAddressBytes - 1; pair >= 0; --pair) {
            bool ok = false;
            const uint value = gateway.mid(pair * 2, 2).toUInt(&ok, 16);
            bytes << QString::number(ok ? value : 0);
        }
        return { bytes.join(QLatin1Char('.')), QString::fromLatin1(fields[kRouteInterface].trimmed()) };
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
