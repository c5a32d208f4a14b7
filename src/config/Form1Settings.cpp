// The window's settings handlers: reading the settings file at start-up and the station
// table of MODBUS mode.

#include "app/TForm1.h"
#include "config/IniFile.h"
#include "config/Settings.h"
#include "config/TextNumber.h"

#include <QFileInfo>

namespace {

// The executable's path with its extension replaced by `suffix` (appended when it has none).
QString BesideExecutable(const QString& exePath, const QString& suffix)
{
    const QFileInfo fi(exePath);
    return fi.absolutePath() + QLatin1Char('/') + fi.completeBaseName() + suffix;
}

} // namespace

void TForm1::LoadINI()
{
    fn = BesideExecutable(Env().ExePath, QStringLiteral(".INI"));
    IniFile::RemoveLeftovers(fn);
    ini = std::make_unique<IniFile>(fn);
    const DeploymentDefaults defaults =
        DeploymentDefaults::Load(BesideExecutable(Env().ExePath, QStringLiteral(".defaults.INI")));

    if (!ini->Exists())
        WriteNewSettingsFile(*ini, defaults);

    const Settings s = ReadSettings(*ini, defaults);

    SetChecked(DebugCheck, s.DebugCheck);
    SetChecked(LogCheck, s.SaveCheck);
    SetChecked(AutoCheck, s.AutoCheck);
    AutoChk = Checked(AutoCheck);

    SetText(SetInterval, QString::number(s.Interval));
    tmrUpInterval.SetInterval(static_cast<qint64>(IntTextOr(Text(SetInterval), 10)) * 1000);

    LoginId = s.LoginId;
    LoginPw = s.LoginPw;
    LoginId2 = s.LoginId2;
    LoginPw2 = s.LoginPw2;
    ServerIP = s.ServerIP;
    ServerIP2 = s.ServerIP2;
    FUseServer2 = s.UseServer2;

    DB_IP = s.DB_IP;
    DB_Port = s.DB_Port;
    DB_ID = s.DB_ID;
    DB_PW = s.DB_PW;
    DB_DB = s.DB_DB;

    logWriter_->SetKeepDays(s.KeepDays);

    FCollectMode = s.CollectMode;
    SetComboIndex(FCollectMode == 1 ? 0 : 1);

    // The summary goes straight into the view, without opening the log file; with log
    // saving on it follows the start line into the file.
    AddViewLine(Prefix() + SettingsSummary(s));

    if (FCollectMode == 1)
        InitMariaDB();
    else
        LoadStationFromINI();
}

void TForm1::LoadStationFromINI()
{
    sn = QStringLiteral("SYSTEM");
    StName = StationsFromIni(*ini);
    AddLog(Prefix() + QStringLiteral("INI 관측소 로드 완료: ") + QString::number(StName.size()) + QStringLiteral("개"));
}
