#include "web/httpserver.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "web/webservice.h"

namespace {

// Bounds for what a peer can make the service hold: the request line and headers must fit in the memory
// of one connection, only so many connections at once, and an idle one is dropped.
constexpr size_t kConnectionMemoryBytes = 32 * 1024;
constexpr unsigned int kMaxConnections = 32;
constexpr unsigned int kMaxConnectionsPerAddress = 16;
constexpr unsigned int kConnectionTimeoutSeconds = 15;
constexpr int kListenBacklog = 16;

// One request while its body arrives.
struct Pending
{
    QByteArray body;
    bool tooLarge = false;
};

MHD_Result addQueryValue(void* target, MHD_ValueKind, const char* key, const char* value)
{
    auto* query = static_cast<QMap<QString, QString>*>(target);
    query->insert(QString::fromUtf8(key), value ? QString::fromUtf8(value) : QString());
    return MHD_YES;
}

MHD_Result send(MHD_Connection* connection, const WebResponse& answer)
{
    MHD_Response* response = MHD_create_response_from_buffer(
        static_cast<size_t>(answer.body.size()), const_cast<char*>(answer.body.constData()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr)
        return MHD_NO;
    if (!answer.contentType.isEmpty())
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.contentType.constData());
    for (const auto& header : answer.headers)
        MHD_add_response_header(response, header.first.constData(), header.second.constData());
    const MHD_Result result = MHD_queue_response(connection, static_cast<unsigned int>(answer.status), response);
    MHD_destroy_response(response);
    return result;
}

MHD_Result onRequest(void* context, MHD_Connection* connection, const char* url, const char* method, const char*,
    const char* uploadData, size_t* uploadSize, void** requestContext)
{
    const WebService& service = *static_cast<const WebService*>(context);
    WebRequest request;
    request.method = method;
    request.path = url;
    MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, addQueryValue, &request.query);
    const char* type = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE);
    request.contentType = type ? type : "";

    auto* pending = static_cast<Pending*>(*requestContext);
    if (pending == nullptr) {
        // First call: the headers are in, the body (if any) follows in further calls. A body announced
        // larger than the bound is answered at once, unread: the library then closes the connection.
        const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
        if (length != nullptr && QByteArray(length).toLongLong() > WebService::kMaxBodyBytes) {
            request.bodyTooLarge = true;
            return send(connection, service.handle(request));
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
    return send(connection, service.handle(request));
}

void onCompleted(void*, MHD_Connection*, void** requestContext, MHD_RequestTerminationCode)
{
    delete static_cast<Pending*>(*requestContext);
    *requestContext = nullptr;
}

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

HttpServer::HttpServer(const WebService& service)
    : m_service(service)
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
    m_daemon = MHD_start_daemon(MHD_USE_AUTO_INTERNAL_THREAD | MHD_USE_ERROR_LOG, 0, nullptr, nullptr, onRequest,
        const_cast<WebService*>(&m_service), MHD_OPTION_LISTEN_SOCKET, m_socket, MHD_OPTION_NOTIFY_COMPLETED,
        onCompleted, nullptr, MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemoryBytes, MHD_OPTION_CONNECTION_LIMIT,
        kMaxConnections, MHD_OPTION_PER_IP_CONNECTION_LIMIT, kMaxConnectionsPerAddress, MHD_OPTION_CONNECTION_TIMEOUT,
        kConnectionTimeoutSeconds, MHD_OPTION_END);
    if (m_daemon == nullptr)
        return QStringLiteral("the HTTP library did not start");
    m_socket = -1; // the library closes it when it stops
    return QString();
}

int HttpServer::port() const
{
    return m_port;
}

void HttpServer::stop()
{
    if (m_daemon != nullptr) {
        MHD_stop_daemon(m_daemon);
        m_daemon = nullptr;
    }
    if (m_socket >= 0) {
        ::close(m_socket);
        m_socket = -1;
    }
}
