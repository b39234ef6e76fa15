// The app's requests: framing the bytes into lines and words, and the two request tables.
#include "comms/commsexternal.h"

#include <QDebug>
#include <QTcpSocket>

#include <cmath>

#include "comms/commsexternal_internal.h"
#include "platform/textrules.h"

using CommsExternalRules::kMaxLineBytes;
using CommsExternalRules::kMaxReadBytes;
using CommsExternalRules::kUnknownRequest;

namespace {

constexpr char kErrorReply[] = "ERROR\r";

constexpr int kNoEvent = -1;

// An unknown request longer than this is logged as its start and its length.
constexpr int kExcerptChars = 80;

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
    // The socket holds at most kMaxReadBytes unread: a read that fills it was cut there by this bound, not by
    // the app, and more bytes wait behind it, so its unfinished last line is kept for them. A read short of
    // the bound is framed by itself, as the app has always been answered: a line whose end has not arrived
    // counts as complete.
    bool cut = data.size() >= kMaxReadBytes;
    if (m_discardingLine) {
        // The rest of an over-long line goes up to its line end, however the network cuts it into reads.
        const int end = firstLineEnd(data);
        if (end < 0)
            return;
        data.remove(0, end + 1);
        m_discardingLine = false;
    }
    // Bytes from a zero byte to the end of the read are no request.
    const int nul = data.indexOf('\0');
    if (nul >= 0) {
        data.truncate(nul);
        cut = false;
    }
    data.prepend(m_partialLine);
    m_partialLine.clear();

    int start = 0;
    for (int i = 0; i < data.size(); ++i) {
        if (data.at(i) != '\r' && data.at(i) != '\n')
            continue;
        takeLine(data.mid(start, i - start));
        start = i + 1;
    }
    const QByteArray rest = data.mid(start);
    if (rest.size() > kMaxLineBytes) {
        // Past the bound without its end: one unknown request now, and the rest of it is dropped up to its end,
        // however many reads bring it.
        unknownLongLine(rest);
        m_discardingLine = true;
    } else if (cut) {
        m_partialLine = rest;
    } else {
        takeLine(rest);
    }
}

void commsExternal::takeLine(const QByteArray& bytes)
{
    if (bytes.size() > kMaxLineBytes) {
        unknownLongLine(bytes);
        return;
    }
    // Line ends are CR, LF or either pair: the pieces they leave empty are skipped.
    const QString line = QString::fromUtf8(bytes).trimmed();
    if (line.isEmpty())
        return;
    commsExternalParse(line.split(QLatin1Char(' ')));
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
    if (m_unknownRequestWarning.admit(line)) {
        if (line.size() <= kExcerptChars)
            qCritical() << kUnknownRequest << words;
        else
            qCritical() << kUnknownRequest << QStringList { line.left(kExcerptChars) } << "... length" << line.size();
    }
    sendText(kErrorReply);
}

void commsExternal::unknownLongLine(const QByteArray& bytes)
{
    restartKeepAlive();
    // One line without its end: the excerpt holds no line end or zero byte.
    const QString excerpt = QString::fromUtf8(bytes.left(kExcerptChars));
    if (m_unknownRequestWarning.admit(excerpt))
        qCritical() << kUnknownRequest << QStringList { excerpt } << "... length" << bytes.size();
    sendText(kErrorReply);
}
