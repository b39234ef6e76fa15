#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include "platform/boardscript.h"
#include "platform/paths.h"
#include "support/procstatus.h"
#include "support/sandbox.h"
#include "support/wait.h"

using ProcStatus::openDescriptors;
using ProcStatus::processGone;

namespace {

// Children of this process still in the process table, zombies included.
int childProcesses()
{
    int count = 0;
    const QString self = QString::number(::getpid());
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray fields = stat.readAll();
        const QList<QByteArray> after = fields.mid(fields.lastIndexOf(')') + 2).split(' ');
        count += after.size() > 1 && after.at(1) == self.toLatin1() ? 1 : 0;
    }
    return count;
}

QStringList keptLines;

void keepLine(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    keptLines << QString::number(static_cast<int>(type)) + QLatin1Char(',') + message;
}

} // namespace

class BoardScripts : public ::testing::Test
{
protected:
    void SetUp() override { sandbox.activate(); }
    // The runner's objects that watch a child, one per child still held.
    int children() const { return owner.findChildren<QObject*>(QString(), Qt::FindDirectChildrenOnly).size(); }

    Sandbox sandbox;
    QObject owner;
};

TEST_F(BoardScripts, BothFormsPassTheirArgumentsAndReturnTheOutput)
{
    sandbox.setState(QStringLiteral("gpio/26"), "1\n");
    EXPECT_EQ(BoardScript::runBinProgram(
                  &owner, QStringLiteral("HX4471_gpio_read.sh"), { QStringLiteral("26") }, BoardScript::kShortWait),
        QByteArray("1\n"));
    BoardScript::runShellScript(
        &owner, QStringLiteral("HX4471_bb_read.sh"), { QStringLiteral("0x12") }, BoardScript::kShortWait);
    // Outside text reaches the script as one argument; the shell never sees it.
    BoardScript::runShellScript(&owner, QStringLiteral("HX4471_stream_start.sh"),
        { QStringLiteral("10.0.0.255;touch x"), QStringLiteral("49152") }, BoardScript::kShortWait);
    EXPECT_EQ(sandbox.calls(),
        (QStringList { QStringLiteral("HX4471_gpio_read.sh 26"), QStringLiteral("HX4471_bb_read.sh 0x12"),
            QStringLiteral("HX4471_stream_start.sh 10.0.0.255;touch x 49152") }));
    EXPECT_FALSE(QFile::exists(QStringLiteral("x")));
}

TEST_F(BoardScripts, TheWaitIsAnUpperBound)
{
    sandbox.writeScript(QStringLiteral("/home/pi/HX4471/bin/HX4471_shutdown.sh"), QStringLiteral("sleep 5"));
    QElapsedTimer timer;
    timer.start();
    BoardScript::runShellScript(&owner, QStringLiteral("HX4471_shutdown.sh"), {}, 300);
    EXPECT_LT(timer.elapsed(), 2000);
}

TEST_F(BoardScripts, AScriptThatOutlivesItsWaitIsEndedWithWhatItStartedAndReleased)
{
    // A stuck I2C read: the script waits on a child that never returns, and one that ignores SIGTERM.
    const QString pids = sandbox.path(QStringLiteral("/state/pids"));
    sandbox.writeScript(QStringLiteral("/home/pi/HX4471/bin/HX4471_bb_read.sh"),
        QStringLiteral("sleep 60 & echo $! >>%1\n"
                       "sh -c 'trap \"\" TERM; echo $$ >>%1; sleep 60' &\n"
                       "echo $$ >>%1\nwait\n")
            .arg(pids));
    const int before = openDescriptors();
    for (int i = 0; i < 5; ++i)
        BoardScript::runShellScript(&owner, QStringLiteral("HX4471_bb_read.sh"), { QStringLiteral("0x12") }, 100);
    EXPECT_TRUE(waitUntil([&] { return children() == 0; })) << children();
    EXPECT_LE(openDescriptors(), before);

    const QList<QByteArray> started = sandbox.readFile(QStringLiteral("/state/pids")).split('\n');
    int count = 0;
    for (const QByteArray& pid : started) {
        if (pid.isEmpty())
            continue;
        ++count;
        EXPECT_TRUE(waitUntil([&] { return processGone(pid.toLongLong()); })) << "pid " << pid.toStdString();
    }
    EXPECT_EQ(count, 15);

    // Children that are not waited for, the image viewer and the shutdown script (its sync may be slow)
    // stay up.
    sandbox.writeScript(QStringLiteral("/home/pi/HX4471/bin/HX4471_shutdown.sh"), QStringLiteral("sleep 2"));
    BoardScript::runShellScript(&owner, QStringLiteral("HX4471_shutdown.sh"), {}, 100);
    BoardScript::runShellScript(&owner, QStringLiteral("HX4471_stream_start.sh"), {}, BoardScript::kNoWait);
    BoardScript::runProgram(&owner, Paths::resolve(QLatin1String(Paths::kPngview)), {}, 100);
    EXPECT_FALSE(waitUntil([&] { return children() < 2; }, 500));
    EXPECT_TRUE(waitUntil([&] { return children() == 1; }, 5000)); // the shutdown script ended by itself
    const qint64 viewer = sandbox.state(QStringLiteral("pngview.pid")).trimmed().toLongLong();
    ASSERT_GT(viewer, 0);
    EXPECT_FALSE(processGone(viewer));
    ::kill(static_cast<pid_t>(viewer), SIGTERM);
}

TEST_F(BoardScripts, OutputIsKeptUpToItsBoundWhateverTheToolWrites)
{
    // 64 MB without a line end, as from a runaway tool.
    sandbox.writeScript(
        QStringLiteral("/opt/vc/bin/vcgencmd"), QStringLiteral("head -c 67108864 /dev/zero | tr '\\0' x"));
    const qint64 peakBefore = procStatusKb("VmHWM");
    const QByteArray flood = BoardScript::runProgram(
        &owner, Paths::resolve(QLatin1String(Paths::kVcgencmd)), { QStringLiteral("measure_temp") }, 20000);
    EXPECT_EQ(flood.size(), BoardScript::kOutputLimit);
    EXPECT_EQ(flood.count('x'), BoardScript::kOutputLimit);
    EXPECT_LT(procStatusKb("VmHWM") - peakBefore, 8 * 1024);

    sandbox.installStub(QLatin1String(Paths::kVcgencmd));
    EXPECT_EQ(BoardScript::runProgram(&owner, Paths::resolve(QLatin1String(Paths::kVcgencmd)),
                  { QStringLiteral("measure_temp") }, BoardScript::kShortWait),
        QByteArray("temp=48.3'C\n"));
}

TEST_F(BoardScripts, MissingOrFailingScriptsAreNotReported)
{
    QFile::remove(sandbox.binFile(QStringLiteral("HX4471_gpio_write.sh")));
    EXPECT_TRUE(BoardScript::runBinProgram(&owner, QStringLiteral("HX4471_gpio_write.sh"),
        { QStringLiteral("21"), QStringLiteral("1") }, BoardScript::kShortWait)
                    .isEmpty());
    sandbox.writeScript(QStringLiteral("/home/pi/HX4471/bin/HX4471_bb_read.sh"), QStringLiteral("exit 3"));
    EXPECT_TRUE(BoardScript::runShellScript(&owner, QStringLiteral("HX4471_bb_read.sh"), {}, BoardScript::kShortWait)
                    .isEmpty());
}

TEST_F(BoardScripts, EndedChildrenAreReleasedAndRunningOnesKept)
{
    for (int i = 0; i < 20; ++i)
        BoardScript::runBinProgram(&owner, QStringLiteral("HX4471_gpio_write.sh"),
            { QStringLiteral("21"), QString::number(i % 2) }, BoardScript::kShortWait);
    BoardScript::runProgram(&owner, Paths::resolve(QLatin1String(Paths::kPngview)), {}, BoardScript::kNoWait);
    QFile::remove(sandbox.binFile(QStringLiteral("HX4471_gpio_read.sh")));
    BoardScript::runBinProgram(
        &owner, QStringLiteral("HX4471_gpio_read.sh"), { QStringLiteral("26") }, BoardScript::kShortWait);

    // Only the image viewer, which stays up, is still held; once it has said where it runs, killall finds it.
    EXPECT_TRUE(waitUntil([&] { return children() == 1; })) << children();
    EXPECT_TRUE(waitUntil([&] { return QFile::exists(sandbox.path(QStringLiteral("/state/pngview.pid"))); }));
    BoardScript::runProgram(&owner, QStringLiteral("killall"), { QStringLiteral("pngview") }, BoardScript::kShortWait);
    EXPECT_TRUE(waitUntil([&] { return children() == 0; })) << children();
}

TEST_F(BoardScripts, ChildrenThatMisbehaveCostTheirWaitAndNoMore)
{
    struct Case
    {
        const char* name;
        const char* script; // nullptr: no such program
        int waitMs;
        BoardScript::Outcome outcome;
        int outputBytes;
    };
    const Case cases[] = {
        { "missing program", nullptr, BoardScript::kShortWait, BoardScript::Outcome::NotStarted, 0 },
        { "closes its output and runs on", "echo early; exec >&-; sleep 60", 300, BoardScript::Outcome::OutOfTime, 6 },
        // 1 MiB is far past both the bound and a pipe's buffer: it is read on and dropped, so it ends.
        { "writes past the bound", "head -c 1048576 /dev/zero; echo done >\"$0.done\"", BoardScript::kLongWait,
            BoardScript::Outcome::Ended, BoardScript::kOutputLimit },
    };
    const QString script = sandbox.binFile(QStringLiteral("HX4471_bb_read.sh"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.script != nullptr)
            sandbox.writeScript(QStringLiteral("/home/pi/HX4471/bin/HX4471_bb_read.sh"), QLatin1String(c.script));
        else
            QFile::remove(script);
        BoardScript::Outcome outcome {};
        const QByteArray output = BoardScript::runProgram(&owner, script, {}, c.waitMs, &outcome);
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(output.size(), c.outputBytes);
        EXPECT_TRUE(waitUntil([&] { return children() == 0 && childProcesses() == 0; }))
            << children() << " held, " << childProcesses() << " processes";
    }
    EXPECT_TRUE(QFile::exists(script + QStringLiteral(".done")));
}

TEST_F(BoardScripts, ThousandsOfRunsLeaveDescriptorsAndProcessesFlat)
{
    const int before = openDescriptors();
    for (int i = 0; i < 3000; ++i) {
        BoardScript::runShellLine(&owner, QStringLiteral("echo x"), BoardScript::kShortWait);
        if (i % 10 == 0)
            BoardScript::runShellLine(&owner, QStringLiteral("exit 0"), BoardScript::kNoWait);
    }
    EXPECT_TRUE(waitUntil([&] { return children() == 0 && childProcesses() == 0; }))
        << children() << " held, " << childProcesses() << " processes";
    EXPECT_LE(openDescriptors(), before);
}

// No descriptor left for the child's output: the caller hears the run failed, and the log hears it once
// until children start again.
TEST_F(BoardScripts, AChildThatCannotBeStartedIsLoggedOncePerSpell)
{
    keptLines.clear();
    const QtMessageHandler previous = qInstallMessageHandler(keepLine);
    rlimit limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    rlimit lowered = limit;
    const int lowestFree = ::dup(0);
    ::close(lowestFree);
    lowered.rlim_cur = static_cast<rlim_t>(lowestFree); // none left below the limit
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    BoardScript::Outcome outcome {};
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(
            BoardScript::runShellLine(&owner, QStringLiteral("echo x"), BoardScript::kShortWait, &outcome).isEmpty());
        EXPECT_EQ(outcome, BoardScript::Outcome::NotStarted);
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_EQ(BoardScript::runShellLine(&owner, QStringLiteral("echo x"), BoardScript::kShortWait, &outcome),
        QByteArray("x\n"));
    EXPECT_EQ(outcome, BoardScript::Outcome::Ended);
    qInstallMessageHandler(previous);
    EXPECT_EQ(keptLines,
        (QStringList { QStringLiteral("1,Child process not started: sh: Too many open files"),
            QStringLiteral("4,Child processes start again") }));
}
