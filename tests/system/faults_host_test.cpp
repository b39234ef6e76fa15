// The controller driven from outside (hung scripts, stale locks, oversized files and tool output, an
// unwritable configuration, a web folder that comes and goes, close web commands, a second controller):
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
#include <QThread>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <ostream>
#include <signal.h>
#include <sys/inotify.h>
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

int openDescriptors(qint64 pid)
{
    return QDir(QStringLiteral("/proc/%1/fd").arg(pid))
        .entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)
        .size();
}

// Gone, or a zombie waiting for its reaper.
bool processGone(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray fields = stat.readAll();
    return fields.mid(fields.lastIndexOf(')') + 2, 1) == "Z";
}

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

    // Starts the MCU, the app simulator and the controller.
    bool start()
    {
        if (!startMcu())
            return false;
        const QString app
            = QStringLiteral(
                  "python3 '%1' --address 127.0.0.1 --port 8082 --keepalive 2 --control \"$ROOT/app.sock\" "
                  "--summary \"$ROOT/app.json\" --log \"$ROOT/app.log\" --quiet --unit-version " HX4471_VERSION " &\n"
                  "for i in $(seq 100); do [ -S \"$ROOT/app.sock\" ] && break; sleep 0.05; done\n")
                  .arg(kAppSim)
            + setup;
        if (!controller.startWithSetup(sandbox, app))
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

    // What a case left for its own checks (a stale lock's content).
    QByteArray staleLock;
    // Run in the controller's namespace after the app simulator is up, before the controller.
    QString setup;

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

// The unit's folder on a file system of 4 MiB of its own, in a mount namespace of the controller's own,
// with what the folder held; the controller is exec'd from there, so its pid stays the wrapper's.
void smallUnitFolder(FaultUnit& unit)
{
    unit.setup = QStringLiteral(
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
                    return !now.contains("SoftwareVersion=V" HX4471_VERSION) || !read(config).contains("MaxCurrent=20")
                        || !leftovers().isEmpty();
                },
                3000))
                << read(state).size() << " bytes in the state file; " << leftovers().join(' ').toStdString();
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
            EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(' ').toStdString();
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

TEST(HostFaultsStop, SigtermEndsTheControllerCleanlyWhileItStores)
{
    FaultUnit unit;
    ASSERT_TRUE(unit.start()) << unit.controller.errors().toStdString();
    const QString lock = unit.sandbox.path(QLatin1String(Paths::kStateFile) + QLatin1String(".lock"));
    const QString instance = unit.sandbox.path(QLatin1String(Paths::kInstanceLock));
    EXPECT_TRUE(QFile::exists(instance));
    // The reel pays out: the cable count is stored about three times a second.
    ASSERT_TRUE(unit.mcuReceived("COILER:VALUE?\n\r"));
    ASSERT_TRUE(unit.keepsPolling(20));

    unit.controller.sendSignal(SIGTERM);
    EXPECT_EQ(unit.controller.waitForExit(), 0) << unit.controller.errors().toStdString();
    EXPECT_FALSE(QFile::exists(lock));
    EXPECT_FALSE(QFile::exists(instance));
    const QByteArray state = unit.sandbox.readFile(QLatin1String(Paths::kStateFile));
    EXPECT_TRUE(state.contains("SoftwareVersion=V" HX4471_VERSION)) << state.toStdString();
    EXPECT_TRUE(state.contains("[Camera]")) << state.toStdString();
    EXPECT_TRUE(unit.logged(QStringLiteral(",4,Stop requested, controller ending")));
}

// On a card whose every sync takes a second, the stores pile up behind the one being written: a stop still
// ends with the last of them in the file.
TEST(HostFaultsStop, SigtermEndsOnlyOnceTheLastStoreIsInTheFile)
{
    FaultUnit unit;
    const QString delay = unit.sandbox.path(QStringLiteral("/state/sync-delay-ms"));
    unit.setup = QStringLiteral("export LD_PRELOAD='" HX4471_BINARY_DIR "/lib/hx4471-bench-syncdelay.so' "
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
