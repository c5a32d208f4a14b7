#include "platform/ServiceNotifier.h"

#include <QTimer>

#include <systemd/sd-daemon.h>

struct ServiceNotifier::Impl {
    QTimer ping;
    std::chrono::microseconds period{0};
};

ServiceNotifier::ServiceNotifier(QObject* parent) : QObject(parent), d_(std::make_unique<Impl>())
{
    uint64_t usec = 0;
    // Keeps WATCHDOG_USEC in the environment: only this process is watched, and it reads it
    // once.
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0)
        d_->period = std::chrono::microseconds(usec);
    // A coarse timer may come up to 5 % late, far within the other half of the period.
    d_->ping.setTimerType(Qt::CoarseTimer);
    connect(&d_->ping, &QTimer::timeout, this, [] { sd_notify(0, "WATCHDOG=1"); });
}

ServiceNotifier::~ServiceNotifier() = default;

void ServiceNotifier::Ready()
{
    sd_notify(0, "READY=1");
    if (d_->period.count() > 0) {
        const auto half = std::chrono::duration_cast<std::chrono::milliseconds>(d_->period / 2);
        d_->ping.start(std::max<std::chrono::milliseconds>(half, std::chrono::milliseconds(1)));
    }
}

void ServiceNotifier::Stopping()
{
    d_->ping.stop();
    sd_notify(0, "STOPPING=1");
}

std::chrono::microseconds ServiceNotifier::WatchdogPeriod() const { return d_->period; }

void ServiceNotifier::Status(const QString& text)
{
    const QByteArray line = "STATUS=" + text.toUtf8().replace('\n', ' ');
    if (sd_notify(0, line.constData()) > 0)
        sd_notify_barrier(0, 1000000);
}
