// The app's requests over a real socket: immediate replies, events for the dispatcher, the dispatcher's
// answers as the app receives them, and how received bytes are framed into request lines.
#include <QElapsedTimer>

#include "app/eventhandler.h"
#include "commsexternal_fixture.h"
#include "platform/version.h"

using namespace linktest;

namespace {

enum class Payload { Null, Text, Number };

struct ExpectedEvent
{
    EVENT_TYPE_t event;
    Payload payload = Payload::Null;
    QString text = {};
    double number = 0;
};

struct RequestCase
{
    const char* sent;
    QByteArray answered; // immediate reply, then the dispatcher's answer, exactly as the app sees them
    std::vector<ExpectedEvent> events;
    const char* unknownWords = nullptr; // the words as the critical log line lists them
    const char* debugLine = nullptr;
};

// A request of its own in the same read after every case: its reply marks the end of the case's output.
constexpr char kMarker[] = "StartStream\r";

const std::vector<RequestCase>& requestCases()
{
    static const std::vector<RequestCase> cases = {
        { "LampUp\r", "LampUp\r", { { EVENT_LampUp } } },
        { "LampDown\r", "LampDown\r", { { EVENT_LampDown } } },
        { "LampValue?\r", "LampValue 45\r\n", { { EVENT_LampValueQuery } } },
        { "LampOff\r", "", { { EVENT_LampOff } } },
        { "CoilerSet\r", "CoilerSet\r", { { EVENT_CoilerSet } } },
        { "CoilerSet 2.25\r", "CoilerSet\r", { { EVENT_CoilerSet, Payload::Number, {}, 2.25 } } },
        { "CoilerSet -1e3\r", "CoilerSet\r", { { EVENT_CoilerSet, Payload::Number, {}, -1000 } } },
        { "CoilerSet abc\r", "CoilerSet\r", { { EVENT_CoilerSet, Payload::Number, {}, 0 } } },
        { "CoilerSet nan\r", "CoilerSet\r", { { EVENT_CoilerSet, Payload::Number, {}, 0 } } },
        { "CoilerSet inf\r", "CoilerSet\r", { { EVENT_CoilerSet, Payload::Number, {}, 0 } } },
        { "CoilerValue?\r", "CoilerValue -2.5\r", { { EVENT_CoilerValueQuery } } },
        { "StartStream\r", "StartStream\r", {} },
        { "StopStream\r", "StopStream\r", {} },
        { "SondeOn\r", "SondeOn\r", { { EVENT_SondeOn } } },
        { "SondeOff\r", "SondeOff\r", { { EVENT_SondeOff } } },
        { "SondeFreq?\r", "SondeFreq 512", { { EVENT_SondeFrequencyQuery } } },
        { "SondeFreq 33\r", "", { { EVENT_SondeFrequency, Payload::Text, QStringLiteral("33") } } },
        { "SondeFreq?\r", "SondeFreq 33", { { EVENT_SondeFrequencyQuery } } },
        { "SondeFreq 8 33\r", "", { { EVENT_SondeFrequency, Payload::Text, QStringLiteral("8") } } },
        { "SondeState?\r", "SondeState 1\r\n", { { EVENT_SondeStateQuery } } },
        { "BatteryLevel?\r", "BatteryLevel 6260\r", { { EVENT_BatteryLevelQuery } } },
        { "BatteryState?\r", "BatteryState 3\r", { { EVENT_BatteryStateQuery } }, nullptr, "Battery state request" },
        { "PeriboreDetect?\r", "PBR 0\r", { { EVENT_PeriboreDetectQuery } }, nullptr, "Peribore detect request" },
        { "*IDN?\r", "HX4471 v" HX4471_VERSION "\r\n", { { EVENT_IdnQuery } } },
        { "Model?\r", "Model x40\r\n", { { EVENT_ModelQuery } } },
        { "Model x60\r", "", { { EVENT_Model, Payload::Text, QStringLiteral("x60") } } },
        { "Model?\r", "Model x60\r\n", { { EVENT_ModelQuery } } },
        { "Port 8082\r", "Port\r", {} },
        { "Port  8082\r", "Port\r", {} },
        { "IP 192.168.42.7\r", "IP\r", {} },
        { "TovikApp\r", "", {} },
        { "TovikApp 2.1 android\r", "", {} },
        { "VelmorApp\r", "", {} },
        { "VelmorApp 2.1\r", "ERROR\r", {}, "(\"VelmorApp\", \"2.1\")" },
        { "lampup\r", "ERROR\r", {}, "(\"lampup\")" },
        { "LAMPUP\r", "ERROR\r", {}, "(\"LAMPUP\")" },
        { "LampUp now\r", "ERROR\r", {}, "(\"LampUp\", \"now\")" },
        { "SondeFreq\r", "ERROR\r", {}, "(\"SondeFreq\")" },
        { "Port\r", "ERROR\r", {}, "(\"Port\")" },
        { "Model? x60\r", "ERROR\r", {}, "(\"Model?\", \"x60\")" },
        { "Bogus\r", "ERROR\r", {}, "(\"Bogus\")" },
    };
    return cases;
}

} // namespace

TEST_F(AppLink, EveryRequestGetsItsReplyEventAndAnswer)
{
    connectApp();
    for (const RequestCase& request : requestCases()) {
        SCOPED_TRACE(request.sent);
        raisedEvents.clear();
        capturedLog().clear();

        peer->write(QByteArray(request.sent) + kMarker);
        peer->flush();
        const QByteArray expected = request.answered + kMarker;
        EXPECT_EQ(receiveUntil(kMarker, expected.size()), expected);

        ASSERT_EQ(raisedEvents.size(), request.events.size());
        for (size_t i = 0; i < request.events.size(); ++i) {
            const ExpectedEvent& expected = request.events[i];
            const Raised& raised = raisedEvents[i];
            EXPECT_EQ(raised.event, expected.event);
            EXPECT_EQ(raised.source, SOURCE_APP);
            EXPECT_EQ(raised.ptr == nullptr, expected.payload == Payload::Null);
            if (expected.payload == Payload::Text) {
                EXPECT_EQ(raised.text, expected.text);
            }
            if (expected.payload == Payload::Number) {
                EXPECT_DOUBLE_EQ(raised.number, expected.number);
            }
        }

        const QString unknown = request.unknownWords
            ? QStringLiteral("TCP received unknown command:  ") + QLatin1String(request.unknownWords)
            : QString();
        int criticals = 0;
        for (const LogLine& line : capturedLog())
            criticals += line.type == QtCriticalMsg;
        EXPECT_EQ(criticals, unknown.isEmpty() ? 0 : 1);
        if (!unknown.isEmpty()) {
            EXPECT_EQ(countLog(QtCriticalMsg, unknown), 1);
        }
        if (request.debugLine) {
            EXPECT_EQ(countLog(QtDebugMsg, QLatin1String(request.debugLine)), 1);
        }
    }
    // The app's stream requests are acknowledged only: the stream follows tethering.
    EXPECT_EQ(callsMatching(QStringLiteral("HX4471_stream_")), 1);
}

TEST_F(AppLink, ValuePayloadsAreFieldsOverwrittenByTheNextRequest)
{
    connectApp();
    sendAsOneRead("SondeFreq 33\rSondeFreq 44\rCoilerSet 1.5\rCoilerSet\rCoilerSet 2\r");
    ASSERT_EQ(raisedEvents.size(), 5u);
    EXPECT_EQ(raisedEvents[0].ptr, raisedEvents[1].ptr);
    EXPECT_EQ(*static_cast<QString*>(raisedEvents[0].ptr), QStringLiteral("44"));
    EXPECT_EQ(raisedEvents[2].ptr, raisedEvents[4].ptr);
    EXPECT_EQ(raisedEvents[3].ptr, nullptr);
    EXPECT_DOUBLE_EQ(*static_cast<double*>(raisedEvents[2].ptr), 2.0);
}

namespace {

struct FramingCase
{
    const char* name;
    std::vector<QByteArray> reads; // one write each, each read by the link before the next is sent
    QByteArray answered;
    std::vector<EVENT_TYPE_t> events;
};

QByteArray repeated(const QByteArray& text, int times)
{
    QByteArray out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

const std::vector<FramingCase>& framingCases()
{
    using namespace std::string_literals;
    static const std::vector<FramingCase> cases = {
        { "two requests in one read", { "LampUp\r\nLampDown\n" }, "LampUp\rLampDown\r",
            { EVENT_LampUp, EVENT_LampDown } },
        { "every line end", { "LampUp\n\rLampDown\rSondeOn\nSondeOff\r\n" }, "LampUp\rLampDown\rSondeOn\rSondeOff\r",
            { EVENT_LampUp, EVENT_LampDown, EVENT_SondeOn, EVENT_SondeOff } },
        { "no line end at the end of a read", { "LampUp\rLampDown" }, "LampUp\rLampDown\r",
            { EVENT_LampUp, EVENT_LampDown } },
        { "blanks around the line", { "  LampUp  \r" }, "LampUp\r", { EVENT_LampUp } },
        { "tabs around the line", { "\t LampUp\t\r\n" }, "LampUp\r", { EVENT_LampUp } },
        { "bytes after a zero byte", { QByteArray("LampUp\0LampDown\r", 16) }, "LampUp\r", { EVENT_LampUp } },
        { "zero byte first", { QByteArray("\0LampUp\r", 8) }, "", {} },
        { "only line ends", { "\r\n\n\r\r\r\n" }, "", {} },
        { "a line split across two reads", { "Lamp", "Up\r" }, "ERROR\rERROR\r", {} },
        { "an empty word between two blanks", { "Port  1\rLampUp  x\r" }, "Port\rERROR\r", {} },
        { "blanks inside a value are words", { "SondeFreq  33\r" }, "", { EVENT_SondeFrequency } },
        // The bound is per line: a burst of requests past it is answered request by request, and only a line
        // longer than the bound without its end is one unknown request.
        { "a burst of requests in one write, past the read bound", { repeated("SondeState?\r", 400) },
            repeated("SondeState 1\r\n", 400), std::vector<EVENT_TYPE_t>(400, EVENT_SondeStateQuery) },
        { "a line as long as the bound", { "TovikApp " + QByteArray(4087, 'x') + "\rLampUp\r" }, "LampUp\r",
            { EVENT_LampUp } },
        { "a line past the bound, then a request", { "TovikApp " + QByteArray(4088, 'x') + "\rLampUp\r" },
            "ERROR\rLampUp\r", { EVENT_LampUp } },
        { "a line far past the bound in pieces", { QByteArray(5000, 'x'), QByteArray(5000, 'x') + "\rLampUp\r" },
            "ERROR\rLampUp\r", { EVENT_LampUp } },
    };
    return cases;
}

} // namespace

TEST_F(AppLink, EachReadIsFramedByItself)
{
    connectApp();
    for (const FramingCase& framing : framingCases()) {
        SCOPED_TRACE(framing.name);
        raisedEvents.clear();
        for (const QByteArray& read : framing.reads)
            sendAsOneRead(read);
        sendAsOneRead(kMarker);
        const QByteArray expected = framing.answered + kMarker;
        EXPECT_EQ(receiveUntil(kMarker, expected.size()), expected);
        std::vector<EVENT_TYPE_t> events;
        for (const Raised& raised : raisedEvents)
            events.push_back(raised.event);
        EXPECT_EQ(events, framing.events);
    }
    // "SondeFreq", two blanks, "33": the value is the empty word between the blanks.
    EXPECT_EQ(sondeFrequency, QString());
}

TEST_F(AppLink, ImmediateReplyPrecedesTheAnswerAndTheDispatcherRunsInsideTheRequest)
{
    connectApp();
    // The dispatcher answers LampUp with a text of its own here: it must follow the immediate reply.
    QObject::connect(
        &link, &commsExternal::commsExternalEvent, &link, [this](EVENT_TYPE_t event, SOURCE_TYPE_t, void*) {
            if (event == EVENT_LampUp)
                link.commsExternalSendCmd(QStringLiteral("after\r\n"));
        });
    sendAsOneRead("LampUp\rLampDown\r");
    EXPECT_EQ(receiveUntil("LampDown\r"), QByteArray("LampUp\rafter\r\nLampDown\r"));
}

TEST_F(AppLink, EveryLineRestartsTheKeepAliveButLineEndsAloneDoNot)
{
    // The keep-alive as the app sees it: the link drops an app 10 s after the last line it sent, whatever
    // the line; line ends alone are no activity. The link's timer is a coarse one (its expiry may move by
    // 5 %, 500 ms), and the lines below keep 3 s apart, so each outcome has seconds of room.
    connectApp();
    QSignalSpy dropped(peer, &QTcpSocket::disconnected);
    const auto pause = [&](int ms) { waitUntil([&] { return dropped.count() > 0; }, ms); };
    QElapsedTimer sinceLine;
    sinceLine.start();
    for (const QByteArray& line : { QByteArray("Bogus\r"), QByteArray("TovikApp 1\r"), QByteArray("VelmorApp\r") }) {
        SCOPED_TRACE(line.toStdString());
        pause(3000);
        ASSERT_EQ(dropped.count(), 0) << "dropped " << sinceLine.elapsed() << " ms after the line before";
        sendAsOneRead(line);
        sinceLine.restart();
    }
    // 9 s after the connection; a link that counted from there would drop the app within the next second.
    for (int i = 0; i < 2; ++i) {
        pause(3000);
        ASSERT_EQ(dropped.count(), 0) << "dropped " << sinceLine.elapsed() << " ms after the last line";
        sendAsOneRead("\r\n\r\n");
    }
    // 6 s after the last line, two line ends later: a link that took them as activity would wait 10 s more.
    ASSERT_TRUE(waitUntil([&] { return dropped.count() > 0; }, 8000)) << sinceLine.elapsed();
    EXPECT_GE(sinceLine.elapsed(), 9400);
    EXPECT_LE(sinceLine.elapsed(), 11500);
    EXPECT_EQ(countLog(QtWarningMsg, QStringLiteral("TCP Connected Timed Out")), 1);

    // The next tick connects again, and the new connection is held to the same: a silent app goes again.
    link.commsExternalAttemptConnect();
    QTcpSocket* again = acceptApp(server);
    ASSERT_NE(again, nullptr);
    QElapsedTimer sinceGreeting;
    sinceGreeting.start();
    QSignalSpy droppedAgain(again, &QTcpSocket::disconnected);
    EXPECT_TRUE(waitUntil([&] { return droppedAgain.count() > 0; }, 13000));
    EXPECT_GE(sinceGreeting.elapsed(), 9400);
    EXPECT_EQ(countLog(QtWarningMsg, QStringLiteral("TCP Connected Timed Out")), 2);
    delete again;
}

TEST_F(AppLink, TextsSentWhileUnconnectedAreLost)
{
    ASSERT_TRUE(listen(server));
    initWithManualTicks();
    link.commsExternalSendCmd(QStringLiteral("HX4471 v" HX4471_VERSION "\r\n"));
    tether();
    link.commsExternalAttemptConnect();
    peer = acceptApp(server);
    ASSERT_NE(peer, nullptr);
    sendAsOneRead(kMarker);
    EXPECT_EQ(receiveUntil(kMarker), QByteArray(kMarker));
}

TEST_F(AppLink, TheRealDispatcherAnswersThroughTheLink)
{
    // Wired as start-up wires the two: events in directly, answers back through the send slot. The
    // fixture's stand-in steps aside.
    QObject::disconnect(&link, &commsExternal::commsExternalEvent, &link, nullptr);
    eventHandler dispatcher;
    QObject::connect(&link, SIGNAL(commsExternalEvent(EVENT_TYPE_t, SOURCE_TYPE_t, void*)), &dispatcher,
        SLOT(eventHandlerProcess(EVENT_TYPE_t, SOURCE_TYPE_t, void*)));
    QObject::connect(
        &dispatcher, SIGNAL(eventHandlerSendExternalCmd(QString)), &link, SLOT(commsExternalSendCmd(QString)));
    connectApp();

    const struct
    {
        const char* sent;
        QByteArray answered;
    } exchanges[] = {
        { "*IDN?\r", "HX4471 v" HX4471_VERSION "\r\n" },
        { "SondeFreq?\r", "SondeFreq 512" },
        { "SondeFreq 33\r", "" },
        { "SondeFreq?\r", "SondeFreq 33" },
        { "Model?\r", "Model x40\r\n" },
        { "Model x60\r", "" },
        { "Model?\r", "Model x60\r\n" },
        { "SondeState?\r", "SondeState 0\r\n" },
        { "PeriboreDetect?\r", "PBR 0\r" },
        { "BatteryLevel?\r", "BatteryLevel 0\r" },
        { "BatteryState?\r", "BatteryState 0\r" },
        { "CoilerSet 2.25\r", "CoilerSet\r" },
        { "CoilerValue?\r", "CoilerValue 2.25\r" },
        { "LampValue?\r", "LampValue 0\r\n" },
        { "LampUp\r", "LampUp\r" },
        { "LampValue?\r", "LampValue 15\r\n" },
    };
    for (const auto& exchange : exchanges) {
        SCOPED_TRACE(exchange.sent);
        peer->write(QByteArray(exchange.sent) + kMarker);
        peer->flush();
        const QByteArray expected = exchange.answered + kMarker;
        EXPECT_EQ(receiveUntil(kMarker, expected.size()), expected);
    }
}

TEST_F(AppLink, AReadPastItsBoundIsOneUnknownRequestAndTheNextOneIsHandled)
{
    connectApp();
    capturedLog().clear();
    // A megabyte without a line end until its last byte.
    peer->write(QByteArray(1 << 20, 'A') + "\r");
    EXPECT_EQ(receiveUntil("ERROR\r"), QByteArray("ERROR\r"));
    ASSERT_TRUE(waitUntil([&] { return peer->bytesToWrite() == 0; }, 5000));

    peer->write("LampUp\r");
    EXPECT_EQ(receiveUntil("LampUp\r"), QByteArray("LampUp\r")) << "answered once, then the next request";
    ASSERT_EQ(raisedEvents.size(), 1u);
    EXPECT_EQ(raisedEvents[0].event, EVENT_LampUp);

    int unknown = 0;
    for (const LogLine& line : capturedLog()) {
        if (!line.text.startsWith(QStringLiteral("TCP received unknown command: ")))
            continue;
        ++unknown;
        EXPECT_EQ(line.type, QtCriticalMsg);
        EXPECT_LT(line.text.size(), 200) << "a bounded excerpt";
        EXPECT_TRUE(line.text.contains(QStringLiteral("length"))) << line.text.toStdString();
    }
    EXPECT_EQ(unknown, 1);
}
