// The round trip's baseline: a minimal peer in the controller's place on the app link. It connects to the app
// at HOST:PORT, greets it as the controller does, and sends back every line it receives, at once.
//   hx4471-bench-echo HOST PORT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
constexpr char kGreeting[] = "Connected To Velmor\r\n";

bool sendAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s HOST PORT\n", argv[0]);
        return 2;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
    if (fd < 0 || ::inet_pton(AF_INET, argv[1], &address.sin_addr) != 1
        || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("connect");
        return 1;
    }
    // The controller writes each answer out at once too (Qt's sockets set no delay on writes it flushes).
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (!sendAll(fd, kGreeting, sizeof kGreeting - 1))
        return 1;
    // The app ends its lines in CR; every complete line goes back as it came.
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            return 0;
        pending.append(buffer, static_cast<size_t>(got));
        size_t end;
        while ((end = pending.find('\r')) != std::string::npos) {
            if (!sendAll(fd, pending.data(), end + 1))
                return 0;
            pending.erase(0, end + 1);
        }
    }
}
