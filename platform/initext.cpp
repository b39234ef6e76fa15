#include "platform/initext.h"

#include <QStringList>

namespace IniText {

namespace {

// A group or key name: letters, digits and "_-." as they are, "/" as "\\", anything else as %XX or %UXXXX.
void appendEscapedKey(const QString& key, QByteArray& out)
{
    static const char hex[] = "0123456789ABCDEF";
    for (const QChar c : key) {
        const ushort ch = c.unicode();
        if (ch == '/') {
            out += '\\';
        } else if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_'
            || ch == '-' || ch == '.') {
            out += static_cast<char>(ch);
        } else if (ch <= 0xFF) {
            out += '%';
            out += hex[ch / 16];
            out += hex[ch % 16];
        } else {
            out += "%U";
            for (int shift = 12; shift >= 0; shift -= 4)
                out += hex[(ch >> shift) & 0xF];
        }
    }
}

// A value's text: C escapes for control characters, \\x and hexadecimal for the rest outside printable
// ASCII, and the whole in quotes when it holds ";", "," or "=" or starts or ends with a blank.
void appendEscapedString(const QString& text, QByteArray& out)
{
    const int start = out.size();
    bool quotes = false;
    bool escapeNextIfHexDigit = false;
    for (const QChar c : text) {
        const ushort ch = c.unicode();
        if (ch == ';' || ch == ',' || ch == '=')
            quotes = true;
        // A digit right after a \\x escape would read as part of it.
        if (escapeNextIfHexDigit
            && ((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F'))) {
            out += "\\x" + QByteArray::number(ch, 16);
            continue;
        }
        escapeNextIfHexDigit = false;
        switch (ch) {
        case '\0':
            out += "\\0";
            escapeNextIfHexDigit = true;
            break;
        case '\a':
            out += "\\a";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\v':
            out += "\\v";
            break;
        case '"':
        case '\\':
            out += '\\';
            out += static_cast<char>(ch);
            break;
        default:
            if (ch <= 0x1F || ch >= 0x7F) {
                out += "\\x" + QByteArray::number(ch, 16);
                escapeNextIfHexDigit = true;
            } else {
                out += static_cast<char>(ch);
            }
        }
    }
    if (quotes || (out.size() > start && (out.at(start) == ' ' || out.at(out.size() - 1) == ' '))) {
        out.insert(start, '"');
        out += '"';
    }
}

// A value as text: numbers and texts as QVariant gives them, with a leading "@" doubled (QSettings reads
// "@" as the start of a typed value).
QString valueText(const QVariant& value)
{
    if (!value.isValid())
        return QStringLiteral("@Invalid()");
    QString text = value.toString();
    if (text.contains(QChar::Null))
        return QStringLiteral("@String(") + text + QLatin1Char(')');
    if (text.startsWith(QLatin1Char('@')))
        text.prepend(QLatin1Char('@'));
    return text;
}

void appendValue(const QVariant& value, QByteArray& out)
{
    // A value read back from the file as a list ("a, b") is written as one again.
    if (value.type() == QVariant::StringList || (value.type() == QVariant::List && value.toList().size() != 1)) {
        const QVariantList items = value.toList();
        if (items.isEmpty())
            out += "@Invalid()";
        for (int i = 0; i < items.size(); ++i) {
            if (i != 0)
                out += ", ";
            appendEscapedString(valueText(items.at(i)), out);
        }
        return;
    }
    appendEscapedString(valueText(value), out);
}

} // namespace

QByteArray text(const QMap<QString, QVariant>& values)
{
    // Group, then name, each in name order; keys without a group make up [General].
    QMap<QString, QMap<QString, QVariant>> groups;
    for (auto it = values.constBegin(); it != values.constEnd(); ++it) {
        const int slash = it.key().indexOf(QLatin1Char('/'));
        if (slash < 0)
            groups[QString()][it.key()] = it.value();
        else
            groups[it.key().left(slash)][it.key().mid(slash + 1)] = it.value();
    }
    QByteArray out;
    for (auto group = groups.constBegin(); group != groups.constEnd(); ++group) {
        if (group != groups.constBegin())
            out += '\n';
        QByteArray name;
        appendEscapedKey(group.key(), name);
        if (name.isEmpty())
            out += "[General]";
        else if (name.compare("general", Qt::CaseInsensitive) == 0)
            out += "[%General]";
        else
            out += '[' + name + ']';
        out += '\n';
        for (auto key = group.value().constBegin(); key != group.value().constEnd(); ++key) {
            appendEscapedKey(key.key(), out);
            out += '=';
            appendValue(key.value(), out);
            out += '\n';
        }
    }
    return out;
}

} // namespace IniText
