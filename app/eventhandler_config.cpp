// The configuration file: calibration and limits, read once at start-up, and the model name, written
// whenever it changes.
#include <QDebug>
#include <QFile>
#include <QSettings>
#include <QTimer>

#include "app/eventhandler.h"
#include "app/eventhandler_internal.h"
#include "platform/configkeys.h"
#include "platform/configrules.h"
#include "platform/filereplace.h"
#include "platform/initext.h"
#include "platform/lamplevels.h"
#include "platform/paths.h"
#include "platform/startupfiles.h"

using namespace EventHandlerTexts;

namespace {

// A model name that could not be written (folder unwritable or full) is tried again this often, in ms.
constexpr int kModelRetryMs = 5000;

// The keys the controller owns, taken from a file too large to parse whole: a line at a time, up to a bound
// per line, and only from its first StartupFiles::kMaxBytes, where a technician's keys stand (what made the
// file huge comes after them), so that neither its size in memory nor the time to read it holds the loop.
// Their values are kept as written (numbers and a name).
QMap<QString, QVariant> ownedKeysOf(const QString& path)
{
    constexpr qint64 kMaxLineBytes = 4096;
    const char* const owned[] = { ConfigKeys::kEncoderScalar, ConfigKeys::kMaxCurrent, ConfigKeys::kModel };
    QMap<QString, QVariant> values;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return values;
    QString group;
    while (!file.atEnd() && file.pos() < StartupFiles::kMaxBytes) {
        const QByteArray line = file.readLine(kMaxLineBytes).trimmed();
        if (line.startsWith('[') && line.endsWith(']')) {
            group = QString::fromUtf8(line.mid(1, line.size() - 2));
            continue;
        }
        const int equals = line.indexOf('=');
        if (equals <= 0)
            continue;
        const QString key = group + QLatin1Char('/') + QString::fromUtf8(line.left(equals).trimmed());
        for (const char* name : owned) {
            if (key == QLatin1String(name))
                values.insert(key, QString::fromUtf8(line.mid(equals + 1).trimmed()));
        }
    }
    return values;
}

} // namespace

void eventHandler::eventHandlerReadConfig()
{
    // A missing file or key gives the default, and so does a value that is no number of metres per count
    // that a reel could have ("nan", "inf", 1e308, 0, a word): the app would be told "CoilerValue nan".
    // A file too large to read gives the defaults throughout.
    const auto configured
        = [this](const char* key) { return m_config != nullptr ? m_config->value(QLatin1String(key)) : QVariant(); };
    m_encoderScale = ConfigRules::kDefaultEncoderScale;
    const QVariant scale = configured(ConfigKeys::kEncoderScalar);
    if (scale.isValid()) {
        bool ok = false;
        const double value = scale.toDouble(&ok);
        if (ok && ConfigRules::isSensibleEncoderScale(value))
            m_encoderScale = value;
        else
            qWarning() << "Invalid encoder scale detected, using default value " << ConfigRules::kDefaultEncoderScale
                       << "m per count";
    }

    const QVariant current = configured(ConfigKeys::kMaxCurrent);
    const int maxCurrent = current.isValid() ? current.toInt() : ConfigKeys::kDefaultMaxCurrent;
    if (LampLevels::validMaxCurrent(maxCurrent))
        qInfo() << "LED current limit set to " << maxCurrent << "mA";
    else
        qWarning() << "Invalid LED current limit detected, using default value " << ConfigKeys::kDefaultMaxCurrent
                   << "mA";
    m_lampMaximum = LampLevels::maximumPercentFor(maxCurrent);
}

QString eventHandler::eventHandlerConfiguredModel() const
{
    // Once set, the name as set, whether or not the file could take it yet.
    if (m_modelSet)
        return m_model;
    if (m_config != nullptr)
        return m_config->value(QLatin1String(ConfigKeys::kModel), QLatin1String(ConfigKeys::kDefaultModel)).toString();
    return QLatin1String(ConfigKeys::kDefaultModel);
}

void eventHandler::eventHandlerWriteModel(bool changed)
{
    // The file is replaced whole, in QSettings' form: its keys as they stand (read again first, as a
    // QSettings store would, in case the file was edited since the start), with the model. m_config itself
    // is never written, so nothing but this store replaces the file, and a failed step keeps the old one.
    // A file over the bound is not parsed whole: only the keys the controller owns are taken over from it.
    const QString path = Paths::resolve(QLatin1String(Paths::kConfigFile));
    QMap<QString, QVariant> values;
    if (StartupFiles::isOversized(path)) {
        delete m_config;
        m_config = nullptr;
        values = ownedKeysOf(path);
    } else {
        // A file that was too large to read at start and has since been made small is read now.
        if (m_config == nullptr)
            m_config = new QSettings(path, QSettings::IniFormat);
        m_config->sync();
        for (const QString& key : m_config->allKeys())
            values.insert(key, m_config->value(key));
    }
    values.insert(QLatin1String(ConfigKeys::kModel), m_model);
    QString reason;
    if (FileReplace::replace(path, IniText::text(values), &reason)) {
        if (m_config == nullptr)
            m_config = new QSettings(path, QSettings::IniFormat);
        if (m_modelRetry != nullptr && m_modelRetry->isActive()) {
            m_modelRetry->stop();
            qInfo() << "Model written to the configuration file";
        }
        return;
    }
    if (changed)
        qWarning() << "Model could not be written to the configuration file, trying again:" << path
                   << qPrintable(QStringLiteral("(%1)").arg(reason));
    if (m_modelRetry == nullptr) {
        m_modelRetry = new QTimer(this);
        m_modelRetry->setInterval(kModelRetryMs);
        connect(m_modelRetry, &QTimer::timeout, this, [this] { eventHandlerWriteModel(false); });
    }
    if (!m_modelRetry->isActive())
        m_modelRetry->start();
}
