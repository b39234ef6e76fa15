#include "platform/boardscript.h"

#include <QByteArrayList>
#include <QDeadlineTimer>
#include <QDebug>
#include <QFile>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/boardscripttable.h"
#include "platform/lifetime.h"
#include "platform/paths.h"

extern char** environ;

namespace BoardScript {

namespace {

// How often a child is looked at when no pidfd could be had for it (a kernel before 5.3, no descriptor
// left), in ms.
constexpr int kReapPollMs = 100;
// Bytes read from a child's output at a time.
constexpr int kReadChunk = 64 * 1024;

// Children left running when their wait is over: the image viewer shows the splash image for as long as
// it runs (its wait only gives it time to come up), and the shutdown script, ended half way (its sync
// on a slow card), would leave the unit on.
bool staysUpAfterItsWait(const QString& program, const QStringList& arguments)
{
    if (program == Paths::resolve(QLatin1String(Paths::kPngview)))
        return true;
    return program == QLatin1String(Paths::kShell) && !arguments.isEmpty()
        && arguments.first() == Paths::binFile(QLatin1String(Board::kShutdown.name));
}

int openPidfd(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); // close-on-exec by the kernel's rule
#else
    (void)pid;
    return -1;
#endif
}

// One started child, watched until it has ended and then reaped: through its pidfd, which becomes readable
// when it ends, or by looking every kReapPollMs. Owned by the caller's object; main thread.
class Child : public QObject
{
public:
    Child(QObject* owner, pid_t pid, bool ownGroup)
        : QObject(owner)
        , m_pid(pid)
        , m_ownGroup(ownGroup)
        , m_pidfd(openPidfd(pid))
    { }

    // The owner went first: the child goes too, as a QProcess's did.
    ~Child() override
    {
        if (!m_reaped) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_pidfd >= 0)
            ::close(m_pidfd);
    }

    int pidfd() const { return m_pidfd; }
    bool reaped() const { return m_reaped; }

    // Reaps the child if it has ended; returns whether it has.
    bool reap()
    {
        if (m_reaped)
            return true;
        const pid_t done = ::waitpid(m_pid, nullptr, WNOHANG);
        if (done == m_pid || (done < 0 && errno == ECHILD))
            m_reaped = true;
        return m_reaped;
    }

    // Watches the child from the event loop and releases this object once it is reaped.
    void watch()
    {
        if (reap()) {
            deleteLater();
            return;
        }
        if (m_pidfd >= 0) {
            auto* notifier = new QSocketNotifier(m_pidfd, QSocketNotifier::Read, this);
            connect(notifier, &QSocketNotifier::activated, this, [this, notifier] {
                if (reap()) {
                    notifier->setEnabled(false);
                    deleteLater();
                }
            });
            return;
        }
        auto* timer = new QTimer(this);
        connect(timer, &QTimer::timeout, this, [this, timer] {
            if (reap()) {
                timer->stop();
                deleteLater();
            }
        });
        timer->start(kReapPollMs);
    }

    // A child that outlived its wait: it and what it started are asked to end, and killed after the grace
    // (also those that ignored the request after the script itself has ended). It is reaped only after
    // that, so its group's id stays its own meanwhile. The loop is not held for the grace.
    void end()
    {
        ::kill(m_ownGroup ? -m_pid : m_pid, SIGTERM);
        QTimer::singleShot(kEndGraceMs, this, [this] {
            ::kill(m_ownGroup ? -m_pid : m_pid, SIGKILL);
            watch();
        });
    }

private:
    const pid_t m_pid;
    const bool m_ownGroup;
    const int m_pidfd;
    bool m_reaped = false;
};

// Whether the last start failed for want of a process or descriptor; one warning per spell. Main thread.
bool startsFailing = false;

void noteStart(const QString& program, int error)
{
    const bool resources = error == EAGAIN || error == EMFILE || error == ENFILE || error == ENOMEM;
    if (resources && !startsFailing)
        qWarning().noquote() << "Child process not started:" << program + QLatin1String(":")
                             << QString::fromLocal8Bit(std::strerror(error));
    else if (error == 0 && startsFailing)
        qInfo() << "Child processes start again";
    // A missing program or script says nothing about the next start of another.
    if (resources || error == 0)
        startsFailing = resources;
}

struct Spawned
{
    pid_t pid = -1;
    int output = -1; // read end of the child's standard output, when it is kept
};

// Starts the child: standard input from /dev/null; standard output into a pipe (kept) or ours; standard
// error to /dev/null (kept output) or ours; the signals as the system sets them, whatever the controller
// ignores or blocks; in a process group of its own if asked. The program is looked up on PATH when it
// has no slash, as the shell does.
Spawned spawn(const QString& program, const QStringList& arguments, bool keepOutput, bool ownGroup)
{
    Spawned spawned;
    const QByteArray file = QFile::encodeName(program);
    // A program named by its path that is not there, or not executable, is not started. posix_spawn tells
    // so itself only where the child shares the caller's memory until its exec; under an emulator that
    // forks in place of that, the child would just exit with 127.
    if (program.contains(QLatin1Char('/')) && ::access(file.constData(), X_OK) != 0) {
        noteStart(program, errno);
        return spawned;
    }
    int pipeFds[2] = { -1, -1 };
    if (keepOutput && ::pipe2(pipeFds, O_CLOEXEC) != 0) {
        noteStart(program, errno);
        return spawned;
    }
    QByteArrayList encoded;
    encoded << file;
    for (const QString& argument : arguments)
        encoded << argument.toLocal8Bit();
    QVector<char*> argv;
    for (QByteArray& argument : encoded)
        argv << argument.data();
    argv << nullptr;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (keepOutput) {
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (ownGroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    posix_spawnattr_setflags(&attributes, flags);

    pid_t pid = -1;
    const int error = ::posix_spawnp(&pid, file.constData(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (keepOutput)
        ::close(pipeFds[1]);
    noteStart(program, error);
    if (error != 0) {
        if (keepOutput)
            ::close(pipeFds[0]);
        return spawned;
    }
    spawned.pid = pid;
    spawned.output = keepOutput ? pipeFds[0] : -1;
    return spawned;
}

// Reads what the child wrote, up to the bound; the rest is read and dropped, so the child never blocks on
// a full pipe and its output never costs more than the bound. Returns false at the end of the output.
bool takeOutput(int fd, QByteArray& output)
{
    char chunk[kReadChunk];
    for (;;) {
        const ssize_t length = ::read(fd, chunk, sizeof chunk);
        if (length == 0)
            return false;
        if (length < 0)
            return errno == EINTR || errno == EAGAIN;
        const int room = kOutputLimit - output.size();
        if (room > 0)
            output.append(chunk, qMin(room, static_cast<int>(length)));
        if (length < static_cast<ssize_t>(sizeof chunk))
            return true;
    }
}

// Waits until the child ends or the deadline passes, reading its output meanwhile if output >= 0. Blocks
// the loop, as the callers' waits are meant to. Returns whether the child ended (and was reaped).
bool waitFor(Child& child, int output, const QDeadlineTimer& deadline, QByteArray& kept)
{
    if (output >= 0)
        ::fcntl(output, F_SETFL, ::fcntl(output, F_GETFL) | O_NONBLOCK);
    bool ended = child.reap();
    while (!ended && !deadline.hasExpired()) {
        pollfd fds[2];
        nfds_t count = 0;
        if (output >= 0)
            fds[count++] = { output, POLLIN, 0 };
        if (child.pidfd() >= 0)
            fds[count++] = { child.pidfd(), POLLIN, 0 };
        int timeout = static_cast<int>(qMax<qint64>(1, deadline.remainingTime()));
        if (child.pidfd() < 0)
            timeout = qMin(timeout, 5);
        if (::poll(fds, count, timeout) < 0 && errno != EINTR)
            break;
        if (output >= 0 && fds[0].revents != 0 && !takeOutput(output, kept)) {
            // Its output closed while it may run on: from here only its end is waited for.
            ::close(output);
            output = -1;
        }
        ended = child.reap();
    }
    // What it wrote before it ended (or its wait ran out) and is still in the pipe.
    if (output >= 0) {
        takeOutput(output, kept);
        ::close(output);
    }
    return ended;
}

} // namespace

QByteArray runProgram(
    QObject* owner, const QString& program, const QStringList& arguments, int waitMs, Outcome* outcome)
{
    const bool waited = waitMs > 0 && !staysUpAfterItsWait(program, arguments);
    // A child not waited for passes its output on to ours; a waited one runs in a group of its own, so that
    // ending it when its wait runs out also ends what it started (the i2cget a stuck script waits on).
    const Spawned spawned = spawn(program, arguments, waited, waited);
    if (outcome != nullptr)
        *outcome = spawned.pid > 0 ? Outcome::Ended : Outcome::NotStarted;
    if (spawned.pid <= 0)
        return {};

    auto* child = new Child(owner, spawned.pid, waited);
    // A child of nobody (the start-up scripts, which run for the unit's life) is kept until it ends, or the
    // process does.
    if (owner == nullptr)
        Lifetime::untilExit(child);

    QByteArray output;
    const bool ended = waitMs > 0 && waitFor(*child, spawned.output, QDeadlineTimer(waitMs), output);
    if (ended) {
        delete child;
    } else if (waited) {
        if (outcome != nullptr)
            *outcome = Outcome::OutOfTime;
        child->end();
    } else {
        child->watch();
    }
    return output;
}

QByteArray runBinProgram(
    QObject* owner, const QString& scriptName, const QStringList& arguments, int waitMs, Outcome* outcome)
{
    return runProgram(owner, Paths::binFile(scriptName), arguments, waitMs, outcome);
}

QByteArray runShellScript(
    QObject* owner, const QString& scriptName, const QStringList& arguments, int waitMs, Outcome* outcome)
{
    return runProgram(
        owner, QLatin1String(Paths::kShell), QStringList { Paths::binFile(scriptName) } + arguments, waitMs, outcome);
}

QByteArray runShellLine(QObject* owner, const QString& commandLine, int waitMs, Outcome* outcome)
{
    return runProgram(owner, QStringLiteral("sh"), { QStringLiteral("-c"), commandLine }, waitMs, outcome);
}

} // namespace BoardScript
