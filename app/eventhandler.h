#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <cstdint>

#include "events/eventtypes.h"
#include "platform/configkeys.h"

class QSettings;
class QFileSystemWatcher;
class QTimer;
class settings;
class monitor;
class SenseBoard;

// The event dispatcher: holds the unit's live state and carries out what the unit does about every event
// raised by the MCU link, the app link and the web command file. Lives on the main thread; the links call
// eventHandlerProcess directly through their event signals, so a payload stays valid while it is handled.
class eventHandler : public QObject
{
    Q_OBJECT

public:
    // Creates the state store, the health monitor and the sensor-board reader, restores the unknown-command
    // count, reads the configuration file and starts watching the web command file.
    explicit eventHandler(QObject* parent = nullptr);
    ~eventHandler() override;

    // Sends a text to where the source says: the MCU link for SOURCE_MCU and SOURCE_DEBUG, the app link for
    // SOURCE_APP, nowhere otherwise. The text is passed unchanged, line end included.
    void eventHandlerSendCommand(SOURCE_TYPE_t source, const QString& text);

signals:
    // A text for the MCU link, with the source it is meant for.
    void eventHandlerSendInternalCmd(QString text, SOURCE_TYPE_t source);
    // A text for the app link.
    void eventHandlerSendExternalCmd(QString text);
    // Asks the MCU link to fetch the MCU's logs.
    void eventHandlerUpdateLogs();
    // Starts the network stream to an address and port; wired, never emitted.
    void eventHandlerStartStreaming(QString ip, QString port);
    // Stops the network stream.
    void eventHandlerStopStreaming();
    // Starts the local PAL video output.
    void eventHandlerStartPAL();
    // Stops the local PAL video output.
    void eventHandlerStopPAL();
    // Tells the app link that the video address or port is missing.
    void eventHandlerNullParams();

public slots:
    // Handles one event at once.
    void eventHandlerProcess(EVENT_TYPE_t event, SOURCE_TYPE_t source, void* ptr);
    // Handles the oldest queued event and removes it from the queue.
    void eventHandlerProcessQueue();
    // Appends an event to the queue; nothing is handled yet.
    void eventHandlerAddtoQueue(EVENT_TYPE_t event, SOURCE_TYPE_t source, void* ptr, uint8_t priority);
    // Does nothing.
    void stopVideo();
    // The web command file changed: its first line is carried out at once, unless it is empty or is the
    // line carried out just before by the same rewrite.
    void eventHandlerFIFOChanged(QString path);
    // Acts on one web command line.
    void eventHandlerParseFIFO(QString line);
    // Stores the text as the video IP address.
    void eventHandlerSetIPAddress(QString address);
    // Stores the text as the video port.
    void eventHandlerSetPort(QString port);

private slots:
    // A change in the web command file's folder or the folder's parent: puts the folder and the file back
    // under watch when they (re)appear.
    void eventHandlerFIFOFolderChanged(QString folder);

private:
    // One handler per event value; each gets the event's source and its payload pointer.
    using Handler = void (eventHandler::*)(SOURCE_TYPE_t source, void* ptr);
    static constexpr int kEventCount = 40;
    static const Handler kHandlers[kEventCount];

    // Configuration file (eventhandler_config.cpp).
    void eventHandlerReadConfig();
    // Writes the model name to the configuration file at once; a failed write is logged (when `changed`,
    // the write of a new name) and tried again on a timer until one goes through or the name changes.
    void eventHandlerWriteModel(bool changed);

    // Device state events (eventhandler_state.cpp).
    void handleBatteryState(SOURCE_TYPE_t source, void* ptr);
    void handleBatteryVoltage(SOURCE_TYPE_t source, void* ptr);
    void handleBatteryCurrent(SOURCE_TYPE_t source, void* ptr);
    void handleLampValue(SOURCE_TYPE_t source, void* ptr);
    void handleShutdown(SOURCE_TYPE_t source, void* ptr);
    void handleCameraType(SOURCE_TYPE_t source, void* ptr);
    void handleCoilerValue(SOURCE_TYPE_t source, void* ptr);
    void handleMcuVersion(SOURCE_TYPE_t source, void* ptr);
    void handleThermistor(SOURCE_TYPE_t source, void* ptr);
    void handlePeriboreDetected(SOURCE_TYPE_t source, void* ptr);
    void handleMcuLogs(SOURCE_TYPE_t source, void* ptr);

    // Queries (eventhandler_commands.cpp).
    void handleBatteryStateQuery(SOURCE_TYPE_t source, void* ptr);
    void handleBatteryLevelQuery(SOURCE_TYPE_t source, void* ptr);
    void handleSondeFrequencyQuery(SOURCE_TYPE_t source, void* ptr);
    void handleSondeStateQuery(SOURCE_TYPE_t source, void* ptr);
    void handleLampValueQuery(SOURCE_TYPE_t source, void* ptr);
    void handleCoilerValueQuery(SOURCE_TYPE_t source, void* ptr);
    void handleIdnQuery(SOURCE_TYPE_t source, void* ptr);
    void handleComputeTempQuery(SOURCE_TYPE_t source, void* ptr);
    void handlePeriboreDetectQuery(SOURCE_TYPE_t source, void* ptr);
    void handleModelQuery(SOURCE_TYPE_t source, void* ptr);

    // Commands and stream notifications (eventhandler_commands.cpp).
    void handleSondeOn(SOURCE_TYPE_t source, void* ptr);
    void handleSondeOff(SOURCE_TYPE_t source, void* ptr);
    void handleSondeFrequency(SOURCE_TYPE_t source, void* ptr);
    void handleLampUp(SOURCE_TYPE_t source, void* ptr);
    void handleLampDown(SOURCE_TYPE_t source, void* ptr);
    void handleLampOff(SOURCE_TYPE_t source, void* ptr);
    void handleCoilerSet(SOURCE_TYPE_t source, void* ptr);
    void handleModel(SOURCE_TYPE_t source, void* ptr);
    void handleLogsReset(SOURCE_TYPE_t source, void* ptr);
    void handleUnknownCommand(SOURCE_TYPE_t source, void* ptr);
    void handleStreamStart(SOURCE_TYPE_t source, void* ptr);
    void handleStreamStop(SOURCE_TYPE_t source, void* ptr);
    void handlePALStart(SOURCE_TYPE_t source, void* ptr);
    void handlePALStop(SOURCE_TYPE_t source, void* ptr);
    // Switches the sonde enable line and tells the MCU.
    void eventHandlerSwitchSonde(bool on);

    // Lamp control (eventhandler_lamp.cpp).
    // One lamp step up (true) or down (false), within 0 and the lamp maximum.
    void eventHandlerUpdateLamp(bool up);
    // Drives the lamp power line GPIO 21 (low enables the lamp) and waits for the script.
    void eventHandlerSetLampPower(bool on);
    // Whether the MCU reports the accessory probe head, which takes the lamp over.
    bool eventHandlerPeriborePresent() const;

    // Threshold checks (eventhandler_thresholds.cpp).
    void eventHandlerParseBatteryVoltage();
    void eventHandlerParseBatteryCurrent();
    void eventHandlerParseComputeTemperature();

    // Web command file (eventhandler_web.cpp).
    // Creates the web command file watcher and connects it.
    void eventHandlerSetupFifo();
    // Puts the web command file, its folder and the folder's parent under watch where they exist and are
    // not watched; returns whether the file was added.
    bool eventHandlerWatchFIFO();
    // Reads the web command file's first line, up to its bound, and carries it out.
    void eventHandlerReadFIFO();

    QList<command_t> m_queue;

    uint16_t m_batteryVoltage = 0; // mV, already scaled
    uint16_t m_batteryCurrent = 0; // mA
    int32_t m_batteryState = 0;
    int16_t m_coilerCount = 0;
    double m_coilerOffset = 0.0; // metres
    double m_coilerDistance = 0.0; // metres
    double m_encoderScale = ConfigKeys::kDefaultEncoderScalar; // metres per coiler count
    uint8_t m_lampLevel = 0; // percent
    uint8_t m_lampMaximum = 50; // percent
    int32_t m_cameraType = 0;
    QString m_mcuVersion;
    QString m_videoPort;
    QString m_videoIPAddress;
    uint8_t m_sondeEnabled = 0;
    int16_t m_computeTemperature = 0; // 1/100 degC
    uint8_t m_periboreDetected = 0;
    uint16_t m_unknownCommands = 0;
    QString m_mcuLogs;
    QString m_model;
    QString m_sondeFrequency;

    settings* m_settings = nullptr;
    QSettings* m_config = nullptr;
    monitor* m_monitor = nullptr;
    SenseBoard* m_senseBoard = nullptr;
    QFileSystemWatcher* m_fifoWatcher = nullptr;
    QTimer* m_modelRetry = nullptr; // runs while a model name waits to be written
    QString m_fifoLastLine; // the web command carried out last
    qint64 m_fifoLastWrittenNs = 0; // when the file it was read from was written (modification time)
    quint64 m_fifoLastFile = 0; // and which file that was (inode)
    QByteArray m_fifoIgnored; // the start of an overlong line already warned of

    int32_t m_voltageAlarmState = 0;
    int32_t m_currentAlarmState = 0;
    int32_t m_temperatureAlarmState = 0;
    bool m_streaming = false;
};
