// The window's collection cycle: the start-up tick, the interval tick and the three
// operator switches that steer it.

#include "app/TForm1.h"
#include "config/IniFile.h"
#include "config/TextNumber.h"

#include <QScopeGuard>
#include <QTimer>

#include <algorithm>

void TForm1::tmrInitTimer()
{
    aliveTimer.SetInterval(Env().AlivePeriodMs);
    aliveTimer.SetEnabled(false);
    tmrUpInterval.SetEnabled(true);
    linkCheck_.start(std::max(1, Env().LinkCheckMs));
    // Runs once: the handler stays attached, but the timer is never started again.
    tmrInit.SetEnabled(false);
    if (AutoChk)
        csConnectBtnClick();
}

void TForm1::tmrUpIntervalTimer()
{
    if (!AutoChk)
        return;
    // A new walk never starts while one runs or a read waits.
    if (walk_.running || read_.active) {
        walk_.tickPending = true;
        return;
    }
    for (ServerLink& s : servers_) {
        if (InUse(s) && !s.sock.Active() && !s.connecting) {
            // After failed logins the server is not asked again before its pause is over.
            const LoginBackoff& backoff = loginBackoff_[Index(s)];
            if (!backoff.NextAttemptDue(LinkClock::now()))
                continue;
            AddLog(Prefix() + s.label + QStringLiteral(" 미연결 - 재연결 시도"));
            if (backoff.Failures() > 0)
                AddLog(Prefix(s.label) + LoginRetryLine(backoff.Failures()));
            ConnectServer(s);
        }
    }
    walk_ = {};
    walk_.running = true;
    walk_.mode = FCollectMode;
    InWalk([this] {
        // A database that was not reachable (at start, or since) is tried once per tick, so
        // the stations are there as soon as it is up, whether or not a server is bound yet.
        if (FCollectMode == 1 && !FDCon.IsOpen()) {
            walk_.awaitingDb = true;
            InitMariaDB([this] {
                InWalk([this] {
                    walk_.awaitingDb = false;
                    TickAfterDatabase(true);
                });
            });
            return;
        }
        TickAfterDatabase(false);
    });
}

void TForm1::TickAfterDatabase(bool reopened)
{
    if (closing_ || !AutoChk || FCollectMode != walk_.mode)
        return;
    if (!AnyBound()) {
        AddLog(Prefix() + QStringLiteral("BIND 대기 중 (인증 완료된 서버 없음)"));
        return;
    }
    if (FCollectMode == 1 && !reopened) {
        walk_.awaitingDb = true;
        LoadStationFromDB([this] {
            InWalk([this] {
                walk_.awaitingDb = false;
                if (!closing_ && AutoChk && FCollectMode == walk_.mode)
                    StartWalk();
            });
        });
        return;
    }
    // The tick's one attempt at the database has failed: its stations are passed over.
    StartWalk(reopened && !FDCon.IsOpen());
}

// The walk over the stations runs as steps on the event loop: one station is read and
// registered, then the pause after it is a timer, so replies, connects, keep-alives,
// restore requests and stop requests are handled between stations however many there are.
// A read that waits on its source holds the walk, not the event loop.
// The servers' answers to a station come a fraction of a millisecond after it and would wake
// the relay at once, only to read a few bytes; during the pause they wait in the kernel. A
// close or a reset is not held back.
//
// They are handled a few milliseconds before the pause ends rather than at its end: there
// they would sit between the end of the pause and the next station's read, and every
// registration would come later by the time they take (about 0.1 ms a station, measured
// station by station on a walk of 200). Where the pause is too short for that, they are
// handled when it ends, still before the next station.
namespace {
constexpr int kAnswerLeadMs = 5;
}

void TForm1::StartWalk(bool databaseDown)
{
    walk_.begun = true;
    Status().BeginWalk(Now());
    if (databaseDown)
        walk_.skip.OnDatabaseReconnectFailed();
    // The companion window is searched for at most once per walk.
    Env().notifier->BeginWalk();
    WalkStep();
}

void TForm1::InWalk(const std::function<void()>& step)
{
    // However the step leaves, a walk that nothing carries on is ended: a walk marked as
    // running for ever would never read again.
    auto end = qScopeGuard([this] {
        if (walk_.running && !WalkCarriesOn())
            EndWalk();
    });
    step();
}

bool TForm1::WalkCarriesOn() const
{
    return walkPause_.Active() || walk_.awaitingDb || (walk_.awaitingRead && read_.active);
}

void TForm1::WalkStep()
{
    HoldServerReads(false);
    if (!walk_.running)
        return;
    InWalk([this] {
        // Switching automatic operation off or changing the mode ends the walk; so does
        // closing the program.
        if (closing_ || !AutoChk || FCollectMode != walk_.mode)
            return;
        // An operator's read that waits goes first; the walk goes on after its pause.
        if (read_.active) {
            walk_.awaitingRead = true;
            return;
        }
        // A reconnect during a read may have reloaded a shorter table.
        while (walk_.next < StName.size() && !IsReadableStation(StName, static_cast<std::int64_t>(walk_.next)))
            ++walk_.next;
        if (walk_.next >= StName.size())
            return;
        // The source could not be reached: every further read would wait out the same time-out.
        if (walk_.skip.Skipping()) {
            for (; walk_.next < StName.size(); ++walk_.next)
                if (IsReadableStation(StName, static_cast<std::int64_t>(walk_.next))) {
                    walk_.skip.PassOver();
                    Status().StationSkipped(StName[walk_.next].id, walk_.skip.StationReason(), Now());
                }
            if (const std::optional<QString> line = walk_.skip.Line())
                AddLog(Prefix() + *line);
            return;
        }
        AddCount = static_cast<std::int32_t>(walk_.next++);
        walk_.awaitingRead = true;
        readBtnClick();
    });
}

void TForm1::PauseAfterStation()
{
    HoldServerReads(true);
    const int pauseMs = Env().StationPauseMs;
    walkPause_.Start(pauseMs);
    if (pauseMs >= 2 * kAnswerLeadMs)
        answerRelease_.Start(pauseMs - kAnswerLeadMs);
}

void TForm1::EndWalk()
{
    const bool begun = walk_.begun;
    walk_.running = false;
    walk_.begun = false;
    walk_.awaitingRead = false;
    walk_.awaitingDb = false;
    walkPause_.Stop();
    answerRelease_.Stop();
    HoldServerReads(false);
    if (begun)
        Status().EndWalk(Now());
    WriteMetrics();
    if (begun)
        Env().notifier->EndWalk();
    // Ticks that came during the walk give one more walk, however many there were, once no
    // read waits.
    if (walk_.tickPending && !closing_ && !read_.active) {
        walk_.tickPending = false;
        QTimer::singleShot(0, this, [this] { Guard([this] { tmrUpIntervalTimer(); }); });
    }
}

void TForm1::StopWalk()
{
    AbandonRead();
    if (walk_.running) {
        // A database step of the tick waits no more: nothing will call it back.
        if (walk_.awaitingDb)
            CloseDatabase();
        EndWalk();
    }
}

void TForm1::HoldServerReads(bool hold)
{
    for (ServerLink& s : servers_)
        s.sock.HoldReads(hold);
}

bool TForm1::Walking() const { return walk_.running; }

void TForm1::AutoCheckClick()
{
    if (Checked(AutoCheck)) {
        AutoChk = true;
        // Connections opened by hand are watched from now on, not from when they opened.
        for (LinkWatch& w : linkWatch_)
            w.Restart(LinkClock::now());
        for (AnswerQueue& q : answers_)
            q.Restart(LinkClock::now());
        for (ServerLink& s : servers_)
            if (InUse(s) && !s.sock.Active() && !s.connecting)
                ConnectServer(s);
    } else {
        AutoChk = false;
        StopWalk();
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
    Status().SetInterval(seconds);
    sn = QStringLiteral("Interval");
    ini->WriteInteger(sn, QStringLiteral("Interval"), seconds);
}

void TForm1::cboCollectModeChange()
{
    const int index = ComboIndex();
    // A read that still waits on the database is abandoned with its walk (the database is
    // opened afresh, or left); one on the collector goes on when the mode stays.
    if (index == 0 || FCollectMode == 1)
        StopWalk();
    if (index == 0) {
        FCollectMode = 1;
        Status().SetSourceMode(true);
        AddLog(Prefix() + QStringLiteral("수집 방식 전환: MariaDB (실시간 DB)"));
        InitMariaDB();
    } else if (index == 1) {
        FCollectMode = 0;
        Status().SetSourceMode(false);
        AddLog(Prefix() + QStringLiteral("수집 방식 전환: MODBUS TCP (포트 502)"));
        LoadStationFromINI();
    }
    sn = QStringLiteral("CollectMode");
    ini->WriteInteger(sn, QStringLiteral("Mode"), FCollectMode);
}
