#pragma once

#include <memory>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include "web/commandfile.h"
#include "web/unitwatch.h"

// The service's requests and answers, apart from the HTTP library: one call per whole request.
struct WebRequest
{
    QByteArray method; // "GET", "POST", ...
    QByteArray path; // the URL's path as the HTTP library decoded it, without its query
    QMap<QString, QString> query;
    QByteArray contentType;
    QByteArray body;
    bool bodyTooLarge = false; // more than kMaxBodyBytes came: the body was dropped
    QByteArray host; // the Host header, as sent ("10.0.0.2", "unit.local:8080"); null when none came
    QByteArray origin; // the Origin header a browser adds to a post or a script's request; empty when none
    QByteArray fetchSite; // Sec-Fetch-Site: "same-origin", "cross-site", ... from newer browsers
    QByteArray acceptEncoding; // Accept-Encoding: whether the answer may be sent gzipped
};

struct WebResponse
{
    int status = 200;
    QByteArray contentType;
    QByteArray body;
    std::vector<std::pair<QByteArray, QByteArray>> headers;
    // A checked command line that the HTTP side hands to its CommandWriter; the answer is then made by
    // commandAnswer() from what became of it. Empty for every other answer.
    QString command;
};

class WebService
{
public:
    // The largest request body taken (a command is some tens of bytes).
    static constexpr int kMaxBodyBytes = 4096;
    // How many command-log records one request may ask for.
    static constexpr int kMaxLogRecords = 1000;

    struct Options
    {
        // Host names the service answers to besides its own addresses, "localhost" and the system's host name
        // (with ".local" too, as mDNS names it): the names a phone may be given for the unit.
        QStringList hostNames;
    };

    // pageDir: the folder the page and its assets are served from.
    explicit WebService(const QString& pageDir, const Options& options = Options());
    ~WebService();

    // Answers one request (a command: with its checked line in the answer's command, for the HTTP side to
    // write).
    WebResponse handle(const WebRequest& request) const;

    // The answer to a command once the writer is done with it: 200 when the controller took it, 202 when it
    // was written and not read within the wait, 503 when it could not be written.
    WebResponse commandAnswer(
        const WebRequest& request, const QString& line, const CommandFile::Outcome& outcome) const;

    // Why the request is refused for where it comes from (its Host or its Origin), or an empty text.
    QString refusal(const WebRequest& request) const;

private:
    WebResponse serveApi(const WebRequest& request) const;
    WebResponse servePage(const WebRequest& request) const;
    WebResponse finish(const WebRequest& request, WebResponse response) const;

    QString m_pageDir;
    QStringList m_hostNames; // lower case, without a trailing dot
    std::unique_ptr<UnitWatch> m_watch; // the unit's parts, watched on a thread of its own
};
