#pragma once

#include <QJsonObject>
#include <QStringList>

#include "tools/status/unitfacts.h"

// What hx4471-status tells about a unit, from the facts gathered by UnitFacts, as one JSON object: the
// plain-text form is printed from the same object, so both always agree. A fact that the files do not hold
// is null.
namespace UnitReport {

// The facts as the report's JSON object.
QJsonObject toJson(const UnitFacts::Facts& facts);

// The report as lines for a terminal.
QStringList format(const QJsonObject& report);

} // namespace UnitReport
