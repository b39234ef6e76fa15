#pragma once

// The controller's start-up and event loop; returns the loop's exit code. The path root must be set first.
int controllerMain(int argc, char** argv);

// The exit code of a controller that does not start because another one runs on the same unit.
inline constexpr int kAlreadyRunningExitCode = 1;
