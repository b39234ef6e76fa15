#pragma once

#include <utility>
#include <vector>

#include <QByteArray>
#include <QMap>
#include <QString>

// The service's requests and answers, apart from the HTTP library: one call per whole request.
struct WebRequest
{
    QByteArray method; // "GET", "POST", ...
    QByteArray path; // the URL's path as the HTTP library decoded it, without its query
    QMap<QString, QString> query;
    QByteArray contentType;
    QByteArray body;
    bool bodyTooLarge = false; // more than kMaxBodyBytes came: the body was dropped
};

struct WebResponse
{
    int status = 200;
    QByteArray contentType;
    QByteArray body;
    std::vector<std::pair<QByteArray, QByteArray>> headers;
};

class WebService
{
public:
    // The largest request body taken (a command is some tens of bytes).
    static constexpr int kMaxBodyBytes = 4096;
    // How many command-log records one request may ask for.
    static constexpr int kMaxLogRecords = 1000;

    // pageDir: the folder the page and its assets are served from.
    explicit WebService(const QString& pageDir);

    // Answers one request.
    WebResponse handle(const WebRequest& request) const;

private:
    WebResponse serveApi(const WebRequest& request) const;
    WebResponse servePage(const WebRequest& request) const;

    QString m_pageDir;
};
