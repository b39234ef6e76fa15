// A warning that a peer repeats at will: written once per text, then summarised when its window ends.
#include <QDebug>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include "platform/repeatedwarning.h"
#include "support/sandboxfixture.h"
#include "support/wait.h"

namespace {

// Short enough to wait for; the controller's window is a minute.
constexpr int kWindowMs = 300;

class RepeatedWarnings : public SandboxFixture
{
protected:
    RepeatedWarnings()
        : SandboxFixture(Stubs::Without)
    { }

    // Command-log lines without their time stamp.
    QStringList log() const
    {
        static const QRegularExpression stamp(QStringLiteral("^\\d\\d-\\d\\d-\\d{4} \\d\\d:\\d\\d:\\d\\d,"));
        QStringList lines = sandbox.commandLog();
        for (QString& line : lines)
            line.remove(stamp);
        return lines;
    }

    // Logs the text at critical level as a caller does: only when the limiter lets it through.
    void occur(RepeatedWarning& warning, const QString& text)
    {
        if (warning.admit(text))
            qCritical().noquote() << text;
    }
};

} // namespace

TEST_F(RepeatedWarnings, SummaryTextIsExact)
{
    EXPECT_EQ(RepeatedWarning::summary(QStringLiteral("TCP received unknown command:"), 57),
        QStringLiteral("TCP received unknown command: ... repeated 57 times in the last 60 s"));
}

TEST_F(RepeatedWarnings, FloodIsWrittenOnceThenCountedEveryWindowUntilItStops)
{
    RepeatedWarning warning(QtCriticalMsg, QStringLiteral("Unknown:"), nullptr, kWindowMs);
    for (int i = 0; i < 200; ++i)
        occur(warning, QStringLiteral("Unknown: Bogus"));
    EXPECT_EQ(log(), QStringList { QStringLiteral("2,Unknown: Bogus") });

    const QString first = QStringLiteral("2,") + RepeatedWarning::summary(QStringLiteral("Unknown:"), 199, kWindowMs);
    ASSERT_TRUE(waitUntil([&] { return log().size() == 2; }, 5000)) << log().join('|').toStdString();
    EXPECT_EQ(log().last(), first);

    // Still going on: counted into the next window, the text not written again.
    for (int i = 0; i < 3; ++i)
        occur(warning, QStringLiteral("Unknown: Bogus"));
    ASSERT_TRUE(waitUntil([&] { return log().size() == 3; }, 5000)) << log().join('|').toStdString();
    EXPECT_EQ(log().last(), QStringLiteral("2,") + RepeatedWarning::summary(QStringLiteral("Unknown:"), 3, kWindowMs));

    // A window without a repeat ends quietly; after it the text is written in full again.
    EXPECT_FALSE(waitUntil([&] { return log().size() > 3; }, 3 * kWindowMs));
    occur(warning, QStringLiteral("Unknown: Bogus"));
    EXPECT_EQ(log().size(), 4);
    EXPECT_EQ(log().last(), QStringLiteral("2,Unknown: Bogus"));
}

TEST_F(RepeatedWarnings, DifferentTextsAreEachWrittenOnceUpToTheirBound)
{
    RepeatedWarning warning(QtWarningMsg, QStringLiteral("Unknown:"), nullptr, kWindowMs);
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < RepeatedWarning::kTextsPerWindow + 5; ++i)
            if (warning.admit(QStringLiteral("Unknown: %1").arg(i)))
                qWarning().noquote() << QStringLiteral("Unknown: %1").arg(i);
    }
    const QStringList written = log();
    ASSERT_EQ(written.size(), RepeatedWarning::kTextsPerWindow);
    for (int i = 0; i < RepeatedWarning::kTextsPerWindow; ++i)
        EXPECT_EQ(written[i], QStringLiteral("1,Unknown: %1").arg(i));
    // Every occurrence not written is in the count: the repeats and the texts past the bound.
    const int counted = 3 * (RepeatedWarning::kTextsPerWindow + 5) - RepeatedWarning::kTextsPerWindow;
    ASSERT_TRUE(waitUntil([&] { return log().size() == RepeatedWarning::kTextsPerWindow + 1; }, 5000));
    EXPECT_EQ(
        log().last(), QStringLiteral("1,") + RepeatedWarning::summary(QStringLiteral("Unknown:"), counted, kWindowMs));
}
