#include "config/Settings.h"

#include "config/IniFile.h"

#include <initializer_list>


DeploymentDefaults DeploymentDefaults::Load(const QString& path)
{
    const IniFile ini(path);
    DeploymentDefaults d;
    d.LoginPw = ini.ReadString(QStringLiteral("Login"), QStringLiteral("PW"), QString());
    d.ServerIP = ini.ReadString(QStringLiteral("IP"), QStringLiteral("IP"), QString());
    d.DbPw = ini.ReadString(QStringLiteral("DB"), QStringLiteral("PW"), QString());
    return d;
}

QString TrimControl(const QString& s)
{
    qsizetype from = 0;
    qsizetype to = s.size();
    while (from < to && s[from].unicode() <= 32)
        ++from;
    while (to > from && s[to - 1].unicode() <= 32)
        --to;
    return s.mid(from, to - from);
}

void WriteNewSettingsFile(IniFile& ini, const DeploymentDefaults& defaults)
{
    // One write: a relay killed during its first start leaves no file or the whole one,
    // never a part that every later start would take as the site's settings.
    ini.WriteAll({
        {QStringLiteral("Check"), QStringLiteral("DebugCheck"), QStringLiteral("0")},
        {QStringLiteral("Check"), QStringLiteral("SaveCheck"), QStringLiteral("0")},
        {QStringLiteral("Check"), QStringLiteral("AutoCheck"), QStringLiteral("1")},
        {QStringLiteral("Interval"), QStringLiteral("Interval"), QStringLiteral("10")},
        {QStringLiteral("Login"), QStringLiteral("ID"), QStringLiteral("gwuser")},
        {QStringLiteral("Login"), QStringLiteral("PW"), defaults.LoginPw},
        {QStringLiteral("Login"), QStringLiteral("ID2"), QString()},
        {QStringLiteral("Login"), QStringLiteral("PW2"), QString()},
        {QStringLiteral("IP"), QStringLiteral("IP"), defaults.ServerIP},
        {QStringLiteral("IP"), QStringLiteral("IP2"), QString()},
        {QStringLiteral("CollectMode"), QStringLiteral("Mode"), QStringLiteral("1")},
        {QStringLiteral("SYSTEM"), QStringLiteral("ID1"), QStringLiteral("1")},
        {QStringLiteral("SYSTEM"), QStringLiteral("StationName1"), QStringLiteral("202동")},
        {QStringLiteral("SYSTEM"), QStringLiteral("ID2"), QStringLiteral("2")},
        {QStringLiteral("SYSTEM"), QStringLiteral("StationName2"), QStringLiteral("205동")},
        {QStringLiteral("DB"), QStringLiteral("IP"), QStringLiteral("127.0.0.1")},
        {QStringLiteral("DB"), QStringLiteral("Port"), QStringLiteral("3306")},
        {QStringLiteral("DB"), QStringLiteral("ID"), QStringLiteral("root")},
        {QStringLiteral("DB"), QStringLiteral("PW"), defaults.DbPw},
        {QStringLiteral("DB"), QStringLiteral("DataBase"), QStringLiteral("dust")},
        // New sites get retention and can see the key; a file without it keeps every log.
        {QStringLiteral("Log"), QStringLiteral("KeepDays"), QStringLiteral("90")},
        {QStringLiteral("Metrics"), QStringLiteral("TextfileDir"), QString()},
    });
}

namespace {

struct ChainKey {
    const char* key;
    QString readDefault;
};

// The first key whose value is not blank wins (trimmed); each key contributes its own read
// default when it is missing, so a key with a default ends the chain unless it is present
// and blank.
QString ReadChain(const IniFile& ini, const QString& section, std::initializer_list<ChainKey> keys,
                  const QString& lastResort)
{
    for (const ChainKey& k : keys) {
        const QString v = TrimControl(ini.ReadString(section, QString::fromLatin1(k.key), k.readDefault));
        if (!v.isEmpty())
            return v;
    }
    return lastResort;
}

} // namespace

Settings ReadSettings(const IniFile& ini, const DeploymentDefaults& defaults)
{
    Settings s;
    const QString check = QStringLiteral("Check");
    s.DebugCheck = ini.ReadString(check, QStringLiteral("DebugCheck"), QStringLiteral("0")) == u"1";
    s.SaveCheck = ini.ReadString(check, QStringLiteral("SaveCheck"), QStringLiteral("0")) == u"1";
    s.AutoCheck = ini.ReadString(check, QStringLiteral("AutoCheck"), QStringLiteral("1")) == u"1";

    s.Interval = ini.ReadInteger(QStringLiteral("Interval"), QStringLiteral("Interval"), 10);

    const QString login = QStringLiteral("Login");
    const QString gwuser = QStringLiteral("gwuser");
    s.LoginId = ReadChain(ini, login, {{"ID", QString()}, {"ID1", gwuser}}, gwuser);
    s.LoginPw = ReadChain(ini, login,
                          {{"PW", QString()}, {"PASS", QString()}, {"PW1", QString()}, {"PASS1", defaults.LoginPw}},
                          defaults.LoginPw);
    s.LoginId2 = ReadChain(ini, login, {{"ID2", QString()}}, s.LoginId);
    s.LoginPw2 = ReadChain(ini, login, {{"PW2", QString()}, {"PASS2", QString()}}, s.LoginPw);

    const QString ip = QStringLiteral("IP");
    s.ServerIP = ReadChain(ini, ip, {{"IP", defaults.ServerIP}, {"IP1", defaults.ServerIP}}, defaults.ServerIP);
    s.ServerIP2 = TrimControl(ini.ReadString(ip, QStringLiteral("IP2"), QString()));
    s.UseServer2 = !s.ServerIP2.isEmpty() && s.ServerIP2 != u"0.0.0.0";

    const QString db = QStringLiteral("DB");
    s.DB_IP = ini.ReadString(db, QStringLiteral("IP"), QStringLiteral("127.0.0.1"));
    s.DB_Port = ini.ReadInteger(db, QStringLiteral("Port"), 3306);
    s.DB_ID = ini.ReadString(db, QStringLiteral("ID"), QStringLiteral("root"));
    s.DB_PW = ini.ReadString(db, QStringLiteral("PW"), defaults.DbPw);
    s.DB_DB = ini.ReadString(db, QStringLiteral("DataBase"), QStringLiteral("dust"));

    s.CollectMode = ini.ReadInteger(QStringLiteral("CollectMode"), QStringLiteral("Mode"), 1);
    // A site whose file has no such key never asked for its logs to go.
    s.KeepDays = ini.ReadInteger(QStringLiteral("Log"), QStringLiteral("KeepDays"), 0);
    s.MetricsDir = TrimControl(ini.ReadString(QStringLiteral("Metrics"), QStringLiteral("TextfileDir"), QString()));
    return s;
}

QString SettingsSummary(const Settings& s)
{
    QString line = QStringLiteral("환경설정 로드 완료 (서버1: ") + s.ServerIP + QStringLiteral(" [") + s.LoginId;
    if (s.UseServer2)
        return line + QStringLiteral("], 서버2: ") + s.ServerIP2 + QStringLiteral(" [") + s.LoginId2 +
               QStringLiteral("])");
    return line + QStringLiteral("], 단일서버)");
}
