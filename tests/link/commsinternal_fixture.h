#pragma once

// The MCU link on a real pseudo-terminal: the test holds the master and plays the MCU, the link opens the
// slave through ROOT/dev/serial0. Shared by the commsinternal_*_test.cpp files.
#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>

#include <gtest/gtest.h>

#include <memory>

#include "comms/commsinternal.h"
#include "events/eventtypes.h"
#include "support/pty.h"
#include "support/sandboxfixture.h"

// One event as the dispatcher would read it: the payload taken with the width the event model gives.
struct SeenEvent
{
    EVENT_TYPE_t event;
    SOURCE_TYPE_t source;
    bool nullPayload;
    qint64 number; // numeric payloads
    QString text; // text payloads
};

// What the link did about some bytes from the MCU: the events it raised and what it wrote back, the poll
// queries left out.
struct Exchange
{
    bool synced = false;
    QList<SeenEvent> events;
    QByteArray answer;
};

class McuLink : public SandboxFixture
{
protected:
    McuLink()
        : SandboxFixture(Stubs::Without)
    { }

    void SetUp() override;
    void TearDown() override;

public:
    // Runs the link's start-up (about 2 s: five messages 400 ms apart).
    void startLink();
    // Writes the bytes in one write followed by a sync line, and collects what the link did about them.
    Exchange exchange(const QByteArray& bytes);
    // The messages received after the first `skip` ones.
    QList<Pty::Message> messagesAfter(int skip) const;

    static const QList<QByteArray> kPollQueries;

    Pty pty;
    std::unique_ptr<commsInternal> link;
    QList<SeenEvent> events;

private:
    int m_syncCount = 0;
};

// Events of one kind, in order.
QList<SeenEvent> ofKind(const QList<SeenEvent>& events, EVENT_TYPE_t kind);
