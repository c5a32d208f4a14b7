#pragma once

#include <QByteArray>
#include <QString>

// "로그인 시 자동 시작": the user's XDG autostart entry, which a desktop session reads at
// login to start the relay.

// $XDG_CONFIG_HOME/autostart/norva-dudazur.desktop (~/.config when unset or relative).
QString AutostartEntryPath(const QString& xdgConfigHome, const QString& home);
// The same for this process's environment.
QString AutostartEntryPathFromSystem();

// The entry's text, starting `exePath` (the running executable, so a portable copy starts
// itself and an installed relay the installed one).
QByteArray AutostartEntryText(const QString& exePath);

// Quotes a path for the Exec key of a desktop entry where it needs quoting.
QString DesktopExecQuote(const QString& path);

// The entry exists and is not hidden (a session's own settings hide entries with
// Hidden=true instead of deleting them).
bool AutostartEnabled(const QString& entryPath);

// Writes the entry (making its folder) or removes it. Throws Error naming the file when
// that fails.
void SetAutostart(const QString& entryPath, bool on, const QString& exePath);
