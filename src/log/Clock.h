#pragma once

#include <QDateTime>

// Source of local time for log lines, file names and reading times, so that tests can
// move the hour and the day without waiting.
class Clock {
public:
    virtual ~Clock() = default;
    virtual QDateTime Now() const = 0;
};

class SystemClock final : public Clock {
public:
    QDateTime Now() const override { return QDateTime::currentDateTime(); }
};

class ManualClock final : public Clock {
public:
    explicit ManualClock(QDateTime start) : now_(std::move(start)) {}
    QDateTime Now() const override { return now_; }
    void Set(const QDateTime& t) { now_ = t; }
    void AdvanceSecs(qint64 s) { now_ = now_.addSecs(s); }

private:
    QDateTime now_;
};
