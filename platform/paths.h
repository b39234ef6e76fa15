#pragma once

#include <QString>

// Every fixed path of the unit, written once as the unit sees it, and resolved under one process-wide
// root. The root is "/" on the unit; the sandboxed controller and the tests put it elsewhere so that
// nothing of the development machine is touched. Paths that belong to the system (/bin/sh, tools found on
// PATH, the camera device inside the video launch descriptions) are not rooted.
namespace Paths {

// Unit paths, as the unit sees them.
inline constexpr char kBinDir[] = "/home/pi/HX4471/bin/";
inline constexpr char kStateFile[] = "/home/pi/HX4471/bin/HX4471.ini";
inline constexpr char kConfigFile[] = "/home/pi/HX4471/bin/velmorConfig.ini";
inline constexpr char kCommandLog[] = "/home/pi/HX4471/bin/commands_log.log";
inline constexpr char kMcuLog[] = "/home/pi/HX4471/bin/mcu_log.log";
inline constexpr char kStatusLog[] = "/home/pi/HX4471/bin/status_log.csv";
inline constexpr char kSplashImage[] = "/home/pi/HX4471/bin/splashStream.png";
inline constexpr char kWebCommandFile[] = "/var/www/html/commands.txt";
inline constexpr char kSerialPort[] = "/dev/serial0";
inline constexpr char kRouteTable[] = "/proc/net/route";
inline constexpr char kVcgencmd[] = "/opt/vc/bin/vcgencmd";
inline constexpr char kPngview[] = "/home/pi/raspidmx/pngview/pngview";
inline constexpr char kLogrotateConf[] = "/etc/logrotate.conf";

// The controller's own lock, held for its life: one controller per unit.
inline constexpr char kInstanceLock[] = "/home/pi/HX4471/bin/HX4471_controller.lock";
// What the INI store appends to a file's path for the lock it takes while it rewrites the file.
inline constexpr char kStoreLockSuffix[] = ".lock";

// Not rooted: the system's shell.
inline constexpr char kShell[] = "/bin/sh";

// Sets the process-wide root; an empty text or "/" means the unit's own file system.
void setRoot(const QString& root);
// The root in force, without a trailing slash ("" on the unit).
QString root();
// A unit path (one of the constants above, or anything below kBinDir) resolved under the root.
QString resolve(const QString& unitPath);
// The rooted path of a board script or file in /home/pi/HX4471/bin/.
QString binFile(const QString& name);

} // namespace Paths
