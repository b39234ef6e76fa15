#include "link/commsinternal_fixture.h"

#include "app/logging.h"
#include "platform/paths.h"
#include "support/wait.h"

const QList<QByteArray> McuLink::kPollQueries = {
    "BAT:V?\n\r",
    "COILER:VALUE?\n\r",
    "BAT:STATE?\n\r",
    "PWR:I?\n\r",
    "SONDE:EN?\n\r",
    "PBR?\n\r",
    "TEMP?\n\r",
    "*IDN?\n\r",
};

namespace {

SeenEvent readEvent(EVENT_TYPE_t event, SOURCE_TYPE_t source, void* ptr)
{
    SeenEvent seen { event, source, ptr == nullptr, 0, QString() };
    if (ptr == nullptr)
        return seen;
    switch (event) {
    case EVENT_BatteryState:
    case EVENT_CameraType:
        seen.number = *static_cast<int32_t*>(ptr);
        break;
    case EVENT_BatteryVoltage:
    case EVENT_BatteryCurrent:
        seen.number = *static_cast<uint16_t*>(ptr);
        break;
    case EVENT_CoilerValue:
    case EVENT_Thermistor:
        seen.number = *static_cast<int16_t*>(ptr);
        break;
    case EVENT_LampValue:
    case EVENT_PeriboreDetected:
    case EVENT_SondeOn:
    case EVENT_SondeOff:
        seen.number = *static_cast<uint8_t*>(ptr);
        break;
    case EVENT_McuVersion:
        seen.text = *static_cast<QString*>(ptr);
        break;
    default:
        break;
    }
    return seen;
}

} // namespace

QList<SeenEvent> ofKind(const QList<SeenEvent>& events, EVENT_TYPE_t kind)
{
    QList<SeenEvent> result;
    for (const SeenEvent& seen : events) {
        if (seen.event == kind)
            result.append(seen);
    }
    return result;
}

void McuLink::SetUp()
{
    SandboxFixture::SetUp();
    ASSERT_TRUE(pty.isOpen());
    ASSERT_TRUE(pty.linkAt(sandbox.path(QLatin1String(Paths::kSerialPort))));
    link = std::make_unique<commsInternal>();
    // A direct receiver, as the dispatcher is: the payload is read inside the emit.
    QObject::connect(
        link.get(), &commsInternal::commsInternalEvent, link.get(),
        [this](EVENT_TYPE_t event, SOURCE_TYPE_t source, void* ptr) { events.append(readEvent(event, source, ptr)); },
        Qt::DirectConnection);
}

void McuLink::TearDown()
{
    link.reset();
    SandboxFixture::TearDown();
}

void McuLink::startLink()
{
    link->commsInternalInit();
}

Exchange McuLink::exchange(const QByteArray& bytes)
{
    Exchange result;
    const int offset = pty.received().size();
    const int first = events.size();
    const QString tag = QStringLiteral("sync%1").arg(++m_syncCount);
    if (!pty.write(bytes + "Skarnvale SYNC " + tag.toLatin1() + "\n"))
        return result;

    int syncAt = -1;
    waitUntil([&] {
        for (int i = first; i < events.size(); ++i) {
            if (events[i].event == EVENT_McuVersion && events[i].text == tag) {
                syncAt = i;
                return true;
            }
        }
        return false;
    });
    if (syncAt < 0)
        return result;
    result.events = events.mid(first, syncAt - first);

    // Every answer to the bytes was written before the sync line was handled; a marker written now comes
    // after all of them on the wire.
    const QByteArray marker = "##" + tag.toLatin1() + "\r\n";
    link->commsInternalSendCommand(QString::fromLatin1(marker), SOURCE_MCU);
    if (!pty.waitForReceived(marker))
        return result;
    const QByteArray all = pty.received();
    QByteArray answer = all.mid(offset, all.indexOf(marker, offset) - offset);
    for (const QByteArray& query : kPollQueries)
        answer.replace(query, QByteArray());
    result.answer = answer;
    result.synced = true;
    return result;
}

QList<Pty::Message> McuLink::messagesAfter(int skip) const
{
    return pty.messages().mid(skip);
}
