#include "web/webservice.h"

#include <unistd.h>

#include <QDateTime>
#include <QDir>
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

} // namespace

WebService::WebService(const QString& pageDir)
    : m_pageDir(pageDir)
{ }

WebResponse WebService::handle(const WebRequest& request) const
{
    WebResponse response = request.path.startsWith("/api/") ? serveApi(request) : servePage(request);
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
        const QString failure = CommandFile::write(checked.line);
        if (!failure.isEmpty())
            return error(503, failure);
        return json(200,
            QJsonDocument(QJsonObject { { QStringLiteral("written"), checked.line } }).toJson(QJsonDocument::Compact));
    }
    if (path != "/api/state" && path != "/api/status-log" && path != "/api/log" && path != "/api/support")
        return error(404, QStringLiteral("no such request"));
    if (!isRead(request))
        return methodNotAllowed("GET, HEAD");
    if (path == "/api/state")
        return json(200, UnitFiles::stateJson(now));
    if (path == "/api/status-log") {
        QDateTime since;
        if (request.query.contains(QStringLiteral("since"))) {
            since = UnitFiles::parseRequestTime(request.query.value(QStringLiteral("since")));
            if (!since.isValid())
                return error(400,
                    QStringLiteral("since: a time such as 18-12-2026 09:30:00, "
                                   "2026-12-18T09:30:00 or seconds since 1970"));
        }
        return json(200, UnitFiles::statusLogJson(since));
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
