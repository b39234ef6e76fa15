#include "telemetry/settings.h"

#include "platform/lockfiles.h"
#include "platform/paths.h"
#include "platform/statekeys.h"
#include "platform/version.h"

namespace {

// The state file's path, once a lock file that a killed controller left on it is gone: the store takes
// that lock as soon as it is opened and would wait half a minute for a dead one to age out.
QString stateFileReadyToOpen()
{
    const QString path = Paths::resolve(QLatin1String(Paths::kStateFile));
    LockFiles::removeIfStale(path + QLatin1String(Paths::kStoreLockSuffix));
    return path;
}

}  // namespace

settings::settings(QObject* parent) : QObject(parent), m_store(stateFileReadyToOpen(), QSettings::IniFormat)
{
    const QString version = QStringLiteral("V%1.%2.%3").arg(QLatin1String(HX4471_VERSION_MAJOR),
                                                             QLatin1String(HX4471_VERSION_MINOR),
                                                             QLatin1String(HX4471_VERSION_PATCH));
    settingsSetValue(QLatin1String(StateKeys::kSoftwareVersion), version);
    m_store.sync();
}

void settings::settingsSetValue(const QString& key, const QString& value)
{
    store(key, value);
}

void settings::settingsSetValue(const QString& key, int value)
{
    store(key, value);
}

void settings::settingsSetValue(const QString& key, unsigned short value)
{
    store(key, static_cast<int>(value));
}

void settings::settingsSetValue(const QString& key, double value)
{
    store(key, value);
}

QVariant settings::settingsGetValue(const QString& key, const QString& defaultValue)
{
    return m_store.value(key, defaultValue);
}

void settings::store(const QString& key, const QVariant& value)
{
    m_store.setValue(key, value);
    m_store.sync();
}
