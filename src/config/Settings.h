#pragma once

#include <QString>

class IniFile;

// The three deployment values that are never compiled in; read from the installation
// file beside the executable (norva-dudazur.defaults.INI): [Login] PW, [IP] IP, [DB] PW.
// Missing file or key: empty.
struct DeploymentDefaults {
    QString LoginPw;
    QString ServerIP;
    QString DbPw;

    static DeploymentDefaults Load(const QString& path);
};

// Everything LoadINI reads from the settings file.
struct Settings {
    bool DebugCheck = false;
    bool SaveCheck = false;
    bool AutoCheck = true;
    int Interval = 10;  // the integer as read, shown in SetInterval
    QString LoginId, LoginPw, LoginId2, LoginPw2;
    QString ServerIP, ServerIP2;
    bool UseServer2 = false;
    QString DB_IP, DB_ID, DB_PW, DB_DB;
    int DB_Port = 3306;
    int CollectMode = 1;
    int KeepDays = 0;  // hour files in day folders older than this many days are removed; 0 keeps all
    QString MetricsDir;  // node_exporter's textfile folder; empty: no metrics file
};

// Removes every leading and trailing character whose code is 32 or lower.
QString TrimControl(const QString& s);

// Writes the keys of a new settings file, in order, with their creation values.
// Throws Error naming the file when it cannot be written.
void WriteNewSettingsFile(IniFile& ini, const DeploymentDefaults& defaults);

// Reads the switches, interval, accounts (with their fallback chains), addresses, DB keys
// mode and the days the log folders are kept.
Settings ReadSettings(const IniFile& ini, const DeploymentDefaults& defaults);

// "환경설정 로드 완료 (서버1: ..., 단일서버)" or the two-server form.
QString SettingsSummary(const Settings& s);
