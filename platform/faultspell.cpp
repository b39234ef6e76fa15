#include "platform/faultspell.h"

#include <QDebug>

void FaultSpell::failed(const QString& warning)
{
    if (!m_active)
        qWarning().noquote() << warning;
    m_active = true;
}

void FaultSpell::succeeded(const QString& info)
{
    if (m_active)
        qInfo().noquote() << info;
    m_active = false;
}
