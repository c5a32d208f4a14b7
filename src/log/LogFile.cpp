#include "log/LogFile.h"

#include "platform/Error.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

QString LogTimeStamp(const QDateTime& t)
{
    return t.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

QString LogTimePrefix(const QDateTime& t)
{
    return QLatin1Char('[') + LogTimeStamp(t) + QStringLiteral("] ");
}

LogPaths LogPathsFor(const QString& exeFolder, const QDateTime& now)
{
    LogPaths p;
    QString folder = exeFolder;
    if (!folder.endsWith(QLatin1Char('/')))
        folder += QLatin1Char('/');
    p.LogPath = folder + QStringLiteral("Log") + now.toString(QStringLiteral("yyyyMMdd"));
    p.FileName = p.LogPath + QStringLiteral("/Log(") + now.toString(QStringLiteral("yyyyMMddHH")) + QStringLiteral(").LOG");
    return p;
}

QByteArray LogBlockBytes(const QStringList& lines)
{
    QByteArray out;
    for (const QString& line : lines) {
        QString l = line;
        l.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        l.replace(QLatin1Char('\r'), QLatin1Char('\n'));
        l.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
        out += l.toUtf8();
        out += "\r\n";
    }
    return out;
}

namespace {

[[noreturn]] void Fail(const QString& path, int err)
{
    throw Error(path + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(err)));
}

// The day folder holds logins, addresses and readings: owner and group only, whatever
// the umask says.
void MakeLogFolder(const QString& folder)
{
    const QByteArray native = QFile::encodeName(folder);
    if (::mkdir(native.constData(), 0750) != 0 && errno == ENOENT) {
        QDir().mkpath(QFileInfo(folder).absolutePath());
        if (::mkdir(native.constData(), 0750) != 0)
            return;
    } else if (errno == EEXIST) {
        return;
    }
    ::chmod(native.constData(), 0750);
}

} // namespace

void AppendToHourFile(const LogPaths& paths, const QDateTime& headerTime, const QByteArray& bytes)
{
    const QByteArray native = QFile::encodeName(paths.FileName);
    int fd = ::open(native.constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        // A new hour, or a new day whose folder is still missing; the folder's outcome
        // shows in the open below.
        MakeLogFolder(paths.LogPath);
        fd = ::open(native.constData(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
        if (fd >= 0)
            ::fchmod(fd, 0640);
        else if (errno == EEXIST)
            fd = ::open(native.constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
    }
    if (fd < 0)
        Fail(paths.FileName, errno);

    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        Fail(paths.FileName, err);
    }
    QByteArray all;
    // Empty: made just now, or made by a write that found no room for its first line.
    if (st.st_size == 0)
        all = LogBlockBytes({LogTimePrefix(headerTime) + QStringLiteral("Make New File")});
    all += bytes;
    if (all.isEmpty()) {
        ::close(fd);
        return;
    }
    // One write, so a reader or a crash sees the block whole or not at all; a write cut
    // short by a full disk is taken back, so no torn line stays behind.
    ssize_t written;
    do {
        written = ::write(fd, all.constData(), static_cast<size_t>(all.size()));
    } while (written < 0 && errno == EINTR);
    if (written != static_cast<ssize_t>(all.size())) {
        // A regular file takes less than it was given only when the space runs out.
        const int err = written < 0 ? errno : ENOSPC;
        if (written > 0)
            (void)!::ftruncate(fd, st.st_size);
        ::close(fd);
        Fail(paths.FileName, err);
    }
    // The block is in the file once write() took it whole; a late error of close() would
    // only make the lines be written twice.
    ::close(fd);
}
