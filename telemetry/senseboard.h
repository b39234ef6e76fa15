#pragma once

#include <QObject>

class settings;

// The analogue sensor board: reads its registers through a board script every 20 s and stores the
// converted temperatures, voltages and currents in the state file.
class SenseBoard : public QObject
{
    Q_OBJECT

public:
    // Starts the read cycle; `store` is the shared state file.
    SenseBoard(QObject* parent, settings* store);

private:
    settings* m_settings;
};
