#pragma once

#include "log/Clock.h"

// A clock that stands still until the test sets or advances it. Advancing is time that
// passes (the elapsed time follows); setting is a jump of the wall clock alone.
class ManualClock final : public Clock {
public:
    explicit ManualClock(QDateTime start) : now_(std::move(start)) {}
    QDateTime Now() const override { return now_; }
    qint64 ElapsedMs() const override { return elapsedMs_; }
    void Set(const QDateTime& t) { now_ = t; }
    void AdvanceSecs(qint64 s)
    {
        now_ = now_.addSecs(s);
        elapsedMs_ += s * 1000;
    }

private:
    QDateTime now_;
    qint64 elapsedMs_ = 0;
};
