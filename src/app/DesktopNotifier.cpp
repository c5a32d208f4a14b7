/*
 * Sends desktop notes as asynchronous D-Bus calls, with one call open at a time per party. Notify
 * either sends a note at once or queues it behind the party's open call. Send marks the party
 * busy; once the answer, error or timeout arrives, it reports the result and lets Next send the
 * oldest queued note.
 */
#include "app/DesktopNotifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QTimer>
#include <QVariantMap>

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kConnectionName = QStringLiteral("norva-dudazur-notes");

} // namespace

DesktopNotifier::DesktopNotifier(QString busAddress, int waitMs, QObject* parent)
    : QObject(parent), busAddress_(std::move(busAddress)), waitMs_(waitMs)
{
}

DesktopNotifier::~DesktopNotifier()
{
    // The session bus connection is shared across the process, so only the named private one is
    // closed.
    if (connected_ && !busAddress_.isEmpty())
        QDBusConnection::disconnectFromBus(kConnectionName);
}

QDBusConnection& DesktopNotifier::Bus()
{
    if (!connected_) {
        connected_ = true;
        bus_ = busAddress_.isEmpty() ? QDBusConnection::sessionBus()
                                     : QDBusConnection::connectToBus(busAddress_, kConnectionName);
    }
    return bus_;
}

void DesktopNotifier::Notify(const DesktopNote& note, std::function<void(bool)> answered)
{
    // A party outside 0 to 2, such as 3, shares slot 0, which keeps the array index in range.
    const std::size_t party = note.party >= 0 && note.party <= 2 ? static_cast<std::size_t>(note.party) : 0;
    if (busy_[party]) {
        waiting_[party].emplace_back(note, std::move(answered));
        return;
    }
    Send(party, note, std::move(answered));
}

void DesktopNotifier::Next(std::size_t party)
{
    busy_[party] = false;
    if (waiting_[party].empty())
        return;
    auto [note, answered] = std::move(waiting_[party].front());
    waiting_[party].pop_front();
    Send(party, note, std::move(answered));
}

void DesktopNotifier::Send(std::size_t party, const DesktopNote& note, Answered answered)
{
    busy_[party] = true;
    QDBusConnection& bus = Bus();
    if (!bus.isConnected()) {
        // Deferred to the event loop so the callback can't run before Notify returns.
        QTimer::singleShot(0, this, [this, party, answered] {
            answered(false);
            Next(party);
        });
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue<uchar>(note.urgent ? 2 : 1));
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("norva-dudazur"));
    // A loss stays until the operator has seen it; a return goes by itself.
    const int expireMs = note.urgent ? 0 : -1;
    call << QStringLiteral("Norva_Dudazur") << lastId_[party] << QStringLiteral("norva-dudazur") << note.title
         << note.body << QStringList() << hints << expireMs;
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, waitMs_), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, party, answered] {
        watcher->deleteLater();
        const QDBusPendingReply<uint> reply = *watcher;
        const bool ok = !reply.isError();
        // After a failure the old id stays, so the next note still replaces the last one the
        // service accepted.
        if (ok)
            lastId_[party] = reply.value();
        // The party is still busy here, so a Notify made from the callback queues behind the notes
        // already waiting.
        answered(ok);
        Next(party);
    });
}
