// The window's view of the relay's health: the tray icon in its three states, its tooltip
// and balloons, the tray menu, the status line under the log view, the station view and the
// desktop notifications. The handler files report events through Status(); the views follow
// at most twice a second, so a walk over thousands of stations repaints nothing per station.

#include "app/TForm1.h"

#include "app/DesktopNotifier.h"
#include "app/StationStatusView.h"
#include "app/StatusIcons.h"
#include "app/StatusLine.h"
#include "app/Translations.h"
#include "dudazur/ReplyOutcome.h"

#include <QAction>
#include <QCheckBox>
#include <QDesktopServices>
#include <QDir>
#include <QMenu>
#include <QMessageBox>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QUrl>

#include <algorithm>

RelayStatus& TForm1::Status()
{
    ScheduleStatusRefresh();
    return status_;
}

void TForm1::ScheduleStatusRefresh()
{
    // The tray's tooltip and the status line change with every registration; like the
    // view they follow a few times a second.
    statusRefresh_.Request();
}

void TForm1::RefreshStatus()
{
    statusRefresh_.Ran();
    if (metricsFile_ && status_.LinkRevision() != writtenLinkRevision_)
        metricsPace_.Request();
    if (!TrayIcon1)
        return;
    const bool staleDue = staleAt_.isValid() && Now() >= staleAt_;
    if (status_.Revision() != shownRevision_ || staleDue) {
        shownRevision_ = status_.Revision();
        const TrayState state = TrayStateOf(status_);
        if (static_cast<int>(state) != shownTrayState_) {
            shownTrayState_ = static_cast<int>(state);
            TrayIcon1->setIcon(TrayStateIcon(state, baseIcon_));
        }
        TrayIcon1->setToolTip(TrayToolTip(status_));
        if (statusLine_)
            statusLine_->Refresh(status_);
        // The station view follows the servers, the source and what happens outside a walk
        // as it happens; the stations of a walk once per walk, not with every station.
        const auto& last = status_.LastWalk();
        const std::uint64_t walk = last ? last->serial : 0;
        if (walk != shownWalk_ || status_.StateRevision() != shownStateRevision_ || !status_.InWalk() || staleDue) {
            shownWalk_ = walk;
            shownStateRevision_ = status_.StateRevision();
            if (stationView_ && stationView_->isVisible()) {
                stationView_->Refresh(Now());
                FollowStale();
            } else {
                staleAt_ = QDateTime();  // followed again once the view is opened
                staleTimer_.stop();
            }
        }
    }
    if (status_.ChangeSerial() != notedChange_)
        SendNotes();
    UpdateBalloon();
}

void TForm1::FollowStale()
{
    staleAt_ = NextStaleAt(status_, Now());
    if (!staleAt_.isValid()) {
        staleTimer_.stop();
        return;
    }
    staleTimer_.start(static_cast<int>(std::clamp<qint64>(Now().msecsTo(staleAt_), 0, 3600 * 1000)));
}

void TForm1::SendNotes()
{
    const std::uint64_t seen = notedChange_;
    notedChange_ = status_.ChangeSerial();
    // Headless there is no desktop to tell; the journal has the lines.
    if (env_.NoScreen)
        return;
    for (const StatusChange& c : status_.Changes()) {
        if (c.serial <= seen)
            continue;
        if (const std::optional<DesktopNote> note = NoteFor(c, startedAt_))
            SendNote(*note);
    }
}

void TForm1::SendNote(const DesktopNote& note)
{
    if (noteRoute_.Next(Now()) == NoteRoute::Way::Balloon) {
        ShowNoteBalloon(note);
        return;
    }
    if (!desktopNotifier_)
        desktopNotifier_ = new DesktopNotifier(env_.NotificationBus, env_.NotificationWaitMs, this);
    desktopNotifier_->Notify(note, [this, note](bool answered) {
        Guard([&] {
            if (answered) {
                noteRoute_.Answered();
                notesShown_ << QStringLiteral("desktop: ") + note.title;
                return;
            }
            noteRoute_.Failed(Now());
            ShowNoteBalloon(note);
        });
    });
}

void TForm1::ShowNoteBalloon(const DesktopNote& note)
{
    notesShown_ << QStringLiteral("balloon: ") + note.title;
    // As the window's other balloons: no icon of its own, 10 s.
    TrayIcon1->showMessage(note.title, note.body, QSystemTrayIcon::NoIcon, 10000);
}

void TForm1::UpdateBalloon()
{
    if (auto b = balloonRule_.Update(TrayStateOf(status_), TrayReason(status_), Now()))
        TrayIcon1->showMessage(b->title, b->text, QSystemTrayIcon::NoIcon, 10000);
    if (balloonRule_.Pending()) {
        const qint64 ms = Now().msecsTo(balloonRule_.DueAt());
        balloonTimer_.start(static_cast<int>(std::clamp<qint64>(ms + 50, 0, 120000)));
    } else {
        balloonTimer_.stop();
    }
}

void TForm1::BuildTrayMenu()
{
    baseIcon_ = TrayIcon1->icon();
    balloonTimer_.setSingleShot(true);
    connect(&balloonTimer_, &QTimer::timeout, this, [this] { Guard([this] { UpdateBalloon(); }); });
    staleTimer_.setSingleShot(true);
    // A timer may fire before its time (a long one is coarse, and the wait is capped at an
    // hour); it then waits again for the rest, or nothing would turn the stations stale
    // until something else changed.
    connect(&staleTimer_, &QTimer::timeout, this, [this] {
        if (staleAt_.isValid() && Now() < staleAt_)
            FollowStale();
        else
            ScheduleStatusRefresh();
    });

    trayMenu_ = new QMenu(this);
    trayMenu_->setObjectName(QStringLiteral("TrayMenu"));
    auto add = [this](const QString& text, void (TForm1::*h)()) {
        QAction* a = trayMenu_->addAction(text);
        connect(a, &QAction::triggered, this, [this, h] { Guard([this, h] { (this->*h)(); }); });
        return a;
    };
    add(QStringLiteral("창 열기"), &TForm1::TrayIcon1DblClick);
    add(QStringLiteral("상태 보기"), &TForm1::StatusBtnClick);
    add(QStringLiteral("로그 폴더 열기"), &TForm1::TrayLogFolderClick);
    // The same switch as the panel's box: the menu shows the box and a choice here clicks it.
    autostartAction_ = trayMenu_->addAction(QStringLiteral("로그인 시 자동 시작"));
    autostartAction_->setCheckable(true);
    connect(trayMenu_, &QMenu::aboutToShow, this,
            [this] { autostartAction_->setChecked(Checked(AutostartCheck)); });
    connect(autostartAction_, &QAction::triggered, this, [this](bool on) {
        SetChecked(AutostartCheck, on);
        Guard([this] { AutostartCheckClick(); });
    });
    trayMenu_->addSeparator();
    add(QStringLiteral("종료"), &TForm1::TrayExitClick);
    TrayIcon1->setContextMenu(trayMenu_);
}

void TForm1::StatusBtnClick()
{
    if (!stationView_) {
        // A window of its own; the main window's destructor closes it with the status it reads.
        stationView_ = new StationStatusView(status_);
        stationView_->setAttribute(Qt::WA_DeleteOnClose);
        stationView_->setWindowIcon(baseIcon_);
    }
    stationView_->Refresh(Now());
    FollowStale();
    stationView_->show();
    stationView_->raise();
    stationView_->activateWindow();
}

void TForm1::TrayLogFolderClick()
{
    const QString folder = !LogPath.isEmpty() && QDir(LogPath).exists() ? LogPath : Places().LogFolder;
    if (QDesktopServices::openUrl(QUrl::fromLocalFile(folder)))
        return;
    // Qt opens a folder through xdg-open; without it (xdg-utils is only recommended by the
    // package) the menu would do nothing at all, so the operator learns what is missing.
    const QString why = QStandardPaths::findExecutable(QStringLiteral("xdg-open")).isEmpty()
                            ? QStringLiteral(" (xdg-open 없음, xdg-utils 설치 필요)")
                            : QString();
    const QString text = QStringLiteral("로그 폴더를 열 수 없음") + why + QStringLiteral(": ") + folder;
    AddLog(Prefix() + text);
    ShowErrorBox(text);
}

void TForm1::TrayExitClick()
{
    // The end path of the close question, asked in one line.
    QMessageBox box(QMessageBox::Question, QStringLiteral("Norva_Dudazur"), QStringLiteral("프로그램을 종료할까요?"),
                    QMessageBox::Yes | QMessageBox::No, this);
    SetKoreanYesNoCancel(box);
    box.setDefaultButton(QMessageBox::No);
    if (box.exec() == QMessageBox::Yes)
        ExitBtnClick();
}

// ---------------------------------------------------------------------------------------
// Hooks of the handler files

void TForm1::NoteRegistration(const QString& failure)
{
    const unsigned to = sentTo_;
    sentTo_ = 0;
    const TStationName* st = StationAt(StName, AddCount);
    if (!st)
        return;
    if (!failure.isEmpty()) {
        Status().StationNotSent(st->id, failure, Now());
    } else {
        Status().RegistrationSent(st->id, to, Now());
        if (to != 0)
            NoteReadingSent(st->id);
    }
}

void TForm1::NoteReply(const ServerLink& s, const ReplyInfo& reply, const ReplyOutcome& out)
{
    const int n = ServerNo(s);
    Status().ServerAnswered(n, reply.kind == ReplyKind::Error, Now());
    if (out.login == ReplyOutcome::Login::Accepted) {
        Status().ServerLoggedIn(n, Now());
    } else if (out.login == ReplyOutcome::Login::Refused) {
        Status().ServerError(n, out.notice, Now());
        // The error reply takes the login back; the connection stays.
        if (s.sock.Active())
            Status().ServerConnected(n, Now());
    }
    if (out.registrationsAnswered > 0)
        Status().RegistrationAnswered(n, Now());
}

void TForm1::NoteAnswers(const ServerLink& s, const AnswerMatch& match)
{
    if (match.answered.empty() && match.refused.empty())
        return;
    const int n = ServerNo(s);
    const QDateTime now = Now();
    RelayStatus& status = Status();
    for (const std::int32_t station : match.answered)
        status.StationAnswered(station, n, now);
    for (const std::int32_t station : match.refused)
        status.StationRefused(station, n);
    // An untyped answer is filed as a keep-alive's yet may be a registration's.
    if (!match.answered.empty())
        status.RegistrationAnswered(n, now);
}

void TForm1::NoteReadFailure(std::int32_t station, const QString& error)
{
    // A collector that cannot be reached at all is the source's failure, not the station's.
    if (FCollectMode != 1 && !cs2.Connected())
        Status().SourceUnreachable(QStringLiteral("수집기 접속 실패: ") + error, Now());
    Status().StationReadFailed(station, error, Now());
}

void TForm1::ReportNothingTaken(PressKind kind)
{
    if (!operatorPress_)
        return;
    if (kind == PressKind::Login) {
        bool any = false;
        for (const ServerLink& s : servers_)
            any = any || (InUse(s) && s.sock.Active());
        if (!any)
            AddLog(Prefix() + QStringLiteral("연결된 서버 없음 - 전송 안 함"));
        return;
    }
    std::vector<PressServer> press;
    for (const ServerLink& s : servers_)
        press.push_back({InUse(s), ServerReady(s)});
    for (const std::size_t i : ServersReportedNotSent(press))
        AddLog(Prefix(servers_[i].label) + QStringLiteral("로그인 안 됨 - 전송 안 함"));
}
