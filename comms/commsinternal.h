#pragma once

#include <QObject>
#include <QString>

#include "app/eventtypes.h"

// The serial link to the MCU on /dev/serial0.
class commsInternal : public QObject
{
    Q_OBJECT

public:
    // Initialises the fields only; opens nothing.
    explicit commsInternal(QObject* parent = nullptr);

    // Opens the port, sends the start-up messages and starts the poll cycle.
    void commsInternalInit();

signals:
    // An event for the dispatcher; the payload is a member of this object.
    void commsInternalEvent(EVENT_TYPE_t event, SOURCE_TYPE_t source, void* ptr);

public slots:
    // Writes a text from the dispatcher to the MCU (nothing for SOURCE_DEBUG).
    void commsInternalSendCommand(QString text, SOURCE_TYPE_t source);
    // Fetches the MCU's logs.
    void commsInternalRequestLogs();
};
