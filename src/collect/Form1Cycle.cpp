// The window's collection cycle: the start-up tick, the interval tick and the three
// operator switches that steer it.

#include "app/TForm1.h"
#include "config/IniFile.h"
#include "config/TextNumber.h"

void TForm1::tmrInitTimer()
{
    aliveTimer.SetInterval(Env().AlivePeriodMs);
    aliveTimer.SetEnabled(false);
    tmrUpInterval.SetEnabled(true);
    // Runs once: the handler stays attached, but the timer is never started again.
    tmrInit.SetEnabled(false);
    if (AutoChk)
        csConnectBtnClick();
}

void TForm1::tmrUpIntervalTimer()
{
    if (!AutoChk)
        return;
    for (ServerLink& s : servers_) {
        if (InUse(s) && !s.sock.Active() && !s.connecting) {
            AddLog(Prefix() + s.label + QStringLiteral(" 미연결 - 재연결 시도"));
            ConnectServer(s);
        }
    }
    if (!AnyBound()) {
        AddLog(Prefix() + QStringLiteral("BIND 대기 중 (인증 완료된 서버 없음)"));
        return;
    }
    if (FCollectMode == 1)
        LoadStationFromDB();

    CompanionWalk walk(*Env().notifier);  // the companion is searched for at most once per walk
    const std::size_t n = StName.size();
    for (std::size_t i = 0; i < n; ++i) {
        // A reconnect during a read may have reloaded a shorter table.
        if (!IsReadableStation(StName, static_cast<std::int64_t>(i)))
            continue;
        AddCount = static_cast<std::int32_t>(i);
        readBtnClick();
        Sleep(Env().StationPauseMs);
    }
}

void TForm1::AutoCheckClick()
{
    if (Checked(AutoCheck)) {
        AutoChk = true;
        for (ServerLink& s : servers_)
            if (InUse(s) && !s.sock.Active() && !s.connecting)
                ConnectServer(s);
    } else {
        AutoChk = false;
        CloseServerLinks({.endSession = true, .forgetAttempts = true});
        if (cs2.Connected())
            cs2.Disconnect();
    }
    sn = QStringLiteral("Check");
    ini->WriteString(sn, QStringLiteral("AutoCheck"), AutoChk ? QStringLiteral("1") : QStringLiteral("0"));
}

void TForm1::SetIntervalBtnClick()
{
    const int seconds = IntTextOr(Text(SetInterval), 10);
    tmrUpInterval.SetInterval(static_cast<qint64>(seconds) * 1000);
    sn = QStringLiteral("Interval");
    ini->WriteInteger(sn, QStringLiteral("Interval"), seconds);
}

void TForm1::cboCollectModeChange()
{
    const int index = ComboIndex();
    if (index == 0) {
        FCollectMode = 1;
        AddLog(Prefix() + QStringLiteral("수집 방식 전환: MariaDB (실시간 DB)"));
        InitMariaDB();
    } else if (index == 1) {
        FCollectMode = 0;
        AddLog(Prefix() + QStringLiteral("수집 방식 전환: MODBUS TCP (포트 502)"));
        LoadStationFromINI();
    }
    sn = QStringLiteral("CollectMode");
    ini->WriteInteger(sn, QStringLiteral("Mode"), FCollectMode);
}
