#include "comms/mculog.h"

#include <QDebug>
#include <QFile>

#include "platform/paths.h"

namespace McuLog {

void write(const QString& text)
{
    QFile file(Paths::resolve(QLatin1String(Paths::kMcuLog)));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        // The line end belongs to the message, as the command log has always shown it.
        qCritical() << "Error Creating MCU Log File\n";
        return;
    }
    file.write(text.toUtf8());
}

} // namespace McuLog
