#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

// "yyyy-MM-dd HH:mm:ss", the form of the time prefix and of the start and end lines.
QString LogTimeStamp(const QDateTime& t);
// "[" + stamp + "] "
QString LogTimePrefix(const QDateTime& t);

struct LogPaths {
    QString LogPath;   // the day folder: <exe folder>/Log<YYYYMMDD>
    QString FileName;  // the hour file: <day folder>/Log(<YYYYMMDDHH>).LOG
};
LogPaths LogPathsFor(const QString& exeFolder, const QDateTime& now);

// Joins lines into the bytes of a block for the hour file: each line UTF-8 and ended by
// CR LF. A line holding line breaks of its own is split at them.
QByteArray LogBlockBytes(const QStringList& lines);

// Opens the hour file for appending (creating the day folder with mode 0750 and the file
// with mode 0640, whatever the umask), appends the prefix of `headerTime` + "Make New File"
// when the file is new or still empty, then `bytes` as they are, in one write, and closes
// it. The bytes reach the file whole or not at all: a write cut short is taken back.
// Throws Error with the path and the system's message when the folder or the file cannot
// be made, opened or written.
void AppendToHourFile(const LogPaths& paths, const QDateTime& headerTime, const QByteArray& bytes);
