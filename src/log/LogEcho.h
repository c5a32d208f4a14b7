#pragma once

#include <QByteArray>
#include <QString>

#include <sys/types.h>

// Whether every log line also goes to standard error: when no window can be seen (the
// "offscreen" or "minimal" platform) or when a service manager started the relay (systemd
// sets INVOCATION_ID and JOURNAL_STREAM), so that the journal keeps what the relay did.
bool EchoLogToStderr(const QString& platformName, const QByteArray& invocationId, const QByteArray& journalStream);

// Whether standard error is the journal's own stream: systemd puts "<device>:<inode>" of the
// stream it connected into JOURNAL_STREAM. A child whose stderr was redirected elsewhere
// inherits the variable, so the numbers must be those of the descriptor itself.
bool StderrIsJournal(const QByteArray& journalStream, dev_t stderrDevice, ino_t stderrInode);
// The same for this process's standard error.
bool StderrIsJournalFromSystem();

// The syslog priority the journal files a log line under: 3 (error) for lines that say a
// server link, the database, a reading, a registration, the log file or the settings
// failed; 4 (warning) for retries, stations passed over, readings not sent and a run
// without the single-instance guard; 6 (info) for the rest. `line` is a whole log line,
// time and server prefixes included.
int JournalPriority(const QString& line);

// One log line as one line of standard error: UTF-8, its own line breaks written as "\r"
// and "\n", ended by a line feed. With `priority` (the journal is listening) the line starts
// with "<N>", which the journal takes as its priority and strips.
QByteArray StderrLogLine(const QString& line, int priority = -1);
