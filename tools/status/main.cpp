// hx4471-status: the unit at a glance, read from the files the controller keeps and from its service.
// It only reads: the state file, the configuration file, the command log, the MCU log and the kernel's
// routing and TCP tables, all under --root as the sandboxed controller takes them.
#include <cstdio>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonDocument>

#include "platform/mculink.h"
#include "platform/paths.h"
#include "tools/status/unitreport.h"

namespace {

constexpr char kDescription[]
    = "Shows the HX4471 unit at a glance: the service, the MCU link, battery, lamp, sonde, coiler, tethering\n"
      "and the app, video, the web page and its address, temperatures and the last warnings of the command log.\n"
      "\n"
      "The MCU link is judged by watching the state file for up to 1.6 s: the controller rewrites it\n"
      "several times a second while the MCU answers. Values the controller no longer keeps up to date (the\n"
      "MCU's while its link is silent, all of them once the controller has stopped) are marked [stale].\n"
      "Exit status: 0 with a report of a running controller, 1 when the unit has no state file (the\n"
      "controller has not run), 2 on a usage error, 3 when the controller is not running.";
static_assert(McuLink::kWatchMs == 1600, "the description tells how long the state file is watched");

void print(FILE* stream, const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("hx4471-status"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QLatin1String(kDescription));
    parser.addHelpOption();
    const QCommandLineOption rootOption(QStringLiteral("root"),
        QStringLiteral("The unit's file system is under ROOT (default /), as for hx4471-sandboxed ROOT."),
        QStringLiteral("ROOT"), QStringLiteral("/"));
    const QCommandLineOption jsonOption(QStringLiteral("json"), QStringLiteral("One JSON object, for scripts."));
    const QCommandLineOption warningsOption(QStringLiteral("warnings"),
        QStringLiteral("Show the last N warnings of the command log (default 5)."), QStringLiteral("N"),
        QStringLiteral("5"));
    const QCommandLineOption webPortOption(QStringLiteral("web-port"),
        QStringLiteral("Ask the web page on this loopback port (default 80; 0: not at all)."), QStringLiteral("PORT"),
        QStringLiteral("80"));
    parser.addOptions({ rootOption, jsonOption, warningsOption, webPortOption });
    if (!parser.parse(QCoreApplication::arguments())) {
        print(stderr, parser.errorText() + QStringLiteral("\nTry hx4471-status --help.\n"));
        return 2;
    }
    if (parser.isSet(QStringLiteral("help"))) {
        print(stdout, parser.helpText());
        return 0;
    }
    if (!parser.positionalArguments().isEmpty()) {
        print(stderr, QStringLiteral("hx4471-status takes no arguments; try --help.\n"));
        return 2;
    }
    const QString root = parser.value(rootOption);
    if (!QFileInfo(root).isDir()) {
        print(stderr, QStringLiteral("hx4471-status: the root %1 is not a folder\n").arg(root));
        return 2;
    }
    bool ok = false;
    UnitFacts::Options options;
    options.warnings = parser.value(warningsOption).toInt(&ok);
    if (!ok || options.warnings < 0) {
        print(stderr, QStringLiteral("hx4471-status: --warnings takes a count\n"));
        return 2;
    }
    options.webPort = parser.value(webPortOption).toInt(&ok);
    if (!ok || options.webPort < 0 || options.webPort > 65535) {
        print(stderr, QStringLiteral("hx4471-status: --web-port takes a port number\n"));
        return 2;
    }
    Paths::setRoot(root);

    const QJsonObject report = UnitReport::toJson(UnitFacts::gather(options));
    if (parser.isSet(jsonOption))
        print(stdout, QString::fromUtf8(QJsonDocument(report).toJson(QJsonDocument::Indented)));
    else
        print(stdout, UnitReport::format(report).join(QLatin1Char('\n')) + QLatin1Char('\n'));
    if (!report.value(QStringLiteral("state_file_present")).toBool())
        return 1;
    return report.value(QStringLiteral("stale")).toObject().value(QStringLiteral("all")).toBool() ? 3 : 0;
}
