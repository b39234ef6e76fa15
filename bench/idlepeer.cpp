// The idle baseline: an event loop with the controller's libraries loaded (the same link line) and GStreamer
// initialised, doing nothing. Its CPU time and resident memory are what the process costs before any work.
//   hx4471-bench-idle
#include <QCoreApplication>

#include <gst/gst.h>

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    gst_init(nullptr, nullptr);
    return QCoreApplication::exec();
}
