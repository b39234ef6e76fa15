// The controller driven from outside (hung scripts, stale locks, oversized files and tool output, an
// unwritable configuration, a web folder that comes and goes, a FIFO at the web path, the web file swapped
// every way, links at the logs and the lock, close web commands, stop signals, a second controller):
// the real hx4471-sandboxed in its own network namespace, with the MCU simulator on ROOT/dev/serial0 and
// the app simulator listening at the namespace's loopback, which the routing table gives as the gateway.
// Every case checks that the controller runs, polls on time as the MCU sees it, answers the app where the
// case touches it, and keeps what it should.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QThread>

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <ostream>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/boardscript.h"
#include "platform/paths.h"
#include "platform/version.h"
#include "support/controllerrun.h"
#include "support/procstatus.h"
#include "support/sandbox.h"
#include "support/wait.h"

namespace {

const QString kMcuSim = QStringLiteral(HX4471_SOURCE_DIR "/sim/mcusim/mcu_sim.py");
const QString kAppSim = QStringLiteral(HX4471_SOURCE_DIR "/sim/appsim/app_sim.py");

// What the stub ifconfig prints for a phone tethered over usb0, and a routing table whose default route
// goes through the loopback (127.0.0.1 as the kernel writes it), where the app simulator listens.
constexpr char kTetheredIfconfig[] = "usb0: flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500\n"
                                     "        inet 192.168.42.129  netmask 255.255.255.0  broadcast 192.168.42.255\n";
constexpr char kRouteTable[] = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
                               "usb0\t00000000\t0100007F\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";

// The poll runs every 150 ms; the loop may be held by what the controller waits for by design (a board
// script or the splash viewer up to 1000 ms, the tethering tick's tools), never for longer.
constexpr double kPollGapMs = 1500;
// With a board script that runs into its 1000 ms bound every 5 s, which can meet the sensor board's
// cycle of nine reads.
constexpr double kPollGapHungScriptMs = 2500;

// The start-up's first store of the state file comes well within this.
constexpr int kStartupMs = 10000;

using ProcStatus::openDescriptors;
using ProcStatus::processGone;

// Waits until a process has read the file as it was last written: opened it after the last change and
// closed it again without writing. A rewrite is two changes (the truncation, then the bytes); a reader woken
// by the first may open the file between them and find it empty, which is not the command read.
class ReadWatch
{
public:
    explicit ReadWatch(const QString& path)
        : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (m_fd >= 0)
            ::inotify_add_watch(m_fd, QFile::encodeName(path).constData(), IN_OPEN | IN_CLOSE_NOWRITE | IN_MODIFY);
    }
    ~ReadWatch()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool waitForRead(int timeoutMs = 5000)
    {
        bool openedSinceChange = false;
        bool readSinceChange = false;
        return waitUntil(
            [&] {
                alignas(struct inotify_event) char buffer[4096];
                const ssize_t length = ::read(m_fd, buffer, sizeof buffer);
                for (ssize_t at = 0; at < length;) {
                    const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
                    if (event->mask & IN_MODIFY)
                        openedSinceChange = readSinceChange = false;
                    if (event->mask & IN_OPEN)
                        openedSinceChange = true;
                    if ((event->mask & IN_CLOSE_NOWRITE) && openedSinceChange)
                        readSinceChange = true;
                    at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
                }
                return readSinceChange;
            },
            timeoutMs);
    }

private:
    int m_fd;
};

// The unit on a sandbox root: the MCU simulator on its serial port, the app simulator started inside the
// controller's namespace just before it, the stub tools showing the phone tethered.
class FaultUnit
{
public:
    FaultUnit()
    {
        sandbox.setState(QStringLiteral("ifconfig"), kTetheredIfconfig);
        sandbox.writeFile(QLatin1String(Paths::kRouteTable), kRouteTable);
        QDir().mkpath(sandbox.path(QStringLiteral("/mcusim")));
    }

    ~FaultUnit()
    {
        m_mcu.terminate();
        if (!m_mcu.waitForFinished(3000))
            m_mcu.kill();
        m_mcu.waitForFinished(3000);
    }

    bool startMcu()
    {
        m_mcu.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_mcu.start(QStringLiteral("python3"),
            { kMcuSim, QStringLiteral("--link"), sandbox.path(QLatin1String(Paths::kSerialPort)),
                QStringLiteral("--control"), sandbox.path(QStringLiteral("/mcusim")), QStringLiteral("--log"),
                mcuLog() });
        return waitUntil([&] {
            return m_mcu.state() == QProcess::Running
                && QFileInfo(sandbox.path(QLatin1String(Paths::kSerialPort))).isSymLink();
        });
    }

    // Starts the MCU, the app simulator and the controller; setup runs in the controller's shell before it.
    bool start(const QString& setup = QString())
    {
        if (!startMcu())
            return false;
        const QString app = QStringLiteral(
            "python3 '%1' --address 127.0.0.1 --port 8082 --keepalive 2 --control \"$ROOT/app.sock\" "
            "--summary \"$ROOT/app.json\" --log \"$ROOT/app.log\" --quiet --unit-version " HX4471_VERSION " &\n"
            "for i in $(seq 100); do [ -S \"$ROOT/app.sock\" ] && break; sleep 0.05; done\n%2")
                                .arg(kAppSim, controllerSetup);
        if (!controller.startWithSetup(sandbox, setup.isEmpty() ? app : setup + QLatin1Char('\n') + app))
            return false;
        m_started.start();
        return controller.waitForOutput(QStringLiteral("stop connection state: true"));
    }

    // One request through the app simulator's control channel; its JSON verdict.
    QJsonObject ask(const QString& request)
    {
        QProcess client;
        client.start(QStringLiteral("python3"),
            { kAppSim, QStringLiteral("--ask"), sandbox.root() + QStringLiteral("/app.sock"),
                QStringLiteral("--request"), request });
        if (!client.waitForFinished(15000))
            return {};
        return QJsonDocument::fromJson(client.readAllStandardOutput()).object();
    }

    // Whether the app is connected and answers the request as expected, within the deadline.
    bool appAnswers(const QString& request, int timeoutMs = 20000)
    {
        return waitUntil([&] { return ask(request).value(QStringLiteral("ok")).toBool(); }, timeoutMs);
    }

    int appConnections()
    {
        QFile summary(sandbox.root() + QStringLiteral("/app.json"));
        if (!summary.open(QIODevice::ReadOnly))
            return 0;
        return QJsonDocument::fromJson(summary.readAll()).object().value(QStringLiteral("connections")).toInt();
    }

    // The messages the MCU received so far, with their times on the simulator's clock.
    QList<QPair<double, QByteArray>> received() const
    {
        QList<QPair<double, QByteArray>> result;
        QFile file(mcuLog());
        if (!file.open(QIODevice::ReadOnly))
            return result;
        for (const QByteArray& line : file.readAll().split('\n')) {
            const QList<QByteArray> fields = line.split('\t');
            if (fields.size() != 3 || fields[1] != "RX")
                continue;
            const QJsonArray text = QJsonDocument::fromJson("[" + fields[2] + "]").array();
            result.append({ fields[0].toDouble(), text.at(0).toString().toLatin1() });
        }
        return result;
    }

    bool mcuReceived(const QByteArray& message, int timeoutMs = 10000) const
    {
        return waitUntil(
            [&] {
                for (const auto& entry : received())
                    if (entry.second == message)
                        return true;
                return false;
            },
            timeoutMs);
    }

    // How many messages the MCU received that are the message (with its line end) or start with it.
    int mcuCount(const QByteArray& message) const
    {
        int count = 0;
        for (const auto& entry : received())
            count += (message.endsWith('\n') ? entry.second == message : entry.second.startsWith(message)) ? 1 : 0;
        return count;
    }

    // The longest gap between two messages to the MCU since the poll began, in ms; -1 before it began.
    double worstPollGap() const
    {
        const auto messages = received();
        double worst = -1;
        bool polling = false;
        for (int i = 0; i < messages.size(); ++i) {
            if (!polling) {
                polling = messages[i].second == "BAT:V?\n\r";
                continue;
            }
            worst = qMax(worst, messages[i].first - messages[i - 1].first);
        }
        return worst;
    }

    // Whether the poll goes on: at least `count` more queries reach the MCU within the deadline.
    bool keepsPolling(int count = 10, int timeoutMs = 10000) const
    {
        const int before = received().size();
        return waitUntil([&] { return received().size() >= before + count; }, timeoutMs);
    }

    bool logged(const QString& text) const
    {
        for (const QString& line : sandbox.commandLog())
            if (line.contains(text))
                return true;
        return false;
    }

    qint64 msSinceStart() const { return m_started.elapsed(); }

    // Shell lines run just before the controller, and for it alone (e.g. an exec of it as another user).
    QString controllerSetup;

    // What a case left for its own checks (a stale lock's content, the size of an oversized file).
    QByteArray staleLock;
    qint64 oversizedBytes = 0;
    // A unit path as the controller sees it, in its own mount namespace when the case gave it one.
    QString seenByController(const QString& unitPath)
    {
        return QStringLiteral("/proc/%1/root").arg(controller.controllerPid()) + sandbox.path(unitPath);
    }

    QString webFile() const { return sandbox.path(QLatin1String(Paths::kWebCommandFile)); }
    QString mcuLog() const { return sandbox.path(QStringLiteral("/mcusim/exchange.log")); }

    Sandbox sandbox;
    ControllerRun controller;

private:
    QProcess m_mcu;
    QElapsedTimer m_started;
};

struct FaultCase
{
    const char* name;
    double pollGapMs; // the longest gap between two messages to the MCU
    // Before the controller starts.
    std::function<void(FaultUnit&)> prepare;
    // With the controller running and the app connected: provokes the fault and checks what must be kept.
    std::function<void(FaultUnit&)> run;
};

// Shown in the test names.
void PrintTo(const FaultCase& fault, std::ostream* out)
{
    *out << fault.name;
}

// A lock file of the state file as a killed controller leaves it.
void staleStateLock(FaultUnit& unit, const QByteArray& content)
{
    unit.staleLock = content;
    unit.sandbox.writeFile(QLatin1String(Paths::kStateFile) + QLatin1String(".lock"), content);
}

// The first store (the software version) comes within the start-up, and the lock is gone.
void firstStoreOnTime(FaultUnit& unit)
{
    const QString lock = unit.sandbox.path(QLatin1String(Paths::kStateFile) + QLatin1String(".lock"));
    const auto versionStored = [&] {
        return unit.sandbox.readFile(QLatin1String(Paths::kStateFile)).contains("SoftwareVersion=V" HX4471_VERSION);
    };
    EXPECT_TRUE(waitUntil(versionStored, qMax<qint64>(0, kStartupMs - unit.msSinceStart())))
        << "first store after " << unit.msSinceStart() << " ms";
    // A lock there now is the running controller's own, taken for a store.
    if (QFile::exists(lock)) {
        EXPECT_NE(unit.sandbox.readFile(QLatin1String(Paths::kStateFile) + QLatin1String(".lock")), unit.staleLock);
    }
    EXPECT_TRUE(unit.mcuReceived("BOOT:READY\n\r", 1000));
}

// The web page's command, written in place as the page writes it, and whether the controller carried it out:
// a model name of its own each time, which lands in the configuration file, so no command can pass for
// another.
void webCommandHeard(FaultUnit& unit, int* commands)
{
    const QByteArray model = "m" + QByteArray::number(++*commands);
    unit.sandbox.writeFile(QLatin1String(Paths::kWebCommandFile), "MODEL " + model + "\n");
    EXPECT_TRUE(waitUntil(
        [&] { return unit.sandbox.readFile(QLatin1String(Paths::kConfigFile)).contains("Model=" + model + "\n"); },
        10000))
        << "command " << *commands << " not heard";
}

// Puts a link to target at the web command path (by `place`) and waits until the controller has looked at it:
// it warns that the path holds no regular file, or (a controller that follows the link) opens the target.
bool linkLookedAt(FaultUnit& unit, const QString& target, const std::function<bool()>& place)
{
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch < 0 || ::inotify_add_watch(watch, QFile::encodeName(target).constData(), IN_OPEN) < 0)
        return false;
    const auto warnings = [&] { return unit.sandbox.commandLog().filter(QStringLiteral("(a symbolic link)")).size(); };
    const int before = warnings();
    const bool seen = place() && waitUntil([&] {
        alignas(struct inotify_event) char buffer[4096];
        return ::read(watch, buffer, sizeof buffer) > 0 || warnings() > before;
    });
    ::close(watch);
    return seen;
}

int journalLines(FaultUnit& unit, const QString& text)
{
    return unit.controller.errors().split(QLatin1Char('\n')).filter(text).size();
}

// A file of the unit at its path, far over the bound of what the controller reads at start: `head` (its
// real keys) and then filler keys up to kOversizedBytes.
constexpr qint64 kOversizedBytes = 64LL << 20;
void writeOversized(FaultUnit& unit, const char* unitPath, const QByteArray& head)
{
    QFile file(unit.sandbox.path(QLatin1String(unitPath)));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(head + "[Filler]\n");
    QByteArray block;
    for (int i = 0; block.size() < (1 << 20); ++i)
        block += "Key" + QByteArray::number(i) + "=" + QByteArray(40, 'v') + "\n";
    while (file.size() < kOversizedBytes)
        ASSERT_EQ(file.write(block), block.size());
    unit.oversizedBytes = file.size();
}

// The critical line of a file refused at start, naming it and its size as written.
bool refusedAtStart(FaultUnit& unit, const char* unitPath)
{
    return unit.logged(QStringLiteral(",2,File too large, not read: %1 is %2 bytes")
                           .arg(unit.sandbox.path(QLatin1String(unitPath)))
                           .arg(unit.oversizedBytes));
}

// What the controller's memory may reach with such a file: far less than the file itself.
constexpr qint64 kOversizedPeakKb = 48 * 1024;

// The descriptor limit that leaves a process `room` descriptors while it is idle: a new descriptor takes
// the lowest free number, and none at or above the limit. Its descriptors are sampled over a tick and a
// half, and the fewest taken (the pipes of a tick's tools come and go).
int limitLeaving(qint64 pid, int room)
{
    QSet<int> idle;
    bool sampled = false;
    waitUntil(
        [&] {
            QSet<int> used;
            for (const QString& name : QDir(QStringLiteral("/proc/%1/fd").arg(pid))
                                           .entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot))
                used.insert(name.toInt());
            if (!sampled || used.size() < idle.size())
                idle = used;
            sampled = true;
            return false;
        },
        1500);
    int free = 0;
    for (int number = 0;; ++number) {
        if (!idle.contains(number) && ++free == room)
            return number + 1;
    }
}

// A user that no process on the machine runs as.
constexpr int kUnprivilegedUid = 4471;

// Sets a soft limit of the running controller (prlimit --pid), as root or, for a controller run as another
// user, as that user (raising a limit of another user's process takes a capability tests may not have);
// whether it took.
bool setLimit(qint64 pid, const QString& option, int uid = 0)
{
    QStringList command { QStringLiteral("prlimit"), QStringLiteral("--pid"), QString::number(pid), option };
    if (uid != 0)
        command = QStringList { QStringLiteral("setpriv"), QStringLiteral("--reuid=%1").arg(uid),
            QStringLiteral("--regid=%1").arg(uid), QStringLiteral("--clear-groups") }
            + command;
    return QProcess::execute(command.first(), command.mid(1)) == 0;
}

// While every tethering check fails: one warning for the spell, the tethering kept, the app answered.
void keepsTetheringWhileChecksFail(FaultUnit& unit)
{
    const QString failed = QStringLiteral(",1,Tethering check failed");
    ASSERT_TRUE(waitUntil([&] { return unit.logged(failed); }, 10000))
        << unit.sandbox.commandLog().join('\n').toStdString();
    // Through several ticks' worth of failed checks: no second warning, and the phone is not let go.
    EXPECT_TRUE(unit.appAnswers(QStringLiteral("*IDN?")));
    EXPECT_FALSE(waitUntil(
        [&] {
            return unit.sandbox.commandLog().filter(failed).size() > 1
                || unit.logged(QStringLiteral("Mobile Tethering state changed to  false"));
        },
        3000));
    EXPECT_TRUE(unit.appAnswers(QStringLiteral("*IDN?")));
}

// The unit's folder on a file system of 4 MiB of its own, in a mount namespace of the controller's own,
// with what the folder held; the controller is exec'd from there, so its pid stays the wrapper's.
void smallUnitFolder(FaultUnit& unit)
{
    unit.controllerSetup = QStringLiteral(
        "exec unshare -m --propagation private sh -c '"
        "bin=\"$ROOT/home/pi/HX4471/bin\"; keep=$(mktemp -d) && cp -a \"$bin/.\" \"$keep\" "
        "&& mount -t tmpfs -o size=4m tmpfs \"$bin\" && cp -a \"$keep/.\" \"$bin\" && rm -rf \"$keep\" "
        "&& exec \"$BIN\" \"$ROOT\"'");
}

const FaultCase kFaultCases[] = {
    { "HungBoardScriptIsEndedAndReleased", kPollGapHungScriptMs,
        [](FaultUnit& unit) {
            // The USB fault check's GPIO read hangs on a stuck child at every run (every 5 s).
            unit.sandbox.writeScript(QLatin1String(Paths::kBinDir) + QStringLiteral("HX4471_gpio_read.sh"),
                QStringLiteral("sleep 3600 & echo $! >>\"%1\"\nwait")
                    .arg(unit.sandbox.path(QStringLiteral("/state/hung.pids"))));
        },
        [](FaultUnit& unit) {
            const qint64 pid = unit.controller.controllerPid();
            const auto hungRuns = [&] { return unit.sandbox.state(QStringLiteral("hung.pids")).count('\n'); };
            ASSERT_TRUE(waitUntil([&] { return hungRuns() >= 1; }, 10000));
            QThread::msleep(1500); // past the first run's wait and grace
            const int descriptors = openDescriptors(pid);
            ASSERT_TRUE(waitUntil([&] { return hungRuns() >= 4; }, 25000));
            QThread::msleep(1500);
            EXPECT_LE(openDescriptors(pid), descriptors);
            for (const QByteArray& hung : unit.sandbox.state(QStringLiteral("hung.pids")).split('\n')) {
                if (!hung.isEmpty()) {
                    EXPECT_TRUE(waitUntil([&] { return processGone(hung.toLongLong()); }, 3000)) << hung.toStdString();
                }
            }
            EXPECT_TRUE(unit.appAnswers(QStringLiteral("*IDN?")));
        } },
    { "EmptyStateLockIsRemovedAtStart", kPollGapMs, [](FaultUnit& unit) { staleStateLock(unit, ""); },
        firstStoreOnTime },
    { "StateLockOfAGoneOwnerIsRemovedAtStart", kPollGapMs,
        [](FaultUnit& unit) {
            QProcess gone;
            gone.start(QStringLiteral("true"), QStringList());
            gone.waitForStarted(5000);
            const qint64 pid = gone.processId();
            gone.waitForFinished(5000);
            staleStateLock(unit,
                QByteArray::number(pid > 0 ? pid : 999999) + "\nhx4471-sandboxed\n"
                    + QSysInfo::machineHostName().toUtf8() + "\n");
        },
        firstStoreOnTime },
    { "OversizedWebCommandFileIsNoCommand", kPollGapMs, nullptr,
        [](FaultUnit& unit) {
            const qint64 pid = unit.controller.controllerPid();
            const qint64 peak = procStatusKb("VmHWM", pid);
            {
                // 128 MB without a line end, put in the file's place whole (the unit tests cover one that
                // grows in place).
                const QString staging = unit.webFile() + QStringLiteral(".new");
                QFile file(staging);
                ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
                file.write("LAMPUP ");
                const QByteArray piece(1 << 20, 'x');
                for (int i = 0; i < 128; ++i)
                    ASSERT_EQ(file.write(piece), piece.size());
                file.close();
                ASSERT_EQ(
                    ::rename(QFile::encodeName(staging).constData(), QFile::encodeName(unit.webFile()).constData()), 0);
            }
            EXPECT_TRUE(waitUntil([&] { return unit.logged(QStringLiteral(",1,Web command ignored")); }));
            EXPECT_LT(procStatusKb("VmHWM", pid) - peak, 16 * 1024);
            EXPECT_EQ(unit.mcuCount("LAMP:SET 14\r\n"), 0);
            QThread::msleep(100); // a new tap, past the notifications of the big write
            unit.sandbox.writeFile(QLatin1String(Paths::kWebCommandFile), "LAMPUP\n");
            EXPECT_TRUE(unit.mcuReceived("LAMP:SET 14\r\n"));
            EXPECT_TRUE(unit.appAnswers(QStringLiteral("LampValue?=>re:LampValue 1[45]\\r\\n")));
        } },
    { "OversizedToolOutputIsReadUpToItsBound", kPollGapMs,
        [](FaultUnit& unit) {
            // The temperature tool (every 10 s) prints 32 MB without a line end once, then its usual line.
            unit.sandbox.writeScript(QLatin1String(Paths::kVcgencmd),
                QStringLiteral("if [ ! -e \"%1\" ]; then : >\"%1\"; head -c 33554432 /dev/zero | tr '\\0' 7; "
                               "else echo \"temp=51.2'C\"; fi")
                    .arg(unit.sandbox.path(QStringLiteral("/state/flooded"))));
        },
        [](FaultUnit& unit) {
            const qint64 pid = unit.controller.controllerPid();
            const qint64 peak = procStatusKb("VmHWM", pid);
            const auto internal
                = [&] { return unit.sandbox.stateValue(QStringLiteral("Temperature/Internal")).toString(); };
            ASSERT_TRUE(waitUntil([&] { return internal().startsWith(QLatin1String("777")); }, 15000));
            EXPECT_LE(internal().size(), BoardScript::kOutputLimit);
            EXPECT_LT(procStatusKb("VmHWM", pid) - peak, 16 * 1024);
            EXPECT_TRUE(waitUntil([&] { return internal() == QLatin1String("51.2"); }, 15000));
            EXPECT_TRUE(unit.appAnswers(QStringLiteral("*IDN?")));
        } },
    { "FullUnitFolderKeepsTheFilesAndStoresOnceItHasRoom", kPollGapMs,
        [](FaultUnit& unit) {
            unit.sandbox.writeFile(QLatin1String(Paths::kConfigFile), "[Lamp]\nMaxCurrent=20\n");
            smallUnitFolder(unit);
        },
        [](FaultUnit& unit) {
            const QString state = unit.seenByController(QLatin1String(Paths::kStateFile));
            const QString config = unit.seenByController(QLatin1String(Paths::kConfigFile));
            const QString filler = unit.seenByController(QLatin1String(Paths::kBinDir) + QStringLiteral("filler"));
            const auto read = [](const QString& path) {
                QFile file(path);
                return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
            };
            const auto leftovers
                = [&] { return QFileInfo(state).dir().entryList({ QStringLiteral("*.ini.??????") }, QDir::Files); };
            // A store under way has its temporary file for a moment; one still there half a second on is left.
            const auto lastingLeftovers = [&] {
                const QStringList seen = leftovers();
                QThread::msleep(500);
                QStringList left;
                for (const QString& name : leftovers()) {
                    if (seen.contains(name))
                        left << name;
                }
                return left;
            };
            ASSERT_TRUE(waitUntil([&] { return read(state).contains("SoftwareVersion=V" HX4471_VERSION); }));
            ASSERT_TRUE(QFile::exists(QFileInfo(state).path())) << "no mount namespace to look into";

            // Full: the cable pays out and the app sets a model, and none of it can be stored.
            QFile fill(filler);
            ASSERT_TRUE(fill.open(QIODevice::WriteOnly));
            const QByteArray block(64 * 1024, '7');
            while (fill.write(block) == block.size() && fill.flush()) { }
            fill.close();
            const QByteArray keptState = read(state);
            unit.sandbox.writeFile(QLatin1String(Paths::kWebCommandFile), "MODEL x60\n");
            EXPECT_TRUE(waitUntil([&] { return unit.controller.errors().contains(QLatin1String("Model could not")); }));
            EXPECT_FALSE(waitUntil(
                [&] {
                    const QByteArray now = read(state);
                    return !now.contains("SoftwareVersion=V" HX4471_VERSION) || !read(config).contains("MaxCurrent=20");
                },
                3000))
                << read(state).size() << " bytes in the state file";
            EXPECT_TRUE(lastingLeftovers().isEmpty()) << lastingLeftovers().join(' ').toStdString();
            EXPECT_EQ(read(state), keptState);
            EXPECT_EQ(unit.controller.errors().count(QLatin1String("State file not stored: write: No space left")), 1)
                << unit.controller.errors().toStdString();
            EXPECT_TRUE(unit.appAnswers(QStringLiteral("Model?=>Model x60\\r\\n")));

            // Room again: the next store goes through, and says so once; the model follows on its retry.
            ASSERT_TRUE(QFile::remove(filler));
            EXPECT_TRUE(waitUntil([&] { return read(state) != keptState; }));
            EXPECT_TRUE(waitUntil([&] { return read(config).contains("Model=x60\n"); }, 15000));
            EXPECT_TRUE(read(config).contains("MaxCurrent=20\n"));
            EXPECT_TRUE(waitUntil([&] {
                return read(unit.seenByController(QLatin1String(Paths::kCommandLog)))
                    .contains(",4,State file stored again");
            }));
            EXPECT_TRUE(lastingLeftovers().isEmpty());
        } },
    { "ModelThatCannotBeWrittenIsWrittenLater", kPollGapMs, nullptr,
        [](FaultUnit& unit) {
            const QString config = unit.sandbox.path(QLatin1String(Paths::kConfigFile));
            QFile::remove(config);
            ASSERT_TRUE(QDir().mkpath(config)); // a folder in the file's place: every write fails
            unit.sandbox.writeFile(QLatin1String(Paths::kWebCommandFile), "MODEL x60\n");
            EXPECT_TRUE(waitUntil([&] { return unit.logged(QStringLiteral(",1,Model could not be written")); }));
            EXPECT_TRUE(unit.appAnswers(QStringLiteral("Model?=>Model x60\\r\\n")));
            ASSERT_TRUE(QDir(config).removeRecursively());
            EXPECT_TRUE(waitUntil(
                [&] { return unit.sandbox.readFile(QLatin1String(Paths::kConfigFile)).contains("Model=x60\n"); },
                15000));
        } },
    { "OversizedConfigurationIsNotReadAndTheModelReplacesIt", kPollGapMs,
        [](FaultUnit& unit) {
            writeOversized(unit, Paths::kConfigFile, "[Lamp]\nMaxCurrent=20\n[Coiler]\nModel=x99\n");
        },
        [](FaultUnit& unit) {
            const qint64 pid = unit.controller.controllerPid();
            EXPECT_TRUE(refusedAtStart(unit, Paths::kConfigFile)) << unit.sandbox.commandLog().join('\n').toStdString();
            // The defaults, not the file's values.
            EXPECT_TRUE(unit.logged(QStringLiteral(",4,LED current limit set to  15 mA")));
            EXPECT_TRUE(unit.appAnswers(QStringLiteral("Model?=>Model x40\\r\\n")));
            EXPECT_LT(procStatusKb("VmHWM", pid), kOversizedPeakKb);
            // A model write replaces it with the keys the controller owns (the technician's calibration kept,
            // the filler gone), and the file is read again from then on.
            unit.sandbox.writeFile(QLatin1String(Paths::kWebCommandFile), "MODEL x60\n");
            EXPECT_TRUE(waitUntil([&] {
                return unit.sandbox.readFile(QLatin1String(Paths::kConfigFile))
                    == "[Coiler]\nModel=x60\n\n[Lamp]\nMaxCurrent=20\n";
            }));
            EXPECT_TRUE(unit.appAnswers(QStringLiteral("Model?=>Model x60\\r\\n")));
            EXPECT_LT(procStatusKb("VmHWM", pid), kOversizedPeakKb);
        } },
    { "OversizedStateFileIsNotReadAndTheFirstStoreReplacesIt", kPollGapMs,
        [](FaultUnit& unit) {
            writeOversized(unit, Paths::kStateFile, "[Commands]\nUnknown=9\n[Sonde]\nFrequency=777\n");
        },
        [](FaultUnit& unit) {
            const qint64 pid = unit.controller.controllerPid();
            EXPECT_TRUE(refusedAtStart(unit, Paths::kStateFile)) << unit.sandbox.commandLog().join('\n').toStdString();
            const QByteArray state = unit.sandbox.readFile(QLatin1String(Paths::kStateFile));
            EXPECT_LT(state.size(), 64 * 1024);
            EXPECT_TRUE(state.contains("SoftwareVersion=V" HX4471_VERSION)) << state.left(2000).toStdString();
            EXPECT_FALSE(state.contains("Frequency=777"));
            EXPECT_FALSE(state.contains("[Filler]"));
            EXPECT_LT(procStatusKb("VmHWM", pid), kOversizedPeakKb);
        } },
    { "RunningOutOfDescriptorsKeepsTheTetheringAndIsSeen", kPollGapMs, nullptr,
        [](FaultUnit& unit) {
            // Room for the command log's line, none for a pipe to a tool (two descriptors).
            const qint64 pid = unit.controller.controllerPid();
            ASSERT_TRUE(setLimit(pid, QStringLiteral("--nofile=%1:").arg(limitLeaving(pid, 1))));
            keepsTetheringWhileChecksFail(unit);
            ASSERT_TRUE(setLimit(pid, QStringLiteral("--nofile=1024:")));
            EXPECT_TRUE(
                waitUntil([&] { return unit.logged(QStringLiteral(",4,Tethering check works again")); }, 10000));
        } },
    { "RunningOutOfProcessesKeepsTheTetheringAndIsSeen", kPollGapMs,
        [](FaultUnit& unit) {
            // A process limit holds for a user other than root only: the controller runs as one, on a root
            // and a serial line of its own. Only root can start it so.
            if (::geteuid() != 0)
                return;
            unit.controllerSetup
                = QStringLiteral("chown -R %1:%1 \"$ROOT\" \"$(readlink -f \"$ROOT/dev/serial0\")\" "
                                 "&& exec setpriv --reuid %1 --regid %1 --clear-groups \"$BIN\" \"$ROOT\"")
                      .arg(kUnprivilegedUid);
        },
        [](FaultUnit& unit) {
            if (::geteuid() != 0)
                GTEST_SKIP() << "the controller runs as another user only when the test runs as root";
            // The controller is the user's one process: no child can start.
            const qint64 pid = unit.controller.controllerPid();
            ASSERT_TRUE(setLimit(pid, QStringLiteral("--nproc=1:"), kUnprivilegedUid));
            keepsTetheringWhileChecksFail(unit);
            ASSERT_TRUE(setLimit(pid, QStringLiteral("--nproc=4096:"), kUnprivilegedUid));
            EXPECT_TRUE(
                waitUntil([&] { return unit.logged(QStringLiteral(",4,Tethering check works again")); }, 10000));
        } },
    { "WebFolderRemovedAndMadeAgainIsHeard", kPollGapMs, nullptr,
        [](FaultUnit& unit) {
            const QString folder = QFileInfo(unit.webFile()).path();
            ASSERT_TRUE(QDir(folder).removeRecursively());
            QThread::msleep(200); // the page's folder stays away a while
            ASSERT_TRUE(QDir().mkpath(folder));
            QThread::msleep(100);
            unit.sandbox.writeFile(QLatin1String(Paths::kWebCommandFile), "LAMPUP\n");
            EXPECT_TRUE(unit.mcuReceived("LAMP:SET 14\r\n"));
            EXPECT_TRUE(unit.appAnswers(QStringLiteral("LampValue?=>re:LampValue 1[45]\\r\\n")));
        } },
    { "FifoAtTheWebPathHoldsNothing", kPollGapMs, nullptr,
        [](FaultUnit& unit) {
            const QByteArray path = QFile::encodeName(unit.webFile());
            ASSERT_EQ(::mkfifo(path.constData(), 0664), 0);
            EXPECT_TRUE(waitUntil([&] {
                return unit.logged(QStringLiteral(",1,Web command file ignored, it is not a "
                                                  "regular file: ")
                    + unit.webFile() + QStringLiteral(" (a FIFO)"));
            }));
            // Nobody holds it open to read: a writer that does not wait finds no reader.
            const int writer = ::open(path.constData(), O_WRONLY | O_NONBLOCK);
            EXPECT_LT(writer, 0) << "the controller opened the FIFO";
            if (writer >= 0)
                ::close(writer);
            EXPECT_TRUE(unit.keepsPolling());
            EXPECT_TRUE(unit.appAnswers(QStringLiteral("*IDN?")));
            // A plain file put back is heard; the FIFO was warned of once.
            ASSERT_TRUE(QFile::remove(unit.webFile()));
            int commands = 0;
            webCommandHeard(unit, &commands);
            EXPECT_EQ(unit.sandbox.commandLog().filter(QStringLiteral("Web command file ignored")).size(), 1);
        } },
    { "WebFileAndFolderSwappedAnyWayAreHeardEachTime", kPollGapMs, nullptr,
        [](FaultUnit& unit) {
            const QString file = unit.webFile();
            const QString folder = QFileInfo(file).path();
            const QString staging = folder + QStringLiteral("/../commands.new");
            const QString target = unit.sandbox.path(QStringLiteral("/elsewhere/commands.txt"));
            unit.sandbox.writeFile(QStringLiteral("/elsewhere/commands.txt"), "");
            unit.sandbox.writeFile(QLatin1String(Paths::kWebCommandFile), "");
            const auto renameOver = [&](const QString& from) {
                return ::rename(QFile::encodeName(from).constData(), QFile::encodeName(file).constData()) == 0;
            };
            // Each leaves a regular file at the path, or nothing; the page then writes its command there.
            const std::vector<std::function<bool()>> swaps = {
                [&] {
                    return linkLookedAt(unit, target, [&] { return QFile::remove(file) && QFile::link(target, file); })
                        && QFile::remove(file);
                },
                [&] {
                    QFile plain(staging);
                    return linkLookedAt(
                               unit, target, [&] { return QFile::link(target, staging) && renameOver(staging); })
                        && plain.open(QIODevice::WriteOnly) && (plain.close(), renameOver(staging));
                },
                [&] { return QDir(folder).removeRecursively() && QDir().mkpath(folder); },
                [&] {
                    const QString old = folder + QStringLiteral(".old");
                    return QDir().rename(folder, old) && QDir().mkpath(folder) && QDir(old).removeRecursively();
                },
                [&] { return QFile::remove(file); },
            };
            int commands = 0;
            for (int round = 0; round < 3 && !::testing::Test::HasFailure(); ++round) {
                for (size_t i = 0; i < swaps.size() && !::testing::Test::HasFailure(); ++i) {
                    SCOPED_TRACE(QStringLiteral("swap %1, round %2").arg(i).arg(round).toStdString());
                    ASSERT_TRUE(swaps[i]());
                    webCommandHeard(unit, &commands);
                }
            }
            EXPECT_EQ(unit.sandbox.readFile(QStringLiteral("/elsewhere/commands.txt")), QByteArray());
        } },
    { "LinksAtTheLogsAndTheLockAreNotFollowed", kPollGapMs,
        [](FaultUnit& unit) {
            for (const char* name : { Paths::kCommandLog, Paths::kMcuLog, Paths::kInstanceLock }) {
                const QString target = unit.sandbox.path(QStringLiteral("/elsewhere/") + QFileInfo(name).fileName());
                unit.sandbox.writeFile(QStringLiteral("/elsewhere/") + QFileInfo(name).fileName(), "kept\n");
                QFile::remove(unit.sandbox.path(QLatin1String(name)));
                ASSERT_TRUE(QFile::link(target, unit.sandbox.path(QLatin1String(name))));
            }
        },
        [](FaultUnit& unit) {
            // The MCU's log text comes at start-up, in answer to its query.
            ASSERT_TRUE(unit.mcuReceived("LOGS?\n\r"));
            const QString mcuLog = QStringLiteral("<4>MCU log file not written, it is a symbolic link: ")
                + unit.sandbox.path(QLatin1String(Paths::kMcuLog));
            EXPECT_TRUE(waitUntil([&] { return journalLines(unit, mcuLog) > 0; }))
                << unit.controller.errors().toStdString();
            EXPECT_EQ(journalLines(unit, mcuLog), 1);
            EXPECT_EQ(journalLines(unit,
                          QStringLiteral("<4>Command log not written, it is a symbolic link: ")
                              + unit.sandbox.path(QLatin1String(Paths::kCommandLog))),
                1);
            EXPECT_EQ(journalLines(unit,
                          QStringLiteral("<4>Controller lock not taken, it is a symbolic link: ")
                              + unit.sandbox.path(QLatin1String(Paths::kInstanceLock))),
                1);
            for (const char* name : { Paths::kCommandLog, Paths::kMcuLog, Paths::kInstanceLock }) {
                SCOPED_TRACE(name);
                EXPECT_TRUE(QFileInfo(unit.sandbox.path(QLatin1String(name))).isSymLink());
                EXPECT_EQ(unit.sandbox.readFile(QStringLiteral("/elsewhere/") + QFileInfo(name).fileName()),
                    QByteArray("kept\n"));
            }
        } },
    { "CloseWebCommandsAreBothCarriedOut", kPollGapMs,
        [](FaultUnit& unit) { unit.sandbox.writeFile(QLatin1String(Paths::kWebCommandFile), ""); },
        [](FaultUnit& unit) {
            // The next command follows as soon as the controller has read the first: well within 50 ms.
            ReadWatch watch(unit.webFile());
            unit.sandbox.writeFile(QLatin1String(Paths::kWebCommandFile), "LAMPUP\n");
            ASSERT_TRUE(watch.waitForRead());
            unit.sandbox.writeFile(QLatin1String(Paths::kWebCommandFile), "SONDE 1\n");
            EXPECT_TRUE(unit.mcuReceived("LAMP:SET 14\r\n"));
            EXPECT_TRUE(unit.mcuReceived("SONDE:ON\r\n"));
            EXPECT_TRUE(unit.appAnswers(QStringLiteral("SondeState?=>SondeState 1\\r\\n")));
            // The same command again later is a new one; each was one step.
            QThread::msleep(100);
            unit.sandbox.writeFile(QLatin1String(Paths::kWebCommandFile), "LAMPUP\n");
            EXPECT_TRUE(waitUntil([&] { return unit.mcuCount("LAMP:SET ") == 2; }, 10000));
            EXPECT_EQ(unit.mcuCount("LAMP:SET 14\r\n"), 1);
            EXPECT_FALSE(waitUntil([&] { return unit.mcuCount("LAMP:SET ") > 2; }, 500));
        } },
};

class HostFaults : public ::testing::TestWithParam<FaultCase>
{
};

} // namespace

TEST_P(HostFaults, ControllerRunsPollsAnswersAndKeepsWhatItShould)
{
    const FaultCase& fault = GetParam();
    FaultUnit unit;
    if (fault.prepare)
        fault.prepare(unit);
    ASSERT_TRUE(unit.start()) << unit.controller.errors().toStdString();
    ASSERT_TRUE(unit.appAnswers(QStringLiteral("*IDN?"))) << unit.controller.output().toStdString();

    fault.run(unit);

    EXPECT_TRUE(unit.controller.isRunning()) << unit.controller.errors().toStdString();
    EXPECT_TRUE(unit.keepsPolling());
    const double gap = unit.worstPollGap();
    EXPECT_GT(gap, 0);
    EXPECT_LE(gap, fault.pollGapMs);
    EXPECT_EQ(unit.appConnections(), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostFaults, ::testing::ValuesIn(kFaultCases),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

namespace {

struct StopCase
{
    const char* name;
    int signalNumber;
    const char* setup; // in the controller's shell before it starts, or nullptr
    bool ends;
};

void PrintTo(const StopCase& stop, std::ostream* out)
{
    *out << stop.name;
}

// The service manager's stop, Ctrl-C in a terminal and the terminal gone each end the controller as a normal
// end; a hang-up that its starter ignores (nohup) stays ignored.
const StopCase kStopCases[] = {
    { "Sigterm", SIGTERM, nullptr, true },
    { "Sigint", SIGINT, nullptr, true },
    { "Sighup", SIGHUP, nullptr, true },
    { "SighupUnderNohup", SIGHUP, "trap '' HUP", false },
};

class HostFaultsStop : public ::testing::TestWithParam<StopCase>
{
};

} // namespace

TEST_P(HostFaultsStop, StopSignalEndsTheControllerCleanlyWhileItStores)
{
    const StopCase& stop = GetParam();
    FaultUnit unit;
    ASSERT_TRUE(unit.start(stop.setup ? QLatin1String(stop.setup) : QString()))
        << unit.controller.errors().toStdString();
    const QString lock = unit.sandbox.path(QLatin1String(Paths::kStateFile) + QLatin1String(".lock"));
    const QString instance = unit.sandbox.path(QLatin1String(Paths::kInstanceLock));
    EXPECT_TRUE(QFile::exists(instance));
    // The reel pays out: the cable count is stored about three times a second.
    ASSERT_TRUE(unit.mcuReceived("COILER:VALUE?\n\r"));
    ASSERT_TRUE(unit.keepsPolling(20));

    unit.controller.sendSignal(stop.signalNumber);
    if (!stop.ends) {
        EXPECT_TRUE(unit.keepsPolling());
        EXPECT_TRUE(unit.controller.isRunning());
        EXPECT_FALSE(unit.logged(QStringLiteral("Stop requested")));
        return;
    }
    EXPECT_EQ(unit.controller.waitForExit(), 0) << unit.controller.errors().toStdString();
    EXPECT_FALSE(QFile::exists(lock));
    EXPECT_FALSE(QFile::exists(instance));
    const QByteArray state = unit.sandbox.readFile(QLatin1String(Paths::kStateFile));
    EXPECT_TRUE(state.contains("SoftwareVersion=V" HX4471_VERSION)) << state.toStdString();
    EXPECT_TRUE(state.contains("[Camera]")) << state.toStdString();
    EXPECT_TRUE(unit.logged(QStringLiteral(",4,Stop requested, controller ending")));
}

INSTANTIATE_TEST_SUITE_P(Signals, HostFaultsStop, ::testing::ValuesIn(kStopCases),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// On a card whose every sync takes a second, the stores pile up behind the one being written: a stop still
// ends with the last of them in the file.
TEST(HostFaultsStopOnASlowCard, SigtermEndsOnlyOnceTheLastStoreIsInTheFile)
{
    FaultUnit unit;
    const QString delay = unit.sandbox.path(QStringLiteral("/state/sync-delay-ms"));
    unit.controllerSetup = QStringLiteral("export LD_PRELOAD='" HX4471_BINARY_DIR "/lib/hx4471-bench-syncdelay.so' "
                                          "HX4471_SYNC_DELAY_FILE='%1'")
                               .arg(delay);
    ASSERT_TRUE(unit.start()) << unit.controller.errors().toStdString();
    ASSERT_TRUE(unit.appAnswers(QStringLiteral("*IDN?")));
    unit.sandbox.setState(QStringLiteral("sync-delay-ms"), "1000\n");
    ASSERT_TRUE(unit.keepsPolling(20)); // the reel's stores now queue behind slow writes

    unit.sandbox.writeFile(QLatin1String(Paths::kWebCommandFile), "SONDE 1\n");
    ASSERT_TRUE(unit.mcuReceived("SONDE:ON\r\n")); // stored just before this was sent
    unit.controller.sendSignal(SIGTERM);
    EXPECT_EQ(unit.controller.waitForExit(15000), 0) << unit.controller.errors().toStdString();
    const QByteArray state = unit.sandbox.readFile(QLatin1String(Paths::kStateFile));
    EXPECT_TRUE(state.contains("[Sonde]\nEnabled=1\n")) << state.toStdString();
}

TEST(HostFaultsSecond, ASecondControllerOnTheSameUnitRefusesToStart)
{
    FaultUnit unit;
    ASSERT_TRUE(unit.start()) << unit.controller.errors().toStdString();
    ASSERT_TRUE(unit.appAnswers(QStringLiteral("*IDN?")));
    const int logLines = unit.sandbox.commandLog().size();

    ControllerRun second;
    ASSERT_TRUE(second.start(unit.sandbox));
    EXPECT_EQ(second.waitForExit(), 1);
    EXPECT_TRUE(second.errors().contains(QStringLiteral("Another controller is already running on this unit")))
        << second.errors().toStdString();
    // It touched nothing: no banner, no second poller, no second app connection.
    EXPECT_EQ(unit.sandbox.commandLog().size(), logLines);
    EXPECT_EQ(unit.mcuCount("BOOT:READY\n\r"), 1);
    EXPECT_TRUE(unit.keepsPolling());
    EXPECT_LE(unit.worstPollGap(), kPollGapMs);
    EXPECT_TRUE(unit.appAnswers(QStringLiteral("*IDN?")));
    EXPECT_EQ(unit.appConnections(), 1);
    EXPECT_TRUE(unit.controller.isRunning());
}

TEST(HostFaultsArguments, OnlyHelpAndVersionAreTakenAndNothingStarts)
{
    Sandbox sandbox;
    struct Case
    {
        QStringList arguments; // after the root
        int exitCode;
        const char* out;
        const char* err;
    };
    const Case cases[] = {
        { { QStringLiteral("--version") }, 0, "hx4471-sandboxed " HX4471_VERSION "\n", "" },
        { { QStringLiteral("--help") }, 0, "usage: hx4471-sandboxed ROOT", "" },
        { { QStringLiteral("--verbose") }, 2, "", "usage: hx4471-sandboxed ROOT" },
        { { QStringLiteral("--version"), QStringLiteral("--help") }, 2, "", "usage: hx4471-sandboxed ROOT" },
        { { QStringLiteral("start") }, 2, "", "usage: hx4471-sandboxed ROOT" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(QLatin1Char(' ')).toStdString());
        QProcess run;
        run.setProgram(QStringLiteral("unshare"));
        QStringList arguments { ::geteuid() == 0 ? QStringLiteral("-n") : QStringLiteral("-rn"), QStringLiteral("sh"),
            QStringLiteral("-c"), QStringLiteral("ip link set lo up && exec \"$0\" \"$@\""), ControllerRun::binary(),
            sandbox.root() };
        run.setArguments(arguments + c.arguments);
        run.start();
        ASSERT_TRUE(run.waitForFinished(10000));
        EXPECT_EQ(run.exitCode(), c.exitCode);
        const QByteArray out = run.readAllStandardOutput();
        const QByteArray err = run.readAllStandardError();
        EXPECT_TRUE(*c.out == '\0' ? out.isEmpty() : out.startsWith(c.out)) << out.toStdString();
        EXPECT_TRUE(*c.err == '\0' ? err.isEmpty() : err.startsWith(c.err)) << err.toStdString();
    }
    // None of them started anything of the unit.
    EXPECT_FALSE(QFile::exists(sandbox.path(QLatin1String(Paths::kStateFile))));
    EXPECT_FALSE(QFile::exists(sandbox.path(QLatin1String(Paths::kCommandLog))));
    EXPECT_TRUE(sandbox.calls().isEmpty());
}
