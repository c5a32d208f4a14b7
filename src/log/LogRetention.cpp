#include "log/LogRetention.h"

#include "config/TextNumber.h"

#include <QDir>
#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Decided on the entry itself, so a link is never followed.
bool Is(const QString& path, mode_t type)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && (st.st_mode & S_IFMT) == type;
}

} // namespace

QDate LogFolderDay(const QString& name)
{
    // "Log" and eight ASCII digits, nothing else.
    const QString day = name.mid(3);
    if (!name.startsWith(QLatin1String("Log")) || day.size() != 8 || !AllAsciiDigits(day))
        return QDate();
    return QDate::fromString(day, QStringLiteral("yyyyMMdd"));
}

bool IsHourFileOf(const QString& fileName, const QDate& day)
{
    const QString prefix = QStringLiteral("Log(") + day.toString(QStringLiteral("yyyyMMdd"));
    if (!day.isValid() || fileName.size() != prefix.size() + 7 || !fileName.startsWith(prefix) ||
        !fileName.endsWith(QLatin1String(").LOG")))
        return false;
    const QString hour = fileName.mid(prefix.size(), 2);
    return AllAsciiDigits(hour) && hour.toInt() <= 23;
}

QDate NewestLogDay(const QStringList& names)
{
    QDate newest;
    for (const QString& name : names) {
        const QDate d = LogFolderDay(name);
        if (d.isValid() && (!newest.isValid() || d > newest))
            newest = d;
    }
    return newest;
}

QDate RetentionReference(const QDate& today, const QDate& anchor)
{
    return anchor.isValid() && anchor < today ? anchor : today;
}

QStringList ExpiredLogFolders(const QStringList& names, const QDate& today, int keepDays, const QDate& anchor)
{
    QStringList out;
    if (keepDays <= 0)
        return out;
    const QDate reference = RetentionReference(today, anchor);
    for (const QString& name : names) {
        const QDate date = LogFolderDay(name);
        if (date.isValid() && date.daysTo(reference) > keepDays)
            out << name;
    }
    return out;
}

RetentionOutcome RemoveExpiredLogs(const QString& folder, const QDate& today, int keepDays, const QDate& anchor)
{
    RetentionOutcome out;
    if (keepDays <= 0)
        return out;
    const QDir dir(folder);
    const QStringList names = dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
    for (const QString& name : ExpiredLogFolders(names, today, keepDays, anchor)) {
        const QString path = dir.filePath(name);
        if (!Is(path, S_IFDIR))
            continue;
        const QDate day = LogFolderDay(name);
        const QDir dayDir(path);
        QStringList others;
        bool removedAny = false;
        const QStringList entries =
            dayDir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
        for (const QString& entry : entries) {
            const QString entryPath = dayDir.filePath(entry);
            if (IsHourFileOf(entry, day) && Is(entryPath, S_IFREG) &&
                ::unlink(QFile::encodeName(entryPath).constData()) == 0) {
                removedAny = true;
                continue;
            }
            others << (Is(entryPath, S_IFDIR) ? entry + QLatin1Char('/') : entry);
        }
        // rmdir removes only an empty folder: whatever came meanwhile stays.
        if (others.isEmpty() && ::rmdir(QFile::encodeName(path).constData()) == 0)
            out.removed << path;
        else if (!others.isEmpty() && removedAny)
            out.kept.push_back({path, others});
    }
    return out;
}

QString KeptNamesText(const QStringList& names, int limit)
{
    QString text = names.mid(0, limit).join(QStringLiteral(", "));
    if (names.size() > limit)
        text += QStringLiteral(" 외 %1개").arg(names.size() - limit);
    return text;
}
