#include "telemetry/senseboard.h"

SenseBoard::SenseBoard(QObject* parent, settings* store) : QObject(parent), m_settings(store) {}
