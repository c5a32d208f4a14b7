// single-instance-probe: takes the relay's single-instance guard and reports on stdout.
//   "first"   we hold the guard and listen for restore requests; "restore" per request
//   "noguard" no guard could be made (then "reason " + why); we try to listen all the same
//   "second"  another instance holds it; then "posted" or "unreached", and exit 0
// A line "release" on stdin gives the guard up while the process stays ("released").
// SIGTERM ends the process (exit 0).
#include "platform/SingleInstance.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int g_signalPipe[2] = {-1, -1};

void OnTerm(int)
{
    const char c = 1;
    [[maybe_unused]] auto n = ::write(g_signalPipe[1], &c, 1);
}

void Say(const char* line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);

    SingleInstance guard(QStringLiteral("Norva_Dudazur_Dust_SingleInstance_Mutex"),
                         QStringLiteral("NORVA_DUDAZUR_RESTORE_MSG"));
    const SingleInstance::Outcome outcome = guard.Acquire();
    if (outcome == SingleInstance::Outcome::AlreadyRunning) {
        Say("second");
        Say(guard.PostRestore() ? "posted" : "unreached");
        return 0;
    }

    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0)
        return 2;
    std::signal(SIGTERM, OnTerm);
    QSocketNotifier termNotifier(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&termNotifier, &QSocketNotifier::activated, &app, [&] {
        guard.Release();
        QCoreApplication::exit(0);
    });

    QObject::connect(&guard, &SingleInstance::restoreRequested, &app, [] { Say("restore"); });
    const bool listening = guard.Listen();
    Say(outcome == SingleInstance::Outcome::First ? "first" : "noguard");
    if (outcome == SingleInstance::Outcome::NoGuard)
        Say(("reason " + guard.GuardOffReason()).toUtf8().constData());
    if (!listening)
        Say("not listening");

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buf[256];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
            input.setEnabled(false);
            return;
        }
        if (QByteArray(buf, int(n)).contains("release")) {
            guard.Release();
            Say("released");
        }
    });

    return app.exec();
}
