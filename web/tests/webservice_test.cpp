// The service's interface as a browser or a script meets it: every control the controller knows, the
// arguments, odd and oversized input, wrong methods and paths outside the page's folder. Whatever is refused
// leaves the web command file as it was.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "platform/paths.h"
#include "web/commandfile.h"
#include "web/httpserver.h"
#include "web/tests/httpclient.h"
#include "web/webservice.h"

namespace {

constexpr char kUntouched[] = "UNTOUCHED\n";

class WebServiceOverHttp : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_root.isValid() && m_page.isValid());
        QDir(m_root.path()).mkpath(QStringLiteral("var/www/html"));
        QDir(m_root.path()).mkpath(QStringLiteral("home/pi/HX4471/bin"));
        writeFile(m_root.path() + QStringLiteral("/home/pi/HX4471/bin/HX4471.ini"), "[Battery]\nVoltage=7400\n");
        writeFile(commandFile(), kUntouched);
        // A page folder of the test's own, with a link that leads out of it.
        writeFile(m_page.path() + QStringLiteral("/index.html"), "<!doctype html><title>unit</title>");
        writeFile(m_page.path() + QStringLiteral("/app.js"), "'use strict';");
        writeFile(m_page.path() + QStringLiteral("/.hidden.js"), "hidden");
        writeFile(m_root.path() + QStringLiteral("/outside.html"), "outside");
        QFile::link(m_root.path() + QStringLiteral("/outside.html"), m_page.path() + QStringLiteral("/leak.html"));
        Paths::setRoot(m_root.path());
        m_service = std::make_unique<WebService>(m_page.path());
        m_server = std::make_unique<HttpServer>(*m_service);
        ASSERT_EQ(m_server->listen(QStringLiteral("127.0.0.1:0")), QString());
    }

    static void writeFile(const QString& path, const QByteArray& content)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    }

    QString commandFile() const { return m_root.path() + QStringLiteral("/var/www/html/commands.txt"); }

    QByteArray commandFileContent() const
    {
        QFile file(commandFile());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    HttpAnswer ask(const QByteArray& text) const { return exchange(m_server->port(), text); }

    QTemporaryDir m_root;
    QTemporaryDir m_page;
    std::unique_ptr<WebService> m_service;
    std::unique_ptr<HttpServer> m_server;
};

struct Case
{
    const char* name;
    QByteArray request;
    int status;
    const char* written; // the line the command file then holds, or nullptr: untouched
};

QByteArray post(const QByteArray& body, const QByteArray& type = "application/json")
{
    return request("POST", "/api/command", body, type);
}

QByteArray model(const QByteArray& name)
{
    return post("{\"command\": \"MODEL\", \"argument\": \"" + name + "\"}");
}

TEST_F(WebServiceOverHttp, TheControlsAndWhatIsRefused)
{
    const QByteArray longest(32, 'a');
    const Case cases[] = {
        // Every keyword of the controller, as the page sends it.
        { "lamp up", post(R"({"command": "LAMPUP"})"), 200, "LAMPUP" },
        { "lamp down", post(R"({"command": "LAMPDOWN"})"), 200, "LAMPDOWN" },
        { "lamp off", post(R"({"command": "LAMPOFF"})"), 200, "LAMPOFF" },
        { "coiler reset", post(R"({"command": "RESET"})"), 200, "RESET" },
        { "logs reset", post(R"({"command": "LOGRST"})"), 200, "LOGRST" },
        { "sonde on", post(R"({"command": "SONDE", "argument": "1"})"), 200, "SONDE 1" },
        { "sonde off", post(R"({"command": "SONDE", "argument": "0"})"), 200, "SONDE 0" },
        { "model", model("x60"), 200, "MODEL x60" },
        { "model of the longest name", model(longest), 200, nullptr },
        { "model with dashes and capitals", model("HX-40-b"), 200, "MODEL HX-40-b" },
        { "content type with its charset", post(R"({"command": "LAMPUP"})", "application/json; charset=utf-8"), 200,
            "LAMPUP" },
        // Arguments.
        { "model name too long", model(longest + 'a'), 400, nullptr },
        { "model name with a blank", model("x 60"), 400, nullptr },
        { "model name with a second line", model("x60\\nLAMPUP"), 400, nullptr },
        { "model name with a slash", model("../x60"), 400, nullptr },
        { "model name not ASCII", model("x\\u00e960"), 400, nullptr },
        { "model name empty", model(""), 400, nullptr },
        { "model without a name", post(R"({"command": "MODEL"})"), 400, nullptr },
        { "model name a number", post(R"({"command": "MODEL", "argument": 60})"), 400, nullptr },
        { "sonde without a switch", post(R"({"command": "SONDE"})"), 400, nullptr },
        { "sonde switched by a word", post(R"({"command": "SONDE", "argument": "on"})"), 400, nullptr },
        { "sonde switch with a blank", post(R"({"command": "SONDE", "argument": "1 "})"), 400, nullptr },
        { "lamp up with an argument", post(R"({"command": "LAMPUP", "argument": "2"})"), 400, nullptr },
        // Keywords the controller would not take as they are.
        { "lower case", post(R"({"command": "lampup"})"), 400, nullptr },
        { "leading blank", post(R"({"command": " LAMPUP"})"), 400, nullptr },
        { "keyword and a second line", post(R"({"command": "LAMPUP\nLAMPUP"})"), 400, nullptr },
        { "two keywords", post(R"({"command": "LAMPUP LAMPDOWN"})"), 400, nullptr },
        { "unknown keyword", post(R"({"command": "SHUTDOWN"})"), 400, nullptr },
        { "command a number", post(R"({"command": 1})"), 400, nullptr },
        { "unknown field", post(R"({"command": "LAMPUP", "repeat": 5})"), 400, nullptr },
        // Odd bodies.
        { "empty body", post(""), 400, nullptr },
        { "not JSON", post("LAMPUP"), 400, nullptr },
        { "a JSON array", post(R"(["LAMPUP"])"), 400, nullptr },
        { "cut JSON", post(R"({"command": "LAMP)"), 400, nullptr },
        { "NUL in the body", post(QByteArray("{\"command\": \"LAMPUP\0\"}", 22)), 400, nullptr },
        { "sent as a form", post("command=LAMPUP", "application/x-www-form-urlencoded"), 400, nullptr },
        { "sent as text", post(R"({"command": "LAMPUP"})", "text/plain"), 400, nullptr },
        { "no content type", post(R"({"command": "LAMPUP"})", ""), 400, nullptr },
        { "oversized body", post("{\"command\": \"LAMPUP\", \"x\": \"" + QByteArray(8000, 'x') + "\"}"), 413, nullptr },
        { "oversized body in chunks",
            "POST /api/command HTTP/1.1\r\nHost: unit\r\nConnection: close\r\nContent-Type: application/json\r\n"
            "Transfer-Encoding: chunked\r\n\r\n1000\r\n"
                + QByteArray(4096, ' ') + "\r\n10\r\n{\"command\": \"X\"}\r\n0\r\n\r\n",
            413, nullptr },
        { "oversized body announced, never sent",
            "POST /api/command HTTP/1.1\r\nHost: unit\r\nConnection: close\r\nContent-Type: application/json\r\n"
            "Content-Length: 100000000\r\n\r\n",
            413, nullptr },
        // Wrong methods.
        { "read the command", request("GET", "/api/command"), 405, nullptr },
        { "put a command", request("PUT", "/api/command", R"({"command": "LAMPUP"})"), 405, nullptr },
        { "delete the command", request("DELETE", "/api/command"), 405, nullptr },
        { "ask for a cross-site post", request("OPTIONS", "/api/command"), 405, nullptr },
        { "post to the state", request("POST", "/api/state", R"({"command": "LAMPUP"})"), 405, nullptr },
        { "post to the page", request("POST", "/", R"({"command": "LAMPUP"})"), 405, nullptr },
        // Reads and their arguments.
        { "state", request("GET", "/api/state"), 200, nullptr },
        { "state, head only", request("HEAD", "/api/state"), 200, nullptr },
        { "status log", request("GET", "/api/status-log"), 200, nullptr },
        { "status log since a time", request("GET", "/api/status-log?since=18-12-2026%2009:30:00"), 200, nullptr },
        { "status log since nonsense", request("GET", "/api/status-log?since=yesterday"), 400, nullptr },
        { "command log", request("GET", "/api/log?lines=20"), 200, nullptr },
        { "command log of no lines", request("GET", "/api/log?lines=0"), 400, nullptr },
        { "command log of too many", request("GET", "/api/log?lines=1000000"), 400, nullptr },
        { "command log of words", request("GET", "/api/log?lines=all"), 400, nullptr },
        { "support download", request("GET", "/api/support"), 200, nullptr },
        { "unknown request", request("GET", "/api/shell?run=ls"), 404, nullptr },
        // The page's own folder and nothing else.
        { "the page", request("GET", "/"), 200, nullptr },
        { "its script", request("GET", "/app.js"), 200, nullptr },
        { "missing file", request("GET", "/missing.js"), 404, nullptr },
        { "up and out", request("GET", "/../outside.html"), 404, nullptr },
        { "up and out, encoded", request("GET", "/%2e%2e/outside.html"), 404, nullptr },
        { "up and out, slash encoded", request("GET", "/..%2foutside.html"), 404, nullptr },
        { "absolute path", request("GET", "//etc/passwd"), 404, nullptr },
        { "hidden file", request("GET", "/.hidden.js"), 404, nullptr },
        { "kind of file the page has none of", request("GET", "/index.html.bak"), 404, nullptr },
        { "link out of the folder", request("GET", "/leak.html"), 403, nullptr },
        { "oversized header",
            "GET / HTTP/1.1\r\nHost: unit\r\nConnection: close\r\nX-Pad: " + QByteArray(64 * 1024, 'a') + "\r\n\r\n",
            431, nullptr },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(commandFile(), kUntouched);
        const HttpAnswer answer = ask(c.request);
        // libmicrohttpd answers a header past its memory with 431 or, in older versions, 413.
        if (c.status == 431) {
            EXPECT_TRUE(answer.status == 431 || answer.status == 413) << answer.status;
        } else {
            EXPECT_EQ(answer.status, c.status) << answer.body.constData();
        }
        if (c.status == 200 && c.written != nullptr) {
            EXPECT_EQ(commandFileContent(), QByteArray(c.written) + '\n');
        }
        if (c.status == 200 && c.request.startsWith("POST")) {
            EXPECT_TRUE(QJsonDocument::fromJson(answer.body).object().contains(QStringLiteral("written")));
        }
        if (c.status != 200) {
            EXPECT_EQ(commandFileContent(), QByteArray(kUntouched));
            const QString reason
                = QJsonDocument::fromJson(answer.body).object().value(QStringLiteral("error")).toString();
            if (c.status != 431 && !c.request.startsWith("HEAD")) {
                EXPECT_FALSE(reason.isEmpty()) << answer.body.constData();
            }
        }
    }
    // The service still answers after all of that.
    EXPECT_EQ(ask(request("GET", "/api/state")).status, 200);
}

TEST_F(WebServiceOverHttp, OneControlIsOneWriteInPlace)
{
    struct stat before
    {
    };
    ASSERT_EQ(::stat(QFile::encodeName(commandFile()).constData(), &before), 0);
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, QFile::encodeName(commandFile()).constData(),
                  IN_CLOSE_WRITE | IN_MODIFY | IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB),
        0);

    const char* controls[] = { R"({"command": "LAMPUP"})", R"({"command": "LAMPUP"})",
        R"({"command": "SONDE", "argument": "1"})", R"({"command": "LAMPDOWN"})" };
    int closes = 0;
    int modifications = 0;
    int others = 0;
    for (const char* control : controls) {
        ASSERT_EQ(ask(post(control)).status, 200);
        commandFileContent(); // taken, as the controller does: the next control is written at once
        // The answer comes after the file was closed: every event of this control is queued by now.
        alignas(inotify_event) char buffer[4096];
        ssize_t got;
        int closesNow = 0;
        while ((got = ::read(watch, buffer, sizeof buffer)) > 0) {
            for (char* at = buffer; at < buffer + got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                closesNow += (event->mask & IN_CLOSE_WRITE) ? 1 : 0;
                modifications += (event->mask & IN_MODIFY) ? 1 : 0;
                others += (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB)) ? 1 : 0;
                at += sizeof(inotify_event) + event->len;
            }
        }
        EXPECT_EQ(closesNow, 1) << control;
        closes += closesNow;
    }
    ::close(watch);
    EXPECT_EQ(closes, 4);
    // The truncation and the one write of the line, per control; never replaced, moved or re-permitted.
    EXPECT_LE(modifications, 8);
    EXPECT_EQ(others, 0);
    struct stat after
    {
    };
    ASSERT_EQ(::stat(QFile::encodeName(commandFile()).constData(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(commandFileContent(), QByteArray("LAMPDOWN\n"));
}

TEST_F(WebServiceOverHttp, TheSameCommandTwiceIsWrittenTwiceFarEnoughApart)
{
    // Far enough apart that the controller does not take the second for the same rewrite as the first.
    QElapsedTimer clock;
    clock.start();
    ASSERT_EQ(ask(post(R"({"command": "LAMPUP"})")).status, 200);
    EXPECT_EQ(commandFileContent(), QByteArray("LAMPUP\n")); // taken by the controller at once
    ASSERT_EQ(ask(post(R"({"command": "LAMPUP"})")).status, 200);
    EXPECT_GE(clock.elapsed(), CommandFile::kSameCommandSpacingMs);
    EXPECT_EQ(commandFileContent(), QByteArray("LAMPUP\n"));
}

TEST_F(WebServiceOverHttp, ACommandWaitsForTheControllerToTakeTheOneBeforeButNotForever)
{
    // Nothing reads the file (no controller): the next command waits for the bound, then is written.
    ASSERT_EQ(ask(post(R"({"command": "LAMPUP"})")).status, 200);
    QElapsedTimer clock;
    clock.start();
    ASSERT_EQ(ask(post(R"({"command": "SONDE", "argument": "1"})")).status, 200);
    EXPECT_GE(clock.elapsed(), CommandFile::kTakenWaitMs / 2);
    // Read, as the controller reads it: the next command follows without that wait.
    EXPECT_EQ(commandFileContent(), QByteArray("SONDE 1\n"));
    clock.restart();
    ASSERT_EQ(ask(post(R"({"command": "LAMPDOWN"})")).status, 200);
    EXPECT_LT(clock.elapsed(), CommandFile::kTakenWaitMs / 2);
    EXPECT_EQ(commandFileContent(), QByteArray("LAMPDOWN\n"));
}

TEST_F(WebServiceOverHttp, TheRealPageIsServedWithItsAssets)
{
    Paths::setRoot(m_root.path());
    const WebService service(QStringLiteral(HX4471_WEB_PAGE_DIR));
    HttpServer server(service);
    ASSERT_EQ(server.listen(QStringLiteral("127.0.0.1:0")), QString());
    const HttpAnswer page = exchange(server.port(), request("GET", "/"));
    ASSERT_EQ(page.status, 200);
    EXPECT_TRUE(page.headers.contains("Content-Type: text/html"));
    // Every asset the page names is there, from the page's own folder: nothing is fetched from elsewhere.
    EXPECT_FALSE(page.body.contains("http://") || page.body.contains("https://"));
    for (const char* asset : { "/app.js", "/plot.js", "/style.css" }) {
        EXPECT_TRUE(page.body.contains(asset + 1)) << asset;
        EXPECT_EQ(exchange(server.port(), request("GET", asset)).status, 200) << asset;
    }
}

} // namespace
