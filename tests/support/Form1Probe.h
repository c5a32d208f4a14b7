#pragma once

// The tests' one view into the window: read access to its state and components, the
// operator's own actions on its controls (typing into a field, clicking a box, choosing a
// collection mode) and runs of the window's own handlers and steps. A test sets a window up
// through the settings file, the database and the handlers, as a site does. The probe
// writes the window's state itself in two places only, each in a group of its own below:
// SetText puts a value into a panel field as a read does (for the tests of what the view
// shows when), and the Bench* members give the benchmarks a station table beyond the
// settings file's ten entries, the station to read, and the socket, database client and
// metrics step to time one at a time.

#include "app/TForm1.h"
#include "support/EventLoop.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSystemTrayIcon>

#include <algorithm>
#include <functional>

class Form1Probe {
public:
    explicit Form1Probe(TForm1& f) : f_(f) {}

    // ---- state ----
    bool ExitOk() const { return f_.ExitOk; }
    bool Walking() const { return f_.Walking(); }
    bool FIsBound() const { return f_.FIsBound; }
    bool FIsBound2() const { return f_.FIsBound2; }
    bool FIsConnecting() const { return f_.FIsConnecting; }
    bool FIsConnecting2() const { return f_.FIsConnecting2; }
    bool FUseServer2() const { return f_.FUseServer2; }
    int FCollectMode() const { return f_.FCollectMode; }
    const StationTable& StName() const { return f_.StName; }
    const QString& FileName() const { return f_.FileName; }
    const QString& LogPath() const { return f_.LogPath; }
    bool AutoChk() const { return f_.AutoChk; }
    const QString& ErrChkText() const { return f_.ErrChkText; }
    int AddCount() const { return f_.AddCount; }
    const QString& LoginId() const { return f_.LoginId; }
    const QString& LoginPw() const { return f_.LoginPw; }
    const QString& LoginId2() const { return f_.LoginId2; }
    const QString& LoginPw2() const { return f_.LoginPw2; }
    const QString& ServerIP() const { return f_.ServerIP; }
    const QString& ServerIP2() const { return f_.ServerIP2; }
    const QString& DB_PW() const { return f_.DB_PW; }

    // ---- components ----
    const Timer& aliveTimer() const { return f_.aliveTimer; }
    const Timer& tmrInit() const { return f_.tmrInit; }
    const Timer& tmrUpInterval() const { return f_.tmrUpInterval; }
    const Timer& tmrExit() const { return f_.tmrExit; }
    const ClientSocket& cs() const { return f_.cs; }
    const ClientSocket& csHome2() const { return f_.csHome2; }
    const AsyncTcpClient& cs2() const { return f_.cs2; }
    const AsyncDbClient& FDCon() const { return f_.FDCon; }
    // A read waits on its source.
    bool Reading() const { return f_.read_.active; }
    // The database client has an operation under way (an open, a load, a query).
    bool DatabaseBusy() const { return f_.FDCon.Busy() || f_.dbOpening_; }
    const QSystemTrayIcon* TrayIcon1() const { return f_.TrayIcon1; }
    // The status model every view reads.
    const RelayStatus& Status() const { return f_.status_; }
    // What the link and the collection report, as they report it: the views follow.
    RelayStatus& ReportStatus() { return f_.Status(); }
    // The notes of changes sent so far: "desktop: <title>" or "balloon: <title>".
    const QStringList& NotesShown() const { return f_.notesShown_; }

    // ---- controls ----
    QLineEdit* nArea() const { return f_.nArea; }
    QLineEdit* szDataTime() const { return f_.szDataTime; }
    QLineEdit* szMangName() const { return f_.szMangName; }
    QLineEdit* szDataTerm() const { return f_.szDataTerm; }
    QLineEdit* szStationName() const { return f_.szStationName; }
    QLineEdit* nPm10Value() const { return f_.nPm10Value; }
    QLineEdit* nPm25Value() const { return f_.nPm25Value; }
    QLineEdit* fCtValue() const { return f_.fCtValue; }
    QLineEdit* fRhValue() const { return f_.fRhValue; }
    QLineEdit* fO3Value() const { return f_.fO3Value; }
    QLineEdit* fNo2Value() const { return f_.fNo2Value; }
    QLineEdit* fUvValue() const { return f_.fUvValue; }
    QLineEdit* miseAddress() const { return f_.miseAddress; }
    QLineEdit* nAreaReq() const { return f_.nAreaReq; }
    QLineEdit* SetInterval() const { return f_.SetInterval; }
    QCheckBox* DebugCheck() const { return f_.DebugCheck; }
    QCheckBox* LogCheck() const { return f_.LogCheck; }
    QCheckBox* AutoCheck() const { return f_.AutoCheck; }
    QCheckBox* AutostartCheck() const { return f_.AutostartCheck; }
    const QComboBox* cboCollectMode() const { return f_.cboCollectMode; }
    const QPushButton* csConnectBtn() const { return f_.csConnectBtn; }
    QPlainTextEdit* LogMemo() const { return f_.LogMemo; }

    // One interval tick, with the walk it starts run to its end on the event loop. The
    // loop sleeps only until the next event, so a benchmark measures the walk, not us.
    void RunTick(int timeoutMs = 120000)
    {
        f_.tmrUpIntervalTimer();
        QDeadlineTimer deadline(timeoutMs);
        // The deadline is seen even when nothing else happens; a second is soon enough for
        // a walk that hangs, and more wake-ups would be cost the relay does not have on site.
        QTimer wake;
        wake.start(std::min(timeoutMs, 1000));
        while (f_.Walking() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }

    // Presses the read button and lets the read run to its end on the event loop.
    void RunRead(int timeoutMs = 60000)
    {
        f_.readBtnClick();
        QDeadlineTimer deadline(timeoutMs);
        QTimer wake;
        wake.start(std::min(timeoutMs, 1000));
        while ((f_.read_.active || DatabaseBusy()) && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    // Runs the window's database step `step(then)` to its end on the event loop.
    void RunDatabaseStep(const std::function<void(std::function<void()>)>& step, int timeoutMs = 60000)
    {
        bool done = false;
        step([&done] { done = true; });
        WaitUntil([&] { return done; }, timeoutMs);
    }
    void LoadStationFromDB(int timeoutMs = 60000)
    {
        RunDatabaseStep([this](std::function<void()> then) { f_.LoadStationFromDB(std::move(then)); }, timeoutMs);
    }

    // A field's text as the window sees it (a value set by a read counts before it is drawn).
    QString Text(const QLineEdit* edit) const { return f_.Text(edit); }

    // ---- a write: a panel field as a read sets it ----
    // Shown at the window's next refresh, as a read's value is.
    void SetText(QLineEdit* edit, const QString& text) { f_.SetText(edit, text); }

    // ---- the operator's actions ----
    // Types `text` into a field.
    void Type(QLineEdit* edit, const QString& text)
    {
        f_.FlushView();
        edit->setText(text);
    }
    // Clicks a check box until it shows `on`; the click runs the box's handler.
    void SetCheck(QCheckBox* box, bool on)
    {
        if (box->isChecked() != on)
            box->click();
    }
    // Chooses an entry of the collection-mode list (the same one again runs the handler too).
    void ChooseCollectMode(int index)
    {
        f_.cboCollectMode->setCurrentIndex(index);
        emit f_.cboCollectMode->activated(index);
        // Opening the database goes on on the event loop; the choice is taken as made once
        // it has ended.
        WaitUntil([this] { return !DatabaseBusy(); }, 60000);
    }

    // ---- the log view and the error box ----
    QStringList LogLines() { return f_.LogLines(); }
    void FlushView() { f_.FlushView(); }
    QString Prefix() const { return f_.Prefix(); }
    const QStringList& ErrorBoxTexts() const { return f_.errorBoxTexts_; }
    static constexpr int LogViewBound() { return TForm1::kLogViewBound; }
    // Runs `handler` as the window runs its handlers, behind the one guard.
    void Guard(const std::function<void()>& handler) { f_.Guard(handler); }

    // ---- writes, for the benchmarks only: a table beyond the settings file's ten entries,
    // the station to read, the parts to time one at a time ----
    void BenchUseStations(StationTable table) { f_.StName = std::move(table); }
    void BenchSelectStation(int index) { f_.AddCount = index; }
    ClientSocket& BenchServerSocket() { return f_.cs; }
    AsyncDbClient& BenchDb() { return f_.FDCon; }
    void BenchWriteMetrics() { f_.WriteMetrics(); }
    const RelayStatus& BenchStatus() const { return f_.status_; }

private:
    TForm1& f_;
};

// Short form for the tests: Probe(f).FIsBound().
inline Form1Probe Probe(TForm1& f) { return Form1Probe(f); }
