#pragma once

#include <QDate>
#include <QString>
#include <QStringList>

#include <vector>

// Retention of the log: what the relay removes of its own old hour files, and what it
// leaves. A site that never asked for retention (no [Log] KeepDays) keeps everything.

// The day of a day folder's name ("Log" and a real date as YYYYMMDD, nothing more), or an
// invalid date for any other name.
QDate LogFolderDay(const QString& name);

// Whether `fileName` is one of the relay's own hour files of `day`: "Log(" + the day as
// YYYYMMDD + an hour 00..23 + ").LOG", nothing more.
bool IsHourFileOf(const QString& fileName, const QDate& day);

// The newest day among the day folders of `names`; invalid when there is none.
QDate NewestLogDay(const QStringList& names);

// The day the age of a day folder is measured from: today, or the given `anchor` when that
// is earlier. The anchor is the newest day folder that existed when the relay started,
// moved on by the days the relay has run since; a clock set ahead (a bad time server, a
// wrong BIOS clock) then makes nothing look old that the days really lived have not made
// old. An invalid anchor (no day folder before the start) leaves today.
QDate RetentionReference(const QDate& today, const QDate& anchor);

// Of the names in the log folder, the day folders older than `keepDays` days before
// RetentionReference(today, anchor). `keepDays` 0 or less keeps every folder; a folder of
// today or later never goes.
QStringList ExpiredLogFolders(const QStringList& names, const QDate& today, int keepDays,
                              const QDate& anchor = QDate());

struct RetentionOutcome {
    QStringList removed;       // day folders removed whole (paths)
    struct Kept {
        QString folder;        // an expired day folder whose hour files went
        QStringList others;    // the names in it that are not the relay's (sorted)
    };
    std::vector<Kept> kept;
};

// In each expired day folder of `folder` (real folders only, never a link), removes the
// relay's own hour files (regular files only), then the folder when nothing else is in it.
// A folder that holds anything else stays with those entries; it is reported in `kept`
// when this pass removed hour files from it.
RetentionOutcome RemoveExpiredLogs(const QString& folder, const QDate& today, int keepDays,
                                   const QDate& anchor = QDate());

// "memo.txt, old/" for the kept names: at most `limit` of them, then " 외 N개".
QString KeptNamesText(const QStringList& names, int limit = 10);
