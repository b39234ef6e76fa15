#include "tools/status/unitreport.h"

#include <QJsonArray>

#include "platform/mculink.h"

namespace UnitReport {

namespace {

template <typename T> QJsonValue orNull(const std::optional<T>& value)
{
    return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null);
}

QJsonValue orNull(const QString& text)
{
    return text.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(text);
}

QString fmt(const QJsonValue& value, int decimals = -1, const QString& unit = QString())
{
    if (value.isNull() || value.isUndefined())
        return QStringLiteral("-");
    if (value.isBool())
        return value.toBool() ? QStringLiteral("yes") : QStringLiteral("no");
    if (value.isString())
        return value.toString() + unit;
    const QString number
        = decimals < 0 ? QString::number(value.toDouble(), 'g', 6) : QString::number(value.toDouble(), 'f', decimals);
    return number + unit;
}

QString age(const QJsonValue& seconds)
{
    if (seconds.isNull() || seconds.isUndefined())
        return QStringLiteral("-");
    const double s = seconds.toDouble();
    if (s < 120)
        return QString::number(s, 'f', 1) + QStringLiteral(" s");
    if (s < 7200)
        return QString::number(qRound(s / 60)) + QStringLiteral(" min");
    return QString::number(s / 3600, 'f', 1) + QStringLiteral(" h");
}

} // namespace

QJsonObject toJson(const UnitFacts::Facts& facts)
{
    QJsonObject report;
    report[QStringLiteral("root")] = facts.root;
    report[QStringLiteral("time")] = facts.time;
    report[QStringLiteral("service")] = facts.service;
    report[QStringLiteral("state_file")] = facts.stateFile;
    report[QStringLiteral("state_file_present")] = facts.stateFilePresent;

    const UnitFacts::Controller& controller = facts.controller;
    report[QStringLiteral("controller")] = QJsonObject { { QStringLiteral("running"), orNull(controller.running) },
        { QStringLiteral("pid"), orNull(controller.pid) },
        { QStringLiteral("software_version"), orNull(controller.softwareVersion) },
        { QStringLiteral("last_start"), orNull(controller.lastStart) } };
    const UnitFacts::Mcu& mcu = facts.mcuLink;
    report[QStringLiteral("mcu_link")] = QJsonObject { { QStringLiteral("alive"), mcu.alive },
        { QStringLiteral("state_file_age_s"), orNull(mcu.stateFileAgeS) },
        { QStringLiteral("mcu_log_age_s"), orNull(mcu.mcuLogAgeS) },
        { QStringLiteral("firmware_version"), orNull(mcu.firmwareVersion) } };

    const UnitFacts::Battery& battery = facts.battery;
    report[QStringLiteral("battery")] = QJsonObject { { QStringLiteral("voltage_mv"), orNull(battery.voltageMv) },
        { QStringLiteral("current_ma"), orNull(battery.currentMa) }, { QStringLiteral("state"), orNull(battery.state) },
        { QStringLiteral("band"), orNull(battery.band) } };
    report[QStringLiteral("lamp")] = QJsonObject { { QStringLiteral("level_percent"), orNull(facts.lamp.levelPercent) },
        { QStringLiteral("on"), orNull(facts.lamp.on) } };
    report[QStringLiteral("sonde")] = QJsonObject { { QStringLiteral("on"), orNull(facts.sonde.on) },
        { QStringLiteral("frequency"), facts.sonde.frequency } };
    report[QStringLiteral("probe")] = QJsonObject { { QStringLiteral("present"), orNull(facts.probePresent) } };
    const UnitFacts::Coiler& coiler = facts.coiler;
    report[QStringLiteral("coiler")] = QJsonObject { { QStringLiteral("distance_m"), orNull(coiler.distanceM) },
        { QStringLiteral("count"), orNull(coiler.count) }, { QStringLiteral("offset_m"), coiler.offsetM },
        { QStringLiteral("metres_per_count"), coiler.metresPerCount } };

    report[QStringLiteral("temperatures_c")] = QJsonObject { { QStringLiteral("cm3"), orNull(facts.temperatures.cm3C) },
        { QStringLiteral("processor"), orNull(facts.temperatures.processorC) },
        { QStringLiteral("boost"), orNull(facts.temperatures.boostC) },
        { QStringLiteral("led"), orNull(facts.temperatures.ledC) } };
    report[QStringLiteral("supplies_mv")]
        = QJsonObject { { QStringLiteral("interstage"), orNull(facts.supplies.interstageMv) },
              { QStringLiteral("encoder"), orNull(facts.supplies.encoderMv) },
              { QStringLiteral("camera"), orNull(facts.supplies.cameraMv) },
              { QStringLiteral("sonde"), orNull(facts.supplies.sondeMv) } };
    report[QStringLiteral("currents_ma")] = QJsonObject { { QStringLiteral("led"), orNull(facts.currents.ledMa) },
        { QStringLiteral("interstage"), orNull(facts.currents.interstageMa) },
        { QStringLiteral("probe_led"), orNull(facts.currents.probeLedMa) } };

    report[QStringLiteral("tethering")]
        = QJsonObject { { QStringLiteral("tethered"), orNull(facts.tethering.tethered) },
              { QStringLiteral("phone"), orNull(facts.tethering.phone) },
              { QStringLiteral("interface"), orNull(facts.tethering.interface) } };
    report[QStringLiteral("web")] = QJsonObject { { QStringLiteral("service"), facts.web.service },
        { QStringLiteral("answering"), orNull(facts.web.answering) },
        { QStringLiteral("address"), orNull(facts.web.address) } };

    // The state file's values are the controller's last: all of them once it has stopped, and the MCU's once
    // its link is silent (the controller's own timers still store the rest).
    // A lock naming a process not seen here may be another PID namespace's: not known to be stopped.
    const bool stopped = facts.stateFilePresent && controller.running == std::optional<bool>(false);
    const bool silent = facts.stateFilePresent && !facts.mcuLink.alive;
    QJsonValue stale = QJsonValue::Null;
    if (stopped)
        stale = QStringLiteral("the controller is not running: every value is its last");
    else if (silent)
        stale = QStringLiteral("the MCU link is silent: its values are the last it reported");
    report[QStringLiteral("stale")] = QJsonObject { { QStringLiteral("all"), stopped },
        { QStringLiteral("mcu_values"), stopped || silent }, { QStringLiteral("why"), stale } };
    report[QStringLiteral("app")] = QJsonObject { { QStringLiteral("connected"), orNull(facts.app.connected) },
        { QStringLiteral("peer"), orNull(facts.app.peer) } };
    const UnitFacts::Video& video = facts.video;
    report[QStringLiteral("video")] = QJsonObject { { QStringLiteral("local_output"), orNull(video.localOutput) },
        { QStringLiteral("network_stream"), orNull(video.networkStream) },
        { QStringLiteral("stream_address"), orNull(video.streamAddress) },
        { QStringLiteral("stream_port"), orNull(video.streamPort) } };

    QJsonArray warnings;
    for (const CommandLog::Entry& entry : facts.warnings) {
        warnings.append(QJsonObject { { QStringLiteral("time"), entry.stamp },
            { QStringLiteral("level"), CommandLog::levelName(entry.level) },
            { QStringLiteral("message"), entry.message } });
    }
    report[QStringLiteral("warnings")] = warnings;
    return report;
}

QStringList format(const QJsonObject& report)
{
    const auto section = [&](const char* name) { return report.value(QLatin1String(name)).toObject(); };
    const auto line
        = [](const QString& label, const QString& text) { return label.leftJustified(11) + QLatin1Char(' ') + text; };
    QStringList lines;
    lines << QStringLiteral("HX4471 unit at %1, %2")
                 .arg(report.value(QStringLiteral("root")).toString(), report.value(QStringLiteral("time")).toString());
    if (!report.value(QStringLiteral("state_file_present")).toBool())
        lines << QStringLiteral("no state file at %1: the controller has not run here")
                     .arg(report.value(QStringLiteral("state_file")).toString());

    const QJsonObject controller = section("controller");
    lines << line(QStringLiteral("Service"), report.value(QStringLiteral("service")).toString());
    const QJsonValue running = controller.value(QStringLiteral("running"));
    const QJsonValue pid = controller.value(QStringLiteral("pid"));
    QString process;
    if (running.toBool())
        process = QStringLiteral("running (pid %1)").arg(fmt(pid, 0));
    else if (running.isNull())
        process = pid.isNull() ? QStringLiteral("lock unreadable")
                               : QStringLiteral("lock names pid %1, not seen here").arg(fmt(pid, 0));
    else
        process = QStringLiteral("not running");
    lines << line(QStringLiteral("Controller"),
        QStringLiteral("%1, software %2, last started %3")
            .arg(process, fmt(controller.value(QStringLiteral("software_version"))),
                fmt(controller.value(QStringLiteral("last_start")))));

    const QJsonObject mcu = section("mcu_link");
    QString link;
    if (mcu.value(QStringLiteral("state_file_age_s")).isNull())
        link = QStringLiteral("no reports (no state file)");
    else if (mcu.value(QStringLiteral("alive")).toBool())
        link = QStringLiteral("alive (last report %1 ago)").arg(age(mcu.value(QStringLiteral("state_file_age_s"))));
    else
        link = QStringLiteral("SILENT (state file last written %1 ago%2)")
                   .arg(age(mcu.value(QStringLiteral("state_file_age_s"))),
                       mcu.value(QStringLiteral("state_file_age_s")).toDouble() > McuLink::kControllerQuietS
                           ? QStringLiteral(": the controller itself stores a temperature every 10 s, is it running?")
                           : QString());
    link += QStringLiteral(", firmware %1, ").arg(fmt(mcu.value(QStringLiteral("firmware_version"))));
    link += mcu.value(QStringLiteral("mcu_log_age_s")).isNull()
        ? QStringLiteral("no MCU log")
        : QStringLiteral("MCU log read %1 ago").arg(age(mcu.value(QStringLiteral("mcu_log_age_s"))));
    lines << line(QStringLiteral("MCU link"), link);
    // Values the controller no longer keeps up to date are marked as such, line by line.
    const QJsonObject stale = section("stale");
    const bool allStale = stale.value(QStringLiteral("all")).toBool();
    const bool mcuStale = stale.value(QStringLiteral("mcu_values")).toBool();
    if (!stale.value(QStringLiteral("why")).isNull())
        lines << line(QStringLiteral("Stale"),
            stale.value(QStringLiteral("why")).toString() + QStringLiteral(" (marked [stale] below)"));
    const auto mcuLine = [&](const QString& label, const QString& text) {
        return line(label, mcuStale ? text + QStringLiteral(" [stale]") : text);
    };
    const auto boardLine = [&](const QString& label, const QString& text) {
        return line(label, allStale ? text + QStringLiteral(" [stale]") : text);
    };

    const QJsonObject battery = section("battery");
    const QJsonValue mv = battery.value(QStringLiteral("voltage_mv"));
    lines << mcuLine(QStringLiteral("Battery"),
        QStringLiteral("%1 (%2), current %3, state code %4")
            .arg(mv.isNull() ? QStringLiteral("-") : fmt(mv.toDouble() / 1000.0, 2, QStringLiteral(" V")),
                mv.isNull() ? QStringLiteral("no reading")
                            : fmt(mv, 0, QStringLiteral(" mV, ")) + battery.value(QStringLiteral("band")).toString(),
                fmt(battery.value(QStringLiteral("current_ma")), 0, QStringLiteral(" mA")),
                fmt(battery.value(QStringLiteral("state")), 0)));

    const QJsonValue lamp = section("lamp").value(QStringLiteral("level_percent"));
    lines << mcuLine(QStringLiteral("Lamp"),
        lamp.isNull()             ? QStringLiteral("not reported yet")
            : lamp.toDouble() < 0 ? QStringLiteral("switched off")
                                  : fmt(lamp, 0, QStringLiteral(" %")));
    const QJsonObject sonde = section("sonde");
    lines << mcuLine(QStringLiteral("Sonde"),
        QStringLiteral("%1, frequency %2")
            .arg(sonde.value(QStringLiteral("on")).isNull()      ? QStringLiteral("never switched")
                    : sonde.value(QStringLiteral("on")).toBool() ? QStringLiteral("on")
                                                                 : QStringLiteral("off"),
                sonde.value(QStringLiteral("frequency")).toString()));
    const QJsonValue probe = section("probe").value(QStringLiteral("present"));
    lines << mcuLine(QStringLiteral("Probe"),
        probe.isNull()       ? QStringLiteral("-")
            : probe.toBool() ? QStringLiteral("plugged")
                             : QStringLiteral("absent"));

    const QJsonObject coiler = section("coiler");
    lines << mcuLine(QStringLiteral("Coiler"),
        QStringLiteral("%1 (count %2 x %3 m + offset %4 m)")
            .arg(fmt(coiler.value(QStringLiteral("distance_m")), -1, QStringLiteral(" m")),
                fmt(coiler.value(QStringLiteral("count")), 0), fmt(coiler.value(QStringLiteral("metres_per_count"))),
                fmt(coiler.value(QStringLiteral("offset_m")))));

    const QJsonObject tethering = section("tethering");
    const QJsonValue tethered = tethering.value(QStringLiteral("tethered"));
    lines << line(QStringLiteral("Tethering"),
        QStringLiteral("%1, phone (default gateway) %2%3")
            .arg(tethered.isNull()      ? QStringLiteral("-")
                    : tethered.toBool() ? QStringLiteral("tethered")
                                        : QStringLiteral("not tethered"),
                fmt(tethering.value(QStringLiteral("phone"))),
                tethering.value(QStringLiteral("interface")).isNull()
                    ? QString()
                    : QStringLiteral(" over ") + tethering.value(QStringLiteral("interface")).toString()));
    const QJsonObject app = section("app");
    const QJsonValue connected = app.value(QStringLiteral("connected"));
    lines << line(QStringLiteral("App"),
        connected.isNull()       ? QStringLiteral("unknown (no TCP table)")
            : connected.toBool() ? QStringLiteral("connected to ") + app.value(QStringLiteral("peer")).toString()
                                 : QStringLiteral("not connected"));
    const QJsonObject video = section("video");
    QString stream = QStringLiteral("off");
    if (video.value(QStringLiteral("network_stream")).isNull())
        stream = QStringLiteral("-");
    else if (video.value(QStringLiteral("network_stream")).toBool())
        stream = QStringLiteral("on to %1 port %2")
                     .arg(fmt(video.value(QStringLiteral("stream_address"))),
                         fmt(video.value(QStringLiteral("stream_port"))));
    lines << line(QStringLiteral("Video"),
        QStringLiteral("local output %1, network stream %2")
            .arg(fmt(video.value(QStringLiteral("local_output"))), stream));

    const QJsonObject web = section("web");
    const QJsonValue answering = web.value(QStringLiteral("answering"));
    QString page = answering.isNull() ? QStringLiteral("not asked")
        : answering.toBool()          ? QStringLiteral("answering")
                                      : QStringLiteral("NOT answering");
    page += web.value(QStringLiteral("address")).isNull()
        ? QStringLiteral(", open it from the phone once it is tethered")
        : QStringLiteral(", open %1 on the phone").arg(web.value(QStringLiteral("address")).toString());
    lines << line(QStringLiteral("Web page"),
        page + QStringLiteral(" (service %1)").arg(web.value(QStringLiteral("service")).toString()));

    const QJsonObject temperatures = section("temperatures_c");
    lines << mcuLine(QStringLiteral("Temps"),
        QStringLiteral("CM3 %1, processor %2, boost converter %3, LED %4")
            .arg(fmt(temperatures.value(QStringLiteral("cm3")), 2, QStringLiteral(" C")),
                fmt(temperatures.value(QStringLiteral("processor")), 1, QStringLiteral(" C")),
                fmt(temperatures.value(QStringLiteral("boost")), 2, QStringLiteral(" C")),
                fmt(temperatures.value(QStringLiteral("led")), 2, QStringLiteral(" C"))));
    const QJsonObject supplies = section("supplies_mv");
    lines << boardLine(QStringLiteral("Supplies"),
        QStringLiteral("interstage %1, encoder %2, camera %3, sonde %4")
            .arg(fmt(supplies.value(QStringLiteral("interstage")), 0, QStringLiteral(" mV")),
                fmt(supplies.value(QStringLiteral("encoder")), 0, QStringLiteral(" mV")),
                fmt(supplies.value(QStringLiteral("camera")), 0, QStringLiteral(" mV")),
                fmt(supplies.value(QStringLiteral("sonde")), 0, QStringLiteral(" mV"))));
    const QJsonObject currents = section("currents_ma");
    lines << boardLine(QStringLiteral("Currents"),
        QStringLiteral("LED %1, interstage %2, probe LED %3")
            .arg(fmt(currents.value(QStringLiteral("led")), 0, QStringLiteral(" mA")),
                fmt(currents.value(QStringLiteral("interstage")), 0, QStringLiteral(" mA")),
                fmt(currents.value(QStringLiteral("probe_led")), 0, QStringLiteral(" mA"))));

    const QJsonArray warnings = report.value(QStringLiteral("warnings")).toArray();
    lines << line(QStringLiteral("Warnings"),
        warnings.isEmpty() ? QStringLiteral("none in the command log") : QStringLiteral("last in the command log:"));
    for (const QJsonValue& entry : warnings) {
        const QJsonObject warning = entry.toObject();
        lines << QStringLiteral("  %1  %2  %3")
                     .arg(warning.value(QStringLiteral("time")).toString(),
                         warning.value(QStringLiteral("level")).toString().leftJustified(8),
                         warning.value(QStringLiteral("message")).toString().simplified());
    }
    return lines;
}

} // namespace UnitReport
