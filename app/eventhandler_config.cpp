// The configuration file: calibration and limits, read once at start-up, and the model name, written
// whenever it changes.
#include <QDebug>
#include <QSettings>
#include <QTimer>

#include "app/eventhandler.h"
#include "app/eventhandler_internal.h"
#include "platform/configrules.h"

using namespace EventHandlerTexts;

namespace {

constexpr int kDefaultMaxCurrent = 15; // mA
constexpr int kMinMaxCurrent = 1; // mA
constexpr int kFullMaxCurrent = 30; // mA: the LED current at a lamp level of 100 %
constexpr uint8_t kDefaultLampMaximum = 50; // percent, what 15 mA gives

// A model name that could not be written (folder unwritable or full) is tried again this often, in ms.
constexpr int kModelRetryMs = 5000;

// The lamp maximum in percent for an LED current limit in mA, rounded half up.
uint8_t lampMaximumFor(int maxCurrent)
{
    return static_cast<uint8_t>((maxCurrent * 100 + kFullMaxCurrent / 2) / kFullMaxCurrent);
}

} // namespace

void eventHandler::eventHandlerReadConfig()
{
    // A missing file or key gives the default, and so does a value that is no number of metres per count
    // that a reel could have ("nan", "inf", 1e308, 0, a word): the app would be told "CoilerValue nan".
    m_encoderScale = ConfigRules::kDefaultEncoderScale;
    const QVariant scale = m_config->value(QLatin1String(kKeyEncoderScalar));
    if (scale.isValid()) {
        bool ok = false;
        const double value = scale.toDouble(&ok);
        if (ok && ConfigRules::isSensibleEncoderScale(value))
            m_encoderScale = value;
        else
            qWarning() << "Invalid encoder scale detected, using default value " << ConfigRules::kDefaultEncoderScale
                       << "m per count";
    }

    const int maxCurrent = m_config->value(QLatin1String(kKeyMaxCurrent), kDefaultMaxCurrent).toInt();
    if (maxCurrent >= kMinMaxCurrent && maxCurrent <= kFullMaxCurrent) {
        qInfo() << "LED current limit set to " << maxCurrent << "mA";
        m_lampMaximum = lampMaximumFor(maxCurrent);
    } else {
        qWarning() << "Invalid LED current limit detected, using default value " << kDefaultMaxCurrent << "mA";
        m_lampMaximum = kDefaultLampMaximum;
    }
}

void eventHandler::eventHandlerWriteModel(bool changed)
{
    // Written through an object of its own: the store's error state sticks after a failure, so only a
    // fresh one tells whether this write went through. It shares the file's contents with m_config, so
    // the model query sees the name at once, written or not.
    QSettings file(m_config->fileName(), QSettings::IniFormat);
    file.setValue(QLatin1String(kKeyModel), m_model);
    file.sync();
    if (file.status() == QSettings::NoError) {
        if (m_modelRetry != nullptr && m_modelRetry->isActive()) {
            m_modelRetry->stop();
            qInfo() << "Model written to the configuration file";
        }
        return;
    }
    if (changed)
        qWarning() << "Model could not be written to the configuration file, trying again:" << m_config->fileName();
    if (m_modelRetry == nullptr) {
        m_modelRetry = new QTimer(this);
        m_modelRetry->setInterval(kModelRetryMs);
        connect(m_modelRetry, &QTimer::timeout, this, [this] { eventHandlerWriteModel(false); });
    }
    if (!m_modelRetry->isActive())
        m_modelRetry->start();
}
