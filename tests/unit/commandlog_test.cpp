#include <QDebug>

#include <gtest/gtest.h>

#include "app/logging.h"
#include "platform/commandlog.h"
#include "support/sandboxtest.h"

namespace {

struct ParseCase
{
    const char* name;
    QByteArray content;
    QList<CommandLog::Entry> entries;
};

void expectEntries(const QList<CommandLog::Entry>& found, const QList<CommandLog::Entry>& wanted)
{
    ASSERT_EQ(found.size(), wanted.size());
    for (int i = 0; i < found.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(found[i].stamp, wanted[i].stamp);
        EXPECT_EQ(found[i].level, wanted[i].level);
        EXPECT_EQ(found[i].message, wanted[i].message);
    }
}

} // namespace

// What a reader makes of the log's lines: an entry starts only with the whole stamp, a type number and a
// comma; anything else continues the entry before or, before the first, is dropped.
TEST(CommandLog, ParsesEntriesAndTheirContinuations)
{
    const QString s = QStringLiteral("18-12-2026 09:30:00");
    const ParseCase cases[] = {
        { "plain", "18-12-2026 09:30:00,4,Starting  HX4471\n18-12-2026 09:30:00,1,a, b\n",
            { { s, 4, QStringLiteral("Starting  HX4471") }, { s, 1, QStringLiteral("a, b") } } },
        { "no final line end", "18-12-2026 09:30:00,2,cut", { { s, 2, QStringLiteral("cut") } } },
        { "empty message", "18-12-2026 09:30:00,4,\n", { { s, 4, QString() } } },
        { "continuation lines", "18-12-2026 09:30:00,4,first,\nsecond\n\nfourth\n",
            { { s, 4, QStringLiteral("first,\nsecond\n\nfourth") } } },
        { "before the first entry", "tail of a cut entry\n18-12-2026 09:30:00,1,w\n",
            { { s, 1, QStringLiteral("w") } } },
        { "not a stamp", "18-12-2026 09:30,1,short\n18-12-2026 09:30:0x,1,letter\n", {} },
        { "no type number", "18-12-2026 09:30:00,,none\n18-12-2026 09:30:00,w,letter\n", {} },
        { "no comma after the type", "18-12-2026 09:30:00,14\n", {} },
        { "UTF-8 message",
            "18-12-2026 09:30:00,4,25 \xc2\xb0"
            "C\n",
            { { s, 4, QStringLiteral("25 \u00b0C") } } },
        { "empty", "", {} },
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        expectEntries(CommandLog::parse(c.content), c.entries);
    }
}

TEST(CommandLog, LevelNamesAndWarnings)
{
    const QStringList names = { QStringLiteral("debug"), QStringLiteral("warning"), QStringLiteral("critical"),
        QStringLiteral("fatal"), QStringLiteral("info"), QStringLiteral("7") };
    for (int level = 0; level < names.size(); ++level)
        EXPECT_EQ(CommandLog::levelName(level == 5 ? 7 : level), names[level]);
    EXPECT_TRUE(CommandLog::isWarning({ QString(), CommandLog::kWarning, QString() }));
    EXPECT_TRUE(CommandLog::isWarning({ QString(), CommandLog::kCritical, QString() }));
    EXPECT_FALSE(CommandLog::isWarning({ QString(), CommandLog::kInfo, QString() }));
}

class CommandLogWritten : public SandboxTest
{
protected:
    CommandLogWritten()
        : SandboxTest(Stubs::Without)
    { }
};

// The controller's message handler writes the entries the companions' parser reads back, one for one.
TEST_F(CommandLogWritten, TheReadersParseWhatTheControllerWrites)
{
    qInfo().noquote() << "Starting HX4471";
    qWarning().noquote() << "two\nlines, with a comma";
    qCritical().noquote() << "18-12-2026 09:30:00,4,looks like an entry";
    const QList<CommandLog::Entry> entries
        = CommandLog::parse(sandbox.readFile(QStringLiteral("/home/pi/HX4471/bin/commands_log.log")));
    ASSERT_EQ(entries.size(), 3);
    EXPECT_EQ(entries[0].level, CommandLog::kInfo);
    EXPECT_EQ(entries[0].message, QStringLiteral("Starting HX4471"));
    EXPECT_EQ(entries[1].level, CommandLog::kWarning);
    EXPECT_EQ(entries[1].message, QStringLiteral("two\nlines, with a comma"));
    EXPECT_EQ(entries[2].level, CommandLog::kCritical);
    EXPECT_EQ(entries[2].message, QStringLiteral("18-12-2026 09:30:00,4,looks like an entry"));
    const QDateTime written = QDateTime::fromString(entries[0].stamp, QStringLiteral("dd-MM-yyyy HH:mm:ss"));
    EXPECT_LE(qAbs(written.secsTo(QDateTime::currentDateTime())), 5);
}
