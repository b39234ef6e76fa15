#include "video/capture.h"

#include <dlfcn.h>
#include <unistd.h>

#include <QByteArray>
#include <QDebug>
#include <QFileInfo>

#include <iostream>

#include "video/module/captureloop.h"

capture* capturePipeline = nullptr;

namespace {
constexpr char kModuleName[] = "libhx4471videoio.so";

// Where the capture module lies beside the executable: lib/hx4471/ in the installed layout (/usr/bin,
// /usr/lib/hx4471), lib/ in the build tree (bin/, lib/).
QByteArray moduleNextToExecutable()
{
    char executable[4096];
    const ssize_t length = ::readlink("/proc/self/exe", executable, sizeof executable - 1);
    if (length <= 0)
        return kModuleName;
    executable[length] = '\0';
    const QString prefix = QFileInfo(QString::fromLocal8Bit(executable)).absolutePath() + QStringLiteral("/../lib/");
    for (const QString& folder : { prefix + QStringLiteral("hx4471/"), prefix }) {
        const QString path = folder + QLatin1String(kModuleName);
        if (QFileInfo::exists(path))
            return path.toLocal8Bit();
    }
    return kModuleName;
}

// The capture module's loop, opened on the first call and kept for the life of the process; null when the
// module cannot be opened (said once, on standard error).
using CaptureLoop = void (*)(hx4471FramePush, void*);
CaptureLoop captureLoop()
{
    static const CaptureLoop loop = [] {
        void* module = ::dlopen(moduleNextToExecutable().constData(), RTLD_NOW | RTLD_LOCAL);
        void* symbol = module ? ::dlsym(module, HX4471_CAPTURE_LOOP_SYMBOL) : nullptr;
        if (symbol == nullptr)
            qCritical() << "Capture module not loaded:" << ::dlerror();
        return reinterpret_cast<CaptureLoop>(symbol);
    }();
    return loop;
}

void pushToBoth(void* context, unsigned char* data, unsigned int size)
{
    auto* owner = static_cast<capture*>(context);
    owner->palPipeline()->pushBuffer(data, size);
    owner->streamPipeline()->pushBuffer(data, size);
}
} // namespace

capture::capture()
    : m_palPipeline(&m_statusHandler)
    , m_streamPipeline(&m_statusHandler)
{ }

CascadedCaptureStatusHandler* capture::statusHandler()
{
    return &m_statusHandler;
}

GStreamerPALPipeline* capture::palPipeline()
{
    return &m_palPipeline;
}

GstreamerStreamPipeline* capture::streamPipeline()
{
    return &m_streamPipeline;
}

void capture::startCapture()
{
    qDebug() << "starting capture";
    const CaptureLoop loop = captureLoop();
    // Without the module there is no camera to read: the loop's own words for that.
    if (loop == nullptr) {
        std::cout << "Could not open" << std::endl;
        return;
    }
    loop(&pushToBoth, this);
}
