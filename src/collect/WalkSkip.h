#pragma once

#include <QString>
#include <exception>
#include <optional>

// Whether the rest of one interval tick's walk over the stations is passed over. The
// source of every station is the same database or the same MODBUS collector, so once it
// cannot be reached every further read would only wait out the same time-out again:
// after a failed database reconnect, or a failed connect (refused or timed out) to the
// collector, the remaining stations are skipped and one line says how many and why. A
// read time-out after a good connect does not count: a gateway may answer for some
// devices and not for others. A new walk (the next tick) starts afresh.
class WalkSkip {
public:
    enum class Reason { None, DatabaseUnreachable, CollectorUnreachable };

    // The database could not be (re)opened inside this walk.
    void OnDatabaseReconnectFailed() { Trip(Reason::DatabaseUnreachable); }
    // The connect to the MODBUS collector failed inside this walk.
    void OnCollectorConnectFailed() { Trip(Reason::CollectorUnreachable); }
    // Routes a failure of a MODBUS read: only a connect failure (ConnectError of the
    // collector's client) trips the skip. Returns whether it did.
    bool OnCollectorFailure(const std::exception& e);

    // The walk's remaining stations are to be passed over.
    bool Skipping() const { return reason_ != Reason::None; }
    Reason Why() const { return reason_; }
    // One station that would have been read was passed over.
    void PassOver() { ++skipped_; }
    int Skipped() const { return skipped_; }

    // The reason a station that was passed over shows, e.g. "DB 연결 실패로 건너뜀".
    QString StationReason() const;
    // The one line for the end of the walk (to follow Prefix()), e.g.
    // "DB 연결 실패로 남은 관측소 12개 건너뜀"; none when nothing was passed over.
    std::optional<QString> Line() const;

private:
    void Trip(Reason r)
    {
        if (reason_ == Reason::None)
            reason_ = r;
    }
    Reason reason_ = Reason::None;
    int skipped_ = 0;
};
