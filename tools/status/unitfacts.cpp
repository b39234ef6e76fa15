#include "tools/status/unitfacts.h"

#include <arpa/inet.h>
#include <cerrno>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QThread>

#include "platform/configkeys.h"
#include "platform/configrules.h"
#include "platform/logtexts.h"
#include "platform/network.h"
#include "platform/paths.h"
#include "platform/statekeys.h"
#include "platform/thresholds.h"

namespace UnitFacts {

namespace {

// A text of the controller's log as a pattern: its blanks at either end stand for any run of white space
// there (QDebug adds one between items).
QString pattern(const char* text)
{
    return QRegularExpression::escape(QLatin1String(text).trimmed());
}

// The lines of the controller's command log that tell its start and the changes it logs. A plain prefix is
// tried before each pattern: the log holds many thousand lines of other kinds.
const QRegularExpression kBanner(
    QStringLiteral("^%1\\s+%2\\b").arg(pattern(LogTexts::kStarting), pattern(LogTexts::kProduct)));
const QRegularExpression kTethering(QStringLiteral("^%1\\s+(true|false)").arg(pattern(LogTexts::kTetheringChanged)));
// The address and the port as QDebug quotes a text, or bare.
const QRegularExpression kStreamStart(QStringLiteral("^%1\\s+\"?([^\"\\s]*)\"?\\s+%2\\s+\"?([^\"\\s]*)\"?")
                                          .arg(pattern(LogTexts::kStreamStarting), pattern(LogTexts::kStreamPort)));
const QString kStartingPrefix = QLatin1String(LogTexts::kStarting).trimmed();
const QString kTetheringPrefix = QLatin1String(LogTexts::kTetheringChanged).trimmed();
const QString kStreamPrefix = QLatin1String(LogTexts::kStreamStarting).trimmed();

std::optional<double> number(const QSettings& store, const char* key)
{
    const QVariant value = store.value(QLatin1String(key));
    if (!value.isValid())
        return std::nullopt;
    bool ok = false;
    const double result = value.toString().trimmed().toDouble(&ok);
    return ok ? std::optional<double>(result) : std::nullopt;
}

QString text(const QSettings& store, const char* key)
{
    return store.value(QLatin1String(key)).toString();
}

// A sensor-board temperature in hundredths of a degree, as degrees; none for a missing reading.
std::optional<double> hundredths(const QSettings& store, const char* key)
{
    const std::optional<double> raw = number(store, key);
    if (!raw || *raw == StateValues::kNoTemperature)
        return std::nullopt;
    return *raw / 100.0;
}

// The file's last `limit` bytes (all of it for 0), from a whole line on: a service that reads the command log
// every second reads only as far back as it needs.
QByteArray readTail(const QString& path, qint64 limit)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    if (limit <= 0 || file.size() <= limit)
        return file.readAll();
    file.seek(file.size() - limit);
    const QByteArray tail = file.read(limit);
    const int firstEnd = tail.indexOf('\n');
    return firstEnd < 0 ? QByteArray() : tail.mid(firstEnd + 1);
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

double ageSeconds(const ::McuLink::FileStamp& stamp)
{
    const double now = QDateTime::currentMSecsSinceEpoch() / 1000.0;
    // Tenths of a second: the watch itself takes up to about a second.
    return qRound64(qMax(0.0, now - stamp.modifiedNs / 1e9) * 10) / 10.0;
}

// The unit's IPv4 address on an interface (the one towards the phone), or an empty text.
QString interfaceAddress(const QString& name)
{
    QString found;
    ifaddrs* list = nullptr;
    if (name.isEmpty() || getifaddrs(&list) != 0)
        return found;
    for (const ifaddrs* at = list; at != nullptr && found.isEmpty(); at = at->ifa_next) {
        if (at->ifa_addr == nullptr || at->ifa_addr->sa_family != AF_INET || name != QLatin1String(at->ifa_name))
            continue;
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(at->ifa_addr)->sin_addr, text, sizeof text))
            found = QLatin1String(text);
    }
    freeifaddrs(list);
    return found;
}

// Whether the unit's web page answers its state request on loopback within a second: what a phone gets
// (the service answers a request without a Host header, as a script sends it).
bool webAnswers(int port)
{
    constexpr int kWaitMs = 1000;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QByteArray answer;
    QElapsedTimer clock;
    clock.start();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 || errno == EINPROGRESS) {
        pollfd ready { fd, POLLOUT, 0 };
        int error = 0;
        socklen_t length = sizeof error;
        if (::poll(&ready, 1, kWaitMs) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0
            && error == 0) {
            constexpr char kRequest[] = "GET /api/state HTTP/1.0\r\n\r\n";
            ::send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL);
            char buffer[64];
            while (answer.size() < 12 && clock.elapsed() < kWaitMs) {
                pollfd readable { fd, POLLIN, 0 };
                if (::poll(&readable, 1, static_cast<int>(kWaitMs - clock.elapsed())) != 1)
                    break;
                const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
                if (got <= 0)
                    break;
                answer.append(buffer, static_cast<int>(got));
            }
        }
    }
    ::close(fd);
    return answer.startsWith("HTTP/1.") && answer.mid(9, 3) == "200";
}

QString serviceState(const char* unit)
{
    // A unit under another root is a sandbox, which has no service of its own; without systemd there is
    // nobody to ask.
    if (!Paths::root().isEmpty() || !QFileInfo(QStringLiteral("/run/systemd/system")).isDir()
        || QStandardPaths::findExecutable(QStringLiteral("systemctl")).isEmpty())
        return QStringLiteral("unknown");
    QProcess systemctl;
    systemctl.start(QStringLiteral("systemctl"), { QStringLiteral("is-active"), QLatin1String(unit) });
    if (!systemctl.waitForFinished(5000)) {
        systemctl.kill();
        systemctl.waitForFinished(1000);
        return QStringLiteral("unknown");
    }
    const QString state = QString::fromLocal8Bit(systemctl.readAllStandardOutput()).trimmed();
    return state.isEmpty() ? QStringLiteral("unknown") : state;
}

// Whether a controller runs on this root: it holds its instance lock for its life, with its process id in
// it, and removes the file when it ends. Only read here: taking the lock, even for a moment, would turn a
// controller away that starts at that moment.
Controller controllerProcess()
{
    Controller process;
    QFile lock(Paths::resolve(QLatin1String(Paths::kInstanceLock)));
    if (!lock.open(QIODevice::ReadOnly)) {
        if (!lock.exists())
            process.running = false;
        return process;
    }
    const QByteArray content = lock.read(64);
    bool ok = false;
    const qint64 pid = content.left(content.indexOf('\n')).trimmed().toLongLong(&ok);
    if (ok && pid > 0)
        process.pid = pid;
    // The holder is a controller when its name says so (the kernel keeps the first 15 characters); a pid
    // that is not seen here is another PID namespace's or one that died without removing its lock.
    QFile name(QStringLiteral("/proc/%1/comm").arg(pid));
    if (ok && pid > 0 && name.open(QIODevice::ReadOnly) && name.readAll().startsWith("hx4471"))
        process.running = true;
    return process;
}

Mcu mcuLink(const QString& stateFile, int watchMs)
{
    Mcu link;
    const ::McuLink::FileStamp mcuLog = ::McuLink::stampOf(Paths::resolve(QLatin1String(Paths::kMcuLog)));
    if (mcuLog.exists)
        link.mcuLogAgeS = ageSeconds(mcuLog);
    ::McuLink::FileStamp last = ::McuLink::stampOf(stateFile);
    if (!last.exists)
        return link;
    QElapsedTimer clock;
    clock.start();
    ::McuLink::RewriteJudge judge;
    while (clock.elapsed() < watchMs && !link.alive) {
        QThread::msleep(::McuLink::kWatchStepMs);
        const ::McuLink::FileStamp now = ::McuLink::stampOf(stateFile);
        if (now != last) {
            judge.rewritten(clock.elapsed());
            last = now;
        }
        link.alive = judge.alive(clock.elapsed());
    }
    if (last.exists)
        link.stateFileAgeS = ageSeconds(last);
    return link;
}

// Tethering, the network stream and the local output as the controller last logged them since its last
// start (it starts untethered with the local output on and logs each change).
void fromCommandLog(const QList<CommandLog::Entry>& log, int warnings, Facts& facts)
{
    int start = -1;
    for (int i = log.size() - 1; i >= 0 && start < 0; --i) {
        if (log[i].message.startsWith(kStartingPrefix) && kBanner.match(log[i].message).hasMatch())
            start = i;
    }
    if (start >= 0) {
        facts.controller.lastStart = log[start].stamp;
        bool tethered = false;
        QString localOutput = QStringLiteral("on");
        QString streamAddress;
        QString streamPort;
        bool streaming = false;
        for (int i = start + 1; i < log.size(); ++i) {
            const QString& message = log[i].message;
            QRegularExpressionMatch match;
            if (message.startsWith(kTetheringPrefix) && (match = kTethering.match(message)).hasMatch()) {
                tethered = match.captured(1) == QLatin1String("true");
            } else if (message.startsWith(kStreamPrefix) && (match = kStreamStart.match(message)).hasMatch()) {
                streaming = true;
                streamAddress = match.captured(1);
                streamPort = match.captured(2);
            } else if (message.startsWith(QLatin1String(LogTexts::kStreamStopping))) {
                streaming = false;
            } else if (message.startsWith(QLatin1String(LogTexts::kLocalOutputStopped))) {
                localOutput = QStringLiteral("off");
            } else if (message.startsWith(QLatin1String(LogTexts::kLocalOutputStarted))) {
                localOutput = QStringLiteral("on");
            } else if (message.startsWith(QLatin1String(LogTexts::kLocalOutputFailed))) {
                localOutput = QStringLiteral("failed");
            } else if (message.startsWith(QLatin1String(LogTexts::kShutdownTriggered))) {
                facts.controller.shutdownAsked = log[i].stamp;
            }
        }
        facts.tethering.tethered = tethered;
        facts.video.localOutput = localOutput;
        facts.video.networkStream = streaming;
        if (streaming) {
            facts.video.streamAddress = streamAddress;
            facts.video.streamPort = streamPort;
        }
    }

    for (int i = log.size() - 1; i >= 0 && facts.warnings.size() < warnings; --i) {
        if (CommandLog::isWarning(log[i]))
            facts.warnings.prepend(log[i]);
    }
}

} // namespace

Facts gather(const Options& options)
{
    Facts facts;
    facts.root = Paths::root().isEmpty() ? QStringLiteral("/") : Paths::root();
    facts.time = QDateTime::currentDateTime().toString(Qt::ISODate);
    facts.service = options.askService ? serviceState("hx4471") : QStringLiteral("unknown");

    const QString stateFile = Paths::resolve(QLatin1String(Paths::kStateFile));
    facts.stateFile = stateFile;
    facts.stateFilePresent = QFileInfo::exists(stateFile);
    const QSettings state(stateFile, QSettings::IniFormat);
    const QSettings config(Paths::resolve(QLatin1String(Paths::kConfigFile)), QSettings::IniFormat);

    facts.controller = controllerProcess();
    facts.controller.softwareVersion = text(state, StateKeys::kSoftwareVersion);
    facts.mcuLink = mcuLink(stateFile, options.mcuWatchMs);
    facts.mcuLink.firmwareVersion = text(state, StateKeys::kMcuVersion);

    Battery& battery = facts.battery;
    battery.voltageMv = number(state, StateKeys::kBatteryVoltage);
    battery.currentMa = number(state, StateKeys::kBatteryCurrent);
    battery.state = number(state, StateKeys::kBatteryState);
    if (battery.voltageMv)
        battery.band = *battery.voltageMv < Thresholds::kBatteryVoltageMv.underBelow ? QStringLiteral("low")
            : *battery.voltageMv > Thresholds::kBatteryVoltageMv.overAbove           ? QStringLiteral("high")
                                                                                     : QStringLiteral("normal");

    // The lamp level is in percent, StateValues::kLampSwitchedOff once the lamp is switched off.
    facts.lamp.levelPercent = number(state, StateKeys::kCameraLamp);
    if (facts.lamp.levelPercent)
        facts.lamp.on = *facts.lamp.levelPercent > 0;

    const std::optional<double> sonde = number(state, StateKeys::kSondeEnabled);
    if (sonde)
        facts.sonde.on = *sonde == 1;
    facts.sonde.frequency = text(state, StateKeys::kSondeFrequency);
    if (facts.sonde.frequency.isEmpty())
        facts.sonde.frequency = QLatin1String(StateValues::kDefaultSondeFrequency);

    // The controller writes the probe's flag only when it changes, so a unit that never saw it has no key.
    const std::optional<double> probe = number(state, StateKeys::kPeriboreDetected);
    if (probe)
        facts.probePresent = *probe == 1;
    else if (facts.stateFilePresent)
        facts.probePresent = false;

    Coiler& coiler = facts.coiler;
    coiler.count = number(state, StateKeys::kCameraCoiler);
    coiler.offsetM = number(state, StateKeys::kCameraCoilerOffset).value_or(0.0);
    // The scale the controller uses: its default in place of one that is no sensible number.
    const std::optional<double> scale = number(config, ConfigKeys::kEncoderScalar);
    coiler.metresPerCount
        = scale && ConfigRules::isSensibleEncoderScale(*scale) ? *scale : ConfigRules::kDefaultEncoderScale;
    if (coiler.count)
        coiler.distanceM = coiler.offsetM + *coiler.count * coiler.metresPerCount;

    facts.temperatures = { number(state, StateKeys::kTemperatureCM3), number(state, StateKeys::kTemperatureInternal),
        hundredths(state, StateKeys::kTemperatureBoost), hundredths(state, StateKeys::kTemperatureLed) };
    facts.supplies = { number(state, StateKeys::kVoltageInter), number(state, StateKeys::kVoltageEncoder),
        number(state, StateKeys::kVoltageCamera), number(state, StateKeys::kVoltageSonde) };
    facts.currents = { number(state, StateKeys::kCurrentLedOut), number(state, StateKeys::kCurrentInter),
        number(state, StateKeys::kCurrentLedPeribore) };

    fromCommandLog(
        CommandLog::parse(readTail(Paths::resolve(QLatin1String(Paths::kCommandLog)), options.commandLogReadLimit)),
        options.warnings, facts);

    // The network as the unit sees it: the phone is the default gateway, the app connection a TCP
    // connection to the app's port there (the kernel's table sits next to the routing table).
    const QString routeTable = Paths::resolve(QLatin1String(Paths::kRouteTable));
    const Network::DefaultRoute route = Network::defaultRoute(readAll(routeTable));
    facts.tethering.phone = route.gateway;
    facts.tethering.interface = route.interface;
    const QString tcpTable = QFileInfo(routeTable).path() + QStringLiteral("/tcp");
    if (QFileInfo::exists(tcpTable)) {
        facts.app.connected
            = !route.gateway.isEmpty() && Network::hasEstablished(readAll(tcpTable), route.gateway, Network::kAppPort);
        if (*facts.app.connected)
            facts.app.peer = route.gateway + QLatin1Char(':') + QString::number(Network::kAppPort);
    }

    // The web page: its service, whether it answers, and where a tethered phone opens it.
    facts.web.service = options.askService ? serviceState("hx4471-web") : QStringLiteral("unknown");
    if (options.webPort > 0)
        facts.web.answering = webAnswers(options.webPort);
    const QString unitAddress = interfaceAddress(route.interface);
    if (!unitAddress.isEmpty())
        facts.web.address = QStringLiteral("http://%1/").arg(unitAddress);
    return facts;
}

} // namespace UnitFacts
