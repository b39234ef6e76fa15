#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QByteArray>
#include <QDeadlineTimer>

// A bare HTTP exchange with the service on 127.0.0.1: the request goes out byte for byte as given (odd
// ones too), the answer is read until the service closes the connection or the deadline passes.
struct HttpAnswer
{
    int status = 0; // 0: no answer
    QByteArray headers;
    QByteArray body;
};

inline HttpAnswer exchange(int port, const QByteArray& request, int timeoutMs = 5000)
{
    HttpAnswer answer;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return answer;
    }
    // The service may answer and close before all of an oversized request is sent.
    ::send(fd, request.constData(), static_cast<size_t>(request.size()), MSG_NOSIGNAL);
    QByteArray received;
    QDeadlineTimer deadline(timeoutMs);
    char buffer[4096];
    while (!deadline.hasExpired()) {
        pollfd wait { fd, POLLIN, 0 };
        if (::poll(&wait, 1, static_cast<int>(deadline.remainingTime())) <= 0)
            break;
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            break;
        received.append(buffer, static_cast<int>(got));
    }
    ::close(fd);
    const int end = received.indexOf("\r\n\r\n");
    if (!received.startsWith("HTTP/1.") || end < 0)
        return answer;
    answer.status = received.mid(9, 3).toInt();
    answer.headers = received.left(end);
    answer.body = received.mid(end + 4);
    return answer;
}

// A request with Connection: close, so that the answer ends with the connection.
inline QByteArray request(const QByteArray& method, const QByteArray& path, const QByteArray& body = QByteArray(),
    const QByteArray& contentType = "application/json")
{
    QByteArray text = method + ' ' + path + " HTTP/1.1\r\nHost: unit\r\nConnection: close\r\n";
    if (!body.isNull() || method == "POST") {
        if (!contentType.isEmpty())
            text += "Content-Type: " + contentType + "\r\n";
        text += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    }
    return text + "\r\n" + body;
}
