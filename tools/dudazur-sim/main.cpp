// dudazur-sim: a home-network server for the relay to talk to. Checks and prints every
// request, answers it (with faults on request) and can record the traffic as JSON lines.

#include "SimOptions.h"
#include "SimServer.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};

extern "C" void OnSignal(int)
{
    const char c = 1;
    [[maybe_unused]] const auto n = ::write(signalPipe[1], &c, 1);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("dudazur-sim"));

    QString error;
    const auto options = ParseSimOptions(QCoreApplication::arguments(), &error);
    if (!options) {
        const bool help = error.startsWith(QStringLiteral("Usage:"));
        std::fprintf(help ? stdout : stderr, "%s\n", qPrintable(error));
        return help ? 0 : 2;
    }

    // SIGTERM and SIGINT end the event loop through a pipe, outside the signal handler.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0) {
        std::perror("socketpair");
        return 1;
    }
    QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
        char c;
        [[maybe_unused]] const auto n = ::read(signalPipe[0], &c, 1);
        QCoreApplication::quit();
    });
    struct sigaction sa = {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    SimServer server(*options);
    if (!server.Start(&error)) {
        std::fprintf(stderr, "dudazur-sim: cannot listen on %s:%u: %s\n", qPrintable(options->address),
                     unsigned(options->port), qPrintable(error));
        return 1;
    }
    std::printf("listening on %s:%u\n", qPrintable(options->address), unsigned(options->port));
    std::fflush(stdout);

    const int rc = QCoreApplication::exec();
    server.Stop();
    std::printf("stopped\n");
    std::fflush(stdout);
    return rc;
}
