// The configuration file: calibration and limits, read once at start-up, and the model name, written
// whenever it changes.
#include <QDebug>
#include <QSettings>
#include <QTimer>

#include "app/eventhandler.h"
#include "app/eventhandler_internal.h"
#include "platform/configkeys.h"
#include "platform/lamplevels.h"

using namespace EventHandlerTexts;

namespace {

// A model name that could not be written (folder unwritable or full) is tried again this often, in ms.
constexpr int kModelRetryMs = 5000;

} // namespace

void eventHandler::eventHandlerReadConfig()
{
    // A missing file or key gives the default; a value that is no number reads as 0.
    m_encoderScale
        = m_config->value(QLatin1String(ConfigKeys::kEncoderScalar), ConfigKeys::kDefaultEncoderScalar).toDouble();

    const int maxCurrent
        = m_config->value(QLatin1String(ConfigKeys::kMaxCurrent), ConfigKeys::kDefaultMaxCurrent).toInt();
    if (LampLevels::validMaxCurrent(maxCurrent))
        qInfo() << "LED current limit set to " << maxCurrent << "mA";
    else
        qWarning() << "Invalid LED current limit detected, using default value " << ConfigKeys::kDefaultMaxCurrent
                   << "mA";
    m_lampMaximum = LampLevels::maximumPercentFor(maxCurrent);
}

void eventHandler::eventHandlerWriteModel(bool changed)
{
    // Written through an object of its own: the store's error state sticks after a failure, so only a
    // fresh one tells whether this write went through. It shares the file's contents with m_config, so
    // the model query sees the name at once, written or not.
    QSettings file(m_config->fileName(), QSettings::IniFormat);
    file.setValue(QLatin1String(ConfigKeys::kModel), m_model);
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
