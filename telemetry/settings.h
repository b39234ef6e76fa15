#pragma once

#include <QMap>
#include <QObject>
#include <QString>
#include <QVariant>

#include <memory>

class StateFileWriter;

// The state file: the unit's live state as an INI file that every store rewrites, so that whatever reads it
// from outside the process sees the latest values within one write. The values live here; the file is
// written by a thread of the store's own, so the main thread never waits on the card. One instance, owned
// by the dispatcher and shared with the monitor and the sensor-board reader. Main thread only.
class settings : public QObject
{
    Q_OBJECT

public:
    // Opens the state file and records the controller's software version under Compute/SoftwareVersion.
    explicit settings(QObject* parent);
    // Writes the last store, if it is not in the file yet, before it goes.
    ~settings() override;

    // Each store below takes the value at once and hands the whole state to the writer, which rewrites the
    // file; stores made while a write is in progress are written together once it ends.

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

    // Waits until every store made so far in this process is in its file, or its write failed: for a
    // clean exit, and for readers in this same process that read the file rather than the store.
    static void waitUntilStored();

private:
    void store(const QString& key, const QVariant& value);

    QString m_path;
    // Every key as "Group/Name", with the value last stored or read from the file at start-up.
    QMap<QString, QVariant> m_values;
    std::unique_ptr<StateFileWriter> m_writer;
};
