#pragma once

#include <QList>
#include <QString>

#include <optional>

#include "platform/commandlog.h"
#include "platform/mculink.h"

// What can be told about a unit from its files (under the path root in force) and its service, as plain
// facts: hx4471-status prints them, the web service serves them. Gathering only reads; it never takes a lock
// or writes a file of the unit. A fact that the files do not hold is empty (an empty optional or text).
namespace UnitFacts {

// How the facts are gathered.
struct Options
{
    int warnings = 5; // how many of the command log's last warnings to keep
    int mcuWatchMs = ::McuLink::kWatchMs; // how long the state file is watched for the MCU's reports
    bool askService = true; // ask systemd for the controller's service (a process run); else "unknown"
    qint64 commandLogReadLimit = 0; // read only the command log's last so many bytes; 0: all of it
    int webPort = 80; // where the unit's web page is asked on loopback; 0: not asked (the web service itself)
};

struct Controller
{
    std::optional<bool> running; // empty: its lock is unreadable, or names a process not seen here
    std::optional<qint64> pid; // as its instance lock names it
    QString softwareVersion; // as it stored it
    QString lastStart; // the time stamp of its last start in the command log
    QString shutdownAsked; // the time stamp of a shutdown logged since that start; empty: none
};

struct Mcu
{
    bool alive = false; // by McuLink's rule, over the watch
    std::optional<double> stateFileAgeS; // since the state file was last written, in tenths of a second
    std::optional<double> mcuLogAgeS; // since the MCU log was last written
    QString firmwareVersion;
};

struct Battery
{
    std::optional<double> voltageMv;
    std::optional<double> currentMa;
    std::optional<double> state; // the MCU's state code
    QString band; // "low", "normal" or "high" by Thresholds::kBatteryVoltageMv; empty without a reading
};

struct Lamp
{
    std::optional<double> levelPercent; // StateValues::kLampSwitchedOff once switched off
    std::optional<bool> on;
};

struct Sonde
{
    std::optional<bool> on; // empty: never switched
    QString frequency; // StateValues::kDefaultSondeFrequency while none was set
};

struct Coiler
{
    std::optional<double> distanceM; // as the app is told it: offset plus count times the metres per count
    std::optional<double> count;
    double offsetM = 0;
    double metresPerCount = 0;
};

struct Tethering
{
    std::optional<bool> tethered; // as the controller last logged it; empty before its first start
    QString phone; // the default gateway's address
    QString interface; // the interface the default route goes through
};

struct App
{
    std::optional<bool> connected; // empty: no TCP table to tell
    QString peer; // "address:port" while connected
};

struct Video
{
    QString localOutput; // "on", "off" or "failed" as last logged; empty before the first start
    std::optional<bool> networkStream;
    QString streamAddress; // while streaming
    QString streamPort;
};

struct Web
{
    QString service; // systemd's word for hx4471-web.service, "unknown" without one (or not asked)
    std::optional<bool> answering; // the page's state request answered on loopback; empty: not asked
    QString address; // the page's address for the phone: http:// and the unit's address on the phone's side
};

struct Temperatures
{
    std::optional<double> cm3C;
    std::optional<double> processorC;
    std::optional<double> boostC;
    std::optional<double> ledC;
};

struct Supplies
{
    std::optional<double> interstageMv;
    std::optional<double> encoderMv;
    std::optional<double> cameraMv;
    std::optional<double> sondeMv;
};

struct Currents
{
    std::optional<double> ledMa;
    std::optional<double> interstageMa;
    std::optional<double> probeLedMa;
};

struct Facts
{
    QString root; // "/" for the unit itself
    QString time; // when gathered, local ISO 8601
    QString service; // systemd's word for the controller's service, "unknown" without one
    QString stateFile;
    bool stateFilePresent = false;
    Controller controller;
    Mcu mcuLink;
    Battery battery;
    Lamp lamp;
    Sonde sonde;
    std::optional<bool> probePresent;
    Coiler coiler;
    Tethering tethering;
    App app;
    Video video;
    Web web;
    Temperatures temperatures;
    Supplies supplies;
    Currents currents;
    QList<CommandLog::Entry> warnings; // the last warnings of the command log, oldest first
};

// The facts of the unit under the path root in force. Takes up to options.mcuWatchMs, watching the state
// file; the caller's thread waits meanwhile.
Facts gather(const Options& options);

} // namespace UnitFacts
