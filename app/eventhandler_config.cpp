// The configuration file: calibration and limits, read once at start-up.
#include <QDebug>
#include <QSettings>

#include "app/eventhandler.h"
#include "app/eventhandler_internal.h"

using namespace EventHandlerTexts;

namespace {

constexpr double kDefaultEncoderScale = 0.125;  // metres per coiler count
constexpr int kDefaultMaxCurrent = 15;          // mA
constexpr int kMinMaxCurrent = 1;               // mA
constexpr int kFullMaxCurrent = 30;             // mA: the LED current at a lamp level of 100 %
constexpr uint8_t kDefaultLampMaximum = 50;     // percent, what 15 mA gives

// The lamp maximum in percent for an LED current limit in mA, rounded half up.
uint8_t lampMaximumFor(int maxCurrent)
{
    return static_cast<uint8_t>((maxCurrent * 100 + kFullMaxCurrent / 2) / kFullMaxCurrent);
}

}  // namespace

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
