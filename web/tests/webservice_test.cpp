// The service's interface as a browser or a script meets it: every control the controller knows, the
// arguments, odd and oversized input, wrong methods and paths outside the page's folder. Whatever is refused
// leaves the web command file as it was.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <utime.h>
#include <zlib.h>

#include <atomic>
#include <thread>
#include <vector>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "platform/paths.h"
#include "web/commandfile.h"
#include "web/httpserver.h"
#include "web/tests/httpclient.h"
#include "web/unitfiles.h"
#include "web/webservice.h"

namespace {

constexpr char kUntouched[] = "UNTOUCHED\n";

// The controller's side of the web command file, as far as the writer can tell: it reads the file each time
// a write of it ends.
class ControllerStandIn
{
public:
    explicit ControllerStandIn(const QString& path)
        : m_path(QFile::encodeName(path))
    {
        m_inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ::inotify_add_watch(m_inotify, m_path.constData(), IN_CLOSE_WRITE);
        m_thread = std::thread([this] { run(); });
    }
    ~ControllerStandIn()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_inotify);
    }

private:
    void run()
    {
        while (!m_stop) {
            pollfd ready { m_inotify, POLLIN, 0 };
            if (::poll(&ready, 1, 50) <= 0)
                continue;
            char buffer[4096];
            while (::read(m_inotify, buffer, sizeof buffer) > 0) { }
            const int fd = ::open(m_path.constData(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                while (::read(fd, buffer, sizeof buffer) > 0) { }
                ::close(fd);
            }
        }
    }

    QByteArray m_path;
    int m_inotify = -1;
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
};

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
        WebService::Options options;
        options.hostNames << QStringLiteral("unit");
        m_service = std::make_unique<WebService>(m_page.path(), options);
        m_server = std::make_unique<HttpServer>(*m_service);
        ASSERT_EQ(m_server->listen(QStringLiteral("127.0.0.1:0")), QString());
        m_controller = std::make_unique<ControllerStandIn>(commandFile());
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
    std::unique_ptr<ControllerStandIn> m_controller; // reset: no controller reads the command file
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

TEST_F(WebServiceOverHttp, ACommandNotTakenIsSaidSoAndHoldsNoOtherRequest)
{
    // Taken by the controller: said so at once.
    HttpAnswer taken = ask(post(R"({"command": "LAMPUP"})"));
    ASSERT_EQ(taken.status, 200);
    EXPECT_TRUE(QJsonDocument::fromJson(taken.body).object().value(QStringLiteral("taken")).toBool());

    // No controller reads the file: written, and said to be not taken once the wait is over. Meanwhile every
    // other request is answered, the state many times over.
    m_controller.reset();
    std::atomic<bool> answered { false };
    HttpAnswer notTaken;
    std::thread command([&] {
        notTaken = ask(post(R"({"command": "SONDE", "argument": "1"})"));
        answered = true;
    });
    int statesMeanwhile = 0;
    while (!answered) {
        const HttpAnswer state = ask(request("GET", "/api/state"));
        EXPECT_EQ(state.status, 200);
        statesMeanwhile += answered ? 0 : 1;
    }
    command.join();
    EXPECT_GE(statesMeanwhile, 3);
    ASSERT_EQ(notTaken.status, 202) << notTaken.body.constData();
    const QJsonObject answer = QJsonDocument::fromJson(notTaken.body).object();
    EXPECT_EQ(answer.value(QStringLiteral("written")).toString(), QStringLiteral("SONDE 1"));
    EXPECT_FALSE(answer.value(QStringLiteral("taken")).toBool());
    EXPECT_GE(answer.value(QStringLiteral("waited_ms")).toInt(), CommandFile::kTakenWaitMs);
    EXPECT_FALSE(answer.value(QStringLiteral("reason")).toString().isEmpty());
    EXPECT_EQ(commandFileContent(), QByteArray("SONDE 1\n"));

    // Read late, as a busy controller does: the next command is written without a wait and taken.
    m_controller = std::make_unique<ControllerStandIn>(commandFile());
    taken = ask(post(R"({"command": "LAMPDOWN"})"));
    ASSERT_EQ(taken.status, 200);
    EXPECT_TRUE(QJsonDocument::fromJson(taken.body).object().value(QStringLiteral("taken")).toBool());
    EXPECT_LT(QJsonDocument::fromJson(taken.body).object().value(QStringLiteral("waited_ms")).toInt(),
        CommandFile::kTakenWaitMs);
}

QByteArray requestFrom(const QByteArray& method, const QByteArray& path, const QByteArray& host,
    const QByteArray& origin, const QByteArray& fetchSite = QByteArray())
{
    QByteArray text = method + ' ' + path + " HTTP/1.1\r\n";
    if (!host.isNull())
        text += "Host: " + host + "\r\n";
    if (!origin.isNull())
        text += "Origin: " + origin + "\r\n";
    if (!fetchSite.isNull())
        text += "Sec-Fetch-Site: " + fetchSite + "\r\n";
    text += "Connection: close\r\n";
    if (method == "POST")
        text += "Content-Type: application/json\r\nContent-Length: 19\r\n\r\n{\"command\":\"RESET\"}";
    else
        text += "\r\n";
    return text;
}

TEST_F(WebServiceOverHttp, OnlyTheUnitsOwnNamesAndItsOwnPageAreServed)
{
    struct HostCase
    {
        const char* name;
        QByteArray request;
        int status;
    };
    const HostCase cases[] = {
        // The unit's own addresses and names, with or without a port.
        { "loopback address", requestFrom("GET", "/api/state", "127.0.0.1:8080", QByteArray()), 200 },
        { "loopback IPv6", requestFrom("GET", "/api/state", "[::1]:80", QByteArray()), 200 },
        { "localhost", requestFrom("GET", "/", "localhost", QByteArray()), 200 },
        { "a name the package sets", requestFrom("GET", "/", "UNIT.", QByteArray()), 200 },
        { "no Host at all (HTTP/1.0 from a script)", "GET /api/state HTTP/1.0\r\n\r\n", 200 },
        { "a control from the unit's own page", requestFrom("POST", "/api/command", "unit", "http://unit"), 200 },
        { "the same, by its address", requestFrom("POST", "/api/command", "127.0.0.1:8080", "http://127.0.0.1:8080"),
            200 },
        { "a download asked for by the page itself",
            requestFrom("GET", "/api/support", "unit", QByteArray(), "same-origin"), 200 },
        // A name that resolves to the unit but is not its own (DNS rebinding), or no name at all.
        { "a foreign name, state", requestFrom("GET", "/api/state", "attacker.example", QByteArray()), 403 },
        { "a foreign name, page", requestFrom("GET", "/", "attacker.example:80", QByteArray()), 403 },
        { "a foreign name, control", requestFrom("POST", "/api/command", "attacker.example", "http://attacker.example"),
            403 },
        { "a foreign name, support archive",
            requestFrom("GET", "/api/support", "rebind.attacker.example", QByteArray()), 403 },
        { "an address not the unit's", requestFrom("GET", "/api/state", "192.0.2.7", QByteArray()), 403 },
        { "an empty Host", requestFrom("GET", "/api/state", "", QByteArray()), 403 },
        // Another site's page working the unit under its own name.
        { "a control from another site", requestFrom("POST", "/api/command", "unit", "http://attacker.example"), 403 },
        { "a control from another port", requestFrom("POST", "/api/command", "unit", "http://unit:8081"), 403 },
        { "a control from a sandboxed frame", requestFrom("POST", "/api/command", "unit", "null"), 403 },
        { "a control from https of the name", requestFrom("POST", "/api/command", "unit", "https://unit"), 403 },
        { "a download linked from another site", requestFrom("GET", "/api/support", "unit", QByteArray(), "cross-site"),
            403 },
        { "a state read by another site's script", requestFrom("GET", "/api/state", "unit", "http://attacker.example"),
            403 },
    };
    for (const HostCase& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(commandFile(), kUntouched);
        const HttpAnswer answer = ask(c.request);
        EXPECT_EQ(answer.status, c.status) << answer.body.constData();
        if (c.status == 403) {
            EXPECT_TRUE(answer.headers.contains("Content-Type: application/json"));
            EXPECT_FALSE(
                QJsonDocument::fromJson(answer.body).object().value(QStringLiteral("error")).toString().isEmpty());
            EXPECT_EQ(commandFileContent(), QByteArray(kUntouched));
        }
    }
}

// Peers that each open a connection and send a header line now and then, never the request's end.
class SlowPeers
{
public:
    SlowPeers(int port, int count)
    {
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address {};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<uint16_t>(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                const QByteArray start = "GET / HTTP/1.1\r\nHost: unit\r\n";
                ::send(fd, start.constData(), static_cast<size_t>(start.size()), MSG_NOSIGNAL);
            }
            m_fds.push_back(fd);
        }
        m_closed = std::make_unique<std::atomic<bool>[]>(m_fds.size());
        m_thread = std::thread([this] {
            while (!m_stop) {
                for (size_t i = 0; i < m_fds.size(); ++i) {
                    // Closed by the service: a read finds the end (or the connection reset).
                    char byte;
                    const ssize_t got = ::recv(m_fds[i], &byte, 1, MSG_DONTWAIT);
                    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
                        m_closed[i] = true;
                    else
                        ::send(m_fds[i], "X-Slow: 1\r\n", 11, MSG_NOSIGNAL);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    ~SlowPeers()
    {
        m_stop = true;
        m_thread.join();
        for (int fd : m_fds)
            ::close(fd);
    }
    // Whether the service has closed every one of them, waiting up to the deadline.
    bool allClosed(int deadlineMs)
    {
        QDeadlineTimer deadline(deadlineMs);
        for (;;) {
            bool all = true;
            for (size_t i = 0; i < m_fds.size(); ++i)
                all = all && m_closed[i];
            if (all)
                return true;
            if (deadline.hasExpired())
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

private:
    std::vector<int> m_fds;
    std::unique_ptr<std::atomic<bool>[]> m_closed; // one per peer, set by the peers' thread
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
};

TEST_F(WebServiceOverHttp, IdleConnectionsCannotKeepThePageAway)
{
    // As many slow peers as the service takes at once, and a bound on the whole request longer than the
    // client waits: only the room kept for new clients lets it in.
    {
        HttpServer::Limits limits;
        limits.requestSeconds = 60;
        HttpServer server(*m_service, limits);
        ASSERT_EQ(server.listen(QStringLiteral("127.0.0.1:0")), QString());
        SlowPeers peers(server.port(), limits.maxConnections);
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(exchange(server.port(), request("GET", "/api/state"), 5000).status, 200) << i;
        }
    }
    // A short bound: every slow peer is closed, however often it sends, and a new client is answered
    // meanwhile.
    HttpServer::Limits limits;
    limits.requestSeconds = 1;
    HttpServer server(*m_service, limits);
    ASSERT_EQ(server.listen(QStringLiteral("127.0.0.1:0")), QString());
    SlowPeers peers(server.port(), 8);
    EXPECT_EQ(exchange(server.port(), request("GET", "/api/state")).status, 200);
    EXPECT_TRUE(peers.allClosed(10000));
}

TEST_F(WebServiceOverHttp, TheStateCostsNoWaitWithoutAConfigurationFile)
{
    // A state file written a while ago, and no configuration file: nothing to wait for.
    const QByteArray state = QFile::encodeName(m_root.path() + QStringLiteral("/home/pi/HX4471/bin/HX4471.ini"));
    const utimbuf longAgo { 1000000000, 1000000000 };
    ASSERT_EQ(::utime(state.constData(), &longAgo), 0);
    ASSERT_FALSE(QFile::exists(Paths::resolve(QLatin1String(Paths::kConfigFile))));
    const int before = UnitFiles::settleWaits();
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(ask(request("GET", "/api/state")).status, 200);
    EXPECT_EQ(UnitFiles::settleWaits(), before);
    // A configuration file written just now is waited for, once it is there: the count sees the waits.
    writeFile(Paths::resolve(QLatin1String(Paths::kConfigFile)), "[Coiler]\nModel=x60\n");
    ASSERT_EQ(ask(request("GET", "/api/state")).status, 200);
    EXPECT_GT(UnitFiles::settleWaits(), before);
}

QByteArray gunzip(const QByteArray& data)
{
    z_stream stream {};
    if (inflateInit2(&stream, 15 + 16) != Z_OK)
        return QByteArray();
    QByteArray out(1 << 20, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = inflate(&stream, Z_FINISH);
    out.resize(static_cast<int>(stream.total_out));
    inflateEnd(&stream);
    return result == Z_STREAM_END ? out : QByteArray();
}

TEST_F(WebServiceOverHttp, DownloadsAndCompressedAnswers)
{
    QByteArray log = "timestamp,battery voltage [mV],battery current [mA]\n";
    for (int hour = 0; hour < 24; ++hour)
        log += QStringLiteral("17-12-2026 %1:00:00,%2,-420\n")
                   .arg(hour, 2, 10, QLatin1Char('0'))
                   .arg(7400 - hour)
                   .toLatin1();
    writeFile(Paths::resolve(QLatin1String(Paths::kStatusLog)), log);
    writeFile(Paths::resolve(QLatin1String(Paths::kCommandLog)),
        "17-12-2026 10:00:00,1,Battery voltage low\n17-12-2026 10:00:01,4,more\nand a second line\n");

    // The status log gzipped for a browser that takes it, plain for one that does not: the same rows.
    const QByteArray plainAsk = request("GET", "/api/status-log");
    QByteArray zippedAsk = plainAsk;
    zippedAsk.replace("Connection: close\r\n", "Connection: close\r\nAccept-Encoding: gzip, deflate\r\n");
    const HttpAnswer plain = ask(plainAsk);
    const HttpAnswer zipped = ask(zippedAsk);
    ASSERT_EQ(plain.status, 200);
    ASSERT_EQ(zipped.status, 200);
    EXPECT_FALSE(plain.headers.contains("Content-Encoding"));
    EXPECT_TRUE(zipped.headers.contains("Content-Encoding: gzip"));
    EXPECT_LT(zipped.body.size(), plain.body.size() / 3);
    EXPECT_EQ(gunzip(zipped.body), plain.body);
    EXPECT_EQ(QJsonDocument::fromJson(plain.body).array().size(), 24);

    // Only the new rows, since the last one a page has.
    const HttpAnswer since = ask(request("GET", "/api/status-log?since=17-12-2026%2022:00:00"));
    EXPECT_EQ(QJsonDocument::fromJson(since.body).array().size(), 2);

    // The CSV of a range, with its header, for a spreadsheet; named after its range.
    const HttpAnswer csv
        = ask(request("GET", "/api/status-log.csv?from=17-12-2026%2010:00:00&to=17-12-2026%2011:00:00"));
    ASSERT_EQ(csv.status, 200);
    EXPECT_TRUE(csv.headers.contains("Content-Type: text/csv"));
    EXPECT_TRUE(csv.headers.contains("attachment; filename=\"status_log_20261217-1000_20261217-1100.csv\""));
    EXPECT_EQ(csv.body,
        QByteArray("timestamp,battery voltage [mV],battery current [mA]\r\n17-12-2026 10:00:00,7390,-420\r\n"
                   "17-12-2026 11:00:00,7389,-420\r\n"));
    EXPECT_EQ(ask(request("GET", "/api/status-log.csv?from=soon")).status, 400);

    // The command log as the file holds it.
    const HttpAnswer text = ask(request("GET", "/api/command-log.txt"));
    ASSERT_EQ(text.status, 200);
    EXPECT_TRUE(text.headers.contains("Content-Type: text/plain"));
    EXPECT_TRUE(text.body.endsWith("more\nand a second line\n"));
}

TEST_F(WebServiceOverHttp, TheRealPageIsServedWithItsAssets)
{
    Paths::setRoot(m_root.path());
    WebService::Options options;
    options.hostNames << QStringLiteral("unit");
    const WebService service(QStringLiteral(HX4471_WEB_PAGE_DIR), options);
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
