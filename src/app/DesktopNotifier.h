#pragma once

#include "dudazur/StatusNotes.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <array>
#include <deque>
#include <functional>
#include <utility>

// The desktop's notification service (org.freedesktop.Notifications) over D-Bus. Every call
// is asynchronous: a service that hangs costs the wait, never the event loop. A note of a
// server or the source replaces that party's last note, so the desktop keeps one per party;
// a party's notes go one after the other, each once the one before is answered.
class DesktopNotifier : public QObject {
    Q_OBJECT
public:
    // busAddress empty: the session bus; the connection is made with the first note.
    DesktopNotifier(QString busAddress, int waitMs, QObject* parent = nullptr);
    ~DesktopNotifier() override;

    // `answered` is called once, from the event loop: true when the service took the note,
    // false when there is no bus or no service, it answered with an error, or it said nothing
    // within the wait.
    void Notify(const DesktopNote& note, std::function<void(bool answered)> answered);

private:
    using Answered = std::function<void(bool)>;
    QDBusConnection& Bus();
    void Send(std::size_t party, const DesktopNote& note, Answered answered);
    void Next(std::size_t party);
    QString busAddress_;
    int waitMs_;
    bool connected_ = false;
    QDBusConnection bus_{QString()};
    std::array<uint, 3> lastId_{};  // by party: the id the service gave its last note
    std::array<bool, 3> busy_{};    // by party: a call waits for its answer
    std::array<std::deque<std::pair<DesktopNote, Answered>>, 3> waiting_;
};
