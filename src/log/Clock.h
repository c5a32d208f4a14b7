#pragma once

#include <QDateTime>
#include <QElapsedTimer>

// Source of local time for log lines, file names and reading times, so that tests can
// move the hour and the day without waiting.
class Clock {
public:
    virtual ~Clock() = default;
    virtual QDateTime Now() const = 0;
    // Milliseconds on a clock that nobody sets (only differences count): the time that has
    // really passed, whatever a time server or an operator does to Now() meanwhile.
    virtual qint64 ElapsedMs() const = 0;
};

// Local time of an instant, with the zone looked up at most once per second. Each local
// conversion asks the C library, which checks the zone file on disk every time; a walk
// takes the time a dozen times per station. A zone's offset only changes on a whole
// second, so the offset found for a second holds for every instant inside it, and a
// change of the zone or of summer time is seen from the next second on.
class LocalTimeCache {
public:
    QDateTime At(qint64 msecsSinceEpoch)
    {
        const qint64 second = msecsSinceEpoch >= 0 ? msecsSinceEpoch / 1000 : (msecsSinceEpoch - 999) / 1000;
        if (!valid_ || second != second_) {
            offset_ = QDateTime::fromMSecsSinceEpoch(second * 1000, Qt::LocalTime).offsetFromUtc();
            second_ = second;
            valid_ = true;
        }
        return QDateTime::fromMSecsSinceEpoch(msecsSinceEpoch, Qt::OffsetFromUTC, offset_);
    }

private:
    bool valid_ = false;
    qint64 second_ = 0;
    int offset_ = 0;
};

class SystemClock final : public Clock {
public:
    SystemClock() { elapsed_.start(); }
    QDateTime Now() const override { return cache_.At(QDateTime::currentMSecsSinceEpoch()); }
    qint64 ElapsedMs() const override { return elapsed_.elapsed(); }

private:
    mutable LocalTimeCache cache_;
    QElapsedTimer elapsed_;
};
