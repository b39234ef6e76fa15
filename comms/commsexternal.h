#pragma once

#include <QObject>
#include <QString>

#include "app/eventtypes.h"

// The TCP link to the app on the tethered phone, and the hand-over of the camera to the network stream.
class commsExternal : public QObject
{
    Q_OBJECT

public:
    // Creates the socket and initialises the fields.
    explicit commsExternal(QObject* parent = nullptr);

signals:
    // An event for the dispatcher; the payload is a member of this object.
    void commsExternalEvent(EVENT_TYPE_t event, SOURCE_TYPE_t source, void* ptr);
    // The video address; never emitted.
    void commsExternalSetIP(QString address);
    // The video port; never emitted.
    void commsExternalSetPort(QString port);
    // Starts the network stream pipeline towards a peer; never emitted.
    void commsExternalStartStream(QString ip, QString port);

public slots:
    // Starts watching for a tethered phone.
    void commsExternalInit();
    // Writes an answer of the dispatcher to the app.
    void commsExternalSendCmd(QString text);
    // The dispatcher reports a missing video address or port.
    void commsExternalNullParams();
};
