// The configuration file: calibration and limits, read once at start-up, and the model name, written
// whenever it changes.
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryFile>
#include <QTimer>

#include <cstdio>

#include "app/eventhandler.h"
#include "app/eventhandler_internal.h"
#include "platform/configkeys.h"
#include "platform/configrules.h"
#include "platform/paths.h"
#include "platform/startupfiles.h"

using namespace EventHandlerTexts;

namespace {

constexpr int kMinMaxCurrent = 1; // mA
constexpr int kFullMaxCurrent = 30; // mA: the LED current at a lamp level of 100 %
constexpr uint8_t kDefaultLampMaximum = 50; // percent, what 15 mA gives

// A model name that could not be written (folder unwritable or full) is tried again this often, in ms.
constexpr int kModelRetryMs = 5000;

// The lamp maximum in percent for an LED current limit in mA, rounded half up.
constexpr uint8_t lampMaximumFor(int maxCurrent)
{
    return static_cast<uint8_t>((maxCurrent * 100 + kFullMaxCurrent / 2) / kFullMaxCurrent);
}
static_assert(lampMaximumFor(ConfigKeys::kDefaultMaxCurrent) == kDefaultLampMaximum, "the default limit's maximum");

} // namespace

void eventHandler::eventHandlerReadConfig()
{
    // A missing file or key gives the default, and so does a value that is no number of metres per count
    // that a reel could have ("nan", "inf", 1e308, 0, a word): the app would be told "CoilerValue nan".
    // A file too large to read gives the defaults throughout.
    const auto configured
        = [this](const char* key) { return m_config != nullptr ? m_config->value(QLatin1String(key)) : QVariant(); };
    m_encoderScale = ConfigRules::kDefaultEncoderScale;
    const QVariant scale = configured(ConfigKeys::kEncoderScalar);
    if (scale.isValid()) {
        bool ok = false;
        const double value = scale.toDouble(&ok);
        if (ok && ConfigRules::isSensibleEncoderScale(value))
            m_encoderScale = value;
        else
            qWarning() << "Invalid encoder scale detected, using default value " << ConfigRules::kDefaultEncoderScale
                       << "m per count";
    }

    const QVariant current = configured(ConfigKeys::kMaxCurrent);
    const int maxCurrent = current.isValid() ? current.toInt() : ConfigKeys::kDefaultMaxCurrent;
    if (maxCurrent >= kMinMaxCurrent && maxCurrent <= kFullMaxCurrent) {
        qInfo() << "LED current limit set to " << maxCurrent << "mA";
        m_lampMaximum = lampMaximumFor(maxCurrent);
    } else {
        qWarning() << "Invalid LED current limit detected, using default value " << ConfigKeys::kDefaultMaxCurrent
                   << "mA";
        m_lampMaximum = kDefaultLampMaximum;
    }
}

QString eventHandler::eventHandlerConfiguredModel() const
{
    if (m_config != nullptr)
        return m_config->value(QLatin1String(ConfigKeys::kModel), QLatin1String(ConfigKeys::kDefaultModel)).toString();
    return m_model.isEmpty() ? QLatin1String(ConfigKeys::kDefaultModel) : m_model;
}

bool eventHandler::eventHandlerReplaceOversizedConfig(const QString& path)
{
    // The file's own keys are not read (that is what made it too large), so they cannot be kept: the new
    // file, written beside it and renamed over it with its permissions (the web service reads it), holds
    // the model alone. The calibration keys stay as they were read at start.
    delete m_config;
    m_config = nullptr;
    QTemporaryFile staging(path + QLatin1String(".XXXXXX"));
    if (!staging.open())
        return false;
    staging.setPermissions(QFileInfo(path).permissions());
    staging.close();
    {
        QSettings fresh(staging.fileName(), QSettings::IniFormat);
        fresh.setValue(QLatin1String(ConfigKeys::kModel), m_model);
        fresh.sync();
        if (fresh.status() != QSettings::NoError)
            return false;
    }
    if (::rename(QFile::encodeName(staging.fileName()).constData(), QFile::encodeName(path).constData()) != 0)
        return false;
    staging.setAutoRemove(false);
    qInfo().noquote() << "Oversized configuration file replaced by one with the model alone:" << path;
    // Small again: read from now on like any other.
    m_config = new QSettings(path, QSettings::IniFormat);
    return true;
}

void eventHandler::eventHandlerWriteModel(bool changed)
{
    const QString path = Paths::resolve(QLatin1String(Paths::kConfigFile));
    bool written = false;
    if (StartupFiles::isOversized(path)) {
        written = eventHandlerReplaceOversizedConfig(path);
    } else {
        // A file that was too large to read at start and has since been made small is read now.
        if (m_config == nullptr)
            m_config = new QSettings(path, QSettings::IniFormat);
        // Written through an object of its own: the store's error state sticks after a failure, so only a
        // fresh one tells whether this write went through. It shares the file's contents with m_config, so
        // the model query sees the name at once, written or not.
        QSettings file(m_config->fileName(), QSettings::IniFormat);
        file.setValue(QLatin1String(ConfigKeys::kModel), m_model);
        file.sync();
        written = file.status() == QSettings::NoError;
    }
    if (written) {
        if (m_modelRetry != nullptr && m_modelRetry->isActive()) {
            m_modelRetry->stop();
            qInfo() << "Model written to the configuration file";
        }
        return;
    }
    if (changed)
        qWarning() << "Model could not be written to the configuration file, trying again:" << path;
    if (m_modelRetry == nullptr) {
        m_modelRetry = new QTimer(this);
        m_modelRetry->setInterval(kModelRetryMs);
        connect(m_modelRetry, &QTimer::timeout, this, [this] { eventHandlerWriteModel(false); });
    }
    if (!m_modelRetry->isActive())
        m_modelRetry->start();
}
