#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <algorithm>
#include <functional>

// Runs a refresh at most once per period: the first request after a quiet spell runs at
// the next turn of the event loop, the requests that follow within the period are folded
// into one run at its end. For widgets that a burst of changes (a walk over the stations)
// would otherwise redraw for every change.
class Pacer {
public:
    Pacer(QObject* context, int periodMs, std::function<void()> run)
        : periodMs_(periodMs)
    {
        timer_.setSingleShot(true);
        QObject::connect(&timer_, &QTimer::timeout, context, std::move(run));
    }

    void Request()
    {
        if (timer_.isActive())
            return;
        const qint64 since = last_.isValid() ? last_.elapsed() : periodMs_;
        timer_.start(static_cast<int>(std::max<qint64>(0, periodMs_ - since)));
    }
    // Called by the refresh itself, also when it runs on demand: the period starts anew.
    void Ran()
    {
        timer_.stop();
        last_.start();
    }

private:
    int periodMs_;
    QTimer timer_;
    QElapsedTimer last_;
};
