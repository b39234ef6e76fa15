// The hand-over of the camera between the local PAL output and the network stream, with the splash image.
#include "comms/commsexternal.h"

#include <QDebug>
#include <QTimer>

#include "platform/boardscript.h"
#include "platform/boardscripttable.h"
#include "platform/logtexts.h"
#include "platform/paths.h"

namespace {

// Second halves of a stream start and stop: lets the queued PAL stop run before the stream script.
constexpr int kSecondHalfMs = 100;

constexpr char kKillall[] = "killall";
constexpr char kPngviewName[] = "pngview";

} // namespace

void commsExternal::commsExternalStartStream()
{
    qInfo() << LogTexts::kStreamStarting << m_streamAddress << LogTexts::kStreamPort << m_streamPort;
    emit commsExternalEvent(EVENT_PALStop, SOURCE_APP, nullptr);
    setStreamSplashScreenState(true);
    QTimer::singleShot(kSecondHalfMs, this, &commsExternal::commsExternaldelayedStart);
}

void commsExternal::commsExternaldelayedStart()
{
    // Tethering lost again before this half ran: the stop has already handed the camera back.
    if (!m_tethered)
        return;
    // The address is a checked dotted quad and reaches the script as a positional parameter, unparsed.
    Board::run(this, Board::kStartStream, { m_streamAddress, m_streamPort });
    m_streamActive = true;
}

void commsExternal::commsExternalStopStream()
{
    Board::run(this, Board::kStopStream);
    QTimer::singleShot(kSecondHalfMs, this, &commsExternal::commsExternaldelayedStop);
}

void commsExternal::commsExternaldelayedStop()
{
    emit commsExternalEvent(EVENT_PALStart, SOURCE_APP, nullptr);
    setStreamSplashScreenState(false);
}

void commsExternal::setStreamSplashScreenState(bool on)
{
    // The viewer stays up until killed, so showing the image normally costs the whole wait.
    if (on) {
        BoardScript::runProgram(this, Paths::resolve(QLatin1String(Paths::kPngview)),
            { QStringLiteral("-d"), QStringLiteral("3"), QStringLiteral("-l"), QStringLiteral("9"),
                QStringLiteral("-b"), QStringLiteral("0x000F"), Paths::resolve(QLatin1String(Paths::kSplashImage)),
                QStringLiteral("-n") },
            BoardScript::kShortWait);
    } else {
        BoardScript::runProgram(
            this, QLatin1String(kKillall), { QLatin1String(kPngviewName) }, BoardScript::kShortWait);
    }
}

void commsExternal::commsExternalBootUSB()
{
    Board::run(this, Board::kGpio25, { QLatin1String(Board::kHigh) });
    Board::run(this, Board::kGpio25, { QLatin1String(Board::kLow) });
}
