#pragma once

#include "log/Clock.h"

// A clock that stands still until the test sets or advances it.
class ManualClock final : public Clock {
public:
    explicit ManualClock(QDateTime start) : now_(std::move(start)) {}
    QDateTime Now() const override { return now_; }
    void Set(const QDateTime& t) { now_ = t; }
    void AdvanceSecs(qint64 s) { now_ = now_.addSecs(s); }

private:
    QDateTime now_;
};
