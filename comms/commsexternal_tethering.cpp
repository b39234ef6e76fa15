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

// What each check looks for in ifconfig's lines, as "ifconfig | grep WORD" would.
constexpr char kBroadcastWord[] = "broadcast";
constexpr char kUsbWord[] = "usb0";
constexpr char kEthernetWord[] = "eth0";
// Each check also prints ifconfig's exit status on a line of its own, last: without that line (the shell,
// ifconfig or grep could not start, out of descriptors or processes, or ran out of their wait) or with a
// status other than 0 the check failed, which is not the same as an interface that is not there.
constexpr char kStatusMarker[] = "hx4471-ifconfig-status ";

// "inet A netmask M broadcast B": one interface with an IPv4 broadcast address.
constexpr int kBroadcastWords = 6;

// The kernel writes about 128 bytes a route: room for thousands of routes, where a unit has a handful.
constexpr int kMaxRouteTableBytes = 1 << 20;

} // namespace

void commsExternal::commsExternalMonitorTethering()
{
    m_checkFailure.clear();
    const QString address = getBroadcastAddress();
    const int mobileType = getMobileType();
    // A check that failed tells nothing about the phone: the last state stands until one works again.
    if (!m_checkFailure.isEmpty()) {
        m_tetheringSpell.failed(
            QStringLiteral("Tethering check failed (%1), keeping the last state: %2")
                .arg(m_checkFailure, m_tethered ? QLatin1String("tethered") : QLatin1String("not tethered")));
        return;
    }
    m_tetheringSpell.succeeded(QStringLiteral("Tethering check works again"));
    m_mobileType = mobileType;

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

QByteArray commsExternal::checkOutput(const char* word)
{
    const QString commandLine = QStringLiteral("{ ifconfig; echo \"%1$?\"; } | grep -e %2 -e '^%1'")
                                    .arg(QLatin1String(kStatusMarker), QLatin1String(word));
    QByteArray output = TextRules::upToNul(BoardScript::runShellLine(this, commandLine, kShellWaitMs));
    const int end = output.endsWith('\n') ? output.size() - 1 : output.size();
    const int lineStart = output.lastIndexOf('\n', end - 1) + 1;
    const QByteArray last = output.mid(lineStart, end - lineStart);
    if (!last.startsWith(kStatusMarker)) {
        m_checkFailure = QStringLiteral("ifconfig did not run to its end");
        return {};
    }
    const QByteArray status = last.mid(int(sizeof(kStatusMarker)) - 1);
    if (status != "0") {
        m_checkFailure = QStringLiteral("ifconfig ended with status %1").arg(QString::fromLatin1(status));
        return {};
    }
    output.truncate(lineStart);
    return output;
}

QString commsExternal::getBroadcastAddress()
{
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    const QStringList words
        = QString::fromUtf8(checkOutput(kBroadcastWord)).trimmed().split(blanks, Qt::SkipEmptyParts);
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
    if (!checkOutput(kUsbWord).isEmpty())
        return kMobileUsb;
    if (!checkOutput(kEthernetWord).isEmpty())
        return kMobileEthernet;
    return kMobileNone;
}

QString commsExternal::defaultGateway()
{
    QFile table(Paths::resolve(QLatin1String(Paths::kRouteTable)));
    if (!table.open(QIODevice::ReadOnly)) {
        // No table is no route; one that is there but cannot be opened (out of descriptors) tells nothing
        // about the phone, which is still where it was last seen.
        if (!table.exists()) {
            qDebug() << "Couldn't read routing information";
            m_lastGateway.clear();
            return {};
        }
        m_routeSpell.failed(
            QStringLiteral("Couldn't read routing information (%1), keeping the last gateway %2")
                .arg(table.errorString(), m_lastGateway.isEmpty() ? QStringLiteral("(none)") : m_lastGateway));
        return m_lastGateway;
    }
    m_routeSpell.succeeded(QStringLiteral("Routing information readable again"));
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
    m_lastGateway = Network::defaultRoute(content).gateway;
    return m_lastGateway;
}
