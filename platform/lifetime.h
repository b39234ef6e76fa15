#pragma once

// Objects that live until the process ends, by design: made once at start-up without a parent and never
// deleted. The sanitizer build is told so, so that its leak check at exit passes over them and everything
// they hold, and reports every other leak; elsewhere this does nothing.
#if defined(__SANITIZE_ADDRESS__)
#define HX4471_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HX4471_LEAK_CHECKED 1
#endif
#endif

#ifdef HX4471_LEAK_CHECKED
#include <sanitizer/lsan_interface.h>
#endif

namespace Lifetime {

// Marks a heap object that the process keeps until it ends.
inline void untilExit(const void* object)
{
#ifdef HX4471_LEAK_CHECKED
    __lsan_ignore_object(object);
#else
    (void)object;
#endif
}

} // namespace Lifetime
