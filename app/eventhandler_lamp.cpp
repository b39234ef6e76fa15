// Lamp control: steps of 15 % between 0 and the maximum the LED current limit allows. The MCU receives
// 90 % of the level as its set value; GPIO 21 switches the lamp's power.
#include <QDebug>

#include "app/eventhandler.h"
#include "app/eventhandler_internal.h"
#include "comms/mcutexts.h"
#include "platform/boardscripttable.h"
#include "platform/lamplevels.h"

using namespace EventHandlerTexts;

namespace {

constexpr const char* kLampPowerOn = Board::kLow; // low enables the lamp
constexpr const char* kLampPowerOff = Board::kHigh;

} // namespace

bool eventHandler::eventHandlerPeriborePresent() const
{
    return m_periboreDetected == 1;
}

void eventHandler::eventHandlerSetLampPower(bool on)
{
    Board::run(this, Board::kLampPower, { QLatin1String(on ? kLampPowerOn : kLampPowerOff) });
}

void eventHandler::eventHandlerUpdateLamp(bool up)
{
    // Signed: a level the MCU reported may lie anywhere from 0 to 255.
    int level = m_lampLevel + (up ? LampLevels::kStepPercent : -LampLevels::kStepPercent);
    if (level > m_lampMaximum) {
        level = m_lampMaximum;
    } else if (level < 0) {
        if (m_lampLevel == 0)
            return;
        level = 0;
    }
    if (level == m_lampLevel)
        return;
    m_lampLevel = static_cast<uint8_t>(level);
    const int setValue = LampLevels::mcuSetValue(level);

    qInfo() << "Setting Lamp Brightness to " << level << "% (Scaled " << setValue << "%)";
    eventHandlerSendCommand(SOURCE_MCU, QString::fromLatin1(McuTexts::kLampSet).arg(setValue));
    // The MCU is told "on" even at level 0; the power line below is what puts the lamp out.
    eventHandlerSendCommand(SOURCE_MCU, QLatin1String(McuTexts::kLampOn));
    if (m_lampLevel == 0)
        eventHandlerSetLampPower(false);
}
