// MCU lines: bytes from the MCU through the serial link's receive path, with the dispatcher behind it, as the
// unit wires them. The link's port is a pseudo-terminal whose master side plays the MCU.
#include <QSerialPort>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "app/eventhandler.h"
#include "comms/commsinternal.h"
#include "fuzz/fuzzsupport.h"
#include "platform/paths.h"

namespace {

int g_master = -1;
commsInternal* g_link = nullptr;
QSerialPort* g_port = nullptr;

// The controller's queries and answers are read and dropped, so that its writes never wait on a full
// terminal.
void drainMaster()
{
    char buffer[4096];
    while (::read(g_master, buffer, sizeof buffer) > 0) { }
}

int pendingAtPort()
{
    int pending = 0;
    if (::ioctl(static_cast<int>(g_port->handle()), FIONREAD, &pending) != 0)
        return 0;
    return pending + static_cast<int>(g_port->bytesAvailable());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Fuzz::init();
    g_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (g_master < 0 || ::grantpt(g_master) != 0 || ::unlockpt(g_master) != 0)
        std::abort();
    const QString serial = Fuzz::root() + QLatin1String(Paths::kSerialPort);
    Fuzz::writeFile(QLatin1String(Paths::kSerialPort), {});
    ::unlink(serial.toLocal8Bit().constData());
    if (::symlink(::ptsname(g_master), serial.toLocal8Bit().constData()) != 0)
        std::abort();

    // Both live as long as the fuzzer, as on the unit.
    auto* dispatcher = new eventHandler();
    g_link = new commsInternal();
    Fuzz::wire(dispatcher, g_link, nullptr);
    g_link->commsInternalInit();
    g_port = g_link->findChild<QSerialPort*>();
    if (g_port == nullptr || !g_port->isOpen())
        std::abort();
    drainMaster();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The input ends in a line end of its own, so that each one is taken whole and leaves nothing behind.
    QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<int>(size));
    bytes.append('\n');
    for (int written = 0; written < bytes.size();) {
        const ssize_t n = ::write(g_master, bytes.constData() + written, static_cast<size_t>(bytes.size() - written));
        if (n > 0)
            written += static_cast<int>(n);
        drainMaster();
        Fuzz::pump();
    }
    Fuzz::pumpUntil([] {
        drainMaster();
        return pendingAtPort() == 0;
    });
    drainMaster();
    return 0;
}
