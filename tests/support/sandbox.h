#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>

// A temporary root that stands for the unit's file system, with the unit's folders, stub board scripts and
// tools that record every run in ROOT/calls.log (see sim/stubs/stub.sh), and helpers to read what the
// controller left there. One per test.
class Sandbox
{
public:
    // The tools the controller finds on PATH (the board scripts come from platform/boardscripttable.h).
    static const QStringList kPathTools;

    // Creates the root and its folders; with stubs, installs the stub scripts and tools as well.
    explicit Sandbox(bool withStubs = true);

    // The root folder.
    QString root() const;
    // A unit path resolved under the root.
    QString path(const QString& unitPath) const;
    // The rooted /home/pi/HX4471/bin/<name>.
    QString binFile(const QString& name) const;
    // ROOT/tools, where the stub tools found on PATH live.
    QString toolsDir() const;

    // Makes this root the process-wide path root and puts the stub tools first on this process's PATH.
    void activate() const;
    // An environment for a child process: this process's with the stub tools first on PATH.
    QProcessEnvironment environment() const;

    // Installs the stub under a board-script name, a tool name, or a rooted unit path.
    void installStub(const QString& unitPath) const;
    // Writes an executable shell script at a unit path (e.g. to make a script misbehave).
    void writeScript(const QString& unitPath, const QString& body) const;
    // Writes a file at a unit path, creating its folders.
    void writeFile(const QString& unitPath, const QByteArray& content) const;
    // Sets a stub's state (ROOT/state/<name>), e.g. "gpio/26", "adc/0x12", "ifconfig".
    void setState(const QString& name, const QByteArray& content) const;
    QByteArray state(const QString& name) const;

    // The content of a unit path, empty when missing, once every state store of this process has written
    // what it took.
    QByteArray readFile(const QString& unitPath) const;
    // The lines of ROOT/calls.log: "name args", one per run of a stub.
    QStringList calls() const;
    // The lines of the command log.
    QStringList commandLog() const;
    // A value of the state file, read afresh once written (as readFile).
    QVariant stateValue(const QString& key) const;

private:
    QTemporaryDir m_dir;
};
