// The round trip's second baseline: the bare echo's peer written with the controller's own means, a Qt event
// loop and a QTcpSocket, so that the table shows what Qt adds to a bare loop and what the controller adds to
// Qt. It connects to the app at HOST:PORT, greets it as the controller does, and sends back every line.
//   hx4471-bench-qtecho HOST PORT
#include <QAbstractSocket>
#include <QCoreApplication>
#include <QHostAddress>
#include <QTcpSocket>

#include <cstdio>

namespace {
constexpr char kGreeting[] = "Connected To Velmor\r\n";
}

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s HOST PORT\n", argv[0]);
        return 2;
    }
    QTcpSocket socket;
    QByteArray pending;
    QObject::connect(&socket, &QTcpSocket::connected, [&] {
        socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
        socket.write(kGreeting);
        socket.flush();
    });
    // The app ends its lines in CR; every complete line goes back as it came, written out at once.
    QObject::connect(&socket, &QTcpSocket::readyRead, [&] {
        pending += socket.readAll();
        int end;
        while ((end = pending.indexOf('\r')) >= 0) {
            socket.write(pending.constData(), end + 1);
            pending.remove(0, end + 1);
        }
        socket.flush();
    });
    QObject::connect(&socket, &QTcpSocket::disconnected, &application, &QCoreApplication::quit);
    QObject::connect(&socket, &QAbstractSocket::errorOccurred, &application, [&] {
        std::fprintf(stderr, "%s\n", qPrintable(socket.errorString()));
        QCoreApplication::exit(1);
    });
    socket.connectToHost(QHostAddress(QString::fromLocal8Bit(argv[1])), static_cast<quint16>(atoi(argv[2])));
    return QCoreApplication::exec();
}
