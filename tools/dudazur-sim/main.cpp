// dudazur-sim: a home-network server for the relay to talk to. Checks and prints every
// request, answers it (with faults on request) and can record the traffic as JSON lines.

#include "SimOptions.h"
#include "SimServer.h"

#include "platform/StopSignals.h"

#include <QCoreApplication>
#include <cstdio>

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

    // SIGTERM and SIGINT end the event loop.
    StopSignals stop;
    QObject::connect(&stop, &StopSignals::stopRequested, &app, &QCoreApplication::quit);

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
