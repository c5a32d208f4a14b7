#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <algorithm>
#include <functional>

// Runs a refresh at most once per period: the first request after a quiet spell runs at
// the next turn of the event loop, the requests that follow within the period are folded
// into one run. That run goes with the first request after the period is over, on a turn
// of the event loop that something else (a station, a server's answer) woke anyway; only
// when no request comes does a timer run it, a quarter period later. On a virtual machine
// a wake-up of its own costs several times a station's query and send. For widgets that a
// burst of changes (a walk over the stations) would otherwise redraw for every change.
class Pacer {
public:
    Pacer(QObject* context, int periodMs, std::function<void()> run)
        : periodMs_(periodMs), graceMs_(periodMs / 4)
    {
        timer_.setSingleShot(true);
        QObject::connect(&timer_, &QTimer::timeout, context, std::move(run));
    }

    void Request()
    {
        const qint64 since = last_.isValid() ? last_.elapsed() : periodMs_;
        if (since >= periodMs_) {
            if (!timer_.isActive() || timer_.interval() != 0)
                timer_.start(0);
            return;
        }
        if (!timer_.isActive())
            timer_.start(static_cast<int>(periodMs_ + graceMs_ - since));
    }
    // Called by the refresh itself, also when it runs on demand: the period starts anew.
    void Ran()
    {
        timer_.stop();
        last_.start();
    }

private:
    int periodMs_;
    int graceMs_;
    QTimer timer_;
    QElapsedTimer last_;
};
