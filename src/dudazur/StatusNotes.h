#pragma once

#include "dudazur/RelayStatus.h"

#include <QDateTime>
#include <QString>

#include <optional>

// Which changes of the status model the desktop is told of, and by which way: the
// desktop's notification service while it answers, else the tray's balloon. No widget and
// no D-Bus here: the window sends what these rules give.

struct DesktopNote {
    int party = 0;        // as StatusChange::party: 1 and 2 the servers, 0 the source
    bool urgent = false;  // a loss; a return is news of normal urgency
    QString title;        // "서버1 연결 끊김", "DB 다시 연결됨"
    QString body;         // the change's detail and time
};

// The start's first minute is quiet: the first connects and logins come then, and a
// relay started at a site that is down says so in its tray and its views. After it, each
// server or source going down or coming back gives one note. A party's first state since
// the start gives one only when it is down (a first login is no news).
inline constexpr qint64 kQuietStartSecs = 60;
std::optional<DesktopNote> NoteFor(const StatusChange& change, const QDateTime& startedAt);

// The way of the next note. A call the service did not answer (an error, no service, or
// no answer within the wait) sends the notes of the next five minutes to the balloon at
// once, so a service that hangs costs one wait, not one per note; then it is asked again.
class NoteRoute {
public:
    enum class Way { Desktop, Balloon };
    explicit NoteRoute(qint64 retryAfterSecs = 300) : retryAfterSecs_(retryAfterSecs) {}

    Way Next(const QDateTime& now) const
    {
        return failedAt_.isValid() && now < failedAt_.addSecs(retryAfterSecs_) ? Way::Balloon : Way::Desktop;
    }
    void Answered() { failedAt_ = QDateTime(); }
    void Failed(const QDateTime& now) { failedAt_ = now; }

private:
    qint64 retryAfterSecs_;
    QDateTime failedAt_;
};
