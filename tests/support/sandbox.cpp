#include "support/sandbox.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>

#include "platform/boardscripttable.h"
#include "platform/paths.h"
#include "telemetry/settings.h"

const QStringList Sandbox::kPathTools = {
    QStringLiteral("ifconfig"),
    QStringLiteral("killall"),
    QStringLiteral("logrotate"),
};

namespace {
const QString kStubSource = QStringLiteral(HX4471_SOURCE_DIR "/sim/stubs/stub.sh");
}

Sandbox::Sandbox(bool withStubs)
{
    for (const char* folder : { "/home/pi/HX4471/bin", "/var/www/html", "/dev", "/proc/net", "/opt/vc/bin",
             "/home/pi/raspidmx/pngview", "/etc", "/tools", "/state/gpio", "/state/adc" })
        QDir().mkpath(root() + QLatin1String(folder));
    if (!withStubs)
        return;
    // A stub for every script the controller runs.
    for (const Board::Script* script : Board::kAllScripts)
        installStub(QLatin1String(Paths::kBinDir) + QLatin1String(script->name));
    for (const QString& tool : kPathTools)
        installStub(QStringLiteral("/tools/") + tool);
    installStub(QLatin1String(Paths::kVcgencmd));
    installStub(QLatin1String(Paths::kPngview));
    writeFile(QLatin1String(Paths::kLogrotateConf), "# stand-in\n");
}

QString Sandbox::root() const
{
    return m_dir.path();
}

QString Sandbox::path(const QString& unitPath) const
{
    return root() + unitPath;
}

QString Sandbox::binFile(const QString& name) const
{
    return path(QLatin1String(Paths::kBinDir) + name);
}

QString Sandbox::toolsDir() const
{
    return path(QStringLiteral("/tools"));
}

void Sandbox::activate() const
{
    Paths::setRoot(root());
    qputenv("PATH", (toolsDir() + QLatin1Char(':')).toLocal8Bit() + qgetenv("PATH"));
}

QProcessEnvironment Sandbox::environment() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(
        QStringLiteral("PATH"), toolsDir() + QLatin1Char(':') + environment.value(QStringLiteral("PATH")));
    return environment;
}

void Sandbox::installStub(const QString& unitPath) const
{
    const QString target = path(unitPath);
    QDir().mkpath(QFileInfo(target).path());
    QFile::remove(target);
    QFile::copy(kStubSource, target);
    QFile::setPermissions(target,
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup
            | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther);
}

void Sandbox::writeScript(const QString& unitPath, const QString& body) const
{
    writeFile(unitPath, ("#!/bin/sh\n" + body + "\n").toLocal8Bit());
    QFile::setPermissions(path(unitPath), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

void Sandbox::writeFile(const QString& unitPath, const QByteArray& content) const
{
    const QString target = path(unitPath);
    QDir().mkpath(QFileInfo(target).path());
    QFile file(target);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(content);
}

void Sandbox::setState(const QString& name, const QByteArray& content) const
{
    writeFile(QStringLiteral("/state/") + name, content);
}

QByteArray Sandbox::state(const QString& name) const
{
    return readFile(QStringLiteral("/state/") + name);
}

QByteArray Sandbox::readFile(const QString& unitPath) const
{
    // A state store in this process writes on a thread of its own: what it took is read once written.
    settings::waitUntilStored();
    QFile file(path(unitPath));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

QStringList Sandbox::calls() const
{
    return QString::fromLocal8Bit(readFile(QStringLiteral("/calls.log"))).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QStringList Sandbox::commandLog() const
{
    return QString::fromLocal8Bit(readFile(QLatin1String(Paths::kCommandLog)))
        .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QVariant Sandbox::stateValue(const QString& key) const
{
    // QSettings keeps each file it read and reads it again only when its size or its time in milliseconds
    // changed; two stores within one millisecond can leave both alike. A fresh copy is always read anew.
    settings::waitUntilStored();
    QTemporaryDir copyDir;
    const QString copy = copyDir.filePath(QStringLiteral("state.ini"));
    if (!QFile::copy(path(QLatin1String(Paths::kStateFile)), copy))
        return {};
    return QSettings(copy, QSettings::IniFormat).value(key);
}
