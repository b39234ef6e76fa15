#pragma once

// The frame capture loop, in a module of its own (libhx4471videoio.so) that the controller opens only when
// the loop starts: OpenCV's video I/O pulls in some 250 libraries, which a controller that never captures
// should neither map nor copy on every fork.

extern "C" {

// Receives every frame's bytes; the bytes are valid only during the call.
typedef void (*hx4471FramePush)(void* context, unsigned char* data, unsigned int size);

// Reads camera index 0 and hands every frame but the first to push, until a read fails.
void hx4471CaptureLoop(hx4471FramePush push, void* context);

// The loop's symbol, for dlsym.
#define HX4471_CAPTURE_LOOP_SYMBOL "hx4471CaptureLoop"
}
