#include "platform/PauseTimer.h"

#include <QSocketNotifier>

#include <cerrno>
#include <cstdint>
#include <sys/timerfd.h>
#include <unistd.h>

PauseTimer::PauseTimer(QObject* parent) : QObject(parent)
{
    fallback_.setSingleShot(true);
    fallback_.setTimerType(Qt::PreciseTimer);
    connect(&fallback_, &QTimer::timeout, this, [this] {
        active_ = false;
        emit timeout();
    });
    fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd_ < 0)
        return;
    // Always enabled: switching a notifier changes the poll set, which costs the event
    // loop a wake-up of its own.
    notifier_ = new QSocketNotifier(static_cast<qintptr>(fd_), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &PauseTimer::Expired);
}

PauseTimer::~PauseTimer()
{
    delete notifier_;
    if (fd_ >= 0)
        ::close(fd_);
}

void PauseTimer::Start(int ms)
{
    active_ = true;
    if (ms > 0 && fd_ >= 0) {
        fallback_.stop();
        itimerspec spec{};
        spec.it_value.tv_sec = ms / 1000;
        spec.it_value.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
        // Setting it again also clears an expiry not yet read.
        if (::timerfd_settime(fd_, 0, &spec, nullptr) == 0) {
            kernelArmed_ = true;
            return;
        }
    }
    // No wait at all needs no kernel timer: the event loop's next turn ends it.
    DisarmKernel();
    fallback_.start(ms > 0 ? ms : 0);
}

void PauseTimer::Stop()
{
    active_ = false;
    fallback_.stop();
    DisarmKernel();
}

void PauseTimer::DisarmKernel()
{
    if (!kernelArmed_)
        return;
    kernelArmed_ = false;
    const itimerspec disarm{};
    ::timerfd_settime(fd_, 0, &disarm, nullptr);
}

void PauseTimer::Expired()
{
    std::uint64_t expirations = 0;
    ssize_t got;
    do {
        got = ::read(fd_, &expirations, sizeof expirations);
    } while (got < 0 && errno == EINTR);
    // Nothing to read: the wait was stopped or started again after the poll saw it end.
    if (got != static_cast<ssize_t>(sizeof expirations) || !active_)
        return;
    kernelArmed_ = false;
    active_ = false;
    emit timeout();
}
