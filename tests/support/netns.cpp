#include "support/netns.h"

#include <QCoreApplication>
#include <QProcess>
#include <QRegularExpression>

#include <cerrno>
#include <signal.h>
#include <unistd.h>

namespace {

constexpr char kPrefix[] = "hx4471net-";
constexpr int kIpWaitMs = 10000;

// Runs a tool to its end; its standard output, or nothing when it failed.
bool runTool(
    const QString& program, const QStringList& arguments, QByteArray* output = nullptr, int timeoutMs = kIpWaitMs)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(1000);
        return false;
    }
    if (output)
        *output = process.readAllStandardOutput();
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

bool processAlive(qint64 pid)
{
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

} // namespace

NetworkNamespace::NetworkNamespace(const QString& role)
    : m_name(QStringLiteral("%1%2-%3").arg(QLatin1String(kPrefix)).arg(QCoreApplication::applicationPid()).arg(role))
{
    removeStale();
    remove(m_name);
    m_valid = runTool(QStringLiteral("ip"), { QStringLiteral("netns"), QStringLiteral("add"), m_name })
        && ip({ QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"), QStringLiteral("up") });
}

NetworkNamespace::~NetworkNamespace()
{
    remove(m_name);
}

bool NetworkNamespace::isValid() const
{
    return m_valid;
}

QString NetworkNamespace::name() const
{
    return m_name;
}

bool NetworkNamespace::ip(const QStringList& arguments) const
{
    return runTool(QStringLiteral("ip"), QStringList { QStringLiteral("-n"), m_name } + arguments);
}

QStringList NetworkNamespace::execCommand(const QString& program, const QStringList& arguments) const
{
    return QStringList { QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("exec"), m_name, program }
    + arguments;
}

QByteArray NetworkNamespace::run(const QString& program, const QStringList& arguments, int timeoutMs) const
{
    const QStringList command = execCommand(program, arguments);
    QByteArray output;
    runTool(command.first(), command.mid(1), &output, timeoutMs);
    return output;
}

void NetworkNamespace::remove(const QString& name)
{
    // Processes inside keep a deleted namespace alive: end them first. They are this test's own.
    QByteArray pids;
    if (runTool(QStringLiteral("ip"), { QStringLiteral("netns"), QStringLiteral("pids"), name }, &pids)) {
        for (const QByteArray& pid : pids.split('\n')) {
            bool ok = false;
            const qint64 value = pid.trimmed().toLongLong(&ok);
            if (ok && value > 1 && value != QCoreApplication::applicationPid())
                ::kill(static_cast<pid_t>(value), SIGKILL);
        }
    }
    runTool(QStringLiteral("ip"), { QStringLiteral("netns"), QStringLiteral("delete"), name });
}

void NetworkNamespace::removeStale()
{
    QByteArray list;
    if (!runTool(QStringLiteral("ip"), { QStringLiteral("netns"), QStringLiteral("list") }, &list))
        return;
    static const QRegularExpression ours(QStringLiteral("^%1(\\d+)-\\S+").arg(QLatin1String(kPrefix)));
    for (const QByteArray& line : list.split('\n')) {
        const QRegularExpressionMatch match = ours.match(QString::fromLatin1(line));
        if (match.hasMatch() && !processAlive(match.captured(1).toLongLong()))
            remove(match.captured(0));
    }
}

TetheredNetwork::TetheredNetwork()
    : unit(QStringLiteral("unit"))
    , phone(QStringLiteral("phone"))
{ }

bool TetheredNetwork::step(const NetworkNamespace& in, const QStringList& arguments)
{
    if (!m_error.isEmpty())
        return false;
    if (!in.ip(arguments))
        m_error = QStringLiteral("ip -n %1 %2").arg(in.name(), arguments.join(QLatin1Char(' ')));
    return m_error.isEmpty();
}

bool TetheredNetwork::setUp()
{
    if (!unit.isValid() || !phone.isValid()) {
        m_error = QStringLiteral("ip netns add");
        return false;
    }
    const QString usb = QLatin1String(kUnitInterface);
    const QString phoneSide = QStringLiteral("ph0");
    // Both ends are made inside the namespaces: nothing appears in the machine's own.
    step(unit,
        { QStringLiteral("link"), QStringLiteral("add"), usb, QStringLiteral("type"), QStringLiteral("veth"),
            QStringLiteral("peer"), QStringLiteral("name"), phoneSide, QStringLiteral("netns"), phone.name() });
    step(unit,
        { QStringLiteral("addr"), QStringLiteral("add"), QLatin1String(kUnitAddress) + QStringLiteral("/24"),
            QStringLiteral("broadcast"), QLatin1String(kBroadcast), QStringLiteral("dev"), usb });
    step(phone,
        { QStringLiteral("addr"), QStringLiteral("add"), QLatin1String(kPhoneAddress) + QStringLiteral("/24"),
            QStringLiteral("dev"), phoneSide });
    step(unit, { QStringLiteral("link"), QStringLiteral("set"), usb, QStringLiteral("up") });
    step(phone, { QStringLiteral("link"), QStringLiteral("set"), phoneSide, QStringLiteral("up") });
    step(unit,
        { QStringLiteral("route"), QStringLiteral("add"), QStringLiteral("default"), QStringLiteral("via"),
            QLatin1String(kPhoneAddress) });
    return m_error.isEmpty();
}

bool TetheredNetwork::unplug()
{
    return unit.ip({ QStringLiteral("link"), QStringLiteral("del"), QLatin1String(kUnitInterface) });
}

QString TetheredNetwork::error() const
{
    return m_error;
}
