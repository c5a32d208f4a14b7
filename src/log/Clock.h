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
