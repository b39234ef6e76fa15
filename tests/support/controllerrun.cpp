#include "support/controllerrun.h"

#include <QDeadlineTimer>
#include <QFile>

#include <signal.h>
#include <unistd.h>

#include "support/sandbox.h"
#include "support/wait.h"

QString ControllerRun::binary()
{
    return QStringLiteral(HX4471_BINARY_DIR "/bin/hx4471-sandboxed");
}

ControllerRun::ControllerRun() = default;

void ControllerRun::SessionProcess::setupChildProcess()
{
    ::setsid();
    // The stop signals as the service manager or a terminal leaves them, whatever the test runner ignores.
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGHUP, SIG_DFL);
}

ControllerRun::~ControllerRun()
{
    // The controller and whatever it left running (a board script or tool stub would write into the root
    // after it is removed) are one process group: end them together. The group outlives the controller
    // while any of them runs, so its id is not reused meanwhile.
    if (m_session > 0)
        ::kill(-static_cast<pid_t>(m_session), SIGKILL);
    if (m_process.state() != QProcess::NotRunning)
        m_process.waitForFinished(5000);
}

bool ControllerRun::start(const Sandbox& sandbox, const QStringList& extraEnvironment)
{
    return startWithSetup(sandbox, QString(), extraEnvironment);
}

bool ControllerRun::startWithSetup(const Sandbox& sandbox, const QString& setup, const QStringList& extraEnvironment)
{
    QProcessEnvironment environment = sandbox.environment();
    for (const QString& entry : extraEnvironment) {
        const int equals = entry.indexOf(QLatin1Char('='));
        environment.insert(entry.left(equals), entry.mid(equals + 1));
    }
    environment.insert(QStringLiteral("ROOT"), sandbox.root());
    environment.insert(QStringLiteral("BIN"), binary());
    m_process.setProcessEnvironment(environment);

    // The controller is exec'd by the wrapper, so the wrapper's pid is the controller's.
    QString script = QStringLiteral("ip link set lo up || exit 97\n");
    if (!setup.isEmpty())
        script += setup + QLatin1Char('\n');
    script += QStringLiteral("exec \"$BIN\" \"$ROOT\"\n");
    QStringList arguments;
    arguments << (::geteuid() == 0 ? QStringLiteral("-n") : QStringLiteral("-rn")) << QStringLiteral("sh")
              << QStringLiteral("-c") << script;
    m_process.start(QStringLiteral("unshare"), arguments);
    if (!m_process.waitForStarted(5000))
        return false;
    m_session = m_process.processId();
    return true;
}

void ControllerRun::collect()
{
    m_out += m_process.readAllStandardOutput();
    m_err += m_process.readAllStandardError();
}

bool ControllerRun::waitForOutput(const QString& text, int timeoutMs)
{
    return waitUntil(
        [&] {
            m_process.waitForReadyRead(5);
            collect();
            return QString::fromLocal8Bit(m_out).contains(text);
        },
        timeoutMs);
}

QString ControllerRun::output()
{
    collect();
    return QString::fromLocal8Bit(m_out);
}

QString ControllerRun::errors()
{
    collect();
    return QString::fromLocal8Bit(m_err);
}

bool ControllerRun::isRunning() const
{
    return m_process.state() == QProcess::Running;
}

void ControllerRun::sendSignal(int signalNumber)
{
    const qint64 pid = controllerPid();
    if (pid > 0)
        ::kill(static_cast<pid_t>(pid), signalNumber);
}

qint64 ControllerRun::controllerPid()
{
    return m_process.processId();
}

int ControllerRun::waitForExit(int timeoutMs)
{
    if (!waitUntil(
            [&] {
                collect();
                return m_process.state() == QProcess::NotRunning;
            },
            timeoutMs))
        return -1;
    collect();
    if (m_process.exitStatus() != QProcess::NormalExit)
        return -1;
    return m_process.exitCode();
}
