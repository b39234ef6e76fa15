#pragma once

#include <QMap>
#include <QObject>
#include <QString>
#include <QVariant>

// The state file: the unit's live state as an INI file that every store rewrites at once, so that whatever
// reads it from outside the process always sees the latest values. One instance, owned by the dispatcher
// and shared with the monitor and the sensor-board reader. Main thread only.
class settings : public QObject
{
    Q_OBJECT

public:
    // Opens the state file and records the controller's software version under Compute/SoftwareVersion.
    explicit settings(QObject* parent);

    // Stores a text and rewrites the file.
    void settingsSetValue(const QString& key, const QString& value);
    // Stores an integer and rewrites the file.
    void settingsSetValue(const QString& key, int value);
    // Stores a 16-bit unsigned value as an integer and rewrites the file.
    void settingsSetValue(const QString& key, unsigned short value);
    // Stores a double and rewrites the file.
    void settingsSetValue(const QString& key, double value);
    // The stored value, or the default text when the key is absent; readers convert it themselves.
    QVariant settingsGetValue(const QString& key, const QString& defaultValue);

private:
    void store(const QString& key, const QVariant& value);
    // Writes every value anew beside the file, syncs it and renames it over the file, in QSettings' INI form.
    void rewrite();

    QString m_path;
    // Every key as "Group/Name", with the value last stored or read from the file at start-up.
    QMap<QString, QVariant> m_values;
};
