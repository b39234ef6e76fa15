// The app's requests: framing the bytes into lines and words, and the two request tables.
#include "comms/commsexternal.h"

#include <QDebug>
#include <QRegularExpression>
#include <QTcpSocket>

#include <cmath>

#include "comms/commsexternal_internal.h"
#include "platform/textrules.h"

using CommsExternalRules::kMaxReadBytes;

namespace {

constexpr char kErrorReply[] = "ERROR\r";

constexpr int kNoEvent = -1;

// An unknown request longer than this is logged as its start and its length.
constexpr int kExcerptChars = 80;

// Request lines end in CR, LF or either pair; pieces left empty by it are skipped.
const QRegularExpression& lineEnd()
{
    static const QRegularExpression expression(QStringLiteral("(\n\r|\r\n|\r|\n)"));
    return expression;
}

// Where the first line end (CR or LF) of the bytes is, or -1.
int firstLineEnd(const QByteArray& data)
{
    for (int i = 0; i < data.size(); ++i) {
        if (data.at(i) == '\r' || data.at(i) == '\n')
            return i;
    }
    return -1;
}

} // namespace

// A request of two or more words: word 1 selects the row, word 2 is the value.
struct commsExternal::ValueRequest
{
    const char* word;
    const char* reply; // immediate reply, nullptr for none
    QString commsExternal::*textField; // field that receives the value, nullptr for none
    bool coilerOffset; // the value is read as the coiler offset
    int event; // EVENT_TYPE_t raised with the field as payload, or kNoEvent
    bool keepAlive; // an identifier: restarts the keep-alive timer once more
};

// A one-word request; its event carries a null payload.
struct commsExternal::WordRequest
{
    const char* word;
    const char* reply; // immediate reply, nullptr for none
    int event; // EVENT_TYPE_t, or kNoEvent
    const char* debugLine; // logged before the event, nullptr for none
    bool keepAlive;
};

const commsExternal::ValueRequest commsExternal::kValueRequests[] = {
    { "Port", "Port\r", &commsExternal::m_appPort, false, kNoEvent, false },
    { "IP", "IP\r", &commsExternal::m_appAddress, false, kNoEvent, false },
    { "TovikApp", nullptr, nullptr, false, kNoEvent, true },
    { "SondeFreq", nullptr, &commsExternal::m_sondeFrequency, false, EVENT_SondeFrequency, false },
    { "Model", nullptr, &commsExternal::m_model, false, EVENT_Model, false },
    { "CoilerSet", "CoilerSet\r", nullptr, true, EVENT_CoilerSet, false },
};

const commsExternal::WordRequest commsExternal::kWordRequests[] = {
    { "LampUp", "LampUp\r", EVENT_LampUp, nullptr, false },
    { "LampDown", "LampDown\r", EVENT_LampDown, nullptr, false },
    { "LampValue?", nullptr, EVENT_LampValueQuery, nullptr, false },
    { "LampOff", nullptr, EVENT_LampOff, nullptr, false },
    { "CoilerSet", "CoilerSet\r", EVENT_CoilerSet, nullptr, false },
    { "CoilerValue?", nullptr, EVENT_CoilerValueQuery, nullptr, false },
    { "StartStream", "StartStream\r", kNoEvent, nullptr, false },
    { "StopStream", "StopStream\r", kNoEvent, nullptr, false },
    { "SondeOn", "SondeOn\r", EVENT_SondeOn, nullptr, false },
    { "SondeOff", "SondeOff\r", EVENT_SondeOff, nullptr, false },
    { "SondeFreq?", nullptr, EVENT_SondeFrequencyQuery, nullptr, false },
    { "SondeState?", nullptr, EVENT_SondeStateQuery, nullptr, false },
    { "BatteryLevel?", nullptr, EVENT_BatteryLevelQuery, nullptr, false },
    { "BatteryState?", nullptr, EVENT_BatteryStateQuery, "Battery state request", false },
    { "PeriboreDetect?", nullptr, EVENT_PeriboreDetectQuery, "Peribore detect request", false },
    { "*IDN?", nullptr, EVENT_IdnQuery, nullptr, false },
    { "TovikApp", nullptr, kNoEvent, nullptr, true },
    { "VelmorApp", nullptr, kNoEvent, nullptr, true },
    { "Model?", nullptr, EVENT_ModelQuery, nullptr, false },
};

void commsExternal::commsExternalReadyRead()
{
    QByteArray data = m_socket->read(kMaxReadBytes);
    if (m_discardingRead) {
        // The rest of an oversized read goes up to its line end, however the network cuts it into reads.
        const int end = firstLineEnd(data);
        if (end < 0)
            return;
        data.remove(0, end + 1);
        m_discardingRead = false;
    } else if (data.size() >= kMaxReadBytes) {
        oversizedRead(data);
        return;
    }
    data = TextRules::upToNul(data);

    // Each read is framed by itself: a line whose end has not arrived yet counts as complete.
    const QStringList pieces = QString::fromUtf8(data).split(lineEnd());
    for (const QString& piece : pieces) {
        const QString line = piece.trimmed();
        if (line.isEmpty())
            continue;
        commsExternalParse(line.split(QLatin1Char(' ')));
    }
}

void commsExternal::commsExternalParse(QStringList words)
{
    // Every line is activity of the app, an unknown one too.
    restartKeepAlive();

    if (words.size() >= 2) {
        for (const ValueRequest& request : kValueRequests) {
            if (words.first() != QLatin1String(request.word))
                continue;
            const QString& value = words.at(1);
            void* payload = nullptr;
            if (request.textField) {
                this->*request.textField = value;
                payload = &(this->*request.textField);
            }
            if (request.coilerOffset) {
                bool ok = false;
                const double offset = value.toDouble(&ok);
                // "nan" and "inf" parse, but are no offset in metres.
                m_coilerOffset = ok && std::isfinite(offset) ? offset : 0.0;
                payload = &m_coilerOffset;
            }
            if (request.reply)
                sendText(request.reply);
            if (request.event != kNoEvent)
                emit commsExternalEvent(static_cast<EVENT_TYPE_t>(request.event), SOURCE_APP, payload);
            if (request.keepAlive)
                restartKeepAlive();
            return;
        }
    } else if (words.size() == 1) {
        for (const WordRequest& request : kWordRequests) {
            if (words.first() != QLatin1String(request.word))
                continue;
            if (request.reply)
                sendText(request.reply);
            if (request.debugLine)
                qDebug() << request.debugLine;
            if (request.event != kNoEvent)
                emit commsExternalEvent(static_cast<EVENT_TYPE_t>(request.event), SOURCE_APP, nullptr);
            if (request.keepAlive)
                restartKeepAlive();
            return;
        }
    }

    const QString line = words.join(QLatin1Char(' '));
    if (line.size() <= kExcerptChars)
        qCritical() << "TCP received unknown command: " << words;
    else
        qCritical() << "TCP received unknown command: " << QStringList { line.left(kExcerptChars) } << "... length"
                    << line.size();
    sendText(kErrorReply);
}

void commsExternal::oversizedRead(const QByteArray& data)
{
    restartKeepAlive();
    // The excerpt stops at a line end or a zero byte, so the log line stays one line.
    static const QRegularExpression stop(QStringLiteral("[\r\n\\x00]"));
    QString excerpt = QString::fromUtf8(data.left(kExcerptChars));
    const int cut = excerpt.indexOf(stop);
    if (cut >= 0)
        excerpt.truncate(cut);
    qCritical() << "TCP received unknown command: " << QStringList { excerpt } << "... length" << data.size();
    sendText(kErrorReply);
    m_discardingRead = true;
}
