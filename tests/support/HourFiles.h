#pragma once

// The hour files a relay process wrote below a folder, read from outside as an installer
// would read them.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QThread>

// Every Log(*).LOG below `folder`, in name order (so in time order), as one text.
inline QByteArray ReadHourFiles(const QString& folder)
{
    QDirIterator it(folder, {QStringLiteral("Log(*).LOG")}, QDir::Files, QDirIterator::Subdirectories);
    QStringList files;
    while (it.hasNext())
        files << it.next();
    files.sort();
    QByteArray all;
    for (const QString& f : files) {
        QFile file(f);
        if (file.open(QIODevice::ReadOnly))
            all += file.readAll();
    }
    return all;
}

// Waits until the hour files below `folder` hold `needle`.
inline bool WaitForHourFiles(const QString& folder, const QByteArray& needle, int ms = 15000)
{
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        if (ReadHourFiles(folder).contains(needle))
            return true;
        QThread::msleep(50);
    }
    return false;
}
