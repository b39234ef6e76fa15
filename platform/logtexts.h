#pragma once

// The command log's lines that tell what the controller did, written once: the controller logs them, and
// hx4471-status (tools/status/unitfacts.cpp) follows its start, tethering, network stream and local video
// output by them. A technician's tools and old logs rely on them, so they never change. The controller logs
// each through QDebug, which puts a blank between items: the line is the texts below, a blank apart, with
// each value in the place shown.
namespace LogTexts {

// "Starting  HX4471 - v 1 . 2 . 12": the controller's start, the line that opens each run's part of the log.
inline constexpr char kStarting[] = "Starting ";
inline constexpr char kProduct[] = "HX4471";
// "Mobile Tethering state changed to  true" (or false): the phone's network came or went.
inline constexpr char kTetheringChanged[] = "Mobile Tethering state changed to ";
// "Starting video stream with IP  \"192.168.42.255\"  and port  \"5000\"": the stream to the phone starts.
inline constexpr char kStreamStarting[] = "Starting video stream with IP ";
inline constexpr char kStreamPort[] = " and port ";
// The stream to the phone stops with the tethering.
inline constexpr char kStreamStopping[] = "Stopping video stream";
// The local video output started, stopped, or could not be started ("PAL Video not started: why").
inline constexpr char kLocalOutputStarted[] = "PAL Output Started";
inline constexpr char kLocalOutputStopped[] = "PAL Output Stopped";
inline constexpr char kLocalOutputFailed[] = "PAL Video not started:";
// The MCU asked for a shutdown ("PWR:SD"): the controller shuts the unit down. The web page shows it.
inline constexpr char kShutdownTriggered[] = "Shutdown Event Triggered";

} // namespace LogTexts
