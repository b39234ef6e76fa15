// The configuration file: calibration and limits, read once at start-up, and the model name, written
// whenever it changes.
#include <QDebug>
#include <QSettings>
#include <QTimer>

#include "app/eventhandler.h"
#include "app/eventhandler_internal.h"
#include "platform/filereplace.h"
#include "platform/initext.h"

using namespace EventHandlerTexts;

namespace {

constexpr double kDefaultEncoderScale = 0.125; // metres per coiler count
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
    // A missing file or key gives the default; a value that is no number reads as 0.
    m_encoderScale = m_config->value(QLatin1String(kKeyEncoderScalar), kDefaultEncoderScale).toDouble();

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
    // The file is replaced whole, in QSettings' form: its keys as they stand (read again first, as a
    // QSettings store would, in case the file was edited since the start), with the model. m_config itself
    // is never written, so nothing but this store replaces the file, and a failed step keeps the old one.
    m_config->sync();
    QMap<QString, QVariant> values;
    for (const QString& key : m_config->allKeys())
        values.insert(key, m_config->value(key));
    values.insert(QLatin1String(kKeyModel), m_model);
    QString reason;
    if (FileReplace::replace(m_config->fileName(), IniText::text(values), &reason)) {
        if (m_modelRetry != nullptr && m_modelRetry->isActive()) {
            m_modelRetry->stop();
            qInfo() << "Model written to the configuration file";
        }
        return;
    }
    if (changed)
        qWarning() << "Model could not be written to the configuration file, trying again:" << m_config->fileName()
                   << qPrintable(QStringLiteral("(%1)").arg(reason));
    if (m_modelRetry == nullptr) {
        m_modelRetry = new QTimer(this);
        m_modelRetry->setInterval(kModelRetryMs);
        connect(m_modelRetry, &QTimer::timeout, this, [this] { eventHandlerWriteModel(false); });
    }
    if (!m_modelRetry->isActive())
        m_modelRetry->start();
}
