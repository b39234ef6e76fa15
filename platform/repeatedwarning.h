#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QtGlobal>

// A warning that a peer can provoke as often as it likes (an unknown app request, an over-long web command
// line, an MCU line past its bound). The first occurrence of each different text is written in full; the same
// text again within the window is only counted, as is every text past the first kTextsPerWindow different
// ones (a peer that varies what it sends). When the window ends with occurrences counted, their number is
// written as one line, "<label> ... repeated N times in the last 60 s", and the next window counts on; a
// window that counted nothing ends quietly, and what comes next is written in full again. A flood costs the
// command log and the journal a line a minute, and the log still shows what the peer sent. Main thread only:
// the window is a timer of its event loop.
class RepeatedWarning : public QObject
{
public:
    static constexpr int kWindowMs = 60 * 1000;
    static constexpr int kTextsPerWindow = 10;

    // type: the level of the warning and of its summary; label: the warning's fixed text, which starts the
    // summary line.
    RepeatedWarning(QtMsgType type, const QString& label, QObject* parent = nullptr, int windowMs = kWindowMs);

    // Whether this occurrence, told apart from others by its text, is to be written now; if not, it has been
    // counted for the summary.
    bool admit(const QString& text = QString());
    // The warning's fixed text.
    const QString& label() const { return m_label; }

    // The summary line for a count of occurrences within a window.
    static QString summary(const QString& label, int repeats, int windowMs = kWindowMs);

private:
    void windowEnded();

    QtMsgType m_type;
    QString m_label;
    int m_windowMs;
    QTimer m_window;
    QStringList m_written; // the texts written since the windows began
    int m_repeats = 0;
};
