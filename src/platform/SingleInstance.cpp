#include "platform/SingleInstance.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QScopeGuard>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <vector>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The whole request; one line per restore wish, so several can share a connection.
constexpr char kRestoreRequest[] = "restore\n";
constexpr int kPostWaitMs = 2000;
// A caller that sends more than this without ending a line is not one of ours.
constexpr qsizetype kMaxRequestBytes = 256;

// The address of the socket `name` in `folder`, or false when the path does not fit one.
bool SocketAddress(const QString& folder, const QString& name, sockaddr_un& addr, socklen_t& len)
{
    const QByteArray encoded = QFile::encodeName(folder + QLatin1Char('/') + name);
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (encoded.isEmpty() || static_cast<size_t>(encoded.size()) >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, encoded.constData(), encoded.size());
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + encoded.size() + 1);
    return true;
}

// One accepted caller: reads its lines and hands each restore wish on; closes itself at the
// end of the stream, on an error or when the caller talks too much.
class RestorePeer : public QObject {
public:
    RestorePeer(int fd, SingleInstance* owner)
        : QObject(owner)
        , fd_(fd)
        , notifier_(fd, QSocketNotifier::Read, this)
    {
        connect(&notifier_, &QSocketNotifier::activated, this, [this, owner] { Read(owner); });
        // The caller may have written and gone before we accepted it.
        Read(owner);
    }
    ~RestorePeer() override { ::close(fd_); }

private:
    void Read(SingleInstance* owner)
    {
        QPointer<RestorePeer> alive(this);
        char buf[128];
        for (;;) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            if (n <= 0)
                break;
            pending_.append(buf, n);
            qsizetype nl;
            while ((nl = pending_.indexOf('\n')) >= 0) {
                const QByteArray line = pending_.left(nl).trimmed();
                pending_.remove(0, nl + 1);
                if (line == QByteArrayLiteral("restore")) {
                    emit owner->restoreRequested();
                    if (!alive)
                        return;
                }
            }
            if (pending_.size() > kMaxRequestBytes)
                break;
        }
        notifier_.setEnabled(false);
        deleteLater();
    }

    int fd_;
    QSocketNotifier notifier_;
    QByteArray pending_;
};

QString SystemMessage(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

// Makes the folder when it is missing (only the user may enter a folder made here) and
// tells what is wrong with it, or returns an empty text when it may hold the lock.
QString PrepareFolder(const SingleInstance::Candidate& candidate)
{
    const QString& folder = candidate.folder;
    if (!candidate.mustExist.isEmpty() && !QFileInfo::exists(candidate.mustExist))
        return QStringLiteral("홈 폴더가 없음 (%1)").arg(candidate.mustExist);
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

std::vector<SingleInstance::Candidate> SingleInstance::Candidates(const QString& runtimeDir, const QString& home,
                                                                   const QString& tempDir, uid_t uid)
{
    // Relative paths would depend on where the relay was started from: two starts could
    // take two different locks.
    std::vector<Candidate> out;
    if (QDir::isAbsolutePath(runtimeDir))
        out.push_back({QDir::cleanPath(runtimeDir), QString()});
    if (QDir::isAbsolutePath(home))
        out.push_back({QDir::cleanPath(home + QStringLiteral("/.cache/norva-dudazur")), QDir::cleanPath(home)});
    if (QDir::isAbsolutePath(tempDir))
        out.push_back({QDir::cleanPath(tempDir + QStringLiteral("/norva-dudazur-") + QString::number(uid)), QString()});
    return out;
}

QStringList SingleInstance::CandidateFolders(const QString& runtimeDir, const QString& home, const QString& tempDir,
                                             uid_t uid)
{
    QStringList folders;
    for (const Candidate& c : Candidates(runtimeDir, home, tempDir, uid))
        folders << c.folder;
    return folders;
}

std::vector<SingleInstance::Candidate> SingleInstance::Candidates()
{
    return Candidates(qEnvironmentVariable("XDG_RUNTIME_DIR"), HomeFolder(), QDir::tempPath(), ::geteuid());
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
    for (const Candidate& candidate : Candidates()) {
        const QString& folder = candidate.folder;
        const QString problem = PrepareFolder(candidate);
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
    if (listenFd_ >= 0)
        return true;
    if (folder_.isEmpty())
        return false;
    sockaddr_un addr;
    socklen_t len = 0;
    if (!SocketAddress(folder_, messageName_, addr, len))
        return false;

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // A socket file left by a crashed instance would refuse our bind; it is only ours to
    // clear while we hold the lock, otherwise it may belong to the running instance.
    if (lockFd_ >= 0)
        ::unlink(addr.sun_path);
    // The folder already keeps others out; the socket itself is the user's alone as well.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0 || ::chmod(addr.sun_path, 0600) != 0
        || ::listen(fd, 16) != 0) {
        ::close(fd);
        return false;
    }
    listenFd_ = fd;
    listenNotifier_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(listenNotifier_, &QSocketNotifier::activated, this, [this] { Accept(); });
    return true;
}

void SingleInstance::Accept()
{
    for (;;) {
        const int peer = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (peer < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return; // nothing more waiting, or out of descriptors: the next wake-up tries again
        }
        ucred cred {};
        socklen_t credLen = sizeof cred;
        if (::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &cred, &credLen) != 0 || cred.uid != ::geteuid()) {
            ::close(peer);
            continue;
        }
        new RestorePeer(peer, this);
    }
}

bool SingleInstance::PostRestore()
{
    if (folder_.isEmpty())
        return false;
    sockaddr_un addr;
    socklen_t len = 0;
    if (!SocketAddress(folder_, messageName_, addr, len))
        return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    auto done = qScopeGuard([fd] { ::close(fd); });
    // A holder that does not take calls fills its queue; waiting then stays bounded.
    const timeval wait {kPostWaitMs / 1000, (kPostWaitMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return false;
    // Once in the holder's receive queue the request is read even after we have closed.
    const char* at = kRestoreRequest;
    size_t left = sizeof(kRestoreRequest) - 1;
    while (left > 0) {
        const ssize_t n = ::send(fd, at, left, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

void SingleInstance::Release()
{
    if (listenNotifier_) {
        delete listenNotifier_;
        listenNotifier_ = nullptr;
    }
    if (listenFd_ >= 0) {
        // Still under the lock: nobody else can have bound the name since.
        sockaddr_un addr;
        socklen_t len = 0;
        if (SocketAddress(folder_, messageName_, addr, len))
            ::unlink(addr.sun_path);
        ::close(listenFd_);
        listenFd_ = -1;
    }
    if (lockFd_ >= 0) {
        // Closing the only descriptor of the open file gives the flock up. The file
        // itself stays: unlinking it would let two instances lock different files.
        ::close(lockFd_);
        lockFd_ = -1;
    }
}
