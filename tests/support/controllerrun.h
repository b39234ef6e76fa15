#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

class Sandbox;

// The real hx4471-sandboxed on a sandbox root, in a network namespace of its own with only loopback up
// (unshare -n as root, unshare -rn otherwise), with the sandbox's stub tools first on PATH. It leads a
// session of its own, so that it and every script or tool it starts can be ended together.
class ControllerRun
{
public:
    ControllerRun();
    ~ControllerRun(); // ends the controller and any script or stub it left running

    // Starts the controller; extraEnvironment holds "NAME=value" entries added to its environment.
    bool start(const Sandbox& sandbox, const QStringList& extraEnvironment = {});
    // Starts it with a custom wrapper: the command line runs inside the namespace before the controller,
    // e.g. to set up links; "$ROOT" and "$BIN" are set for it.
    bool startWithSetup(const Sandbox& sandbox, const QString& setup, const QStringList& extraEnvironment = {});

    // Waits until standard output holds the text; returns whether it does.
    bool waitForOutput(const QString& text, int timeoutMs = 10000);
    // Standard output and error so far.
    QString output();
    QString errors();
    bool isRunning() const;
    // Sends a signal to the controller itself.
    void sendSignal(int signalNumber);
    // Waits for the controller to end; its exit code, or -1 if it still runs or died by a signal.
    int waitForExit(int timeoutMs = 10000);
    // The controller's process id (inside its namespace wrapper), 0 if unknown.
    qint64 controllerPid();

    // The path of the built hx4471-sandboxed.
    static QString binary();

private:
    // The wrapper's process, started in a new session; its pid is that of the session and its one
    // process group, which every child keeps (nothing the controller runs starts a session of its own).
    class SessionProcess : public QProcess
    {
    protected:
        void setupChildProcess() override;
    };

    void collect();

    SessionProcess m_process;
    qint64 m_session = 0;
    QByteArray m_out;
    QByteArray m_err;
};
