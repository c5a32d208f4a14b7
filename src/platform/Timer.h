#pragma once

#include <QObject>
#include <QTimer>
#include <functional>

// The window's timer. Ticks run on the GUI thread, never overlap and never pile up (at
// most one tick waits while one runs), and never come early: the timer is precise
// (Qt::PreciseTimer), where a coarse one may fire up to 5 % of the period ahead. "Enabled" and the
// period are kept apart: a period of 0, a negative one or one past the signed 32-bit
// range means no ticks, but the timer stays enabled and ticks again once given a usable
// period. Setting the period or the enabled state it already has changes nothing, so a
// running countdown is not restarted.
class Timer : public QObject {
    Q_OBJECT
public:
    explicit Timer(qint64 intervalMs = 1000, QObject* parent = nullptr);

    bool Enabled() const { return enabled_; }
    void SetEnabled(bool on);
    qint64 Interval() const { return interval_; }
    void SetInterval(qint64 ms);

    int Tag = 0;
    std::function<void()> OnTimer;

    // True while a usable period and Enabled make the timer tick.
    bool Running() const;

private:
    void Apply();
    void Fire();

    QTimer timer_;
    bool enabled_ = false;
    qint64 interval_;
    bool inTick_ = false;
    bool pending_ = false;
};
