#pragma once

// Makes the X11 client library safe for use from several threads (XInitThreads). Kept apart from the Qt
// code because the X11 headers define macros that clash with Qt's names.
void initX11Threads();
