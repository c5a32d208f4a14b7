#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

// Per-user single-instance guard: an exclusive flock on a lock file named after the lock
// name in the user's runtime folder stands for the named mutex; a local socket named after
// the restore message, reachable by the same user only, carries the restore request.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    SingleInstance(const QString& lockName, const QString& messageName, QObject* parent = nullptr);
    ~SingleInstance() override;

    enum class Outcome { First, AlreadyRunning, NoGuard };
    // Takes the lock. First: we hold it. AlreadyRunning: another instance holds it.
    // NoGuard: the lock could not be made at all; run without a guard.
    Outcome Acquire();
    // First instance: start listening for restore requests (clears a stale socket left
    // by a crashed instance first). Returns false when listening is impossible.
    bool Listen();
    // Second instance: post the restore request and make sure it has left before
    // returning. Returns false when no running instance could be reached.
    bool PostRestore();
    // Gives up the lock and stops listening (after the message loop has ended).
    void Release();

    // Folder of the lock file and the socket: $XDG_RUNTIME_DIR, else a private folder of
    // the user's in the system's temporary folder.
    static QString RuntimeFolder();

signals:
    void restoreRequested();

private:
    QString lockName_;
    QString messageName_;
    int lockFd_ = -1;
    QLocalServer* server_ = nullptr;
};
