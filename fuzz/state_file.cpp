// The state file as the store finds it: whatever it holds, one store rewrites it with the new value and
// every other value it could read before, unchanged.
#include <QFile>
#include <QSettings>

#include <cstdint>

#include "fuzz/fuzzsupport.h"
#include "platform/paths.h"
#include "platform/statekeys.h"
#include "telemetry/settings.h"

namespace {
constexpr const char* kStoredKey = StateKeys::kCameraLamp;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Fuzz::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fuzz::writeFile(
        QLatin1String(Paths::kStateFile), QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(size)));
    const QString path = Fuzz::root() + QLatin1String(Paths::kStateFile);

    QVariantMap before;
    {
        QSettings reader(path, QSettings::IniFormat);
        for (const QString& key : reader.allKeys())
            before.insert(key, reader.value(key));
    }
    {
        settings store(nullptr);
        store.settingsSetValue(QLatin1String(kStoredKey), 45);
        if (store.settingsGetValue(QLatin1String(kStoredKey), QString()).toInt() != 45)
            __builtin_trap();
    }
    // Read back through a path of its own: QSettings keeps what it read of a path and reads it again only
    // when its size or modification time (in ms) changed, which a store of the same size within the same
    // millisecond does not show.
    static int round = 0;
    const QString copy = path + QStringLiteral(".read-%1").arg(++round);
    QFile::remove(copy);
    if (!QFile::copy(path, copy))
        __builtin_trap();
    QSettings after(copy, QSettings::IniFormat);
    if (after.status() != QSettings::NoError || after.value(QLatin1String(kStoredKey)).toInt() != 45)
        __builtin_trap();
    for (auto it = before.cbegin(); it != before.cend(); ++it) {
        if (it.key() == QLatin1String(kStoredKey) || it.key() == QLatin1String(StateKeys::kSoftwareVersion))
            continue;
        if (after.value(it.key()).toString() != it.value().toString())
            __builtin_trap();
    }
    QFile::remove(copy);
    return 0;
}
