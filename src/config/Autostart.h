#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

// "로그인 시 자동 시작": the user's XDG autostart entry, which a desktop session reads at
// login to start the relay.

// $XDG_CONFIG_HOME/autostart/norva-dudazur.desktop (~/.config when unset or relative).
QString AutostartEntryPath(const QString& xdgConfigHome, const QString& home);
// The same for this process's environment.
QString AutostartEntryPathFromSystem();

// The entry's text, starting `exePath` (the running executable, so a portable copy starts
// itself and an installed relay the installed one). TryExec makes the session pass the entry
// over once that executable is gone.
QByteArray AutostartEntryText(const QString& exePath);

// Quotes a path for the Exec key of a desktop entry where it needs quoting.
QString DesktopExecQuote(const QString& path);

// What a session makes of an autostart entry's text, as far as the box is concerned.
struct AutostartEntry {
    bool Active = false;  // a [Desktop Entry] neither hidden (Hidden=true) nor switched off
                          // (X-GNOME-Autostart-enabled=false)
    QString Program;      // the program of its Exec key, unquoted, as written
    QString TryExec;      // its TryExec key; empty when it has none
};
AutostartEntry ParseAutostartEntry(const QByteArray& text);

// Whether the session starts the executable `exePath` from `entry`. `resolve` gives the
// absolute path, links followed, of the file a program as written stands for (a bare name is
// looked up on PATH); empty when there is no such file.
bool AutostartStartsExe(const AutostartEntry& entry, const QString& exePath,
                        const std::function<QString(const QString&)>& resolve);
// `resolve` for this process: its PATH and its file system.
QString ResolveProgram(const QString& program);

// The box is ticked: the entry exists and the session would start `exePath` from it; an entry
// for another copy of the relay, or for one that is gone, does not count.
bool AutostartEnabled(const QString& entryPath, const QString& exePath);

// Writes the entry (making its folder) or removes it. Throws Error naming the file when
// that fails.
void SetAutostart(const QString& entryPath, bool on, const QString& exePath);
