// hx4471-web: the unit's local web page and its small HTTP interface, a program of its own beside the
// controller. It reads the unit's files and writes only the web command file, under the same root as the
// controller ("/" on the unit).
#include <climits>
#include <csignal>
#include <cstdio>
#include <unistd.h>

#include <QFileInfo>
#include <QString>
#include <QStringList>

#include "platform/paths.h"
#include "platform/version.h"
#include "web/httpserver.h"
#include "web/webservice.h"

namespace {

constexpr char kDefaultListen[] = ":80";
// Installed beside the binary: /usr/bin/hx4471-web serves /usr/share/hx4471-web; in the build tree
// BUILD/bin/hx4471-web serves BUILD/share/hx4471-web, a link to the source's web/page.
constexpr char kPageDirFromBinary[] = "/../share/hx4471-web";

void usage()
{
    std::fprintf(stderr,
        "usage: hx4471-web [--root ROOT] [--listen ADDRESS:PORT] [--page DIR] [--host-name NAME]... | --version\n"
        "  --root ROOT            the folder that stands for the unit's / (default /)\n"
        "  --listen ADDRESS:PORT  where to listen (default :80, every address; [::1]:8080, "
        "127.0.0.1:0 ...)\n"
        "  --page DIR             the page's files (default: share/hx4471-web beside the binary)\n"
        "  --host-name NAME       a further name the page may be opened under (it answers to the unit's\n"
        "                         addresses, localhost and the system's host name, with .local, already)\n");
}

QString binaryDir()
{
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return QStringLiteral(".");
    return QFileInfo(QString::fromLocal8Bit(path, static_cast<int>(length))).path();
}

} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QString root = QStringLiteral("/");
    QString listen = QLatin1String(kDefaultListen);
    QString pageDir = binaryDir() + QLatin1String(kPageDirFromBinary);
    WebService::Options options;
    for (int i = 1; i < argc; ++i) {
        const QString option = QString::fromLocal8Bit(argv[i]);
        if (option == QLatin1String("--help") || option == QLatin1String("-h")) {
            usage();
            return 0;
        }
        if (option == QLatin1String("--version")) {
            std::printf("hx4471-web %s\n", HX4471_VERSION);
            return 0;
        }
        if (i + 1 >= argc) {
            usage();
            return 2;
        }
        const QString value = QString::fromLocal8Bit(argv[++i]);
        if (option == QLatin1String("--root"))
            root = value;
        else if (option == QLatin1String("--listen"))
            listen = value;
        else if (option == QLatin1String("--page"))
            pageDir = value;
        else if (option == QLatin1String("--host-name"))
            options.hostNames << value;
        else {
            usage();
            return 2;
        }
    }
    if (!QFileInfo(root).isDir()) {
        std::fprintf(stderr, "hx4471-web: the root %s is no folder\n", qPrintable(root));
        return 2;
    }
    if (!QFileInfo(pageDir + QStringLiteral("/index.html")).isFile())
        std::fprintf(stderr, "hx4471-web: no page in %s; only the interface is served\n", qPrintable(pageDir));
    Paths::setRoot(root);

    // The signals that end the service are taken here, by this thread alone: blocked before the library's
    // thread starts, so that thread inherits the mask.
    sigset_t endings;
    sigemptyset(&endings);
    sigaddset(&endings, SIGINT);
    sigaddset(&endings, SIGTERM);
    sigaddset(&endings, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &endings, nullptr);
    // A peer that goes away mid-answer must not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    const WebService service(pageDir, options);
    HttpServer server(service);
    const QString failure = server.listen(listen);
    if (!failure.isEmpty()) {
        std::fprintf(stderr, "hx4471-web: %s\n", qPrintable(failure));
        return 1;
    }
    std::printf("hx4471-web %s: listening on %s (port %d), root %s, page %s\n", HX4471_VERSION, qPrintable(listen),
        server.port(), qPrintable(root), qPrintable(QFileInfo(pageDir).absoluteFilePath()));
    int received = 0;
    sigwait(&endings, &received);
    server.stop();
    return 0;
}
