#include "comms/commsinternal.h"

commsInternal::commsInternal(QObject* parent) : QObject(parent) {}

void commsInternal::commsInternalInit() {}

void commsInternal::commsInternalSendCommand(QString text, SOURCE_TYPE_t source)
{
    Q_UNUSED(text);
    Q_UNUSED(source);
}

void commsInternal::commsInternalRequestLogs() {}
