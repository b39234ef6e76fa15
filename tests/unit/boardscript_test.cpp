#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <signal.h>

#include "platform/boardscript.h"
#include "platform/paths.h"
#include "support/procstatus.h"
#include "support/sandbox.h"
#include "support/wait.h"

using ProcStatus::openDescriptors;
using ProcStatus::processGone;

class BoardScripts : public ::testing::Test
{
protected:
    void SetUp() override { sandbox.activate(); }
    int children() const { return owner.findChildren<QProcess*>().size(); }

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

    // Only the image viewer, which stays up, is still held.
    EXPECT_TRUE(waitUntil([&] { return children() == 1; })) << children();
    BoardScript::runProgram(&owner, QStringLiteral("killall"), { QStringLiteral("pngview") }, BoardScript::kShortWait);
    EXPECT_TRUE(waitUntil([&] { return children() == 0; })) << children();
}
