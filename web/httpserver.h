#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <QString>

#include "web/commandwriter.h"

struct MHD_Daemon;
class WebService;

// What HttpServer lets a connection hold.
struct HttpLimits
{
    int maxConnections = 32; // at once, from every address together (the phone is one address)
    // Past this many open connections, a new one closes the one that has waited longest for its request.
    int roomAt = 24;
    // From a connection's start, or the end of its last answer, to the whole of its next request. Time a
    // page's poll (a second) and a phone's slow link use without a fraction of it; a peer that sends a
    // header line now and then is closed after it.
    int requestSeconds = 10;
    // A connection that has waited less than this is not closed to make room: it is likely a client that
    // has just connected and is sending its request.
    int evictableAfterMs = 500;
};

// The HTTP side of the service on libmicrohttpd: one thread of the library's own serves every connection in
// turn, so requests never run side by side. A command is handed to a CommandWriter and its connection set
// aside until the writer is done, so that its wait holds no other request. A watchdog thread of its own
// bounds the time a connection may take to send a whole request, and makes room for new clients when the
// connections run short.
class HttpServer
{
public:
    using Limits = HttpLimits;

    explicit HttpServer(const WebService& service, const Limits& limits = Limits());
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Listens on "ADDRESS:PORT" ("[::1]:8080", "127.0.0.1:0", ":80" for every address); port 0 takes a free
    // one. Returns an empty text on success, else the reason.
    QString listen(const QString& address);
    // The port listened on.
    int port() const;
    // Stops listening and ends the library's thread.
    void stop();

    // What the library calls; public for its C callbacks only.
    struct Connection;
    struct Callbacks;

private:
    void watch();

    const WebService& m_service;
    const Limits m_limits;
    MHD_Daemon* m_daemon = nullptr;
    int m_socket = -1;
    int m_port = 0;
    CommandWriter m_writer;
    // The open connections, kept by the library's thread as they start and end; read by the watchdog.
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::vector<Connection*> m_connections;
    std::thread m_watchdog;
};
