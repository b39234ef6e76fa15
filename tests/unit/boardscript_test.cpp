#include <QElapsedTimer>
#include <QProcess>

#include <gtest/gtest.h>

#include "platform/boardscript.h"
#include "platform/paths.h"
#include "support/sandbox.h"
#include "support/wait.h"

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
    EXPECT_EQ(BoardScript::runBinProgram(&owner, QStringLiteral("HX4471_gpio_read.sh"), {QStringLiteral("26")},
                                         BoardScript::kShortWait),
              QByteArray("1\n"));
    BoardScript::runShellScript(&owner, QStringLiteral("HX4471_bb_read.sh"), {QStringLiteral("0x12")},
                                BoardScript::kShortWait);
    // Outside text reaches the script as one argument; the shell never sees it.
    BoardScript::runShellScript(&owner, QStringLiteral("HX4471_stream_start.sh"),
                                {QStringLiteral("10.0.0.255;touch x"), QStringLiteral("49152")},
                                BoardScript::kShortWait);
    EXPECT_EQ(sandbox.calls(), (QStringList{QStringLiteral("HX4471_gpio_read.sh 26"),
                                            QStringLiteral("HX4471_bb_read.sh 0x12"),
                                            QStringLiteral("HX4471_stream_start.sh 10.0.0.255;touch x 49152")}));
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

TEST_F(BoardScripts, MissingOrFailingScriptsAreNotReported)
{
    QFile::remove(sandbox.binFile(QStringLiteral("HX4471_gpio_write.sh")));
    EXPECT_TRUE(BoardScript::runBinProgram(&owner, QStringLiteral("HX4471_gpio_write.sh"),
                                           {QStringLiteral("21"), QStringLiteral("1")}, BoardScript::kShortWait)
                    .isEmpty());
    sandbox.writeScript(QStringLiteral("/home/pi/HX4471/bin/HX4471_bb_read.sh"), QStringLiteral("exit 3"));
    EXPECT_TRUE(BoardScript::runShellScript(&owner, QStringLiteral("HX4471_bb_read.sh"), {}, BoardScript::kShortWait)
                    .isEmpty());
}

TEST_F(BoardScripts, EndedChildrenAreReleasedAndRunningOnesKept)
{
    for (int i = 0; i < 20; ++i)
        BoardScript::runBinProgram(&owner, QStringLiteral("HX4471_gpio_write.sh"),
                                   {QStringLiteral("21"), QString::number(i % 2)}, BoardScript::kShortWait);
    BoardScript::runProgram(&owner, Paths::resolve(QLatin1String(Paths::kPngview)), {}, BoardScript::kNoWait);
    QFile::remove(sandbox.binFile(QStringLiteral("HX4471_gpio_read.sh")));
    BoardScript::runBinProgram(&owner, QStringLiteral("HX4471_gpio_read.sh"), {QStringLiteral("26")},
                               BoardScript::kShortWait);

    // Only the image viewer, which stays up, is still held.
    EXPECT_TRUE(waitUntil([&] { return children() == 1; })) << children();
    BoardScript::runProgram(&owner, QStringLiteral("killall"), {QStringLiteral("pngview")}, BoardScript::kShortWait);
    EXPECT_TRUE(waitUntil([&] { return children() == 0; })) << children();
}
