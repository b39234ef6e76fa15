#include "web/httpserver.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "web/webservice.h"

// The open connections the watchdog keeps an eye on.
struct HttpServer::Connection
{
    int fd = -1;
    // Since when the connection has waited for a whole request: from its start, or the end of its last answer.
    std::chrono::steady_clock::time_point waitingSince;
    bool answering = false; // its request is in and is being answered (or its command written)
    bool closing = false; // shut down by the watchdog or to make room: the library closes it next
};

namespace {

// Bounds for what a peer can make the service hold: the request line and headers must fit in the memory
// of one connection, and one that stops reading its answer is dropped after a while.
constexpr size_t kConnectionMemoryBytes = 32 * 1024;
constexpr unsigned int kIdleBetweenBytesSeconds = 15;
constexpr int kListenBacklog = 16;
// How often the watchdog looks at the connections' waits: a tenth of the whole-request bound at the least.
constexpr int kWatchStepMs = 250;

// One request while its body arrives, and a command's answer once the writer is done with it.
struct Pending
{
    QByteArray body;
    bool tooLarge = false;
    bool submitted = false; // its command is with the writer, the connection set aside
    std::atomic<bool> ready { false };
    WebRequest request;
    WebResponse answer;
};

MHD_Result addQueryValue(void* target, MHD_ValueKind, const char* key, const char* value)
{
    auto* query = static_cast<QMap<QString, QString>*>(target);
    query->insert(QString::fromUtf8(key), value ? QString::fromUtf8(value) : QString());
    return MHD_YES;
}

QByteArray header(MHD_Connection* connection, const char* name)
{
    const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
    return value ? QByteArray(value) : QByteArray();
}

MHD_Result send(MHD_Connection* connection, const WebResponse& answer)
{
    MHD_Response* response = MHD_create_response_from_buffer(
        static_cast<size_t>(answer.body.size()), const_cast<char*>(answer.body.constData()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr)
        return MHD_NO;
    if (!answer.contentType.isEmpty())
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.contentType.constData());
    for (const auto& field : answer.headers)
        MHD_add_response_header(response, field.first.constData(), field.second.constData());
    const MHD_Result result = MHD_queue_response(connection, static_cast<unsigned int>(answer.status), response);
    MHD_destroy_response(response);
    return result;
}

} // namespace

// The library's callbacks, all on its one thread.
struct HttpServer::Callbacks
{
    static HttpServer::Connection* tracked(MHD_Connection* connection)
    {
        const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        return info ? static_cast<HttpServer::Connection*>(info->socket_context) : nullptr;
    }

    static void setAnswering(HttpServer& server, MHD_Connection* connection, bool answering)
    {
        HttpServer::Connection* tracked = Callbacks::tracked(connection);
        if (tracked == nullptr)
            return;
        const std::lock_guard<std::mutex> lock(server.m_mutex);
        tracked->answering = answering;
        tracked->waitingSince = std::chrono::steady_clock::now();
    }

    static MHD_Result answer(HttpServer& server, MHD_Connection* connection, const WebResponse& response)
    {
        setAnswering(server, connection, true);
        return send(connection, response);
    }

    static void onConnection(
        void* context, MHD_Connection* connection, void** socketContext, MHD_ConnectionNotificationCode code)
    {
        HttpServer& server = *static_cast<HttpServer*>(context);
        const std::lock_guard<std::mutex> lock(server.m_mutex);
        auto& open = server.m_connections;
        if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
            // Told before the library closes the socket: the watchdog never shuts down a number reused since.
            auto* gone = static_cast<HttpServer::Connection*>(*socketContext);
            open.erase(std::remove(open.begin(), open.end(), gone), open.end());
            delete gone;
            *socketContext = nullptr;
            return;
        }
        const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        auto* fresh = new HttpServer::Connection;
        fresh->fd = info ? info->connect_fd : -1;
        fresh->waitingSince = std::chrono::steady_clock::now();
        *socketContext = fresh;
        open.push_back(fresh);
        // Room for new clients: peers that hold connections without finishing a request (or idle keep-alive
        // ones) give way, the one that has waited longest first.
        const auto now = std::chrono::steady_clock::now();
        int live = 0;
        for (const HttpServer::Connection* c : open)
            live += c->closing ? 0 : 1;
        if (live <= server.m_limits.roomAt)
            return;
        HttpServer::Connection* oldest = nullptr;
        for (HttpServer::Connection* c : open) {
            if (c == fresh || c->closing || c->answering
                || now - c->waitingSince < std::chrono::milliseconds(server.m_limits.evictableAfterMs))
                continue;
            if (oldest == nullptr || c->waitingSince < oldest->waitingSince)
                oldest = c;
        }
        if (oldest != nullptr && oldest->fd >= 0) {
            oldest->closing = true;
            ::shutdown(oldest->fd, SHUT_RDWR);
        }
    }

    static MHD_Result onRequest(void* context, MHD_Connection* connection, const char* url, const char* method,
        const char*, const char* uploadData, size_t* uploadSize, void** requestContext)
    {
        HttpServer& server = *static_cast<HttpServer*>(context);
        const WebService& service = server.m_service;
        auto* pending = static_cast<Pending*>(*requestContext);
        if (pending != nullptr && pending->submitted) {
            // Called again once the writer resumed the connection: its answer is ready.
            if (!pending->ready.load(std::memory_order_acquire))
                return MHD_YES;
            return send(connection, pending->answer);
        }

        WebRequest request;
        request.method = method;
        request.path = url;
        MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, addQueryValue, &request.query);
        request.contentType = header(connection, MHD_HTTP_HEADER_CONTENT_TYPE);
        request.host = header(connection, MHD_HTTP_HEADER_HOST);
        request.origin = header(connection, "Origin");
        request.fetchSite = header(connection, "Sec-Fetch-Site");
        request.acceptEncoding = header(connection, MHD_HTTP_HEADER_ACCEPT_ENCODING);

        if (pending == nullptr) {
            // First call: the headers are in, the body (if any) follows in further calls. A body announced
            // larger than the bound is answered at once, unread: the library then closes the connection.
            const QByteArray length = header(connection, MHD_HTTP_HEADER_CONTENT_LENGTH);
            if (!length.isNull() && length.toLongLong() > WebService::kMaxBodyBytes) {
                request.bodyTooLarge = true;
                return answer(server, connection, service.handle(request));
            }
            *requestContext = new Pending;
            return MHD_YES;
        }
        if (*uploadSize != 0) {
            // A body sent in chunks, past the bound: the rest is read and dropped, the answer says why.
            if (pending->body.size() + static_cast<qint64>(*uploadSize) > WebService::kMaxBodyBytes)
                pending->tooLarge = true;
            else
                pending->body.append(uploadData, static_cast<int>(*uploadSize));
            *uploadSize = 0;
            return MHD_YES;
        }
        request.body = pending->body;
        request.bodyTooLarge = pending->tooLarge;
        WebResponse response = service.handle(request);
        if (response.command.isEmpty())
            return answer(server, connection, response);

        // A command: written by the writer's thread, which may wait up to a second for the controller to
        // take it; the connection is set aside meanwhile and the library's thread serves the others.
        setAnswering(server, connection, true);
        pending->submitted = true;
        pending->request = request;
        MHD_suspend_connection(connection);
        const QString line = response.command;
        server.m_writer.submit(line, [&service, pending, connection, line](const CommandFile::Outcome& outcome) {
            pending->answer = service.commandAnswer(pending->request, line, outcome);
            pending->ready.store(true, std::memory_order_release);
            MHD_resume_connection(connection);
        });
        return MHD_YES;
    }

    static void onCompleted(
        void* context, MHD_Connection* connection, void** requestContext, MHD_RequestTerminationCode)
    {
        delete static_cast<Pending*>(*requestContext);
        *requestContext = nullptr;
        // Kept alive, it waits for its next request from now.
        setAnswering(*static_cast<HttpServer*>(context), connection, false);
    }
};

namespace {

// Splits "ADDRESS:PORT" into a socket address; an empty address means every address.
bool parseAddress(const QString& text, sockaddr_storage& address, socklen_t& length, QString& why)
{
    const int colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon < 0) {
        why = QStringLiteral("give ADDRESS:PORT");
        return false;
    }
    QString host = text.left(colon);
    bool ok = false;
    const int port = text.mid(colon + 1).toInt(&ok);
    if (!ok || port < 0 || port > 65535) {
        why = QStringLiteral("no port in %1").arg(text);
        return false;
    }
    std::memset(&address, 0, sizeof address);
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    if (host.isEmpty() || host == QLatin1String("*"))
        host = QStringLiteral("::");
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    const QByteArray hostBytes = host.toLatin1();
    if (inet_pton(AF_INET, hostBytes.constData(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        length = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, hostBytes.constData(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof(sockaddr_in6);
    } else {
        why = QStringLiteral("not an address: %1 (give numbers, such as 127.0.0.1 or [::1])").arg(host);
        return false;
    }
    return true;
}

QString systemError(const char* what)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromLocal8Bit(std::strerror(errno)));
}

} // namespace

HttpServer::HttpServer(const WebService& service, const Limits& limits)
    : m_service(service)
    , m_limits(limits)
{ }

HttpServer::~HttpServer()
{
    stop();
}

QString HttpServer::listen(const QString& text)
{
    sockaddr_storage address;
    socklen_t length = 0;
    QString why;
    if (!parseAddress(text, address, length, why))
        return why;
    const bool everywhere = address.ss_family == AF_INET6
        && IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr);
    m_socket = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_socket < 0 && everywhere && errno == EAFNOSUPPORT) {
        // A system without IPv6: every IPv4 address then.
        const auto port = reinterpret_cast<sockaddr_in6*>(&address)->sin6_port;
        std::memset(&address, 0, sizeof address);
        reinterpret_cast<sockaddr_in*>(&address)->sin_family = AF_INET;
        reinterpret_cast<sockaddr_in*>(&address)->sin_port = port;
        length = sizeof(sockaddr_in);
        m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    }
    if (m_socket < 0)
        return systemError("socket");
    const int on = 1;
    const int off = 0;
    ::setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (address.ss_family == AF_INET6 && everywhere)
        ::setsockopt(m_socket, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off); // IPv4 peers too
    if (::bind(m_socket, reinterpret_cast<sockaddr*>(&address), length) != 0)
        return systemError(qPrintable(QStringLiteral("cannot listen on %1").arg(text)));
    if (::listen(m_socket, kListenBacklog) != 0)
        return systemError("listen");
    sockaddr_storage bound;
    socklen_t boundLength = sizeof bound;
    ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&bound), &boundLength);
    m_port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);

    // The socket is made here rather than by the library so that any address form and port 0 work alike
    // with every libmicrohttpd the unit's systems carry.
    // The phone is one address, and so is the relay of a simulated unit: no limit per address below the
    // whole, the room kept for new clients does that work.
    const auto connections = static_cast<unsigned int>(m_limits.maxConnections);
    m_daemon = MHD_start_daemon(MHD_USE_AUTO_INTERNAL_THREAD | MHD_USE_ERROR_LOG | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr,
        nullptr, Callbacks::onRequest, this, MHD_OPTION_LISTEN_SOCKET, m_socket, MHD_OPTION_NOTIFY_COMPLETED,
        Callbacks::onCompleted, this, MHD_OPTION_NOTIFY_CONNECTION, Callbacks::onConnection, this,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemoryBytes, MHD_OPTION_CONNECTION_LIMIT, connections,
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, connections, MHD_OPTION_CONNECTION_TIMEOUT, kIdleBetweenBytesSeconds,
        MHD_OPTION_END);
    if (m_daemon == nullptr)
        return QStringLiteral("the HTTP library did not start");
    m_socket = -1; // the library closes it when it stops
    m_stopping = false;
    m_watchdog = std::thread([this] { watch(); });
    return QString();
}

int HttpServer::port() const
{
    return m_port;
}

void HttpServer::watch()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto bound = std::chrono::seconds(m_limits.requestSeconds);
    const auto evictable = std::chrono::milliseconds(m_limits.evictableAfterMs);
    while (!m_wake.wait_for(lock, std::chrono::milliseconds(kWatchStepMs), [this] { return m_stopping; })) {
        const auto now = std::chrono::steady_clock::now();
        int live = 0;
        for (Connection* c : m_connections) {
            // Shut down, not closed: the socket stays the library's, which closes it and tells us so.
            if (!c->answering && !c->closing && c->fd >= 0 && now - c->waitingSince > bound) {
                c->closing = true;
                ::shutdown(c->fd, SHUT_RDWR);
            }
            live += c->closing ? 0 : 1;
        }
        // Room for new clients even when no new one gets in to ask for it: peers that opened many
        // connections at once are only evictable a moment later, and the library turns away any connection
        // past its limit before it is ours to see.
        while (live > m_limits.roomAt) {
            Connection* oldest = nullptr;
            for (Connection* c : m_connections) {
                if (!c->closing && !c->answering && c->fd >= 0 && now - c->waitingSince >= evictable
                    && (oldest == nullptr || c->waitingSince < oldest->waitingSince))
                    oldest = c;
            }
            if (oldest == nullptr)
                break;
            oldest->closing = true;
            ::shutdown(oldest->fd, SHUT_RDWR);
            --live;
        }
    }
}

void HttpServer::stop()
{
    // Commands still with the writer are answered first: the library stops only with no connection set aside.
    m_writer.stop();
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_wake.notify_all();
    }
    if (m_watchdog.joinable())
        m_watchdog.join();
    if (m_daemon != nullptr) {
        MHD_stop_daemon(m_daemon);
        m_daemon = nullptr;
    }
    if (m_socket >= 0) {
        ::close(m_socket);
        m_socket = -1;
    }
}
