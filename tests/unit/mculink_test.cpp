#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <vector>

#include "platform/mculink.h"

namespace {

// Rewrites every `stepMs` from `fromMs`, `count` of them.
std::vector<qint64> every(qint64 fromMs, qint64 stepMs, int count)
{
    std::vector<qint64> times;
    for (int i = 0; i < count; ++i)
        times.push_back(fromMs + i * stepMs);
    return times;
}

std::vector<qint64> operator+(std::vector<qint64> a, const std::vector<qint64>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

// The rewrites a watcher sees, and what it must conclude at the last of them (and a little after).
TEST(McuLinkRule, TheStateFilesRewritesTellAliveFromSilent)
{
    struct Case
    {
        const char* name;
        std::vector<qint64> rewrites;
        qint64 nowMs;
        bool alive;
    };
    const Case cases[] = {
        { "the poll cycle's cable counter", every(0, 300, 4), 900, true },
        { "too short a run to tell", every(0, 300, 3), 600, false },
        { "fast but not for long", every(0, 50, 10), 450, false },
        { "fast for long enough", every(0, 50, 19), 900, true },
        // Without the MCU: the sensor board's nine stores, a script run each, then 10 s of nothing.
        { "the sensor board's burst", every(0, 100, 9) + every(10000, 100, 9), 10800, false },
        { "a pause longer than a gap starts again", every(0, 300, 3) + every(1500, 300, 3), 2100, false },
        { "gaps of exactly the limit are steady", every(0, 500, 4), 1500, true },
        { "gaps just over the limit are not", every(0, 501, 4), 1503, false },
        { "alive then quiet", every(0, 300, 5), 1200 + 501, false },
        { "alive and just within a gap", every(0, 300, 5), 1200 + 500, true },
        { "a long live run stays alive", every(0, 300, 1000), 299700 + 100, true },
        { "nothing", {}, 1000, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        McuLink::RewriteJudge judge;
        for (qint64 at : c.rewrites)
            judge.rewritten(at);
        EXPECT_EQ(judge.alive(c.nowMs), c.alive);
        judge.reset();
        EXPECT_FALSE(judge.alive(c.nowMs));
    }
}

TEST(McuLinkRule, AStampChangesWithEveryRewriteInPlaceOrByRename)
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("HX4471.ini"));
    EXPECT_FALSE(McuLink::stampOf(path).exists);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[Battery]\nVoltage=7400\n");
    file.close();
    const McuLink::FileStamp first = McuLink::stampOf(path);
    EXPECT_TRUE(first.exists);
    EXPECT_EQ(first, McuLink::stampOf(path));
    // The store writes a new file and renames it over the old one: a new inode, whatever the clock says.
    const QString next = folder.filePath(QStringLiteral("HX4471.ini.new"));
    QFile::copy(path, next);
    ASSERT_EQ(::rename(QFile::encodeName(next).constData(), QFile::encodeName(path).constData()), 0);
    EXPECT_NE(first, McuLink::stampOf(path));
}
