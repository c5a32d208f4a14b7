#pragma once

#include <QDate>
#include <QString>
#include <QStringList>

// Of the names in the executable's folder, the relay's own day folders ("Log" followed by
// a real date as YYYYMMDD, nothing more) dated more than `keepDays` days before `today`.
// `keepDays` 0 or less keeps every folder.
QStringList ExpiredLogFolders(const QStringList& names, const QDate& today, int keepDays);

// Removes the expired day folders of `folder` with everything in them. Only real folders
// go: a link of that name, a file, or any other name stays. Returns the paths removed.
QStringList RemoveExpiredLogFolders(const QString& folder, const QDate& today, int keepDays);
