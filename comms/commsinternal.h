#pragma once

#include <QBasicTimer>
#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSerialPort>
#include <QString>
#include <QStringList>

#include <cstdint>

#include "events/eventtypes.h"
#include "platform/repeatedwarning.h"

class QTimer;
class commsInternal;

// A handler of one MCU message: gets the whole split line (name first) and its source; 0 when it did its
// work, 1 when it rejected the argument.
using commsInternalHandler_t = int (commsInternal::*)(QStringList words, SOURCE_TYPE_t source);

// One row of the MCU command table.
struct cmd_element_t
{
    QString name; // first word of a received line, matched exactly, case-sensitively
    uint8_t argCount; // words that must follow the name, neither more nor fewer
    commsInternalHandler_t handler; // called with the split line when the count matches
};

// The serial link to the MCU on /dev/serial0 (115200 baud, line-based SCPI-style text). Lives on the main
// thread: the port's notifications, the 150 ms poll timer and every handler run from the one event loop, and
// events reach the dispatcher as direct calls, so a payload (a field of this object) is read before the next
// line is parsed. The only writer to the port.
class commsInternal : public QObject
{
    Q_OBJECT

public:
    // Initialises the lists and texts only; opens nothing and creates no timer.
    explicit commsInternal(QObject* parent = nullptr);

    // Splits a line at single spaces, checks it against the command table and calls its handler; 0 when
    // handled or ignored as "##" free text, 1 when rejected.
    int commsInternalParseCmd(QString line, SOURCE_TYPE_t source);
    // Appends a row to the command table; returns 0.
    int commsInternalAddCommand(QString name, commsInternalHandler_t handler, uint8_t argCount);
    // Appends an SCPI error number to the error FIFO.
    void commsInternalAddtoFifo(int code);

    // "Skarnvale": keeps the firmware version (the last word) and raises EVENT_McuVersion.
    int commsInternalIDN(QStringList words, SOURCE_TYPE_t source);
    // "LAMP:VALUE": lamp level in percent, 8 bits; raises EVENT_LampValue.
    int commsInternalUpdateLampVal(QStringList words, SOURCE_TYPE_t source);
    // "BAT:STATE": battery state code, low 8 bits in an int; raises EVENT_BatteryState.
    int commsInternalUpdateBatState(QStringList words, SOURCE_TYPE_t source);
    // "BAT:V": raw battery voltage, 16 bits; raises EVENT_BatteryVoltage.
    int commsInternalUpdateBatV(QStringList words, SOURCE_TYPE_t source);
    // "PWR:I": battery current in mA, 16 bits; raises EVENT_BatteryCurrent.
    int commsInternalUpdateCurrent(QStringList words, SOURCE_TYPE_t source);
    // "COILER:VALUE": signed cable-counter count, 16 bits; raises EVENT_CoilerValue.
    int commsInternalUpdateCoiler(QStringList words, SOURCE_TYPE_t source);
    // "PWR:SD": the MCU asks for shutdown; logs it and raises EVENT_Shutdown with no payload.
    int commsInternalShutdown(QStringList words, SOURCE_TYPE_t source);
    // "CAMERA:TYPE": camera type code, low 8 bits in an int; raises EVENT_CameraType.
    int commsInternalUpdateCameraType(QStringList words, SOURCE_TYPE_t source);
    // "PWR:OT": over-temperature notice, accepted and ignored.
    int commsInternalPowerOT(QStringList words, SOURCE_TYPE_t source);
    // "PWR:UT": under-temperature notice, accepted and ignored.
    int commsInternalPowerUT(QStringList words, SOURCE_TYPE_t source);
    // "*CLS": empties the error FIFO.
    int commsInternalFifoClear(QStringList words, SOURCE_TYPE_t source);
    // "ERR?": answers with the error FIFO ("-109, -102", no line end); the codes stay.
    int commsInternalFifoGet(QStringList words, SOURCE_TYPE_t source);
    // "SONDE:EN": sonde enable, 8 bits; raises EVENT_SondeOn (1) or EVENT_SondeOff (else) on a change only.
    int commsInternalSondeState(QStringList words, SOURCE_TYPE_t source);
    // "TEMP": compute-module temperature in 1/100 degC, 16 bits; raises EVENT_Thermistor.
    int commsInternalThermistor(QStringList words, SOURCE_TYPE_t source);
    // "PBR": accessory probe presence, 8 bits; raises EVENT_PeriboreDetected.
    int commsInternalPeriboreDetected(QStringList words, SOURCE_TYPE_t source);
    // "LOGS": replaces the MCU log file with the MCU's log text.
    int commsInternalMCULogs(QStringList words, SOURCE_TYPE_t source);

signals:
    // An event for the dispatcher; the payload is a field of this object, valid until the next message of
    // the same kind.
    void commsInternalEvent(EVENT_TYPE_t event, SOURCE_TYPE_t source, void* ptr);

public slots:
    // Opens the port, builds the command table, sends the five start-up messages 400 ms apart (blocking the
    // loop) and starts the poll cycle. A port that does not open is tried again every 2 s.
    void commsInternalInit();
    // Writes a text to the MCU, as it is, when it is meant for SOURCE_MCU; waits up to 1000 ms for the write.
    void commsInternalSendCommand(QString command, SOURCE_TYPE_t eSource);
    // The port has bytes: handles every complete line that has arrived, oldest first.
    void serialPortProcessData();
    // One poll tick: sends the next query of the 14-entry cycle.
    void commsInternalProcessRequest();
    // Asks the MCU for its log at once; the poll cycle goes on where it was, 150 ms later.
    void commsInternalRequestLogs();

private slots:
    // A port error other than a time-out: the MCU's end went away.
    void commsInternalPortError(QSerialPort::SerialPortError error);
    // Closes the port after an error, out of the port's own call chain; the link is then as a missing port.
    void commsInternalClosePort();

protected:
    // The reopen timer: one more try to open the port while it is closed.
    void timerEvent(QTimerEvent* event) override;

private:
    // Tries to open the port; on success runs the start-up. Logs only the first failure of a closed spell.
    bool commsInternalOpenPort();
    // The five start-up messages with their pauses, then the poll cycle from its start.
    void commsInternalStartup();
    // Handles one received line, LF included: text up to a NUL byte, CR, LF and TAB dropped, then parsed.
    void commsInternalProcessLine(const QByteArray& line);
    // A line past its bound was dropped: a warning, summarised when the MCU repeats it.
    void commsInternalLongLine();
    // Converts word 1 as a signed 32-bit decimal; on failure pushes -102. Returns whether it converted.
    bool commsInternalReadNumber(const QStringList& words, int32_t* value);
    // The common part of the plain numeric reports: convert, keep the low bits in the field, raise the event.
    template <typename Field>
    int commsInternalUpdateValue(
        const QStringList& words, SOURCE_TYPE_t source, Field* field, EVENT_TYPE_t event, uint32_t mask);

    QList<cmd_element_t> m_commandTable;
    QList<int> m_errorFifo;
    QSerialPort* m_serialPort = nullptr;
    QString m_idnText;
    int m_batteryState = 0; // low 8 bits of the report
    int m_cameraType = 0; // low 8 bits of the report
    uint16_t m_batteryCurrent = 0; // mA
    uint16_t m_batteryVoltage = 0; // raw reading, scaled to mV by the dispatcher
    uint8_t m_lampValue = 0; // percent
    int16_t m_coilerValue = 0; // cable-counter count
    uint8_t m_sondeState = 0; // off until reported: start-up switches the sonde off
    int16_t m_thermistorValue = 0; // 1/100 degC
    QString m_mcuLogText;
    uint8_t m_periboreDetected = 0; // 1 = accessory probe present
    QByteArray m_receiveBuffer; // bytes of a line whose LF has not arrived yet
    QTimer* m_pollTimer = nullptr; // exists only once the port has opened; stopped while it is closed
    QStringList m_pollList;
    uint8_t m_pollIndex = 0;
    bool m_receiving = false; // a line is being handled: a nested notification leaves the rest to it
    int m_scanned = 0; // bytes at the front of the receive buffer already known to hold no LF
    bool m_discarding = false; // a line past its bound: its bytes are dropped up to its LF
    RepeatedWarning m_longLineWarning; // the MCU can send over-long lines as fast as the line takes them
    QBasicTimer m_reopenTimer; // runs while the port is closed
    bool m_openFailureLogged = false; // the closed spell's first failed open was logged
    bool m_closing = false; // an error was seen; the close is on its way
};
