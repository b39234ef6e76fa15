#include "platform/textrules.h"

#include <QRegularExpression>

namespace TextRules {

QByteArray upToNul(const QByteArray& bytes)
{
    const int nul = bytes.indexOf('\0');
    return nul < 0 ? bytes : bytes.left(nul);
}

bool isDottedQuad(const QString& text)
{
    static const QRegularExpression expression(QRegularExpression::anchoredPattern(QStringLiteral(
        "(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])(\\.(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])){3}")));
    return expression.match(text).hasMatch();
}

} // namespace TextRules
