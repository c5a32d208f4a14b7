#include "platform/SingleInstance.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The whole request; one line per restore wish, so several can share a connection.
constexpr char kRestoreRequest[] = "restore\n";
constexpr int kPostWaitMs = 2000;

// A folder of ours where nobody else can plant the lock file or the socket: a real
// directory (no symlink), owned by us, reachable by nobody else.
bool IsPrivateFolder(const QByteArray& path)
{
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0)
        return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    if ((st.st_mode & 077) != 0 && ::chmod(path.constData(), 0700) != 0)
        return false;
    return true;
}

// Makes the runtime folder when it is missing. $XDG_RUNTIME_DIR is the session's own and
// is used as it is; the fallback in the shared temporary folder must prove private.
bool EnsureRuntimeFolder(const QString& folder)
{
    const QByteArray path = QFile::encodeName(folder);
    if (!qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
        if (QFileInfo(folder).isDir())
            return true;
        if (!QDir().mkpath(folder))
            return false;
        ::chmod(path.constData(), 0700);
        return QFileInfo(folder).isDir();
    }
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    return IsPrivateFolder(path);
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

QString SingleInstance::RuntimeFolder()
{
    const QString xdg = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!xdg.isEmpty())
        return QDir::cleanPath(xdg);
    return QDir::tempPath() + QStringLiteral("/norva-dudazur-") + QString::number(::geteuid());
}

SingleInstance::Outcome SingleInstance::Acquire()
{
    if (lockFd_ >= 0)
        return Outcome::First;

    const QString folder = RuntimeFolder();
    if (!EnsureRuntimeFolder(folder))
        return Outcome::NoGuard;

    const QByteArray lockPath = QFile::encodeName(folder + QLatin1Char('/') + lockName_ + QStringLiteral(".lock"));
    // Close-on-exec: a program we start must not keep our lock alive after we are gone.
    const int fd = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return Outcome::NoGuard;

    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
        lockFd_ = fd;
        return Outcome::First;
    }
    const int err = errno;
    ::close(fd);
    // Only "somebody else holds it" means another instance; any other failure leaves us
    // without a guard, like a mutex that could not be created.
    return err == EWOULDBLOCK ? Outcome::AlreadyRunning : Outcome::NoGuard;
}

bool SingleInstance::Listen()
{
    if (server_ && server_->isListening())
        return true;

    const QString path = RuntimeFolder() + QLatin1Char('/') + messageName_;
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
    QLocalSocket socket;
    socket.connectToServer(RuntimeFolder() + QLatin1Char('/') + messageName_);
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
