// Finding the phone: the tethering watch through ifconfig, and the default gateway from the routing table.
#include "comms/commsexternal.h"

#include <QDebug>
#include <QFile>
#include <QRegularExpression>

#include "comms/commsexternal_internal.h"
#include "platform/boardscript.h"
#include "platform/logtexts.h"
#include "platform/network.h"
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

    qInfo() << LogTexts::kTetheringChanged << tethered;
    m_tethered = tethered;
    if (tethered) {
        m_streamAddress = m_broadcastAddress;
        m_streamPort = QLatin1String(m_mobileType == kMobileEthernet ? kStreamPortEthernet : kStreamPortUsb);
        commsExternalStartStream();
    } else {
        qInfo() << LogTexts::kStreamStopping;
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
    return Network::defaultRoute(content).gateway;
}
