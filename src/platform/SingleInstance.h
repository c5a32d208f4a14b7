#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <vector>

class QSocketNotifier;

// Per-user single-instance guard: an exclusive flock on a lock file named after the lock
// name stands for the named mutex; a local socket named after the restore message,
// reachable by the same user only, carries the restore request. Both live in a folder that
// only the user can write, so no other user can take the guard away or hold it; a caller
// of another user is turned away all the same.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    SingleInstance(const QString& lockName, const QString& messageName, QObject* parent = nullptr);
    ~SingleInstance() override;

    enum class Outcome { First, AlreadyRunning, NoGuard };
    // Takes the lock in the first folder of Candidates() that is usable. First: we
    // hold it. AlreadyRunning: another instance holds it. NoGuard: no folder would do;
    // GuardOffReason() tells why.
    Outcome Acquire();
    // Why the last Acquire ran without a guard, one Korean text naming each folder tried
    // and what was wrong with it; empty while there is a guard.
    QString GuardOffReason() const;
    // The folder of the lock file and the socket chosen by Acquire (empty: none).
    QString Folder() const;

    // First instance: start listening for restore requests (clears a stale socket left
    // by a crashed instance first). Returns false when listening is impossible.
    bool Listen();
    // Second instance: post the restore request and make sure it has left before
    // returning. Returns false when no running instance could be reached.
    bool PostRestore();
    // Gives up the lock and stops listening (after the message loop has ended).
    void Release();

    // The folders tried, in this order: the session's runtime folder ($XDG_RUNTIME_DIR),
    // which temporary-folder cleaners leave alone; the user's ~/.cache/norva-dudazur; only
    // then norva-dudazur-<uid> in the system's temporary folder. Empty inputs are skipped.
    static QStringList CandidateFolders(const QString& runtimeDir, const QString& home, const QString& tempDir,
                                        uid_t uid);
    // The same with, for each, the folder that must exist already for it to be tried (the
    // home for the one in the home; empty: none): the guard makes its own folders, never
    // a user's missing home.
    struct Candidate {
        QString folder;
        QString mustExist;
    };
    static std::vector<Candidate> Candidates(const QString& runtimeDir, const QString& home, const QString& tempDir,
                                             uid_t uid);
    // The same from the environment ($XDG_RUNTIME_DIR, $HOME or the password entry, $TMPDIR).
    static std::vector<Candidate> Candidates();

    // Whether a folder, as lstat() describes it, may hold the lock: a real folder (no
    // symlink) of the user's own that nobody else can write into, so nobody can plant a
    // lock file or a socket there.
    enum class FolderVerdict { Usable, NotAFolder, NotOwned, OpenToOthers };
    static FolderVerdict JudgeFolder(mode_t mode, uid_t owner, uid_t me);

signals:
    void restoreRequested();

private:
    QString lockName_;
    QString messageName_;
    QString folder_;
    QString offReason_;
    int lockFd_ = -1;
    int listenFd_ = -1;
    QSocketNotifier* listenNotifier_ = nullptr;

    void Accept();
};
