#pragma once

#include <QObject>
#include <QTimer>

#include <array>
#include <cstdint>

#include "platform/statekeys.h"

class settings;

// The analogue sensor board: reads its registers through a board script every 20 s and stores the
// converted temperatures, voltages and currents in the state file. Main thread only; each register read
// blocks the event loop for at most 1 s.
class SenseBoard : public QObject
{
    Q_OBJECT

public:
    // Number of entries of the thermistor table: -25 degC to 115 degC in steps of 5 degC.
    static constexpr int kThermistorEntries = 29;
    // Result of a temperature conversion that has no reading behind it (a count below the table's end).
    static constexpr int kNoTemperature = StateValues::kNoTemperature;
    // Highest count of the board's 8-bit ADC.
    static constexpr int kFullScale = 255;

    // Starts the read cycle; `store` is the shared state file, not owned.
    SenseBoard(QObject* parent, settings* store);

    // The count of one register as the board script prints it, 0 when nothing usable came back (no
    // output, not a hexadecimal number, or above the 8-bit range).
    unsigned int read_i2c(int reg);
    // Count to millivolts at the divider's input: 8 bits on a 3300 mV reference, then the divider factor;
    // a count outside 0..255 is taken as the nearest end.
    int convertVoltage(int count, double factor) const;
    // Count to hundredths of degC through table `table` (0, the thermistor table, is the only one; any other
    // gives kNoTemperature); a count above 255 is taken as 255.
    int convertTemperature(int count, int table) const;
    // Millivolts at the interstage sense input to mA.
    int convertCurrentIntersage(int millivolts) const;
    // Millivolts at an LED sense input to mA.
    int convertCurrentLEDs(int millivolts) const;

private slots:
    // One read cycle: every channel read, converted and stored before the next is read.
    void processADC();

private:
    QTimer m_readTimer; // no parent: a member of the object, gone with it
    settings* m_settings;
    std::array<uint32_t, kThermistorEntries> m_thermistorTable;
};
