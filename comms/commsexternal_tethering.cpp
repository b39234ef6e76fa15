// Finding the phone: the tethering watch through ifconfig, and the default gateway from the routing table.
#include "comms/commsexternal.h"

#include <QDebug>
#include <QFile>
#include <QRegularExpression>

#include "comms/commsexternal_internal.h"
#include "platform/boardscript.h"
#include "platform/paths.h"
#include "platform/textrules.h"

using TextRules::isDottedQuad;

namespace {

// Upper bound of each ifconfig pipeline of a tick.
constexpr int kShellWaitMs = 30000;

// Stream port handed to the stream start script: 8001 for Ethernet tethering alone, else 49152.
constexpr char kStreamPortUsb[] = "49152";
constexpr char kStreamPortEthernet[] = "8001";

constexpr int kMobileNone = 0;
constexpr int kMobileUsb = 1;
constexpr int kMobileEthernet = 2;

constexpr char kBroadcastLine[] = "ifconfig | grep broadcast";
constexpr char kUsbLine[] = "ifconfig | grep usb0";
constexpr char kEthernetLine[] = "ifconfig | grep eth0";

// "inet A netmask M broadcast B": one interface with an IPv4 broadcast address.
constexpr int kBroadcastWords = 6;

// Routing table columns (split at tabs) and the default route's Destination and Mask.
constexpr int kRouteDestination = 1;
constexpr int kRouteGateway = 2;
constexpr int kRouteMask = 7;
constexpr int kRouteMinFields = 8;
constexpr char kAnyAddress[] = "00000000";
// The kernel writes about 128 bytes a route: room for thousands of routes, where a unit has a handful.
constexpr int kMaxRouteTableBytes = 1 << 20;

} // namespace

void commsExternal::commsExternalMonitorTethering()
{
    const QString address = getBroadcastAddress();
    m_mobileType = getMobileType();

    const bool tethered = !address.isEmpty();
    if (tethered)
        m_broadcastAddress = address;
    if (tethered == m_tethered)
        return;

    qInfo() << "Mobile Tethering state changed to " << tethered;
    m_tethered = tethered;
    if (tethered) {
        m_streamAddress = m_broadcastAddress;
        m_streamPort = QLatin1String(m_mobileType == kMobileEthernet ? kStreamPortEthernet : kStreamPortUsb);
        commsExternalStartStream();
    } else {
        qInfo() << "Stopping video stream";
        m_streamActive = false;
        commsExternalStopStream();
    }
}

QByteArray commsExternal::shellOutput(const QString& commandLine)
{
    return TextRules::upToNul(BoardScript::runShellLine(this, commandLine, kShellWaitMs));
}

QString commsExternal::getBroadcastAddress()
{
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    const QStringList words
        = QString::fromUtf8(shellOutput(QLatin1String(kBroadcastLine))).trimmed().split(blanks, Qt::SkipEmptyParts);
    if (words.size() != kBroadcastWords)
        return {};
    const QString candidate = words.last();
    if (!isDottedQuad(candidate)) {
        qWarning() << "Invalid Broadcast Address Found";
        return {};
    }
    return candidate;
}

int commsExternal::getMobileType()
{
    if (!shellOutput(QLatin1String(kUsbLine)).isEmpty())
        return kMobileUsb;
    if (!shellOutput(QLatin1String(kEthernetLine)).isEmpty())
        return kMobileEthernet;
    return kMobileNone;
}

QString commsExternal::defaultGateway() const
{
    QFile table(Paths::resolve(QLatin1String(Paths::kRouteTable)));
    if (!table.open(QIODevice::ReadOnly)) {
        qDebug() << "Couldn't read routing information";
        return {};
    }
    // Chunked reads up to a bound, not line reads: files under /proc report a size of 0. A table cut at the
    // bound loses its partial last line.
    QByteArray content;
    while (content.size() < kMaxRouteTableBytes) {
        const QByteArray chunk = table.read(kMaxRouteTableBytes - content.size());
        if (chunk.isEmpty())
            break;
        content += chunk;
    }
    table.close();
    if (content.size() >= kMaxRouteTableBytes)
        content.truncate(content.lastIndexOf('\n') + 1);
    const QList<QByteArray> lines = content.split('\n');

    for (const QByteArray& line : lines) {
        const QList<QByteArray> fields = line.split('\t');
        if (fields.size() < kRouteMinFields)
            continue;
        if (fields.at(kRouteDestination) != kAnyAddress || fields.at(kRouteMask) != kAnyAddress)
            continue;
        // The kernel writes the address as one 32-bit hexadecimal word in host byte order (little-endian
        // on the unit): the last pair is the first byte of the dotted form.
        const QByteArray gateway = fields.at(kRouteGateway);
        QStringList bytes;
        for (int pair = 3; pair >= 0; --pair) {
            bool ok = false;
            const uint value = gateway.mid(pair * 2, 2).toUInt(&ok, 16);
            bytes << QString::number(ok ? value : 0);
        }
        return bytes.join(QLatin1Char('.'));
    }
    return {};
}
