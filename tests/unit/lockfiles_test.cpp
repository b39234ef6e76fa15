// The controller's own lock files: a stale lock of the state store, and the lock that keeps a second
// controller off the unit.
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

#include "platform/lockfiles.h"

namespace {

// The id of a process that has ended.
qint64 endedPid()
{
    QProcess process;
    process.start(QStringLiteral("true"), QStringList());
    process.waitForStarted(5000);
    const qint64 pid = process.processId();
    process.waitForFinished(5000);
    return pid;
}

void write(const QString& path, const QByteArray& content)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

} // namespace

TEST(LockFiles, OnlyALockNobodyCanHoldIsRemoved)
{
    QTemporaryDir dir;
    const QString lock = dir.filePath(QStringLiteral("HX4471.ini.lock"));
    const QByteArray tail = "\nhx4471\nunit\n";
    struct Case
    {
        const char* what;
        QByteArray content;
        bool removed;
    };
    const Case cases[] = {
        { "empty", "", true },
        { "owner gone", QByteArray::number(endedPid()) + tail, true },
        { "this process, which holds none yet", QByteArray::number(static_cast<qint64>(::getpid())) + tail, true },
        { "owner alive", QByteArray::number(static_cast<qint64>(::getppid())) + tail, false },
        { "not a lock of ours", "hello\n", false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write(lock, c.content);
        EXPECT_EQ(LockFiles::removeIfStale(lock), c.removed);
        EXPECT_EQ(QFile::exists(lock), !c.removed);
    }
    QFile::remove(lock);
    EXPECT_FALSE(LockFiles::removeIfStale(lock));
}

TEST(LockFiles, TheInstanceLockIsHeldUntilReleasedAndNotByChildren)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("HX4471_controller.lock"));
    using Result = LockFiles::InstanceLock::Result;
    QProcess child; // started while the lock is held; outlives its holder
    {
        LockFiles::InstanceLock first;
        ASSERT_EQ(first.acquire(path), Result::Acquired);
        child.start(QStringLiteral("sleep"), { QStringLiteral("30") });
        ASSERT_TRUE(child.waitForStarted());
        LockFiles::InstanceLock second;
        qint64 holder = 0;
        EXPECT_EQ(second.acquire(path, &holder), Result::HeldByAnother);
        EXPECT_EQ(holder, static_cast<qint64>(::getpid()));
    }
    EXPECT_FALSE(QFile::exists(path));
    LockFiles::InstanceLock again;
    EXPECT_EQ(again.acquire(path), Result::Acquired);
    EXPECT_EQ(again.acquire(dir.filePath(QStringLiteral("missing/folder.lock"))), Result::Unavailable);
    child.kill();
    child.waitForFinished();
}

TEST(LockFiles, ALinkAtTheInstanceLockIsNotFollowed)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("HX4471_controller.lock"));
    const QString target = dir.filePath(QStringLiteral("elsewhere"));
    write(target, "kept\n");
    using Result = LockFiles::InstanceLock::Result;
    for (const QString& to : { target, dir.filePath(QStringLiteral("missing")) }) {
        SCOPED_TRACE(to.toStdString());
        QFile::remove(path);
        ASSERT_TRUE(QFile::link(to, path));
        {
            LockFiles::InstanceLock lock;
            EXPECT_EQ(lock.acquire(path), Result::Link);
        }
        EXPECT_TRUE(QFileInfo(path).isSymLink()) << "left as it is";
    }
    QFile kept(target);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("kept\n"));
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("missing")))) << "a dangling link makes no file elsewhere";
}
