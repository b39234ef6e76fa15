// The real controller against misbehaving peers of its two links: an MCU line that hangs up and comes back,
// a port that appears late, a controller started again without root, an MCU that floods its line or its
// error list, a phone that never completes a connection, a default route without a gateway, an app that
// floods its socket and one that sends bursts of requests. Each row then holds the controller to the same: it runs,
// polls the MCU on time (the gaps between the queries the simulator received) and answers the app, and keeps what the
// row names.
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <memory>

#include <unistd.h>

#include "platform/paths.h"
#include "platform/version.h"
#include "support/controllerrun.h"
#include "support/mcu_expectations.h"
#include "support/netns.h"
#include "support/procstatus.h"
#include "support/sandbox.h"
#include "support/simulatedmcu.h"
#include "support/wait.h"

namespace {

using McuExpectations::kStartupMessages;

const QString kAppSim = QStringLiteral(HX4471_SOURCE_DIR "/sim/appsim/app_sim.py");
// The poll cycle asks every 150 ms; a stalled loop shows as a gap of seconds.
constexpr double kPollGapBoundMs = 700;
// Bytes an oversized input brings: far beyond every bound of the links, well within the test's time.
constexpr qint64 kFloodBytes = 16LL << 20;
// Growth of the controller's resident memory that an oversized input may cost at most.
constexpr qint64 kResidentGrowthBoundKb = 8 * 1024;

QString python()
{
    return QStandardPaths::findExecutable(QStringLiteral("python3"));
}

// Resident memory of a process in kB, 0 when it is gone.
qint64 residentKb(qint64 pid)
{
    return qMax<qint64>(0, procStatusKb("VmRSS", pid));
}

// A phone-side or unit-side peer of our own (tests/support/peers/), run by python3 in a namespace.
QString peer(const QString& name)
{
    return QStringLiteral(HX4471_SOURCE_DIR "/tests/support/peers/") + name;
}

int logged(const Sandbox& sandbox, const QString& part)
{
    return sandbox.commandLog().filter(part).size();
}

class LinkFaults;

// One fault case: what it does to the unit, and what the unit must keep meanwhile.
struct FaultRow
{
    const char* name;
    bool mcuAtStart; // the MCU simulator runs before the controller starts
    bool withoutRoot; // the controller runs without root (in a user namespace of its own)
    std::function<void(LinkFaults&)> provoke;
};

// Rows are named by their case in test output.
void PrintTo(const FaultRow& row, std::ostream* out)
{
    *out << row.name;
}

class LinkFaults : public ::testing::TestWithParam<FaultRow>
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "ip netns needs root";
        ASSERT_FALSE(python().isEmpty());
        ASSERT_TRUE(network.setUp()) << network.error().toStdString();
        // The real ifconfig of the unit's namespace, and its own routing table.
        QFile::remove(sandbox.toolsDir() + QStringLiteral("/ifconfig"));
        QFile::remove(sandbox.path(QLatin1String(Paths::kRouteTable)));
        ASSERT_TRUE(
            QFile::link(QStringLiteral("/proc/self/net/route"), sandbox.path(QLatin1String(Paths::kRouteTable))));
        if (GetParam().mcuAtStart) {
            startMcu();
            ASSERT_TRUE(mcu->waitReady());
        }
        startController();
    }

    void TearDown() override
    {
        for (auto& process : peers) {
            process->kill();
            process->waitForFinished(3000);
        }
    }

public:
    void startMcu()
    {
        mcu = std::make_unique<SimulatedMcu>(
            sandbox, QStringList {}, QStringLiteral("exchange-%1.log").arg(++mcuStarts));
    }

    void startController()
    {
        auto run = std::make_unique<ControllerRun>();
        const QString path
            = sandbox.toolsDir() + QStringLiteral(":/usr/sbin:/sbin:") + QString::fromLocal8Bit(qgetenv("PATH"));
        // The unit's namespace has loopback up already; a user namespace may not touch it.
        const QString inner = GetParam().withoutRoot ? QStringLiteral("exec unshare -r \"$BIN\" \"$ROOT\"")
                                                     : QStringLiteral("exec \"$BIN\" \"$ROOT\"");
        ASSERT_TRUE(run->startWithSetup(sandbox,
            QStringLiteral("exec ip netns exec %1 sh -c '%2'").arg(network.unit.name(), inner),
            { QStringLiteral("PATH=") + path }));
        controllers.push_back(std::move(run));
    }

    ControllerRun& controller() { return *controllers.back(); }

    // A program run in the phone's namespace (or the unit's), ended with the test.
    QProcess* startIn(const NetworkNamespace& where, const QStringList& arguments)
    {
        const QStringList command = where.execCommand(python(), arguments);
        peers.push_back(std::make_unique<QProcess>());
        QProcess* process = peers.back().get();
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start(command.first(), command.mid(1));
        process->waitForStarted(5000);
        return process;
    }

    QString file(const QString& name) const { return sandbox.root() + QLatin1Char('/') + name; }

    // Waits for the five start-up messages in order on the current MCU line, after the first `skip` records.
    void expectStartup(int skip = 0)
    {
        ASSERT_TRUE(waitUntil(
            [&] { return mcu->records(QStringLiteral("RX")).size() >= skip + kStartupMessages.size() + 1; }, 15000))
            << controller().output().toStdString();
        const QList<SimulatedMcu::Record> received = mcu->records(QStringLiteral("RX")).mid(skip);
        for (int i = 0; i < kStartupMessages.size(); ++i)
            EXPECT_EQ(received[i].text, kStartupMessages[i]) << i;
        // The pauses as the simulator's reads see it: one late read shortens one gap, not the median; no pause
        // is left out.
        QList<double> times;
        for (int i = 0; i < kStartupMessages.size(); ++i)
            times << received[i].atMs;
        EXPECT_GE(McuExpectations::medianGapMs(times), 350);
        for (int i = 1; i < kStartupMessages.size(); ++i)
            EXPECT_GE(received[i].atMs - received[i - 1].atMs, 100) << i;
    }

    // The unit has taken the phone's network: its stream started (the hand-over's splash wait is past).
    bool waitTethered()
    {
        return waitUntil(
            [&] { return sandbox.calls().filter(QStringLiteral("HX4471_stream_start.sh")).size() > 0; }, 20000);
    }

    // The largest gap between the next `count` poll queries, once they have arrived.
    double nextPollGap(int count = 20)
    {
        if (!waitTethered())
            return 1e9;
        const int skip = mcu->polls().size();
        if (!waitUntil([&] { return mcu->polls().size() >= skip + count; }, 15000))
            return 1e9;
        const QList<SimulatedMcu::Record> polls = mcu->polls().mid(skip, count);
        double widest = 0;
        for (int i = 1; i < polls.size(); ++i)
            widest = qMax(widest, polls[i].atMs - polls[i - 1].atMs);
        return widest;
    }

    // The app simulator on the phone; true once it has had every answer right.
    bool appAnswers()
    {
        const QString summary = file(QStringLiteral("app.json"));
        const QStringList requests
            = { QStringLiteral("LampUp"), QStringLiteral("*IDN?"), QStringLiteral("BatteryLevel?") };
        QStringList arguments = { kAppSim, QStringLiteral("--address"), QLatin1String(TetheredNetwork::kPhoneAddress),
            QStringLiteral("--port"), QStringLiteral("8082"), QStringLiteral("--keepalive"), QStringLiteral("2"),
            QStringLiteral("--summary"), summary, QStringLiteral("--quiet"), QStringLiteral("--unit-version"),
            QStringLiteral(HX4471_VERSION) };
        for (const QString& request : requests)
            arguments << QStringLiteral("--request") << request;
        startIn(network.phone, arguments);
        const auto read = [&] {
            QFile in(summary);
            return in.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(in.readAll()).object() : QJsonObject();
        };
        return waitUntil([&] { return read().value(QStringLiteral("answers_ok")).toInt() == requests.size(); }, 20000)
            && read().value(QStringLiteral("answers_bad")).toInt() == 0;
    }

    // Samples the controller's resident memory until the condition holds; the largest sample.
    qint64 peakResidentWhile(const std::function<bool()>& done, int timeoutMs)
    {
        qint64 peak = 0;
        waitUntil(
            [&] {
                peak = qMax(peak, residentKb(controller().controllerPid()));
                return done();
            },
            timeoutMs);
        return peak;
    }

    TetheredNetwork network;
    Sandbox sandbox;
    std::unique_ptr<SimulatedMcu> mcu;
    int mcuStarts = 0;
    std::vector<std::unique_ptr<ControllerRun>> controllers;
    std::vector<std::unique_ptr<QProcess>> peers;
};

void mcuLineHangsUpAndComesBack(LinkFaults& unit)
{
    ASSERT_TRUE(waitUntil([&] { return unit.mcu->polls().size() >= 3; }, 15000));
    unit.mcu->stop();
    ASSERT_TRUE(waitUntil([&] {
        return logged(unit.sandbox, QStringLiteral(",1,MCU Serial Port Error, closing the port:")) == 1;
    })) << unit.sandbox.commandLog().join(QLatin1Char('\n')).toStdString();
    unit.startMcu();
    ASSERT_TRUE(unit.mcu->waitReady());
    unit.expectStartup();
    EXPECT_EQ(logged(unit.sandbox, QStringLiteral(",1,MCU Serial Port Error")), 1);
}

void mcuPortAppearsLate(LinkFaults& unit)
{
    ASSERT_TRUE(
        waitUntil([&] { return logged(unit.sandbox, QStringLiteral(",2,MCU Serial Port Failed to Open...")); }));
    unit.startMcu();
    ASSERT_TRUE(unit.mcu->waitReady());
    unit.expectStartup();
    EXPECT_EQ(logged(unit.sandbox, QStringLiteral(",2,MCU Serial Port Failed to Open...")), 1);
}

void controllerStartedAgainWithoutRoot(LinkFaults& unit)
{
    unit.expectStartup();
    ASSERT_TRUE(waitUntil([&] { return unit.mcu->polls().size() >= 3; }, 15000));
    unit.controller().sendSignal(SIGKILL);
    ASSERT_EQ(unit.controller().waitForExit(5000), -1) << "killed";
    ASSERT_FALSE(unit.controller().isRunning());
    const int before = unit.mcu->records(QStringLiteral("RX")).size();
    unit.startController();
    unit.expectStartup(before);
}

void mcuLineWithoutALineEnd(LinkFaults& unit)
{
    ASSERT_TRUE(unit.waitTethered());
    ASSERT_TRUE(waitUntil([&] { return unit.mcu->polls().size() >= 3; }, 15000));
    const qint64 before = residentKb(unit.controller().controllerPid());
    ASSERT_GT(before, 0);
    // One overlong line: the simulator's own answers, each with its line end, stay out of it.
    ASSERT_TRUE(unit.mcu->control("fault silence"));
    ASSERT_TRUE(unit.mcu->control("flood " + QByteArray::number(kFloodBytes)));
    const auto floodDone = [&] {
        for (const SimulatedMcu::Record& note : unit.mcu->records(QStringLiteral("NOTE")))
            if (note.text == "flood done")
                return true;
        return false;
    };
    const qint64 peak = unit.peakResidentWhile(floodDone, 90000);
    ASSERT_TRUE(floodDone());
    EXPECT_LT(peak - before, kResidentGrowthBoundKb) << before << " kB before, " << peak << " kB at most";
    EXPECT_EQ(logged(unit.sandbox, QStringLiteral(",1,MCU line longer than")), 1);

    // Normal lines are handled again: the battery the MCU reports reaches the state file.
    ASSERT_TRUE(unit.mcu->control("fault none"));
    ASSERT_TRUE(unit.mcu->control("set battery 6100"));
    EXPECT_TRUE(waitUntil(
        [&] { return qAbs(unit.sandbox.stateValue(QStringLiteral("Battery/Voltage")).toInt() - 6100) <= 5; }, 10000))
        << unit.sandbox.stateValue(QStringLiteral("Battery/Voltage")).toInt();
}

void mcuFloodsItsErrorList(LinkFaults& unit)
{
    ASSERT_TRUE(waitUntil([&] { return unit.mcu->polls().size() >= 3; }, 15000));
    QByteArray rejected;
    for (int i = 0; i < 100; ++i)
        rejected += "BAT:V\\n";
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(unit.mcu->control("send-raw \"" + rejected + "\""));
    // The list carries no line end: it arrives glued to the front of the next query.
    static const QRegularExpression list(QStringLiteral("^(-\\d+(?:, -\\d+)*)"));
    const auto answer = [&] {
        QString latest;
        for (const SimulatedMcu::Record& record : unit.mcu->records(QStringLiteral("RX"))) {
            const QRegularExpressionMatch match = list.match(QString::fromUtf8(record.text));
            if (match.hasMatch())
                latest = match.captured(1);
        }
        return latest;
    };
    ASSERT_TRUE(waitUntil(
        [&] {
            unit.mcu->control("err");
            return waitUntil([&] { return answer().split(QStringLiteral(", ")).size() >= 256; }, 1000);
        },
        20000))
        << answer().size();
    const QStringList codes = answer().split(QStringLiteral(", "));
    EXPECT_EQ(codes.size(), 256);
    EXPECT_EQ(codes.first(), QStringLiteral("-109"));
    EXPECT_EQ(codes.last(), QStringLiteral("-350"));
}

void phoneNeverCompletesAConnection(LinkFaults& unit)
{
    const QString ready = unit.file(QStringLiteral("queue.ready"));
    QProcess* phone = unit.startIn(unit.network.phone, { peer(QStringLiteral("full_queue_phone.py")), ready });
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(ready); }));
    const QString timedOut = QStringLiteral("Error:  QAbstractSocket::SocketTimeoutError");
    ASSERT_TRUE(unit.controller().waitForOutput(timedOut, 20000)) << unit.controller().output().toStdString();
    // Meanwhile the poll cycle keeps its pace, through the next pair of attempts.
    const int skip = unit.controller().output().count(timedOut);
    EXPECT_LE(unit.nextPollGap(60), kPollGapBoundMs);
    EXPECT_TRUE(waitUntil([&] { return unit.controller().output().count(timedOut) >= skip + 2; }, 15000));
    phone->kill();
    phone->waitForFinished(3000);
}

void defaultRouteWithoutAGateway(LinkFaults& unit)
{
    ASSERT_TRUE(unit.network.unit.ip({ QStringLiteral("route"), QStringLiteral("replace"), QStringLiteral("default"),
        QStringLiteral("dev"), QLatin1String(TetheredNetwork::kUnitInterface) }));
    // Anything listening on the unit itself would take a connection to 0.0.0.0.
    const QString ready = unit.file(QStringLiteral("local.ready"));
    const QString accepted = unit.file(QStringLiteral("local.accepted"));
    QProcess* local = unit.startIn(unit.network.unit, { peer(QStringLiteral("local_listener.py")), ready, accepted });
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(ready); }));
    ASSERT_TRUE(unit.controller().waitForOutput(QStringLiteral("No default gateway"), 20000))
        << unit.controller().output().toStdString();
    EXPECT_LE(unit.nextPollGap(), kPollGapBoundMs);
    EXPECT_FALSE(QFile::exists(accepted)) << "the unit connected to itself";

    local->kill();
    local->waitForFinished(3000);
    ASSERT_TRUE(unit.network.unit.ip({ QStringLiteral("route"), QStringLiteral("replace"), QStringLiteral("default"),
        QStringLiteral("via"), QLatin1String(TetheredNetwork::kPhoneAddress), QStringLiteral("dev"),
        QLatin1String(TetheredNetwork::kUnitInterface) }));
}

void appFloodsItsSocket(LinkFaults& unit)
{
    const QString ready = unit.file(QStringLiteral("flood.ready"));
    const QString flooded = unit.file(QStringLiteral("flood.sent"));
    const QString result = unit.file(QStringLiteral("flood.json"));
    const QString connected = unit.file(QStringLiteral("flood.connected"));
    unit.startIn(unit.network.phone,
        { peer(QStringLiteral("flooding_app.py")), ready, QString::number(kFloodBytes), flooded, result, connected });
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(ready); }));
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(connected); }, 20000));
    const qint64 before = residentKb(unit.controller().controllerPid());
    const qint64 logBefore = QFileInfo(unit.sandbox.path(QLatin1String(Paths::kCommandLog))).size();
    const qint64 peak = unit.peakResidentWhile([&] { return QFile::exists(flooded); }, 60000);
    ASSERT_TRUE(QFile::exists(flooded));
    EXPECT_LT(peak - before, kResidentGrowthBoundKb) << before << " kB before, " << peak << " kB at most";

    ASSERT_TRUE(waitUntil([&] { return QFile::exists(result); }, 60000));
    QFile in(result);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    const QJsonObject seen = QJsonDocument::fromJson(in.readAll()).object();
    const std::string story = unit.sandbox.commandLog().join(QLatin1Char('\n')).right(3000).toStdString();
    EXPECT_EQ(seen.value(QStringLiteral("errors")).toInt(), 1) << "one unknown request, answered once\n" << story;
    EXPECT_TRUE(seen.value(QStringLiteral("lampup")).toBool()) << "the next request is handled\n" << story;
    const qint64 logGrowth = QFileInfo(unit.sandbox.path(QLatin1String(Paths::kCommandLog))).size() - logBefore;
    EXPECT_LT(logGrowth, 64 * 1024) << "the command log takes an excerpt, not the flood";
}

void appSendsBurstsOfRequests(LinkFaults& unit)
{
    const QString ready = unit.file(QStringLiteral("burst.ready"));
    const QString result = unit.file(QStringLiteral("burst.json"));
    const QString connected = unit.file(QStringLiteral("burst.connected"));
    // 400 requests are 4800 bytes; the unknown ones are more than a flood of a minute at 20 a second.
    constexpr int kValid = 400;
    constexpr int kUnknown = 1500;
    const int before = logged(unit.sandbox, QStringLiteral("TCP received unknown command:"));
    unit.startIn(unit.network.phone,
        { peer(QStringLiteral("bursting_app.py")), ready, result, connected, QString::number(kValid),
            QString::number(kUnknown) });
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(ready); }));
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(connected); }, 20000));
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(result); }, 40000));
    QFile in(result);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    const QJsonObject seen = QJsonDocument::fromJson(in.readAll()).object();
    EXPECT_EQ(seen.value(QStringLiteral("answers")).toInt(), kValid) << "every request answered";
    EXPECT_EQ(seen.value(QStringLiteral("errors")).toInt(), kUnknown) << "every unknown one answered";
    EXPECT_TRUE(seen.value(QStringLiteral("lampup")).toBool());
    // The same unknown request again and again is written once; its count follows when its minute ends.
    EXPECT_EQ(logged(unit.sandbox, QStringLiteral(",2,TCP received unknown command:  (\"Bogus\")")), 1);
    EXPECT_EQ(logged(unit.sandbox, QStringLiteral("TCP received unknown command:")) - before, 1)
        << unit.sandbox.commandLog().join(QLatin1Char('\n')).right(3000).toStdString();
}

const FaultRow kRows[] = {
    { "McuLineHangsUpAndComesBack", true, false, mcuLineHangsUpAndComesBack },
    { "McuPortAppearsLate", false, false, mcuPortAppearsLate },
    { "ControllerStartedAgainWithoutRoot", true, true, controllerStartedAgainWithoutRoot },
    { "McuLineWithoutALineEnd", true, false, mcuLineWithoutALineEnd },
    { "McuFloodsItsErrorList", true, false, mcuFloodsItsErrorList },
    { "PhoneNeverCompletesAConnection", true, false, phoneNeverCompletesAConnection },
    { "DefaultRouteWithoutAGateway", true, false, defaultRouteWithoutAGateway },
    { "AppFloodsItsSocket", true, false, appFloodsItsSocket },
    { "AppSendsBurstsOfRequests", true, false, appSendsBurstsOfRequests },
};

} // namespace

TEST_P(LinkFaults, ControllerRunsPollsOnTimeAndAnswersTheApp)
{
    GetParam().provoke(*this);
    if (HasFatalFailure())
        return;
    EXPECT_TRUE(controller().isRunning()) << controller().errors().toStdString();
    EXPECT_LE(nextPollGap(), kPollGapBoundMs);
    EXPECT_TRUE(appAnswers()) << controller().output().right(3000).toStdString();
    EXPECT_TRUE(controller().isRunning());
}

INSTANTIATE_TEST_SUITE_P(Rows, LinkFaults, ::testing::ValuesIn(kRows),
    [](const ::testing::TestParamInfo<FaultRow>& row) { return std::string(row.param.name); });
