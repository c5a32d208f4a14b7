// The window's settings handlers: reading the settings file at start-up and the station
// table of MODBUS mode.

#include "app/TForm1.h"
#include "config/IniFile.h"
#include "config/Settings.h"
#include "config/SetupNotice.h"
#include "config/TextNumber.h"

#include "platform/Error.h"

#include <QDir>
#include <QFileInfo>

void TForm1::LoadINI()
{
    fn = Places().SettingsFile;
    IniFile::RemoveLeftovers(fn);
    ini = std::make_unique<IniFile>(fn);
    // A file that is there but cannot be read is never replaced by defaults: the relay would
    // run on settings nobody chose and say nothing. It stops here, before any connection.
    if (ini->ReadError() != 0) {
        settingsFault_ = SettingsUnreadableText(fn, ini->ReadErrorText());
        Status().SetSettingsFault(settingsFault_);
        AddLog(Prefix() + settingsFault_);
        throw Error(settingsFault_);
    }
    const DeploymentDefaults defaults = DeploymentDefaults::Load(FirstExisting(Places().DefaultsFiles));

    // A portable relay's folders are the executable's own; an installed one's may not
    // exist yet.
    if (!ini->Exists()) {
        if (!Places().Portable)
            MakePrivateFolder(QFileInfo(fn).path());
        WriteNewSettingsFile(*ini, defaults);
    }
    if (!Places().Portable) {
        try {
            MakePrivateFolder(Places().LogFolder);
        } catch (const Error&) {
            // The first log write reports the folder that cannot be made.
        }
    }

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

    Status().SetServerAddress(1, ServerIP);
    Status().SetServerAddress(2, ServerIP2);
    Status().SetInterval(tmrUpInterval.Interval() / 1000);
    Status().SetSourceMode(FCollectMode == 1);

    // The summary goes straight into the view, without opening the log file; with log
    // saving on it follows the start line into the file.
    AddViewLine(Prefix() + SettingsSummary(s));
    AddLog(Prefix() + QStringLiteral("설정 파일: ") + fn);
    AddLog(Prefix() + QStringLiteral("로그 폴더: ") + Places().LogFolder);
    // A site not yet set up says what to do, once; the views show it in place of the error
    // the empty value causes.
    const SetupHints hints = SetupHintsFor(fn, ServerIP, FCollectMode == 1, DB_DB, DB_ID);
    if (!hints.server1.isEmpty())
        AddLog(Prefix() + hints.server1);
    if (!hints.database.isEmpty())
        AddLog(Prefix() + hints.database);
    Status().SetServerHint(1, hints.server1);
    Status().SetDatabaseHint(SetupHintsFor(fn, ServerIP, true, DB_DB, DB_ID).database);
    // A relative folder is taken from the settings file's, not from wherever the relay started.
    StartMetrics(s.MetricsDir.isEmpty() ? QString() : QFileInfo(fn).dir().absoluteFilePath(s.MetricsDir));

    if (FCollectMode == 1)
        InitMariaDB();
    else
        LoadStationFromINI();
}

void TForm1::LoadStationFromINI()
{
    sn = QStringLiteral("SYSTEM");
    StName = StationsFromIni(*ini);
    Status().SetStations(StName);
    AddLog(Prefix() + QStringLiteral("INI 관측소 로드 완료: ") + QString::number(StName.size()) + QStringLiteral("개"));
}
