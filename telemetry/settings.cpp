#include "telemetry/settings.h"

#include <QSaveFile>
#include <QSettings>
#include <QStringList>

#include "platform/lockfiles.h"
#include "platform/paths.h"
#include "platform/startupfiles.h"
#include "platform/statekeys.h"
#include "platform/version.h"

namespace {

// The state file's path, once a lock file that a killed controller left on it is gone: reading the last
// run's values takes that lock and would wait half a minute for a dead one to age out.
QString stateFileReadyToOpen()
{
    const QString path = Paths::resolve(QLatin1String(Paths::kStateFile));
    LockFiles::removeIfStale(path + QLatin1String(Paths::kStoreLockSuffix));
    return path;
}

// The state file is written in QSettings' INI form, byte for byte (groups and keys in name order, its
// escapes), so that its readers, and QSettings itself, see what they always saw. It is written here rather
// than by QSettings' sync, which for every store also creates, syncs and removes a lock file and reads the
// file's status four times: one more data sync per store, each a flash write on the unit's card.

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

QByteArray iniText(const QMap<QString, QVariant>& values)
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

} // namespace

settings::settings(QObject* parent)
    : QObject(parent)
    , m_path(stateFileReadyToOpen())
{
    // The last run's values stay, read as QSettings reads them (which takes its lock once); a file over the
    // bound is not read, and the first store replaces it.
    if (StartupFiles::readableAtStart(m_path)) {
        const QSettings lastRun(m_path, QSettings::IniFormat);
        for (const QString& key : lastRun.allKeys())
            m_values.insert(key, lastRun.value(key));
    }
    const QString version = QStringLiteral("V%1.%2.%3")
                                .arg(QLatin1String(HX4471_VERSION_MAJOR), QLatin1String(HX4471_VERSION_MINOR),
                                    QLatin1String(HX4471_VERSION_PATCH));
    settingsSetValue(QLatin1String(StateKeys::kSoftwareVersion), version);
}

void settings::settingsSetValue(const QString& key, const QString& value)
{
    store(key, value);
}

void settings::settingsSetValue(const QString& key, int value)
{
    store(key, value);
}

void settings::settingsSetValue(const QString& key, unsigned short value)
{
    store(key, static_cast<int>(value));
}

void settings::settingsSetValue(const QString& key, double value)
{
    store(key, value);
}

QVariant settings::settingsGetValue(const QString& key, const QString& defaultValue)
{
    return m_values.value(key, defaultValue);
}

void settings::store(const QString& key, const QVariant& value)
{
    m_values.insert(key, value);
    rewrite();
}

void settings::rewrite()
{
    // QSaveFile: a new file beside the old one, synced, then renamed over it, keeping its permissions; a
    // reader sees the old file or the new one, never a part. A failed store leaves the old file, as before.
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly))
        return;
    file.write(iniText(m_values));
    file.commit();
}
