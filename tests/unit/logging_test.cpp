#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <cstdio>

#include "app/logging.h"
#include "platform/paths.h"
#include "support/sandboxfixture.h"

class Logging : public SandboxFixture
{
protected:
    Logging()
        : SandboxFixture(Stubs::Without)
    { }
};

TEST_F(Logging, LevelsReachTheCommandLogWithTheirTypeNumbersAndDebugDoesNot)
{
    const QDateTime before = QDateTime::currentDateTime();
    qInfo() << "Starting "
            << "HX4471";
    qWarning() << "a warning" << 7;
    qCritical() << QStringLiteral("quoted");
    qDebug() << "only on standard output";

    const QStringList log = sandbox.commandLog();
    ASSERT_EQ(log.size(), 3) << log.join(QLatin1Char('|')).toStdString();
    const QRegularExpression stamp(QStringLiteral("^(\\d\\d-\\d\\d-\\d{4} \\d\\d:\\d\\d:\\d\\d),"));
    const auto match = stamp.match(log[0]);
    ASSERT_TRUE(match.hasMatch());
    const QDateTime written = QDateTime::fromString(match.captured(1), QStringLiteral("dd-MM-yyyy HH:mm:ss"));
    EXPECT_LE(qAbs(written.secsTo(before)), 2);
    EXPECT_TRUE(log[0].endsWith(QStringLiteral(",4,Starting  HX4471")));
    EXPECT_TRUE(log[1].endsWith(QStringLiteral(",1,a warning 7")));
    EXPECT_TRUE(log[2].endsWith(QStringLiteral(",2,\"quoted\"")));
}

TEST_F(Logging, MultiLineMessageIsWrittenUnchanged)
{
    qInfo().noquote() << "first,\nsecond";
    const QByteArray raw = sandbox.readFile(QStringLiteral("/home/pi/HX4471/bin/commands_log.log"));
    EXPECT_TRUE(raw.endsWith(",4,first,\nsecond\n")) << raw.constData();
}

TEST_F(Logging, UnwritableCommandLogCostsOnlyTheLine)
{
    Paths::setRoot(sandbox.path(QStringLiteral("/no/such/root")));
    testing::internal::CaptureStdout();
    qWarning() << "lost";
    qWarning() << "lost too";
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Error Creating File\nError Creating File\n");
}

// The journal reads a syslog priority from the start of each line on standard error; the command log and
// standard output stay exactly as they were.
TEST_F(Logging, InfoWarningAndCriticalReachStandardErrorWithTheirPriorityDebugDoesNot)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    qInfo() << "Starting"
            << "HX4471";
    qWarning().noquote() << "Battery low,\nshutting down";
    qCritical() << "Pipeline failed";
    qDebug() << "state change";
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(err, "<6>Starting HX4471\n<4>Battery low,\n<4>shutting down\n<2>Pipeline failed\n");
    EXPECT_EQ(out, "state change\n");
    const QByteArray raw = sandbox.readFile(QStringLiteral("/home/pi/HX4471/bin/commands_log.log"));
    EXPECT_TRUE(raw.contains(",4,Starting HX4471\n")) << raw.constData();
    EXPECT_TRUE(raw.contains(",1,Battery low,\nshutting down\n")) << raw.constData();
    EXPECT_TRUE(raw.endsWith(",2,Pipeline failed\n")) << raw.constData();
}

TEST_F(Logging, UnwritableCommandLogStillReachesTheJournal)
{
    Paths::setRoot(sandbox.path(QStringLiteral("/no/such/root")));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    qWarning() << "Serial port missing";
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error Creating File\n");
    EXPECT_EQ(err, "<4>Serial port missing\n");
}

TEST_F(Logging, ALinkAtTheCommandLogIsNotWrittenThroughAndIsWarnedOfOnceInTheJournal)
{
    const QString log = sandbox.path(QLatin1String(Paths::kCommandLog));
    const QString target = sandbox.path(QStringLiteral("/elsewhere/kept"));
    sandbox.writeFile(QStringLiteral("/elsewhere/kept"), "kept\n");
    QFile::remove(log);
    ASSERT_TRUE(QFile::link(target, log));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    qWarning() << "first";
    qInfo() << "second";
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(
        err, "<4>first\n<4>Command log not written, it is a symbolic link: " + log.toStdString() + "\n<6>second\n");
    EXPECT_EQ(sandbox.readFile(QStringLiteral("/elsewhere/kept")), QByteArray("kept\n"));

    // A dangling link makes no file elsewhere; a plain file in its place takes lines again.
    QFile::remove(log);
    ASSERT_TRUE(QFile::link(sandbox.path(QStringLiteral("/elsewhere/missing")), log));
    qWarning() << "third";
    EXPECT_FALSE(QFile::exists(sandbox.path(QStringLiteral("/elsewhere/missing"))));
    QFile::remove(log);
    qWarning() << "fourth";
    EXPECT_TRUE(sandbox.readFile(QLatin1String(Paths::kCommandLog)).endsWith(",1,fourth\n"));
    EXPECT_EQ(sandbox.commandLog().size(), 1);
}
