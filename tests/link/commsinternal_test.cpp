// The MCU link over a real pseudo-terminal: start-up, poll cycle, framing and parsing, the error list, the
// value handlers' widths and events, the MCU log file and a port that is not there.
#include "link/commsinternal_fixture.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <time.h>

#include "platform/paths.h"
#include "support/mcu_expectations.h"
#include "support/wait.h"

namespace {

using McuExpectations::kPollCycle;
using McuExpectations::kStartupMessages;

// The median gap between the messages as the reader thread stamped them (see McuExpectations::medianGapMs).
double medianGapMs(const QList<Pty::Message>& messages)
{
    QList<double> times;
    for (const Pty::Message& message : messages)
        times << double(message.atMs);
    return McuExpectations::medianGapMs(times);
}

// An event the link should raise: a numeric payload, or a text one when text is set.
struct Expected
{
    EVENT_TYPE_t event;
    qint64 number;
    const char* text;
};

Expected value(EVENT_TYPE_t event, qint64 number)
{
    return Expected { event, number, nullptr };
}

Expected text(EVENT_TYPE_t event, const char* content)
{
    return Expected { event, 0, content };
}

struct LineCase
{
    const char* label;
    QByteArray bytes; // written in one piece; "ERR?" and "*CLS" follow to read what was recorded
    QList<Expected> events; // raised, in this order, nothing else
    QByteArray errors; // the "ERR?" answer: what these bytes pushed
};

void expectEvents(const char* label, const QList<SeenEvent>& seen, const QList<Expected>& expected)
{
    ASSERT_EQ(seen.size(), expected.size()) << label;
    for (int i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].event, expected[i].event) << label << " #" << i;
        EXPECT_EQ(seen[i].source, SOURCE_MCU) << label;
        EXPECT_FALSE(seen[i].nullPayload) << label;
        if (expected[i].text != nullptr)
            EXPECT_EQ(seen[i].text, QLatin1String(expected[i].text)) << label;
        else
            EXPECT_EQ(seen[i].number, expected[i].number) << label << " #" << i;
    }
}

void runCases(McuLink* fixture, const QList<LineCase>& cases)
{
    for (const LineCase& row : cases) {
        const Exchange result = fixture->exchange(row.bytes + "ERR?\n*CLS\n");
        ASSERT_TRUE(result.synced) << row.label;
        expectEvents(row.label, result.events, row.events);
        EXPECT_EQ(result.answer, row.errors) << row.label;
    }
}

} // namespace

TEST_F(McuLink, StartupAnnouncesItselfFiveTimes400msApartThenPolls)
{
    const qint64 before = pty.elapsedMs();
    startLink();
    const qint64 after = pty.elapsedMs();
    EXPECT_GE(after - before, 2000);

    ASSERT_TRUE(pty.waitForMessages(6, 3000)) << pty.received().toStdString();
    const QList<Pty::Message> messages = pty.messages();
    for (int i = 0; i < kStartupMessages.size(); ++i)
        EXPECT_EQ(messages[i].text, kStartupMessages[i]) << i;
    // A late read shortens one gap and lengthens the next: the median holds the pause, each gap only shows a
    // pause left out.
    const double pause = medianGapMs(messages.mid(0, kStartupMessages.size()));
    EXPECT_GE(pause, 390);
    EXPECT_LE(pause, 700);
    for (int i = 1; i < kStartupMessages.size(); ++i)
        EXPECT_GE(messages[i].atMs - messages[i - 1].atMs, 100) << i;
    // The cycle starts one interval after the start-up, once the loop runs.
    EXPECT_EQ(messages[5].text, kPollCycle[0]);
    EXPECT_GE(messages[5].atMs - after, 120);
    EXPECT_LE(messages[5].atMs - after, 600);
}

TEST_F(McuLink, PollCycleAsksFourteenQueriesOneEvery150ms)
{
    startLink();
    const int skip = kStartupMessages.size();
    ASSERT_TRUE(pty.waitForMessages(skip + kPollCycle.size() + 1, 6000));
    const QList<Pty::Message> cycle = messagesAfter(skip).mid(0, kPollCycle.size() + 1);
    for (int i = 0; i < kPollCycle.size(); ++i)
        EXPECT_EQ(cycle[i].text, kPollCycle[i]) << i;
    EXPECT_EQ(cycle.last().text, kPollCycle[0]) << "the cycle starts again";

    // Single gaps are not held to 150 ms: the precise timer keeps its schedule, so a tick (or the reader's
    // read of it) that comes late on a loaded machine is followed by a short gap. A query sent twice breaks
    // the order above; a wrong interval moves the median; a stall shows in the whole cycle.
    const double median = medianGapMs(cycle);
    EXPECT_GE(median, 140);
    EXPECT_LE(median, 165);
    const qint64 whole = cycle.last().atMs - cycle.first().atMs;
    EXPECT_GE(whole, 2050);
    EXPECT_LE(whole, 2800);
}

TEST_F(McuLink, LogsRequestAsksAtOnceAndTheCycleGoesOnWhereItWas)
{
    startLink();
    const int skip = kStartupMessages.size();
    ASSERT_TRUE(pty.waitForMessages(skip + 3, 3000));
    const qint64 requested = pty.elapsedMs();
    link->commsInternalRequestLogs();

    ASSERT_TRUE(pty.waitForMessages(skip + 5, 3000));
    const QList<Pty::Message> after = messagesAfter(skip);
    ASSERT_EQ(after[3].text, QByteArray("LOGS?\n\r"));
    EXPECT_LE(after[3].atMs - requested, 100);
    EXPECT_EQ(after[4].text, kPollCycle[3]) << "the query that was due next";
    EXPECT_GE(after[4].atMs - after[3].atMs, 100) << "not at once: the cycle's own tick"; // a late read shortens it
    EXPECT_LE(after[4].atMs - after[3].atMs, 500);
}

TEST_F(McuLink, LinesAreFramedCheckedAndHandled)
{
    startLink();
    const QList<LineCase> cases = {
        { "one argument", "BAT:V 12000\n", { value(EVENT_BatteryVoltage, 12000) }, "" },
        { "CR LF ending", "BAT:V 12000\r\n", { value(EVENT_BatteryVoltage, 12000) }, "" },
        { "LF CR ending", "BAT:V 12000\n\r", { value(EVENT_BatteryVoltage, 12000) }, "" },
        { "CR anywhere", "BAT:\rV 12\r000\n", { value(EVENT_BatteryVoltage, 12000) }, "" },
        { "plus sign", "BAT:V +7\n", { value(EVENT_BatteryVoltage, 7) }, "" },
        { "identification", "Skarnvale HX4471-MCU 2.0.1\n", { text(EVENT_McuVersion, "2.0.1") }, "" },
        { "notices", "PWR:OT\nPWR:UT\n", {}, "" },
        { "free text", "## BAT:V 5\n##\n##BAT:V\n", {}, "" },
        { "unknown names", "bat:v 5\nBat:V 5\nFOO 1\nBAT:VOLT 5\n", {}, "" },
        { "bare LF", "\n", {}, "" },
        { "TAB glues the words", "BAT:V\t5\n", {}, "" },
        { "NUL ends the text", QByteArray("BAT:V 5\0BAT:V 6\n", 16), { value(EVENT_BatteryVoltage, 5) }, "" },
        { "NUL first", QByteArray("\0BAT:V 5\n", 9), {}, "" },
        { "burst in order", "BAT:V 1\nPWR:I 2\nTEMP -550\n",
            { value(EVENT_BatteryVoltage, 1), value(EVENT_BatteryCurrent, 2), value(EVENT_Thermistor, -550) }, "" },
        { "no argument", "BAT:V\n", {}, "-109" },
        { "two arguments", "BAT:V 1 2\n", {}, "-108" },
        { "two spaces", "BAT:V  5\n", {}, "-108" },
        { "trailing space", "BAT:V 5 \n", {}, "-108" },
        { "notice with argument", "PWR:OT 1\n", {}, "-108" },
        { "shutdown with argument", "PWR:SD 1\n", {}, "-108" },
        { "identification short", "Skarnvale 2.0.1\n", {}, "-109" },
        { "not numbers", "BAT:V abc\nBAT:V 1.5\nBAT:V 0x10\nTEMP 5a\nPBR -\n", {}, "-102, -102, -102, -102, -102" },
        { "empty argument", "LAMP:VALUE \n", {}, "-102" },
        { "beyond 32 bits", "BAT:V 2147483648\nBAT:V -2147483649\n", {}, "-102, -102" },
        { "ERR? with argument is not answered", "BAT:V\nERR? 1\n", {}, "-109, -108" },
        { "*CLS with argument clears nothing", "BAT:V\n*CLS 1\n", {}, "-109, -108" },
        { "errors in arrival order", "BAT:V\nBAT:V 1 2\nTEMP x\n", {}, "-109, -108, -102" },
        // The bound is on the line before its LF, however many reads bring it: 4096 bytes are a message, 4097
        // are dropped whole, and the line after them is the next message.
        { "a line as long as the bound", "BAT:V " + QByteArray(4087, '0') + "123\n",
            { value(EVENT_BatteryVoltage, 123) }, "" },
        { "a line past the bound", "BAT:V " + QByteArray(4088, '0') + "123\nBAT:V 9\n",
            { value(EVENT_BatteryVoltage, 9) }, "" },
    };
    runCases(this, cases);
}

TEST_F(McuLink, ValuesAreCutToTheirFieldsWidthAndEveryReportRaisesItsEvent)
{
    startLink();
    const QList<LineCase> cases = {
        { "voltage -1", "BAT:V -1\n", { value(EVENT_BatteryVoltage, 65535) }, "" },
        { "voltage -100", "BAT:V -100\n", { value(EVENT_BatteryVoltage, 65436) }, "" },
        { "voltage 65535", "BAT:V 65535\n", { value(EVENT_BatteryVoltage, 65535) }, "" },
        { "voltage 65536", "BAT:V 65536\n", { value(EVENT_BatteryVoltage, 0) }, "" },
        { "voltage 32-bit extremes", "BAT:V 2147483647\nBAT:V -2147483648\n",
            { value(EVENT_BatteryVoltage, 65535), value(EVENT_BatteryVoltage, 0) }, "" },
        { "current 70000", "PWR:I 70000\n", { value(EVENT_BatteryCurrent, 4464) }, "" },
        { "lamp 300", "LAMP:VALUE 300\n", { value(EVENT_LampValue, 44) }, "" },
        { "lamp 257", "LAMP:VALUE 257\n", { value(EVENT_LampValue, 1) }, "" },
        { "lamp -1", "LAMP:VALUE -1\n", { value(EVENT_LampValue, 255) }, "" },
        { "battery state 257", "BAT:STATE 257\n", { value(EVENT_BatteryState, 1) }, "" },
        { "battery state -1", "BAT:STATE -1\n", { value(EVENT_BatteryState, 255) }, "" },
        { "camera type 258", "CAMERA:TYPE 258\n", { value(EVENT_CameraType, 2) }, "" },
        { "coiler -5", "COILER:VALUE -5\n", { value(EVENT_CoilerValue, -5) }, "" },
        { "coiler 65535", "COILER:VALUE 65535\n", { value(EVENT_CoilerValue, -1) }, "" },
        { "coiler 32768", "COILER:VALUE 32768\n", { value(EVENT_CoilerValue, -32768) }, "" },
        { "coiler twice", "COILER:VALUE 3\nCOILER:VALUE 3\n",
            { value(EVENT_CoilerValue, 3), value(EVENT_CoilerValue, 3) }, "" },
        { "temperature -550", "TEMP -550\n", { value(EVENT_Thermistor, -550) }, "" },
        { "temperature 65535", "TEMP 65535\n", { value(EVENT_Thermistor, -1) }, "" },
        { "probe twice", "PBR 1\nPBR 1\n", { value(EVENT_PeriboreDetected, 1), value(EVENT_PeriboreDetected, 1) }, "" },
        { "probe 257 and 256", "PBR 257\nPBR 256\n",
            { value(EVENT_PeriboreDetected, 1), value(EVENT_PeriboreDetected, 0) }, "" },
    };
    runCases(this, cases);
}

TEST_F(McuLink, SondeEventsComeOnlyWhenTheReportedStateChanges)
{
    startLink();
    const QList<LineCase> cases = {
        { "off as started", "SONDE:EN 0\n", {}, "" },
        { "on", "SONDE:EN 1\n", { value(EVENT_SondeOn, 1) }, "" },
        { "on again", "SONDE:EN 1\n", {}, "" },
        { "off", "SONDE:EN 0\n", { value(EVENT_SondeOff, 0) }, "" },
        { "2 counts as off", "SONDE:EN 2\n", { value(EVENT_SondeOff, 2) }, "" },
        { "257 counts as on", "SONDE:EN 257\n", { value(EVENT_SondeOn, 1) }, "" },
        { "not a number", "SONDE:EN on\n", {}, "-102" },
        { "unchanged after a bad report", "SONDE:EN 1\n", {}, "" },
    };
    runCases(this, cases);
}

TEST_F(McuLink, ErrorListIsReadByErrAndEmptiedOnlyByCls)
{
    startLink();
    EXPECT_EQ(exchange("BAT:V\nBAT:V 1 2\nTEMP abc\n").answer, QByteArray());
    EXPECT_EQ(exchange("ERR?\n").answer, QByteArray("-109, -108, -102"));
    EXPECT_EQ(exchange("ERR?\n").answer, QByteArray("-109, -108, -102")) << "reading keeps the codes";
    EXPECT_EQ(exchange("ERR? 1\n").answer, QByteArray()) << "not answered";
    EXPECT_EQ(exchange("ERR?\n").answer, QByteArray("-109, -108, -102, -108"));
    EXPECT_EQ(exchange("*CLS\nERR?\n").answer, QByteArray()) << "an empty list sends nothing";
    EXPECT_EQ(exchange("PWR:UT 1\nERR?\n").answer, QByteArray("-108"));
}

TEST_F(McuLink, BurstOfLinesInOneWriteIsHandledWithoutWaitingForMoreBytes)
{
    startLink();
    // Nothing else is sent after the burst: every complete line must be handled from this one chunk.
    ASSERT_TRUE(pty.write("BAT:V 11800\nPWR:I 850\nTEMP 4150\nPWR:SD\nBAT:V 9"));
    ASSERT_TRUE(waitUntil([&] { return events.size() >= 4; }, 2000)) << events.size();
    ASSERT_EQ(events.size(), 4);
    EXPECT_EQ(events[0].event, EVENT_BatteryVoltage);
    EXPECT_EQ(events[0].number, 11800);
    EXPECT_EQ(events[1].event, EVENT_BatteryCurrent);
    EXPECT_EQ(events[2].event, EVENT_Thermistor);
    EXPECT_EQ(events[3].event, EVENT_Shutdown);

    // The partial last line waits for its LF.
    waitUntil([] { return false; }, 200);
    EXPECT_EQ(events.size(), 4);
    const Exchange rest = exchange("9\n");
    ASSERT_TRUE(rest.synced);
    expectEvents("rest of the partial line", rest.events, { value(EVENT_BatteryVoltage, 99) });
}

TEST_F(McuLink, LineSplitAcrossWritesIsJoined)
{
    startLink();
    ASSERT_TRUE(pty.write("BAT:V 12"));
    waitUntil([] { return false; }, 150);
    ASSERT_TRUE(pty.write("3"));
    waitUntil([] { return false; }, 150);
    EXPECT_TRUE(events.isEmpty());
    const Exchange rest = exchange("45\r\n");
    ASSERT_TRUE(rest.synced);
    expectEvents("joined", rest.events, { value(EVENT_BatteryVoltage, 12345) });
}

TEST_F(McuLink, ShutdownRequestIsLoggedAndRaisedEveryTime)
{
    startLink();
    const Exchange result = exchange("PWR:SD\nPWR:SD\n");
    ASSERT_TRUE(result.synced);
    ASSERT_EQ(result.events.size(), 2);
    for (const SeenEvent& seen : result.events) {
        EXPECT_EQ(seen.event, EVENT_Shutdown);
        EXPECT_EQ(seen.source, SOURCE_MCU);
        EXPECT_TRUE(seen.nullPayload);
    }
    EXPECT_EQ(sandbox.commandLog().filter(QStringLiteral(",2,Running shutdown")).size(), 2);
}

TEST_F(McuLink, McuLogFileHoldsTheLatestLogTextAlone)
{
    startLink();
    const QString logPath = sandbox.path(QLatin1String(Paths::kMcuLog));
    ASSERT_TRUE(exchange("LOGS 0001;boot;lamp=40;coiler-reset\n").synced);
    EXPECT_EQ(sandbox.readFile(QLatin1String(Paths::kMcuLog)), QByteArray("0001;boot;lamp=40;coiler-reset"));
    ASSERT_TRUE(exchange("LOGS xy\n").synced);
    EXPECT_EQ(sandbox.readFile(QLatin1String(Paths::kMcuLog)), QByteArray("xy"));
    EXPECT_EQ(exchange("LOGS\nERR?\n*CLS\n").answer, QByteArray("-109"));
    EXPECT_EQ(sandbox.readFile(QLatin1String(Paths::kMcuLog)), QByteArray("xy"));
    EXPECT_TRUE(ofKind(events, EVENT_McuLogs).isEmpty());

    // A log file that cannot be written costs the file only; the link carries on.
    ASSERT_TRUE(QFile::remove(logPath));
    ASSERT_TRUE(QDir().mkpath(logPath));
    const Exchange unwritable = exchange("LOGS z\nERR?\nBAT:V 5\n");
    ASSERT_TRUE(unwritable.synced);
    EXPECT_EQ(unwritable.answer, QByteArray());
    expectEvents("after the log", unwritable.events, { value(EVENT_BatteryVoltage, 5) });
    const QStringList critical = sandbox.commandLog().filter(QStringLiteral(",2,Error Creating MCU Log File"));
    EXPECT_EQ(critical.size(), 1) << sandbox.commandLog().join(QLatin1Char('|')).toStdString();
}

TEST_F(McuLink, OnlyTextsForTheMcuAreWrittenAndExactlyAsGiven)
{
    startLink();
    link->commsInternalSendCommand(QStringLiteral("LAMP:ON\r\n"), SOURCE_DEBUG);
    link->commsInternalSendCommand(QStringLiteral("LAMP:ON\r\n"), SOURCE_APP);
    link->commsInternalSendCommand(QStringLiteral("LAMP:ON\r\n"), SOURCE_WEB);
    link->commsInternalSendCommand(QStringLiteral("LAMP:SET 45\r\n"), SOURCE_MCU);
    ASSERT_TRUE(exchange("").synced);
    EXPECT_FALSE(pty.received().contains("LAMP:ON"));
    const QByteArray all = pty.received();
    EXPECT_TRUE(all.contains("\r\nLAMP:SET 45\r\n") || all.contains("\n\rLAMP:SET 45\r\n")) << all.toStdString();
}

TEST_F(McuLink, PortThatDoesNotOpenLeavesTheLinkInert)
{
    const QString port = sandbox.path(QLatin1String(Paths::kSerialPort));
    struct PortCase
    {
        const char* label;
        void (*make)(const QString& port);
    };
    const QList<PortCase> cases = {
        { "missing", [](const QString&) {} },
        { "regular file",
            [](const QString& path) {
                QFile file(path);
                ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            } },
        { "dangling symlink", [](const QString& path) { QFile::link(path + QStringLiteral(".gone"), path); } },
        { "folder", [](const QString& path) { QDir().mkpath(path); } },
    };
    for (const PortCase& row : cases) {
        QFile::remove(port);
        QDir().rmdir(port);
        row.make(port);
        const int before = sandbox.commandLog().size();

        commsInternal inert;
        QElapsedTimer timer;
        timer.start();
        inert.commsInternalInit();
        EXPECT_LT(timer.elapsed(), 1000) << row.label << ": no start-up messages, no sleeps";
        EXPECT_EQ(inert.findChild<QTimer*>(), nullptr) << row.label << ": no poll timer";
        inert.commsInternalRequestLogs();
        inert.commsInternalSendCommand(QStringLiteral("LAMP:OFF\r\n"), SOURCE_MCU);
        waitUntil([] { return false; }, 100);

        const QStringList log = sandbox.commandLog().mid(before);
        ASSERT_GE(log.size(), 3) << row.label << log.join(QLatin1Char('|')).toStdString();
        EXPECT_EQ(log.filter(QStringLiteral(",2,MCU Serial Port Failed to Open...")).size(), 1) << row.label;
        EXPECT_EQ(log.filter(QStringLiteral(",2,Failed to write command: ")).size(), 2) << row.label;
    }
    EXPECT_TRUE(pty.received().isEmpty());
}

namespace {

// CPU time this process used, in ms: a link that spins on a dead port shows here.
qint64 cpuMs()
{
    timespec spent {};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &spent);
    return qint64(spent.tv_sec) * 1000 + spent.tv_nsec / 1000000;
}

int logged(const Sandbox& sandbox, const QString& tail)
{
    return sandbox.commandLog().filter(tail).size();
}

// The five start-up messages with their pauses, then the poll cycle from its start, on the line.
void expectFullStartup(const Pty& line)
{
    ASSERT_TRUE(line.waitForMessages(kStartupMessages.size() + 2, 9000)) << line.received().toStdString();
    const QList<Pty::Message> messages = line.messages();
    for (int i = 0; i < kStartupMessages.size(); ++i)
        EXPECT_EQ(messages[i].text, kStartupMessages[i]) << i;
    // The pauses as the reader thread sees them: on a loaded machine one read comes late, which shortens one gap
    // and lengthens the next; the median stays with the link's own 400 ms, and no pause is left out.
    EXPECT_GE(medianGapMs(messages.mid(0, kStartupMessages.size())), 390);
    for (int i = 1; i < kStartupMessages.size(); ++i)
        EXPECT_GE(messages[i].atMs - messages[i - 1].atMs, 100) << i;
    EXPECT_EQ(messages[kStartupMessages.size()].text, kPollCycle[0]);
    EXPECT_EQ(messages[kStartupMessages.size() + 1].text, kPollCycle[1]);
}

const QString kPortError = QStringLiteral(",1,MCU Serial Port Error, closing the port:");
const QString kOpenFailed = QStringLiteral(",2,MCU Serial Port Failed to Open...");

} // namespace

TEST_F(McuLink, HangUpClosesThePortWithOneWarningAndTheReturningLineStartsAgain)
{
    startLink();
    ASSERT_TRUE(pty.waitForMessages(kStartupMessages.size() + 2, 3000));

    pty.hangUp();
    ASSERT_TRUE(waitUntil([&] { return logged(sandbox, kPortError) == 1; }, 3000))
        << sandbox.commandLog().join(QLatin1Char('|')).toStdString();
    // Closed, the link neither spins nor polls a dead line; the old line's device no longer opens.
    const qint64 cpuBefore = cpuMs();
    ASSERT_TRUE(waitUntil([&] { return logged(sandbox, kOpenFailed) == 1; }, 4000));
    waitUntil([] { return false; }, 2500);
    EXPECT_LT(cpuMs() - cpuBefore, 1500);
    EXPECT_EQ(logged(sandbox, kPortError), 1);
    EXPECT_EQ(logged(sandbox, kOpenFailed), 1) << "only the first failed try is logged";
    EXPECT_EQ(logged(sandbox, QStringLiteral(",2,Failed to write command: ")), 0) << "no poll while closed";
    // A logs request while closed is one failed write; the poll cycle stays stopped.
    link->commsInternalRequestLogs();
    waitUntil([] { return false; }, 500);
    EXPECT_EQ(logged(sandbox, QStringLiteral(",2,Failed to write command: ")), 1);

    // The MCU's line comes back: the link opens it and starts as it does at start-up.
    Pty again;
    ASSERT_TRUE(again.linkAt(sandbox.path(QLatin1String(Paths::kSerialPort))));
    expectFullStartup(again);
    ASSERT_TRUE(again.write("BAT:V 4321\n"));
    ASSERT_TRUE(waitUntil([&] {
        const QList<SeenEvent> volts = ofKind(events, EVENT_BatteryVoltage);
        return !volts.isEmpty() && volts.last().number == 4321;
    }));
}

TEST_F(McuLink, PortMissingAtStartIsOpenedOnceItAppears)
{
    QFile::remove(sandbox.path(QLatin1String(Paths::kSerialPort)));
    startLink();
    EXPECT_EQ(logged(sandbox, kOpenFailed), 1);
    waitUntil([] { return false; }, 2500);
    EXPECT_EQ(logged(sandbox, kOpenFailed), 1) << "the tries after the first are quiet";

    ASSERT_TRUE(pty.linkAt(sandbox.path(QLatin1String(Paths::kSerialPort))));
    expectFullStartup(pty);
}

TEST_F(McuLink, OverlongLineIsDroppedWithOneWarningAndTheNextLineIsHandled)
{
    startLink();
    // A megabyte without a line end, fed as the line delivers it, while the link reads.
    const QByteArray chunk(4096, 'A');
    for (int i = 0; i < 256; ++i) {
        ASSERT_TRUE(pty.write(chunk, 0) || waitUntil([&] { return pty.write(chunk, 0); }, 3000)) << i;
        QCoreApplication::processEvents();
    }
    const Exchange after = exchange("B 1\nBAT:V 77\nERR?\n");
    ASSERT_TRUE(after.synced);
    expectEvents("after the overlong line", after.events, { value(EVENT_BatteryVoltage, 77) });
    EXPECT_EQ(after.answer, QByteArray()) << "the dropped line ends at its LF, the rest is not a message";
    EXPECT_EQ(logged(sandbox, QStringLiteral(",1,MCU line longer than")), 1)
        << sandbox.commandLog().join(QLatin1Char('|')).toStdString();
}

TEST_F(McuLink, LinkAtTheMcuLogIsNotWrittenThroughAndWarnedOfOnce)
{
    startLink();
    const QString logPath = sandbox.path(QLatin1String(Paths::kMcuLog));
    const QString target = sandbox.path(QStringLiteral("/elsewhere/kept"));
    const QString missing = sandbox.path(QStringLiteral("/elsewhere/missing"));
    sandbox.writeFile(QStringLiteral("/elsewhere/kept"), "kept");
    for (const QString& to : { target, missing }) {
        QFile::remove(logPath);
        ASSERT_TRUE(QFile::link(to, logPath));
        ASSERT_TRUE(exchange("LOGS a\nLOGS b\n").synced);
        EXPECT_TRUE(QFileInfo(logPath).isSymLink());
    }
    EXPECT_EQ(sandbox.readFile(QStringLiteral("/elsewhere/kept")), QByteArray("kept"));
    EXPECT_FALSE(QFile::exists(missing)) << "a dangling link makes no file elsewhere";
    EXPECT_EQ(logged(sandbox, QStringLiteral(",1,MCU log file not written, it is a symbolic link: ") + logPath), 1)
        << sandbox.commandLog().join(QLatin1Char('|')).toStdString();

    // A plain file in its place is written again.
    ASSERT_TRUE(QFile::remove(logPath));
    ASSERT_TRUE(exchange("LOGS c\n").synced);
    EXPECT_EQ(sandbox.readFile(QLatin1String(Paths::kMcuLog)), QByteArray("c"));
}

TEST_F(McuLink, ErrorListKeepsAFixedDepthWithOverflowAsItsNewestEntry)
{
    startLink();
    QByteArray rejected;
    for (int i = 0; i < 300; ++i)
        rejected += "BAT:V\n";
    ASSERT_TRUE(exchange(rejected).synced);
    const QList<QByteArray> codes = exchange("ERR?\n").answer.split(',');
    ASSERT_EQ(codes.size(), 256);
    EXPECT_EQ(codes.first().trimmed(), QByteArray("-109"));
    EXPECT_EQ(codes.at(254).trimmed(), QByteArray("-109"));
    EXPECT_EQ(codes.last().trimmed(), QByteArray("-350"));
    EXPECT_EQ(exchange("*CLS\nBAT:V 1 2\nERR?\n").answer, QByteArray("-108")) << "cleared, it fills again";
}
