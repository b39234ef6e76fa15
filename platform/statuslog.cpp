#include "platform/statuslog.h"

namespace StatusLog {

QString formatField(const QVariant& value, Field format)
{
    switch (format) {
    case Field::Integer:
        // Anything that is not a number (the "false" default included) prints as 0.
        return QString::number(value.toInt());
    case Field::Text:
        return value.toString();
    case Field::Hundredths:
        // General format, six significant digits, no trailing zeros: 2534 gives 25.34, 2500 gives 25.
        return QString::number(value.toDouble() / 100.0, 'g', 6);
    }
    return QString();
}

} // namespace StatusLog
