#pragma once

// The event model lives below the links, in events/; this name stays for the start-up code that includes it.
#include "events/eventtypes.h"
