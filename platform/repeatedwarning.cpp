#include "platform/repeatedwarning.h"

#include <QDebug>

RepeatedWarning::RepeatedWarning(QtMsgType type, const QString& label, QObject* parent, int windowMs)
    : QObject(parent)
    , m_type(type)
    , m_label(label)
    , m_windowMs(windowMs)
{
    m_window.setSingleShot(true);
    connect(&m_window, &QTimer::timeout, this, &RepeatedWarning::windowEnded);
}

bool RepeatedWarning::admit(const QString& text)
{
    if (!m_window.isActive()) {
        m_written.clear();
        m_repeats = 0;
        m_window.start(m_windowMs);
    }
    if (m_written.contains(text) || m_written.size() >= kTextsPerWindow) {
        ++m_repeats;
        return false;
    }
    m_written.append(text);
    return true;
}

QString RepeatedWarning::summary(const QString& label, int repeats, int windowMs)
{
    return QStringLiteral("%1 ... repeated %2 times in the last %3 s")
        .arg(label)
        .arg(repeats)
        .arg((windowMs + 999) / 1000);
}

void RepeatedWarning::windowEnded()
{
    if (m_repeats == 0)
        return;
    const QString line = summary(m_label, m_repeats, m_windowMs);
    // Still going on: the next window counts on from here, and what was written stays written.
    m_repeats = 0;
    m_window.start(m_windowMs);
    switch (m_type) {
    case QtCriticalMsg:
        qCritical().noquote() << line;
        break;
    case QtInfoMsg:
        qInfo().noquote() << line;
        break;
    default:
        qWarning().noquote() << line;
        break;
    }
}
