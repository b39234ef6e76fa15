#include "web/webservice.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <mutex>
#include <netinet/in.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include "web/commandfile.h"
#include "web/supportarchive.h"
#include "web/unitfiles.h"

namespace {

constexpr char kJson[] = "application/json";
// Page files are small; anything larger is not one of them.
constexpr qint64 kMaxPageFileBytes = 2 * 1024 * 1024;
constexpr int kDefaultLogRecords = 50;

struct ContentType
{
    const char* suffix;
    const char* type;
};
// The only kinds of file the page consists of; others are not served.
constexpr ContentType kPageTypes[] = {
    { "html", "text/html; charset=utf-8" },
    { "css", "text/css; charset=utf-8" },
    { "js", "text/javascript; charset=utf-8" },
    { "svg", "image/svg+xml" },
    { "png", "image/png" },
    { "ico", "image/x-icon" },
    { "json", "application/json" },
};

WebResponse json(int status, const QByteArray& body)
{
    WebResponse response;
    response.status = status;
    response.contentType = kJson;
    response.body = body;
    return response;
}

WebResponse error(int status, const QString& reason)
{
    return json(
        status, QJsonDocument(QJsonObject { { QStringLiteral("error"), reason } }).toJson(QJsonDocument::Compact));
}

WebResponse methodNotAllowed(const char* allowed)
{
    WebResponse response = error(405, QStringLiteral("method not allowed here; use %1").arg(QLatin1String(allowed)));
    response.headers.emplace_back("Allow", allowed);
    return response;
}

bool isRead(const WebRequest& request)
{
    return request.method == "GET" || request.method == "HEAD";
}

QString systemHostName()
{
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    return QString::fromLocal8Bit(host).toLower();
}

// The unit's own addresses as numbers, read again every few seconds: tethering brings usb0's address up and
// down while the service runs. Called from the HTTP thread and from tests, hence the lock.
constexpr qint64 kAddressesFreshMs = 3000;

bool isOwnAddress(const QByteArray& literal)
{
    static std::mutex mutex;
    static QList<QByteArray> addresses;
    static QElapsedTimer read;
    in_addr v4;
    in6_addr v6;
    QByteArray canonical;
    char text[INET6_ADDRSTRLEN];
    if (inet_pton(AF_INET, literal.constData(), &v4) == 1) {
        if ((ntohl(v4.s_addr) >> 24) == 127)
            return true; // the whole loopback block is this host's
        canonical = inet_ntop(AF_INET, &v4, text, sizeof text);
    } else if (inet_pton(AF_INET6, literal.constData(), &v6) == 1) {
        canonical = inet_ntop(AF_INET6, &v6, text, sizeof text);
    } else {
        return false;
    }
    const std::lock_guard<std::mutex> lock(mutex);
    if (!read.isValid() || read.elapsed() > kAddressesFreshMs) {
        addresses.clear();
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) == 0) {
            for (const ifaddrs* at = list; at != nullptr; at = at->ifa_next) {
                if (at->ifa_addr == nullptr)
                    continue;
                const void* number = nullptr;
                if (at->ifa_addr->sa_family == AF_INET)
                    number = &reinterpret_cast<const sockaddr_in*>(at->ifa_addr)->sin_addr;
                else if (at->ifa_addr->sa_family == AF_INET6)
                    number = &reinterpret_cast<const sockaddr_in6*>(at->ifa_addr)->sin6_addr;
                if (number != nullptr && inet_ntop(at->ifa_addr->sa_family, number, text, sizeof text) != nullptr)
                    addresses.append(QByteArray(text));
            }
            freeifaddrs(list);
        }
        read.start();
    }
    return addresses.contains(canonical);
}

// The host part of a Host header's "name:port", "[v6]:port" or "name": lower case, no trailing dot.
QByteArray hostPart(const QByteArray& header)
{
    QByteArray host = header.trimmed().toLower();
    if (host.startsWith('[')) {
        const int end = host.indexOf(']');
        return end < 0 ? QByteArray() : host.mid(1, end - 1);
    }
    const int colon = host.indexOf(':');
    if (colon >= 0)
        host = host.left(colon);
    if (host.endsWith('.'))
        host.chop(1);
    return host;
}

// Answers of these kinds are worth compressing (the page's text, the logs' JSON and CSV); the support
// archive is gzip already and images are compressed in themselves.
bool compressible(const QByteArray& type)
{
    return type.startsWith("text/") || type.startsWith("application/json") || type.startsWith("image/svg");
}
constexpr int kCompressFromBytes = 1024;

QDateTime timeArgument(const WebRequest& request, const char* name, bool& bad)
{
    const QString key = QLatin1String(name);
    if (!request.query.contains(key))
        return QDateTime();
    const QDateTime time = UnitFiles::parseRequestTime(request.query.value(key));
    bad = bad || !time.isValid();
    return time;
}

QString timeArgumentsHelp(const char* names)
{
    return QStringLiteral("%1: a time such as 18-12-2026 09:30:00, 2026-12-18T09:30:00 or seconds since 1970")
        .arg(QLatin1String(names));
}

} // namespace

WebService::~WebService() = default;

WebService::WebService(const QString& pageDir, const Options& options)
    : m_pageDir(pageDir)
    , m_watch(std::make_unique<UnitWatch>())
{
    const QString system = systemHostName();
    m_hostNames << QStringLiteral("localhost");
    if (!system.isEmpty())
        m_hostNames << system << system + QStringLiteral(".local");
    for (QString name : options.hostNames) {
        name = name.trimmed().toLower();
        if (name.endsWith(QLatin1Char('.')))
            name.chop(1);
        if (!name.isEmpty())
            m_hostNames << name;
    }
}

QString WebService::refusal(const WebRequest& request) const
{
    // A page under another name that resolves to the unit (DNS rebinding) sends that name as its Host: only
    // the unit's own addresses and names are served. A request without a Host (HTTP/1.0 from a script) comes
    // from no browser and so from no other site's page.
    if (!request.host.isNull()) {
        const QByteArray host = hostPart(request.host);
        if (host.isEmpty() || (!isOwnAddress(host) && !m_hostNames.contains(QString::fromLatin1(host))))
            return QStringLiteral("this service answers only to the unit's own addresses and names, not to \"%1\"")
                .arg(QString::fromLatin1(host.left(100)));
    }
    // A browser names the page a script runs in; only the unit's own page may use its interface. A form or
    // link of another site comes without an Origin on some browsers, but with its Sec-Fetch-Site.
    if (!request.origin.isEmpty()) {
        const QByteArray origin = request.origin.trimmed().toLower();
        if (request.host.isEmpty() || origin != "http://" + request.host.trimmed().toLower())
            return QStringLiteral("a request from another site's page (%1) is not taken")
                .arg(QString::fromLatin1(origin.left(100)));
    }
    if (request.path.startsWith("/api/") && (request.fetchSite == "cross-site" || request.fetchSite == "same-site"))
        return QStringLiteral("a request from another site's page is not taken");
    return QString();
}

WebResponse WebService::handle(const WebRequest& request) const
{
    const QString refused = refusal(request);
    if (!refused.isEmpty())
        return finish(request, error(403, refused));
    return finish(request, request.path.startsWith("/api/") ? serveApi(request) : servePage(request));
}

WebResponse WebService::commandAnswer(
    const WebRequest& request, const QString& line, const CommandFile::Outcome& outcome) const
{
    if (!outcome.error.isEmpty())
        return finish(request, error(503, outcome.error));
    QJsonObject answer { { QStringLiteral("written"), line }, { QStringLiteral("taken"), outcome.taken },
        { QStringLiteral("waited_ms"), outcome.waitedMs } };
    if (!outcome.taken)
        answer.insert(QStringLiteral("reason"),
            QStringLiteral("written, but the controller did not read it within %1 s: it is not running or is busy")
                .arg(CommandFile::kTakenWaitMs / 1000.0));
    return finish(request, json(outcome.taken ? 200 : 202, QJsonDocument(answer).toJson(QJsonDocument::Compact)));
}

WebResponse WebService::finish(const WebRequest& request, WebResponse response) const
{
    if (response.command.isEmpty() && response.body.size() >= kCompressFromBytes && compressible(response.contentType)
        && request.acceptEncoding.contains("gzip")) {
        const QByteArray packed = SupportArchive::gzip(response.body);
        if (!packed.isEmpty()) {
            response.body = packed;
            response.headers.emplace_back("Content-Encoding", "gzip");
        }
    }
    response.headers.emplace_back("Vary", "Accept-Encoding");
    // The answers are live: no cache may keep them. Nothing of the page comes from elsewhere.
    response.headers.emplace_back("Cache-Control", "no-store");
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    response.headers.emplace_back(
        "Content-Security-Policy", "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'");
    return response;
}

WebResponse WebService::serveApi(const WebRequest& request) const
{
    const QDateTime now = QDateTime::currentDateTime();
    const QByteArray& path = request.path;
    if (path == "/api/command") {
        if (request.method != "POST")
            return methodNotAllowed("POST");
        // A page of another site can post a form's text, never JSON without asking first (which this
        // service never allows): the type keeps other sites from working the unit's controls.
        const QByteArray type = request.contentType.split(';').first().trimmed().toLower();
        if (type != kJson)
            return error(400, QStringLiteral("the body must be sent as application/json"));
        if (request.bodyTooLarge || request.body.size() > kMaxBodyBytes)
            return error(413, QStringLiteral("the body is larger than %1 bytes").arg(kMaxBodyBytes));
        const CommandFile::Checked checked = CommandFile::check(request.body);
        if (!checked.ok)
            return error(400, checked.error);
        WebResponse pending;
        pending.command = checked.line;
        return pending;
    }
    if (path != "/api/state" && path != "/api/status-log" && path != "/api/log" && path != "/api/support"
        && path != "/api/status-log.csv" && path != "/api/command-log.txt")
        return error(404, QStringLiteral("no such request"));
    if (!isRead(request))
        return methodNotAllowed("GET, HEAD");
    if (path == "/api/state") {
        QJsonObject state = UnitFiles::stateObject(now);
        state.insert(QStringLiteral("unit"), m_watch->unitJson());
        return json(200, QJsonDocument(state).toJson(QJsonDocument::Compact));
    }
    if (path == "/api/status-log") {
        bool bad = false;
        const QDateTime since = timeArgument(request, "since", bad);
        if (bad)
            return error(400, timeArgumentsHelp("since"));
        return json(200, UnitFiles::statusLogJson(since));
    }
    if (path == "/api/status-log.csv") {
        // The rows of a range, as the file holds them, for a phone's spreadsheet.
        bool bad = false;
        const QDateTime from = timeArgument(request, "from", bad);
        const QDateTime to = timeArgument(request, "to", bad);
        if (bad)
            return error(400, timeArgumentsHelp("from, to"));
        WebResponse response;
        response.contentType = "text/csv; charset=utf-8";
        response.body = UnitFiles::statusLogCsv(from, to);
        const QString name
            = QStringLiteral("status_log_%1_%2.csv")
                  .arg(from.isValid() ? from.toString(QStringLiteral("yyyyMMdd-HHmm")) : QStringLiteral("start"),
                      (to.isValid() ? to : now).toString(QStringLiteral("yyyyMMdd-HHmm")));
        response.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + name.toLatin1() + "\"");
        return response;
    }
    if (path == "/api/command-log.txt") {
        WebResponse response;
        response.contentType = "text/plain; charset=utf-8";
        response.body = UnitFiles::commandLogText();
        response.headers.emplace_back("Content-Disposition",
            "attachment; filename=\"command_log_" + now.toString(QStringLiteral("yyyyMMdd-HHmm")).toLatin1()
                + ".txt\"");
        return response;
    }
    if (path == "/api/log") {
        int records = kDefaultLogRecords;
        if (request.query.contains(QStringLiteral("lines"))) {
            bool ok = false;
            records = request.query.value(QStringLiteral("lines")).toInt(&ok);
            if (!ok || records < 1 || records > kMaxLogRecords)
                return error(400, QStringLiteral("lines: a number from 1 to %1").arg(kMaxLogRecords));
        }
        return json(200, UnitFiles::commandLogJson(records));
    }
    char host[256] = "unit";
    gethostname(host, sizeof host - 1);
    const SupportArchive::Archive archive = SupportArchive::build(now, QString::fromLocal8Bit(host));
    if (archive.data.isEmpty())
        return error(500, QStringLiteral("the support archive could not be made"));
    WebResponse response;
    response.contentType = "application/gzip";
    response.body = archive.data;
    response.headers.emplace_back(
        "Content-Disposition", "attachment; filename=\"" + archive.fileName.toLatin1() + "\"");
    return response;
}

WebResponse WebService::servePage(const WebRequest& request) const
{
    if (!isRead(request))
        return methodNotAllowed("GET, HEAD");
    // Decoded once, by the HTTP library; a "%" left in it is no name of the page's.
    QString relative = QString::fromUtf8(request.path);
    if (relative == QLatin1String("/"))
        relative = QStringLiteral("/index.html");
    // Plain names of the page's own files: no "..", no hidden files, no odd characters.
    static const QRegularExpression plain(QStringLiteral("^(/[A-Za-z0-9_-][A-Za-z0-9_.-]{0,63}){1,4}$"));
    if (!plain.match(relative).hasMatch() || relative.contains(QLatin1String("..")))
        return error(404, QStringLiteral("no such page"));
    const QString suffix = QFileInfo(relative).suffix().toLower();
    const char* type = nullptr;
    for (const ContentType& known : kPageTypes) {
        if (suffix == QLatin1String(known.suffix))
            type = known.type;
    }
    if (type == nullptr)
        return error(404, QStringLiteral("no such page"));
    // A link inside the page's folder must not lead out of it.
    const QString base = QFileInfo(m_pageDir).canonicalFilePath();
    const QFileInfo file(m_pageDir + relative);
    const QString real = file.canonicalFilePath();
    if (base.isEmpty() || real.isEmpty() || !file.isFile())
        return error(404, QStringLiteral("no such page"));
    if (!real.startsWith(base + QLatin1Char('/')))
        return error(403, QStringLiteral("outside the page's folder"));
    QFile content(real);
    if (content.size() > kMaxPageFileBytes || !content.open(QIODevice::ReadOnly))
        return error(404, QStringLiteral("no such page"));
    WebResponse response;
    response.contentType = type;
    response.body = content.readAll();
    return response;
}
