// The web command file: its first line, the keyword table, and the watch on the file.
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <algorithm>
#include <functional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/webcommandwatch.h"
#include "eventhandler_fixture.h"
#include "support/procstatus.h"
#include "support/wait.h"

class EventHandlerWeb : public EventHandlerFixture
{
protected:
    QString webFile() const { return sandbox.path(QLatin1String(Paths::kWebCommandFile)); }

    // The web page's way: truncate the file, then write the command.
    void rewrite(const QByteArray& content, const QString& path = QString())
    {
        QFile file(path.isEmpty() ? webFile() : path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    }

    // Sets the command file's modification time: a write at that moment.
    void setWritten(const QDateTime& when)
    {
        QFile file(webFile());
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(when, QFileDevice::FileModificationTime));
    }

    // Lamp steps the MCU was told of so far.
    int steps() const
    {
        int count = 0;
        for (const std::string& entry : timeline)
            count += entry.rfind("mcu LAMP:SET", 0) == 0 ? 1 : 0;
        return count;
    }

    // Waits for the n-th step, then makes sure no further one follows.
    void expectSteps(int n)
    {
        EXPECT_TRUE(waitUntil([&] { return steps() >= n; }, 3000)) << "steps " << steps();
        EXPECT_FALSE(waitUntil([&] { return steps() > n; }, 250)) << "steps " << steps();
    }
};

TEST_F(EventHandlerWeb, FirstWordPicksTheKeywordExactly)
{
    const Record lampUp { "run HX4471_gpio_write.sh 21 0", "mcu LAMP:SET 14\r\n", "mcu LAMP:ON\r\n" };
    const Record sondeOn { "run HX4471_sonde_en_write.sh 43 1", "mcu SONDE:ON\r\n" };
    const Record sondeOff { "run HX4471_sonde_en_write.sh 43 0", "mcu SONDE:OFF\r\n" };
    struct Case
    {
        const char* line;
        Record expected;
    };
    const Case cases[] = {
        { "LAMPUP", lampUp },
        { "LAMPUP ", lampUp },
        { "LAMPUP now please", lampUp },
        { "lampup", {} },
        { " LAMPUP", {} },
        { "LAMPUP\r", {} },
        { "", {} },
        { "FOO BAR", {} },
        { "SONDE 1", sondeOn },
        { "SONDE 1 2", sondeOn },
        { "SONDE 0", sondeOff },
        { "SONDE on", sondeOff },
        { "SONDE  1", sondeOff }, // the second word is the empty one between the blanks
        { "SONDE ", sondeOff },
        { "SONDE", {} },
        { "LAMPDOWN", {} }, // at level 0
        { "LAMPOFF", { "run HX4471_gpio_write.sh 21 1", "mcu LAMP:OFF\r\n" } },
        { "RESET", { "mcu COILER:ZERO\r\n" } },
        { "LOGRST", { "mcu LOGS:RESET\r\n" } },
        { "MODEL x60", {} },
        { "MODEL", {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("line \"") + c.line + "\"");
        dispatcher.reset();
        make();
        dispatcher->eventHandlerParseFIFO(QString::fromLatin1(c.line));
        EXPECT_EQ(take(), c.expected);
    }
}

TEST_F(EventHandlerWeb, ResetLogsResetAndModelDoWhatTheAppsCommandsDo)
{
    make();
    QSignalSpy fetch(dispatcher.get(), &eventHandler::eventHandlerUpdateLogs);
    report(EVENT_CoilerSet, 4.5, SOURCE_APP);
    dispatcher->eventHandlerParseFIFO(QStringLiteral("RESET"));
    EXPECT_EQ(state("Camera/CoilerOffset").toDouble(), 0.0);

    dispatcher->eventHandlerParseFIFO(QStringLiteral("LOGRST"));
    EXPECT_EQ(fetch.size(), 1);
    EXPECT_EQ(logLines().last(), QStringLiteral("4,Resetting Microcontroller Logs"));

    take();
    dispatcher->eventHandlerParseFIFO(QStringLiteral("MODEL"));
    process(EVENT_ModelQuery, SOURCE_APP);
    dispatcher->eventHandlerParseFIFO(QStringLiteral("MODEL x60 extra"));
    process(EVENT_ModelQuery, SOURCE_APP);
    EXPECT_EQ(take(), (Record { "app Model x40\r\n", "app Model x60\r\n" }));
    process(EVENT_ModelQuery, SOURCE_WEB); // replies to the web page are dropped
    EXPECT_TRUE(take().empty());
    const QString config = sandbox.path(QLatin1String(Paths::kConfigFile));
    EXPECT_TRUE(waitUntil([&] { return QSettings(config, QSettings::IniFormat).value("Coiler/Model") == "x60"; }));
}

TEST_F(EventHandlerWeb, EveryRewriteIsCarriedOutAndOnlyTheFirstLineCounts)
{
    rewrite("");
    make();
    rewrite("LAMPUP\n");
    expectSteps(1);
    rewrite("LAMPUP\r\n"); // the same command again is a new tap
    expectSteps(2);
    EXPECT_EQ(state("Camera/Lamp").toInt(), 30);
    rewrite("\nLAMPUP\n");
    expectSteps(2);
    EXPECT_EQ(sandbox.readFile(QLatin1String(Paths::kWebCommandFile)), QByteArray("\nLAMPUP\n")); // left as it is
}

TEST_F(EventHandlerWeb, FileCreatedAfterStartUpIsWatched)
{
    ASSERT_FALSE(QFile::exists(webFile()));
    make();
    rewrite("LAMPUP\n");
    expectSteps(1);
    rewrite("LAMPUP\n");
    expectSteps(2);
}

TEST_F(EventHandlerWeb, FileReplacedByRenameOrDeletedStaysWatched)
{
    writeConfig("[Lamp]\nMaxCurrent=30\n"); // room for seven steps
    rewrite("");
    make();
    const QString staging = webFile() + QStringLiteral(".new");
    for (int n = 1; n <= 2; ++n) {
        rewrite("LAMPUP\n", staging);
        ASSERT_EQ(::rename(staging.toLocal8Bit().constData(), webFile().toLocal8Bit().constData()), 0);
        expectSteps(2 * n - 1);
        rewrite("LAMPUP\n"); // and in place on the new file
        expectSteps(2 * n);
    }
    ASSERT_TRUE(QFile::remove(webFile()));
    expectSteps(4);
    rewrite("LAMPUP\n");
    expectSteps(5);
}

TEST_F(EventHandlerWeb, OtherFilesOfTheFolderCarryOutNothing)
{
    rewrite("LAMPUP\n");
    make();
    const QString other = sandbox.path(QStringLiteral("/var/www/html/index.html"));
    rewrite("<html/>", other);
    rewrite("LAMPUP\n", other);
    ASSERT_TRUE(QFile::rename(other, other + QStringLiteral(".old")));
    ASSERT_TRUE(QFile::remove(other + QStringLiteral(".old")));
    expectSteps(0);
    dispatcher->eventHandlerFIFOChanged(other);
    dispatcher->eventHandlerFIFOChanged(webFile() + QStringLiteral("x"));
    expectSteps(0);
}

TEST_F(EventHandlerWeb, OneRewriteInSeveralNotificationsIsOneStep)
{
    rewrite("");
    make();
    // The page's write arrives in pieces, each its own notification.
    {
        QFile file(webFile());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCoreApplication::processEvents();
        file.write("LAMPUP");
        file.flush();
        QCoreApplication::processEvents();
        const QDateTime firstPiece = QFileInfo(webFile()).lastModified();
        file.write("\n");
        file.flush();
        // The pieces 5 ms apart by the writer's clock, however long this test took between them.
        ASSERT_TRUE(file.setFileTime(firstPiece.addMSecs(5), QFileDevice::FileModificationTime));
        QCoreApplication::processEvents();
    }
    expectSteps(1);

    // Notifications that find the file as it was written are that write, however late they come; the file
    // written again (its time moved on) is a new command.
    dispatcher->eventHandlerFIFOChanged(webFile());
    dispatcher->eventHandlerFIFOChanged(webFile());
    expectSteps(1);
    setWritten(QFileInfo(webFile()).lastModified().addMSecs(120));
    dispatcher->eventHandlerFIFOChanged(webFile());
    expectSteps(2);
    EXPECT_EQ(state("Camera/Lamp").toInt(), 30);
}

TEST_F(EventHandlerWeb, TwoTapsReachingABusyControllerTogetherAreTwoSteps)
{
    rewrite("");
    make();
    // The page's second tap 120 ms after the first, as its writer spaces them; the controller, busy with the
    // first, reads both notifications straight after each other.
    rewrite("LAMPUP\n");
    dispatcher->eventHandlerFIFOChanged(webFile());
    const QDateTime first = QFileInfo(webFile()).lastModified();
    rewrite("LAMPUP\n");
    setWritten(first.addMSecs(120));
    dispatcher->eventHandlerFIFOChanged(webFile());
    expectSteps(2);
}

TEST_F(EventHandlerWeb, TwoDifferentCommandsCloseTogetherAreBothCarriedOut)
{
    rewrite("");
    make();
    rewrite("LAMPUP\n");
    // The page's next command 5 ms later, the controller's loop running meanwhile.
    QElapsedTimer gap;
    gap.start();
    while (gap.elapsed() < 5)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    rewrite("SONDE 1\n");
    const auto sondeOn
        = [&] { return std::count(timeline.begin(), timeline.end(), std::string("mcu SONDE:ON\r\n")) == 1; };
    EXPECT_TRUE(waitUntil([&] { return steps() == 1 && sondeOn(); }, 3000)) << "steps " << steps();
    EXPECT_EQ(state("Camera/Lamp").toInt(), 15);
    EXPECT_EQ(state("Sonde/Enabled").toInt(), 1);
}

TEST_F(EventHandlerWeb, FolderRemovedAndMadeAgainIsWatchedAgain)
{
    const QString folder = QFileInfo(webFile()).path();
    ASSERT_TRUE(QDir(folder).removeRecursively());
    make(); // the folder is missing at start-up
    for (int n = 1; n <= 3; ++n) {
        ASSERT_TRUE(QDir().mkpath(folder));
        rewrite("LAMPUP\n");
        expectSteps(n);
        ASSERT_TRUE(QDir(folder).removeRecursively());
        expectSteps(n);
    }
}

TEST_F(EventHandlerWeb, AnOverlongFirstLineIsNoCommandAndIsReadOnlyUpToItsBound)
{
    rewrite("");
    make();
    // 64 MB without a line end, written in pieces as a runaway writer would.
    {
        QFile file(webFile());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("LAMPUP ");
        const QByteArray piece(1 << 20, 'x');
        for (int i = 0; i < 64; ++i)
            ASSERT_EQ(file.write(piece), piece.size());
    }
    const qint64 peakBefore = procStatusKb("VmHWM");
    expectSteps(0);
    EXPECT_LT(procStatusKb("VmHWM") - peakBefore, 8 * 1024);
    EXPECT_EQ(logCount(QStringLiteral("1,Web command ignored, its line is longer than 4096 bytes")), 1);

    // The bound is on the line without its end: 4096 bytes are a command, 4097 are not.
    rewrite("LAMPUP " + QByteArray(4096 - 7, 'x') + "\nLAMPUP\n");
    expectSteps(1);
    rewrite("LAMPUP " + QByteArray(4097 - 7, 'x') + "\n");
    expectSteps(1);
    // A writer can put such lines there one after the other: the warning again within its minute is counted
    // for its summary, not written.
    EXPECT_EQ(logCount(QStringLiteral("Web command ignored")), 1);
    rewrite("LAMPUP\n");
    expectSteps(2);
}

TEST_F(EventHandlerWeb, WhatIsNoRegularFileIsNoCommandAndARegularFileIsHeardAgain)
{
    writeConfig("[Lamp]\nMaxCurrent=30\n"); // room for seven steps
    const QByteArray path = QFile::encodeName(webFile());
    const QString target = sandbox.path(QStringLiteral("/elsewhere/commands.txt"));
    sandbox.writeFile(QStringLiteral("/elsewhere/commands.txt"), "LAMPUP\n");
    struct Case
    {
        const char* name;
        std::function<void()> place; // puts the thing at the path, where nothing stands
        const char* kind;
    };
    int writeEnd = -1;
    const Case cases[] = {
        // A command waiting in it, with a writer holding it open: a reader that opens it gets the line.
        { "FIFO",
            [&] {
                ASSERT_EQ(::mkfifo(path.constData(), 0664), 0);
                writeEnd = ::open(path.constData(), O_RDWR | O_NONBLOCK);
                ASSERT_GE(writeEnd, 0);
                ASSERT_EQ(::write(writeEnd, "LAMPUP\n", 7), 7);
            },
            "(a FIFO)" },
        { "link to a command file", [&] { ASSERT_TRUE(QFile::link(target, webFile())); }, "(a symbolic link)" },
        { "folder", [&] { ASSERT_TRUE(QDir().mkdir(webFile())); }, "(a folder)" },
    };
    rewrite("");
    make();
    int steps = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int warnings = logCount(QStringLiteral("Web command file ignored"));
        ASSERT_TRUE(QFile::remove(webFile()));
        c.place();
        dispatcher->eventHandlerFIFOChanged(webFile());
        dispatcher->eventHandlerFIFOChanged(webFile());
        expectSteps(steps);
        EXPECT_EQ(logCount(QStringLiteral("1,Web command file ignored, it is not a regular file: ") + webFile() + " "
                      + c.kind),
            1);
        EXPECT_EQ(logCount(QStringLiteral("Web command file ignored")), warnings + 1) << "one warning";
        EXPECT_EQ(sandbox.readFile(QStringLiteral("/elsewhere/commands.txt")), QByteArray("LAMPUP\n"));

        // A plain file in its place again is watched and heard.
        if (writeEnd >= 0)
            ::close(writeEnd);
        writeEnd = -1;
        ASSERT_TRUE(QFileInfo(webFile()).isDir() ? QDir().rmdir(webFile()) : QFile::remove(webFile()));
        rewrite("LAMPUP\n");
        expectSteps(++steps);
        rewrite("LAMPUP\n");
        expectSteps(++steps);
    }
}

TEST_F(EventHandlerWeb, FileOrFolderSwappedAnyWayAnyNumberOfTimesIsHeardAgain)
{
    const QString folder = QFileInfo(webFile()).path();
    const QString staging = folder + QStringLiteral("/../commands.new");
    const QString target = sandbox.path(QStringLiteral("/elsewhere/commands.txt"));
    sandbox.writeFile(QStringLiteral("/elsewhere/commands.txt"), "");
    const auto renameOver = [&](const QString& from) {
        ASSERT_EQ(::rename(QFile::encodeName(from).constData(), QFile::encodeName(webFile()).constData()), 0);
    };
    struct Swap
    {
        const char* name;
        std::function<void()> swap; // leaves a regular file at the path, or nothing
    };
    const Swap swaps[] = {
        { "made a link, then a plain file again",
            [&] {
                ASSERT_TRUE(QFile::remove(webFile()));
                ASSERT_TRUE(QFile::link(target, webFile()));
                QCoreApplication::processEvents();
                ASSERT_TRUE(QFile::remove(webFile()));
                rewrite("");
            } },
        { "a link renamed over it, then a plain file renamed over the link",
            [&] {
                ASSERT_TRUE(QFile::link(target, staging));
                renameOver(staging);
                QCoreApplication::processEvents();
                rewrite("", staging);
                renameOver(staging);
            } },
        { "folder removed and made again at once",
            [&] {
                ASSERT_TRUE(QDir(folder).removeRecursively());
                ASSERT_TRUE(QDir().mkpath(folder));
            } },
        { "folder renamed away and another put in its place",
            [&] {
                ASSERT_TRUE(QDir().rename(folder, folder + QStringLiteral(".old")));
                ASSERT_TRUE(QDir().mkpath(folder));
                ASSERT_TRUE(QDir(folder + QStringLiteral(".old")).removeRecursively());
            } },
        { "removed and written again", [&] { ASSERT_TRUE(QFile::remove(webFile())); } },
    };
    rewrite("");
    make();
    // LAMPUP and LAMPDOWN by turns: every command is one step, however many rounds.
    int steps = 0;
    for (int round = 0; round < 5; ++round) {
        for (const Swap& swap : swaps) {
            SCOPED_TRACE(std::string(swap.name) + ", round " + std::to_string(round));
            swap.swap();
            rewrite(steps % 2 == 0 ? "LAMPUP\n" : "LAMPDOWN\n");
            expectSteps(++steps);
            if (HasFailure())
                return;
        }
    }
}

TEST_F(EventHandlerWeb, ACommandNoNotificationShowedIsHeardAllTheSame)
{
    rewrite("");
    make();
    // More changes in the folder than inotify queues while the loop is held (a board script's wait): the
    // queue overflows and the notifications of the command written after them are lost.
    QFile limit(QStringLiteral("/proc/sys/fs/inotify/max_queued_events"));
    ASSERT_TRUE(limit.open(QIODevice::ReadOnly));
    const int queued = limit.readAll().trimmed().toInt();
    ASSERT_GT(queued, 0);
    const QString other = QFileInfo(webFile()).path() + QStringLiteral("/other");
    for (int i = 0; i < queued / 2 + 1000; ++i) { // a creation and a removal each
        QFile file(other);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.close();
        ASSERT_TRUE(QFile::remove(other));
    }
    rewrite("LAMPUP\n");
    EXPECT_TRUE(waitUntil([&] { return steps() >= 1; }, 3 * WebCommandWatch::kCheckIntervalMs));
    expectSteps(1);
}
