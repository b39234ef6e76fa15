#pragma once

#include <QString>

// Lock files of the controller's own: the state store's, which a kill can leave behind, and the one that
// keeps a second controller off the unit.
namespace LockFiles {

// Removes the lock file at lockPath when nobody can be holding it: it is empty (its owner died between
// creating and writing it) or the process it names is gone (or is this very process, which holds no lock
// yet at start-up). A lock of a live process, or one that cannot be read, is left alone. Returns whether
// it removed the file.
bool removeIfStale(const QString& lockPath);

// Held for the life of the process: while one process holds it, no other gets it. The lock is the
// kernel's (flock), so a controller that dies in any way releases it with its last descriptor, and a
// power loss leaves nothing that blocks the next start. Children do not inherit it.
class InstanceLock
{
public:
    // Link: a symbolic link stands at the path, which is not followed; nothing was taken.
    enum class Result { Acquired, HeldByAnother, Unavailable, Link };

    InstanceLock() = default;
    ~InstanceLock(); // releases the lock and removes its file
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Takes the lock at path, writing this process's id into it. With HeldByAnother, holderPid is the
    // holder's id as it wrote it (0 if unknown).
    Result acquire(const QString& path, qint64* holderPid = nullptr);

private:
    int m_fd = -1;
    QString m_path;
};

} // namespace LockFiles
