#pragma once

#include <QString>
#include <QStringList>

// The relay's command line: settings come only from the settings file, so the only
// arguments are the two that print a text and end, and the installer's check.
struct CommandLine {
    enum class Action { Run, Help, Version, Check, UsageError };
    Action action = Action::Run;
    QString text;      // Help/Version: the text for stdout; UsageError: the line for stderr
    int exitCode = 0;  // for Help, Version and UsageError
};

// `args` without the program name.
CommandLine ParseCommandLine(const QStringList& args, const QString& version);

// With no display to show a window on and no platform chosen by the caller, the relay
// runs on Qt's offscreen platform.
bool NeedsOffscreenPlatform(const QString& display, const QString& waylandDisplay, const QString& qpaPlatform);
