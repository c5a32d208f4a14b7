#pragma once

#include <QByteArray>
#include <QString>

// Whether every log line also goes to standard error: when no window can be seen (the
// "offscreen" or "minimal" platform) or when a service manager started the relay (systemd
// sets INVOCATION_ID and JOURNAL_STREAM), so that the journal keeps what the relay did.
bool EchoLogToStderr(const QString& platformName, const QByteArray& invocationId, const QByteArray& journalStream);

// One log line as one line of standard error: UTF-8, its own line breaks written as "\r"
// and "\n", ended by a line feed.
QByteArray StderrLogLine(const QString& line);
