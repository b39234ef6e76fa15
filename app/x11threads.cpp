#include "app/x11threads.h"

#include <X11/Xlib.h>

void initX11Threads()
{
    XInitThreads();
}
