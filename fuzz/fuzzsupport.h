#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

class QObject;

// What every fuzz target shares: one application object, one temporary unit root with stand-ins for the
// tools whose output is fuzzed, and a way to run the event loop until the controller has taken its input.
// The targets feed outside input through the controller's own receive paths, never through its internals.
namespace Fuzz {

// Refuses to go on outside a network namespace of its own: a fuzzed routing table or ifconfig output can
// name any address, and the controller connects to what it finds.
void requireOwnNetwork();
// The application object and the temporary root (under which every unit path resolves), made once. Log
// output is dropped: a fuzzer prints only its findings.
void init();
// The root in force, without a trailing slash.
QString root();
// Writes a file under the root (a unit path such as "/home/pi/HX4471/bin/HX4471.ini"), making its folder.
void writeFile(const QString& unitPath, const QByteArray& data);
// A shell script under the root that prints the file at unitPath (one fuzz input) and exits.
void writeCatTool(const QString& toolPath, const QString& unitPath);
// Runs the event loop until done() holds or timeoutMs passes; returns done().
bool pumpUntil(const std::function<bool()>& done, int timeoutMs = 2000);
// Runs the event loop for pending work only.
void pump();
// Connects the dispatcher and the links as start-up does (any of the links may be null).
void wire(QObject* dispatcher, QObject* mcuLink, QObject* appLink);

} // namespace Fuzz
