#pragma once

#include <QString>

struct MHD_Daemon;
class WebService;

// The HTTP side of the service on libmicrohttpd: one thread of the library's own serves every connection in
// turn, so requests never run side by side (two controls are written one after the other).
class HttpServer
{
public:
    explicit HttpServer(const WebService& service);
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

private:
    const WebService& m_service;
    MHD_Daemon* m_daemon = nullptr;
    int m_socket = -1;
    int m_port = 0;
};
