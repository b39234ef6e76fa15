#include "telemetry/monitor.h"

monitor::monitor(QObject* parent, settings* store) : QObject(parent), m_settings(store) {}
