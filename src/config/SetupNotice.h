#pragma once

#include <QString>
#include <QStringList>

// What the relay says about a site that cannot run as set up: a settings file it may not
// read, and settings that were left empty. Texts and the rules that choose them; the
// window, the program entry and the check print them.

// EX_CONFIG of sysexits.h: the settings file exists and cannot be read.
inline constexpr int kExitSettingsUnreadable = 78;

// "설정 파일을 읽을 수 없음: <path> (<reason>)", reason being the system's text.
QString SettingsUnreadableText(const QString& path, const QString& reason);

// Whether the relay ends after saying that its settings cannot be read, rather than
// showing the error and waiting for the operator: nobody could see a window (no screen),
// or a service manager started it and shows the unit failed.
bool EndsOnSettingsFault(bool noScreen, bool underServiceManager);

// A setting the site has left empty, with what to do about it.
struct SetupHints {
    QString server1;   // server 1's address: "서버1 주소가 설정되지 않음 - ..."; empty when set
    QString database;  // database mode only: its name and/or user; empty when set
};
// serverIp as the settings give it (after its fallback chain); dbName and dbUser as read.
// A value of blanks only counts as empty.
SetupHints SetupHintsFor(const QString& settingsPath, const QString& serverIp, bool databaseMode,
                         const QString& dbName, const QString& dbUser);

// What a second start prints on stderr: whether the running relay took the request to
// show its window.
QString SecondStartText(bool reached);
