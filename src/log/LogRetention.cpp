#include "log/LogRetention.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <sys/stat.h>

QStringList ExpiredLogFolders(const QStringList& names, const QDate& today, int keepDays)
{
    QStringList out;
    if (keepDays <= 0)
        return out;
    static const QRegularExpression dayFolder(QStringLiteral("^Log([0-9]{8})$"));
    for (const QString& name : names) {
        const QRegularExpressionMatch m = dayFolder.match(name);
        if (!m.hasMatch())
            continue;
        const QDate date = QDate::fromString(m.captured(1), QStringLiteral("yyyyMMdd"));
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
