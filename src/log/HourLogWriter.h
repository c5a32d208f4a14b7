#pragma once

#include "log/Clock.h"
#include "log/LogFile.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QTimer>

#include <deque>
#include <functional>

// How much waits while the hour file cannot be written: the oldest lines give way first.
struct LogBufferLimits {
    qsizetype lines = 20000;
    qsizetype bytes = 4 * 1024 * 1024;
};

// Carries log lines into the hour files: each line is kept until it is written, which
// happens about once a second (one write per hour file, whole lines only), at once when
// the hour changes, and before the end line. A line goes to the file of the hour in which
// it was logged. While the files cannot be written the lines wait in a bounded buffer
// (the oldest dropped first, and counted); the failure is reported once and its end once.
class HourLogWriter {
public:
    using Limits = LogBufferLimits;

    HourLogWriter(QString exeFolder, const Clock& clock, Limits limits = {});
    ~HourLogWriter();
    HourLogWriter(const HourLogWriter&) = delete;
    HourLogWriter& operator=(const HourLogWriter&) = delete;

    // The first failed write of an episode: "<file>: <system message>".
    std::function<void(const QString& message)> OnFailure;
    // The first write of a real line after a failure: the file written and how many lines
    // the bound of the buffer dropped meanwhile.
    std::function<void(const QString& fileName, qint64 dropped)> OnResume;
    // A log folder removed because it was older than the kept days.
    std::function<void(const QString& folder)> OnFolderRemoved;
    // An old log folder whose hour files went while other entries of it stay.
    std::function<void(const QString& folder, const QStringList& others)> OnFolderKept;

    // One log line (it may hold line breaks of its own). `save` false: the line is not
    // kept, but the first line of a new hour still makes that hour's file.
    void Add(const QString& line, bool save);
    // The empty line that closes a block of the file (the view was cleared).
    void AddBlockEnd();
    // The start line goes first, before any line kept until now; writing starts here.
    void Begin(const QString& startLine);
    // Everything kept, then the end line, written now; later lines are not kept.
    void Finish(const QString& endLine);
    // Writes every kept line now (the timer does this a second after a line was kept).
    void WritePending();

    // The relay's hour files in day folders older than this many days are removed at Begin
    // and on the first line of each day, and a folder left empty with them; 0 keeps every
    // file. Age counts from today or, when earlier, from the newest day folder found at
    // Begin moved on by the days the writer has run since (RetentionReference).
    void SetKeepDays(int days) { keepDays_ = days; }

    LogPaths CurrentPaths() const { return paths_; }
    bool Failing() const { return failing_; }
    qsizetype PendingLines() const { return pendingLines_; }
    bool TimerActive() const { return timer_.isActive(); }

private:
    struct Entry {
        qint64 hour;          // local hour the line was logged in
        QDateTime time;
        QByteArray bytes;     // CR LF ended; empty for a mark that only makes the hour's file
        qsizetype lines;      // log lines in it (a block end counts none)
    };
    static qint64 HourOf(const QDateTime& t);
    void Push(Entry e);
    void NoteHour(const QDateTime& now, bool* hourChanged);
    void Prune(const QDateTime& now);

    QString exeFolder_;
    const Clock& clock_;
    Limits limits_;
    std::deque<Entry> pending_;
    qsizetype pendingLines_ = 0;
    qsizetype pendingBytes_ = 0;
    qint64 dropped_ = 0;
    qint64 hour_ = -1;
    QDate prunedOn_;
    QDate newestAtStart_;          // newest day folder before the first write
    qint64 startedElapsedMs_ = 0;  // the clock's elapsed time at Begin
    LogPaths paths_;
    QDateTime lastAttempt_;
    int keepDays_ = 0;
    bool started_ = false;
    bool finished_ = false;
    bool failing_ = false;
    bool writing_ = false;
    QTimer timer_;
};
