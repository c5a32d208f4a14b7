#include "metrics/MetricsFile.h"

#include "platform/Error.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

[[noreturn]] void Fail(const QString& path, int err)
{
    throw Error(path + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(err)));
}

} // namespace

void ReplaceFileWhole(const QString& path, const QString& temp, const QByteArray& bytes, unsigned mode)
{
    const QByteArray target = QFile::encodeName(path);
    const QByteArray tmp = QFile::encodeName(temp);
    // A leftover of a relay killed mid-write, or anything else by that name, goes first:
    // the new file is made fresh and never through a link someone put there.
    ::unlink(tmp.constData());
    const int fd = ::open(tmp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0)
        Fail(path, errno);
    auto failAndRemove = [&](int err) {
        ::close(fd);
        ::unlink(tmp.constData());
        Fail(path, err);
    };
    if (::fchmod(fd, mode) != 0)
        failAndRemove(errno);
    const char* p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            failAndRemove(errno);
        }
        if (n == 0)
            failAndRemove(ENOSPC);
        p += n;
        left -= n;
    }
    // No fsync: a power cut may at worst leave an empty file, which the collector reads as
    // no series, and the relay writes a new one within seconds of its start.
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.constData());
        Fail(path, err);
    }
    if (::rename(tmp.constData(), target.constData()) != 0) {
        const int err = errno;
        ::unlink(tmp.constData());
        Fail(path, err);
    }
}

MetricsFile::MetricsFile(QString folder)
{
    while (folder.size() > 1 && folder.endsWith(QLatin1Char('/')))
        folder.chop(1);
    path_ = folder + QLatin1Char('/') + QLatin1String(kFileName);
    temp_ = folder + QStringLiteral("/.") + QLatin1String(kFileName) + QStringLiteral(".tmp");
}

bool MetricsFile::Write(const QByteArray& text)
{
    try {
        ReplaceFileWhole(path_, temp_, text, 0644);
    } catch (const Error& e) {
        if (!failing_) {
            failing_ = true;
            if (OnFailure)
                OnFailure(e.Message());
        }
        return false;
    }
    if (failing_) {
        failing_ = false;
        if (OnResume)
            OnResume(path_);
    }
    return true;
}
