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

QString LogServerPrefix(const QDateTime& t, const QString& label)
{
    return LogTimePrefix(t) + QLatin1Char('[') + label + QStringLiteral("] ");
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

void WriteAll(int fd, const QByteArray& bytes, const QString& path)
{
    const char* p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t w = ::write(fd, p, static_cast<size_t>(left));
        if (w < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            ::close(fd);
            Fail(path, err);
        }
        p += w;
        left -= w;
    }
}

} // namespace

void AppendToHourFile(const LogPaths& paths, const QDateTime& now, const QByteArray& bytes)
{
    const QByteArray native = QFile::encodeName(paths.FileName);
    int fd = ::open(native.constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
    bool created = false;
    if (fd < 0 && errno == ENOENT) {
        // A new hour, or a new day whose folder is still missing.
        QDir().mkpath(paths.LogPath);  // the outcome shows in the open below
        fd = ::open(native.constData(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        created = fd >= 0;
        if (fd < 0 && errno == EEXIST)
            fd = ::open(native.constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
    }
    if (fd < 0)
        Fail(paths.FileName, errno);

    QByteArray all;
    if (created)
        all = LogBlockBytes({LogTimePrefix(now) + QStringLiteral("Make New File")});
    all += bytes;
    WriteAll(fd, all, paths.FileName);
    if (::close(fd) != 0)
        Fail(paths.FileName, errno);
}
