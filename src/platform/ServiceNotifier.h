#pragma once

#include <QObject>

#include <chrono>
#include <memory>

// What systemd learns from the relay through $NOTIFY_SOCKET (a unit of Type=notify): that it
// is ready, that its event loop still turns, and that it is stopping. The watchdog's pings
// come from a timer of the event loop itself, so a loop that stops turning stops them and
// systemd restarts the relay. Without a service manager (no $NOTIFY_SOCKET) nothing is sent.
// A QObject only to receive timer and queued calls: no Q_OBJECT, so that programs that link
// the core library without it (the simulator) do not pull libsystemd in through moc's code.
class ServiceNotifier : public QObject {
public:
    explicit ServiceNotifier(QObject* parent = nullptr);
    ~ServiceNotifier() override;

    // READY=1; from now on WATCHDOG=1 at half the period the manager set (WatchdogSec=).
    void Ready();
    // STOPPING=1; the pings end.
    void Stopping();
    // STATUS=<text>, which `systemctl status` shows; waits (at most a second) until the
    // manager has taken it, so that it is not lost when the process ends right after.
    static void Status(const QString& text);

    // The manager's watchdog period, zero when it watches nothing.
    std::chrono::microseconds WatchdogPeriod() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};
