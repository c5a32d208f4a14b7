#include "platform/SingleInstance.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <vector>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The whole request; one line per restore wish, so several can share a connection.
constexpr char kRestoreRequest[] = "restore\n";
constexpr int kPostWaitMs = 2000;

QString SystemMessage(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

// Makes the folder when it is missing (only the user may enter a folder made here) and
// tells what is wrong with it, or returns an empty text when it may hold the lock.
QString PrepareFolder(const QString& folder)
{
    const QByteArray path = QFile::encodeName(folder);
    QDir().mkpath(QFileInfo(folder).absolutePath());
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        return QStringLiteral("만들 수 없음 (%1)").arg(SystemMessage(errno));
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0)
        return QStringLiteral("만들 수 없음 (%1)").arg(SystemMessage(errno));
    switch (SingleInstance::JudgeFolder(st.st_mode, st.st_uid, ::geteuid())) {
    case SingleInstance::FolderVerdict::Usable:
        return QString();
    case SingleInstance::FolderVerdict::NotAFolder:
        return QStringLiteral("폴더가 아님");
    case SingleInstance::FolderVerdict::NotOwned:
        return QStringLiteral("다른 사용자의 폴더");
    case SingleInstance::FolderVerdict::OpenToOthers:
        return QStringLiteral("다른 사용자도 쓸 수 있는 폴더");
    }
    return QString();
}

QString HomeFolder()
{
    const QString home = qEnvironmentVariable("HOME");
    if (!home.isEmpty())
        return home;
    std::vector<char> buf(16384);
    passwd pw {};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
        return QFile::decodeName(found->pw_dir);
    return QString();
}

} // namespace

SingleInstance::SingleInstance(const QString& lockName, const QString& messageName, QObject* parent)
    : QObject(parent)
    , lockName_(lockName)
    , messageName_(messageName)
{
}

SingleInstance::~SingleInstance()
{
    Release();
}

QStringList SingleInstance::CandidateFolders(const QString& runtimeDir, const QString& home, const QString& tempDir,
                                             uid_t uid)
{
    // Relative paths would depend on where the relay was started from: two starts could
    // take two different locks.
    QStringList folders;
    if (QDir::isAbsolutePath(runtimeDir))
        folders << QDir::cleanPath(runtimeDir);
    if (QDir::isAbsolutePath(home))
        folders << QDir::cleanPath(home + QStringLiteral("/.cache/norva-dudazur"));
    if (QDir::isAbsolutePath(tempDir))
        folders << QDir::cleanPath(tempDir + QStringLiteral("/norva-dudazur-") + QString::number(uid));
    return folders;
}

QStringList SingleInstance::CandidateFolders()
{
    return CandidateFolders(qEnvironmentVariable("XDG_RUNTIME_DIR"), HomeFolder(), QDir::tempPath(), ::geteuid());
}

SingleInstance::FolderVerdict SingleInstance::JudgeFolder(mode_t mode, uid_t owner, uid_t me)
{
    if (!S_ISDIR(mode))
        return FolderVerdict::NotAFolder;
    if (owner != me)
        return FolderVerdict::NotOwned;
    if ((mode & (S_IWGRP | S_IWOTH)) != 0)
        return FolderVerdict::OpenToOthers;
    return FolderVerdict::Usable;
}

QString SingleInstance::GuardOffReason() const
{
    return offReason_;
}

QString SingleInstance::Folder() const
{
    return folder_;
}

SingleInstance::Outcome SingleInstance::Acquire()
{
    if (lockFd_ >= 0)
        return Outcome::First;
    folder_.clear();
    offReason_.clear();

    // The first usable folder is the one: every start of the same user goes down the same
    // list and stops at the same folder. A lock that then cannot be taken there means no
    // guard rather than a lock elsewhere that another start would not find.
    QStringList problems;
    for (const QString& folder : CandidateFolders()) {
        const QString problem = PrepareFolder(folder);
        if (!problem.isEmpty()) {
            problems << folder + QStringLiteral(": ") + problem;
            continue;
        }
        const QByteArray lockPath = QFile::encodeName(folder + QLatin1Char('/') + lockName_ + QStringLiteral(".lock"));
        // Close-on-exec: a program we start must not keep our lock alive after we are gone.
        const int fd = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            problems << folder + QStringLiteral(": 잠금 파일을 열 수 없음 (%1)").arg(SystemMessage(errno));
            break;
        }
        int rc;
        do {
            rc = ::flock(fd, LOCK_EX | LOCK_NB);
        } while (rc != 0 && errno == EINTR);
        if (rc == 0) {
            lockFd_ = fd;
            folder_ = folder;
            return Outcome::First;
        }
        const int err = errno;
        ::close(fd);
        // Only "somebody else holds it" means another instance.
        if (err == EWOULDBLOCK) {
            folder_ = folder;
            return Outcome::AlreadyRunning;
        }
        problems << folder + QStringLiteral(": 잠글 수 없음 (%1)").arg(SystemMessage(err));
        break;
    }
    offReason_ = problems.isEmpty() ? QStringLiteral("잠금 폴더를 정할 수 없음") : problems.join(QStringLiteral("; "));
    return Outcome::NoGuard;
}

bool SingleInstance::Listen()
{
    if (server_ && server_->isListening())
        return true;

    if (folder_.isEmpty())
        return false;
    const QString path = folder_ + QLatin1Char('/') + messageName_;
    if (!server_) {
        server_ = new QLocalServer(this);
        server_->setSocketOptions(QLocalServer::UserAccessOption);
        connect(server_, &QLocalServer::newConnection, this, [this] {
            while (QLocalSocket* peer = server_->nextPendingConnection()) {
                auto take = [this, peer] {
                    while (peer->canReadLine()) {
                        if (peer->readLine().trimmed() == QByteArrayLiteral("restore"))
                            emit restoreRequested();
                    }
                };
                connect(peer, &QLocalSocket::readyRead, this, take);
                connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
                // The sender may have written and gone before we accepted it.
                take();
            }
        });
    }

    // A socket file left by a crashed instance would refuse our listen; it is only ours to
    // clear while we hold the lock, otherwise it may belong to the running instance.
    if (lockFd_ >= 0)
        QLocalServer::removeServer(path);
    return server_->listen(path);
}

bool SingleInstance::PostRestore()
{
    if (folder_.isEmpty())
        return false;
    QLocalSocket socket;
    socket.connectToServer(folder_ + QLatin1Char('/') + messageName_);
    if (!socket.waitForConnected(kPostWaitMs))
        return false;

    socket.write(kRestoreRequest, sizeof(kRestoreRequest) - 1);
    socket.flush();
    // The request must have reached the kernel before we end; once there it is read by
    // the running instance even after our side has closed.
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(kPostWaitMs))
            return false;
    }
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState)
        socket.waitForDisconnected(kPostWaitMs);
    return true;
}

void SingleInstance::Release()
{
    if (server_) {
        server_->close();
        delete server_;
        server_ = nullptr;
    }
    if (lockFd_ >= 0) {
        // Closing the only descriptor of the open file gives the flock up. The file
        // itself stays: unlinking it would let two instances lock different files.
        ::close(lockFd_);
        lockFd_ = -1;
    }
}
