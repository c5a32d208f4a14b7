#include "platform/Timer.h"

#include <limits>

namespace {

bool Usable(qint64 ms)
{
    return ms > 0 && ms <= std::numeric_limits<std::int32_t>::max();
}

} // namespace

Timer::Timer(qint64 intervalMs, QObject* parent) : QObject(parent), interval_(intervalMs)
{
    // A tick that falls due while one runs is remembered once and fired afterwards;
    // QTimer itself never queues more than one timeout. Precise: an interval of 15 s must
    // not tick after 14.3 s, and at periods of 100 ms and more the extra wake-ups cost
    // nothing worth saving.
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, &Timer::Fire);
}

void Timer::SetEnabled(bool on)
{
    if (on == enabled_)
        return;
    enabled_ = on;
    if (!on)
        pending_ = false;
    Apply();
}

void Timer::SetInterval(qint64 ms)
{
    if (ms == interval_)
        return;
    interval_ = ms;
    if (timer_.isActive())
        timer_.stop();
    Apply();
}

bool Timer::Running() const
{
    return enabled_ && Usable(interval_);
}

void Timer::Apply()
{
    if (Running()) {
        if (!timer_.isActive()) {
            timer_.setInterval(static_cast<int>(interval_));
            timer_.start();
        }
    } else {
        timer_.stop();
    }
}

void Timer::Fire()
{
    if (!Running())
        return;
    if (inTick_) {
        // A nested event loop inside the tick (a modal box) let the timer fire again.
        pending_ = true;
        return;
    }
    inTick_ = true;
    do {
        pending_ = false;
        if (OnTimer)
            OnTimer();
    } while (pending_ && Running());
    inTick_ = false;
}
