#include "log/LogRetention.h"

#include "config/TextNumber.h"

#include <QDir>
#include <QFile>

#include <sys/stat.h>

QStringList ExpiredLogFolders(const QStringList& names, const QDate& today, int keepDays)
{
    QStringList out;
    if (keepDays <= 0)
        return out;
    for (const QString& name : names) {
        // "Log" and eight ASCII digits, nothing else.
        const QString day = name.mid(3);
        if (!name.startsWith(QLatin1String("Log")) || day.size() != 8 || !AllAsciiDigits(day))
            continue;
        const QDate date = QDate::fromString(day, QStringLiteral("yyyyMMdd"));
        if (date.isValid() && date.daysTo(today) > keepDays)
            out << name;
    }
    return out;
}

QStringList RemoveExpiredLogFolders(const QString& folder, const QDate& today, int keepDays)
{
    QStringList removed;
    if (keepDays <= 0)
        return removed;
    const QDir dir(folder);
    const QStringList names = dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
    for (const QString& name : ExpiredLogFolders(names, today, keepDays)) {
        const QString path = dir.filePath(name);
        // Decided on the entry itself, so a link to a folder is never followed.
        struct stat st {};
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        // removeRecursively removes links inside the folder, never what they point to.
        if (QDir(path).removeRecursively())
            removed << path;
    }
    return removed;
}
