#include "log/HourLogWriter.h"

#include "log/LogRetention.h"
#include "platform/Error.h"

#include <QDir>

HourLogWriter::HourLogWriter(QString exeFolder, const Clock& clock, Limits limits)
    : exeFolder_(std::move(exeFolder)), clock_(clock), limits_(limits)
{
    timer_.setSingleShot(true);
    timer_.setInterval(1000);
    QObject::connect(&timer_, &QTimer::timeout, [this] { WritePending(); });
}

HourLogWriter::~HourLogWriter() = default;

qint64 HourLogWriter::HourOf(const QDateTime& t)
{
    return t.date().toJulianDay() * 24 + t.time().hour();
}

void HourLogWriter::NoteHour(const QDateTime& now, bool* hourChanged)
{
    const qint64 h = HourOf(now);
    *hourChanged = h != hour_;
    if (*hourChanged) {
        hour_ = h;
        paths_ = LogPathsFor(exeFolder_, now);
    }
}

void HourLogWriter::Push(Entry e)
{
    pendingLines_ += e.lines;
    pendingBytes_ += e.bytes.size();
    pending_.push_back(std::move(e));
    // The newest lines tell what the relay is doing now; the oldest give way first.
    while (pending_.size() > 1 && (pendingLines_ > limits_.lines || pendingBytes_ > limits_.bytes)) {
        const Entry& old = pending_.front();
        pendingLines_ -= old.lines;
        pendingBytes_ -= old.bytes.size();
        dropped_ += old.lines;
        pending_.pop_front();
    }
}

void HourLogWriter::Add(const QString& line, bool save)
{
    if (finished_)
        return;
    const QDateTime now = clock_.Now();
    const qint64 dayBefore = hour_ < 0 ? -1 : hour_ / 24;
    bool hourChanged = false;
    NoteHour(now, &hourChanged);
    if (save) {
        QByteArray bytes = LogBlockBytes({line});
        const qsizetype lines = bytes.count('\n');
        Push({hour_, now, std::move(bytes), lines});
    } else if (hourChanged && started_) {
        Push({hour_, now, QByteArray(), 0});
    }
    if (!started_)
        return;
    if (!pending_.empty()) {
        // A thread kept busy (a long collection round) lets no timer run: the lines then
        // go out with the next line that comes a second after the last write.
        if (hourChanged || !lastAttempt_.isValid() || lastAttempt_.msecsTo(now) >= 1000)
            WritePending();
        else if (!timer_.isActive())
            timer_.start();
    }
    if (hourChanged && hour_ / 24 != dayBefore)
        Prune(now);
}

void HourLogWriter::AddBlockEnd()
{
    if (finished_)
        return;
    const QDateTime now = clock_.Now();
    bool hourChanged = false;
    NoteHour(now, &hourChanged);
    Push({hour_, now, QByteArrayLiteral("\r\n"), 0});
    if (started_ && !timer_.isActive())
        timer_.start();
}

void HourLogWriter::Begin(const QString& startLine)
{
    newestAtStart_ = NewestLogDay(QDir(exeFolder_).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden));
    startedElapsedMs_ = clock_.ElapsedMs();
    const QDateTime now = clock_.Now();
    bool hourChanged = false;
    NoteHour(now, &hourChanged);
    started_ = true;
    Entry e{hour_, now, LogBlockBytes({startLine}), 1};
    pendingLines_ += e.lines;
    pendingBytes_ += e.bytes.size();
    pending_.push_front(std::move(e));
    WritePending();
    Prune(now);
}

void HourLogWriter::Finish(const QString& endLine)
{
    if (finished_)
        return;
    const QDateTime now = clock_.Now();
    bool hourChanged = false;
    NoteHour(now, &hourChanged);
    Push({hour_, now, LogBlockBytes({endLine}), 1});
    started_ = true;
    WritePending();
    finished_ = true;
    timer_.stop();
}

void HourLogWriter::WritePending()
{
    if (writing_ || pending_.empty())
        return;
    writing_ = true;
    lastAttempt_ = clock_.Now();
    bool wroteRealLine = false;
    QString error;
    QString lastFile;
    while (!pending_.empty()) {
        // The lines of one hour, in order, in one block of that hour's file.
        const Entry& first = pending_.front();
        QByteArray block;
        qsizetype count = 0, lines = 0;
        for (auto it = pending_.begin(); it != pending_.end() && it->hour == first.hour; ++it) {
            block += it->bytes;
            lines += it->lines;
            ++count;
        }
        const LogPaths paths = first.hour == hour_ ? paths_ : LogPathsFor(exeFolder_, first.time);
        try {
            AppendToHourFile(paths, first.time, block);
        } catch (const Error& e) {
            error = e.Message();
            break;
        }
        pendingLines_ -= lines;
        pendingBytes_ -= block.size();
        pending_.erase(pending_.begin(), pending_.begin() + count);
        if (lines > 0)
            wroteRealLine = true;
        lastFile = paths.FileName;
    }
    writing_ = false;
    // While the file cannot be written, the lines are tried again every second.
    if (pending_.empty())
        timer_.stop();
    else if (!finished_)
        timer_.start();

    // Reported last, so that lines logged by the reports find the writer in order.
    if (!error.isEmpty()) {
        if (!failing_) {
            failing_ = true;
            if (OnFailure)
                OnFailure(error);
        }
    } else if (failing_ && wroteRealLine) {
        // An empty line or a new file's first line may fit on a full disk when nothing
        // else does: only a real line ends the failure.
        failing_ = false;
        const qint64 dropped = dropped_;
        dropped_ = 0;
        if (OnResume)
            OnResume(lastFile, dropped);
    }
}

void HourLogWriter::Prune(const QDateTime& now)
{
    if (keepDays_ <= 0 || prunedOn_ == now.date())
        return;
    prunedOn_ = now.date();
    constexpr qint64 kDayMs = 24 * 60 * 60 * 1000;
    const QDate anchor = newestAtStart_.isValid()
                             ? newestAtStart_.addDays((clock_.ElapsedMs() - startedElapsedMs_) / kDayMs)
                             : QDate();
    const RetentionOutcome outcome = RemoveExpiredLogs(exeFolder_, now.date(), keepDays_, anchor);
    for (const QString& folder : outcome.removed)
        if (OnFolderRemoved)
            OnFolderRemoved(folder);
    for (const RetentionOutcome::Kept& k : outcome.kept)
        if (OnFolderKept)
            OnFolderKept(k.folder, k.others);
}
