#pragma once

#include <gst/gst.h>
#include <pthread.h>

#include <string>

// What the two pipeline classes share. Both live on the main thread, except for their frame push, which a
// capture thread may call.
namespace GstreamerPipelineCommon {

// Pipeline states, as both classes keep them.
inline constexpr int kIdle = 0;
inline constexpr int kRunning = 1;
inline constexpr int kStopping = 2;

// The time pushed is counted in frames of the PAL camera's rate.
inline constexpr unsigned long long kFramesPerSecond = 25;
inline constexpr unsigned long long kMillisecondsPerSecond = 1000;

// How long a frame push waits for the pipeline's lock, in seconds.
inline constexpr int kPushLockWaitSeconds = 1;

// Builds a pipeline from a launch description and takes the one reference to it. Throws
// std::runtime_error with the parser's message, or with "Unable to create gstreamer pipeline" when the
// parser gives nothing; a partly built pipeline is released first.
GstElement* parsePipeline(const std::string& description);

// Looks an element up by name; throws std::runtime_error with `failure` (after releasing the pipeline)
// when it is not there.
GstElement* elementByName(GstElement* pipeline, const char* name, const char* failure);

// Takes the lock, waiting at most kPushLockWaitSeconds on the real-time clock; false when it timed out.
bool lockForPush(pthread_mutex_t* lock);

// Copies `size` bytes into a new buffer and hands it to the application source (which takes it).
void pushCopy(GstElement* appSource, const void* data, unsigned int size);

// Adds the bus watch of a pipeline to the default main context, which the Qt event loop dispatches.
void addBusWatch(GstElement* pipeline, GstBusFunc callback, gpointer userData);

// Removes the bus watch of a pipeline being released, so that no message of a finished run reaches the
// object once it has built its next pipeline.
void removeBusWatch(GstElement* pipeline);

// The error text of a bus error message.
std::string errorText(GstMessage* message);

// Whether a bus message is a state change to NULL, from whichever element.
bool isNullStateChange(GstMessage* message);

} // namespace GstreamerPipelineCommon
