#include "comms/commsexternal.h"

commsExternal::commsExternal(QObject* parent) : QObject(parent) {}

void commsExternal::commsExternalInit() {}

void commsExternal::commsExternalSendCmd(QString text)
{
    Q_UNUSED(text);
}

void commsExternal::commsExternalNullParams() {}
