#pragma once

#include "app/Pacer.h"
#include "config/Locations.h"
#include "config/StationTable.h"
#include "dudazur/RelayStatus.h"
#include "collect/WalkSkip.h"
#include "dudazur/AnswerQueue.h"
#include "dudazur/LinkRules.h"
#include "dudazur/ReplyAssembler.h"
#include "dudazur/StatusNotes.h"
#include "dudazur/packet/Packet.h"
#include "log/Clock.h"
#include "log/HourLogWriter.h"
#include "log/LogFile.h"
#include "platform/AsyncDbClient.h"
#include "platform/AsyncTcpClient.h"
#include "platform/ClientSocket.h"
#include "platform/CompanionNotifier.h"
#include "platform/PauseTimer.h"
#include "platform/Timer.h"

#include <QIcon>
#include <QPointer>
#include <QRect>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class IniFile;
class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QMenu;
class QAction;
class QMessageBox;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QSessionManager;
class QSystemTrayIcon;
class DesktopNotifier;
class MetricsFile;
class StationStatusView;
class StatusLine;
struct ReplyOutcome;

// What the window takes from its surroundings. The program passes the real executable
// path and nothing else; tests put the executable in a temp folder and shorten or
// replace what would make them slow or reach outside the machine.
struct TForm1Env {
    QString ExePath;                         // with its folder, decides where the settings file, defaults file and log folders are
    const Clock* clock = nullptr;            // null: the system clock
    CompanionNotifier* notifier = nullptr;   // null: the X11 notifier
    int AlivePeriodMs = 30000;               // the keep-alive period
    int ServerPort = 15010;                  // SERVER_PORT
    QString ModbusHost = QStringLiteral("127.0.0.1");
    int ModbusPort = 502;
    int ModbusTimeoutMs = 2000;
    int DbConnectTimeoutSec = 5;             // the database client's time-outs
    int DbReadTimeoutSec = 10;
    int DbWriteTimeoutSec = 10;
    int StationPauseMs = 50;                 // pause after each station read
    bool ModalErrorBoxes = true;             // false: errors are only recorded (tests)
    bool NoScreen = false;                   // no display: a restore request has no window to show
    QString GuardOffNotice;                  // why one relay per user is not enforced, if it is not
    int EchoLogToStderr = -1;                // log lines to stderr: -1 when headless, 0 never, 1 always
    int LoginWaitMs = 30000;                 // a login not answered within this closes the connection
    int LoginPauseMs = 60000;                // first pause after a failed login; doubles up to 15 times it
    int LinkCheckMs = 1000;                  // how often the server links are checked for being dead or deaf
    int AnswerWaitMs = 10000;                // registrations left unanswered longer than this: the server is deaf
    int MetricsPeriodMs = 30000;             // the metrics file is written at least this often
    std::function<bool()> TrayAvailable;     // null: whether the desktop has a tray (Qt asks the desktop)
    int TrayWatchMs = 2000;                  // how often a hidden window checks that its tray is still there
    QString NotificationBus;                 // empty: the session bus; else a D-Bus address
    int NotificationWaitMs = 5000;           // a notification service silent this long counts as absent
};

// The one window of the relay: operator panel and the program's whole state. The state is
// private: it changes only through the handlers named after the controls and events, the
// creation and destruction steps, and the settings file read at creation.
class TForm1 : public QWidget {
    Q_OBJECT
    friend class Form1Probe;  // tests observe through it (tests/support/Form1Probe.h)

public:
    explicit TForm1(TForm1Env env, QWidget* parent = nullptr);
    ~TForm1() override;
    const TForm1Env& Env() const { return env_; }

    static constexpr int SERVER_PORT = 15010;
    static inline const QString COMPANION_WINDOW_TITLE = QStringLiteral("미세먼지 모니터링 시스템");
    static constexpr std::uint32_t WM_REGISTRATION_SENT = 1025;
    static constexpr std::uint32_t WM_REGISTRATION_FAILED = 1026;

    // ---- shell (window life, tray, log) ----
    void FormCreate();
    bool FormCloseQuery();  // may-close
    void FormClose();
    void FormDestroy();
    void AppEvtMinimize();
    void TrayIcon1DblClick();
    void tmrExitTimer();
    void ExitBtnClick();
    void StatusBtnClick();     // "상태 보기": the station status view
    void TrayExitClick();      // the tray menu's "종료": asks, then ends as ExitBtnClick
    void TrayLogFolderClick(); // the tray menu's "로그 폴더 열기"
    void ClrBtnClick();
    void DebugCheckClick();
    void LogCheckClick();
    void AddLog(const QString& line);

    // ---- program entry ----
    // A restore request from a second start; honoured from the creation step until the
    // destruction step, with the steps of a double-click on the icon.
    void RestoreMainWindow();
    void DeliverSessionQuery(QSessionManager& manager);
    // Shows the window when the creation step stopped before putting it into the tray.
    void ShowUnlessInTray();
    // Why the settings file could not be read ("설정 파일을 읽을 수 없음: ..."); empty when
    // it was read. The relay then does nothing but say so.
    const QString& SettingsFault() const { return settingsFault_; }

    // ---- settings and stations ----
    void LoadINI();
    void LoadStationFromINI();
    // Both wait on the database on the event loop; `then`, when given, runs once they are
    // done (whatever the outcome), unless the wait is abandoned (stop, mode change).
    void LoadStationFromDB(std::function<void()> then = nullptr);
    void InitMariaDB(std::function<void()> then = nullptr);

    // ---- server link ----
    void csConnectBtnClick();
    void LogoutBtnClick();
    void csConnect(ClientSocket& sender, CustomWinSocket& socket);
    void csDisconnect(ClientSocket& sender, CustomWinSocket& socket);
    void csError(ClientSocket& sender, CustomWinSocket& socket, ErrorEvent event, int& ErrorCode);
    void csRead(ClientSocket& sender, CustomWinSocket& socket);
    void csHome2Connect(ClientSocket& sender, CustomWinSocket& socket);
    void csHome2Disconnect(ClientSocket& sender, CustomWinSocket& socket);
    void csHome2Error(ClientSocket& sender, CustomWinSocket& socket, ErrorEvent event, int& ErrorCode);
    void csHome2Read(ClientSocket& sender, CustomWinSocket& socket);
    void loginBtnClick();
    void AliveBtnClick();
    void aliveTimerTimer();
    void addBtnClick();
    void reqBtnClick();
    void reqMultiBtnClick();

    // ---- collection ----
    void readBtnClick();
    void tmrInitTimer();
    void tmrUpIntervalTimer();
    void AutoCheckClick();
    void SetIntervalBtnClick();
    void cboCollectModeChange();

    // ---- the metrics file ----
    void metricsTimerTimer();

    // ---- desktop session ----
    void AutostartCheckClick();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    // ======== types ========

    // The walk over the stations (Form1Cycle.cpp).
    struct WalkState {
        bool running = false;       // a tick's work is under way: its database steps, then its walk
        bool begun = false;         // the walk over the stations has begun
        bool awaitingRead = false;  // the pause follows the end of the read under way
        bool awaitingDb = false;    // a database step of the tick will call back
        bool tickPending = false;   // an interval tick came while the walk ran
        std::size_t next = 0;       // index of the next station to read
        std::int32_t mode = 0;      // the collection mode the walk started in
        WalkSkip skip;              // the source became unreachable: the rest is passed over
    };
    // One entry per server, the original design's fields of that server behind it.
    struct ServerLink {
        ClientSocket& sock;
        bool& connecting;
        bool& bound;
        const QString& ip;
        const QString& id;
        const QString& pw;
        const QString label;     // the server's name in the log lines
        const QString sockName;  // the socket's name in the connect and disconnect lines
    };
    struct LinkClose {
        // The keep-alives stop, no server counts as bound and the connect button comes back.
        bool endSession = false;
        // Connect attempts under way are abandoned as well.
        bool forgetAttempts = false;
    };
    // A read waits on the database or the collector while the event loop goes on; one at
    // a time (Form1Read.cpp).
    struct ReadState {
        bool active = false;
        QString startName;  // the station's name when the read began
    };
    // An operator's press of a sending button that no server can take says so.
    enum class PressKind { Login, Send };

    // ======== helpers ========

    // ---- the panel and the log view ----
    const Locations& Places() const { return places_; }
    void BuildPanel();
    void LayoutPanel();
    void FitToScreen();
    void WireEvents();
    QStringList LogLines();           // the view's lines
    int ViewLineCount() const;
    void AppendToView(const QString& text);
    void ClearView();
    // Hands the lines logged and the field texts set since the last refresh to the widgets.
    // It runs by itself at most every kViewRefreshMs while the window is on the screen
    // (exposed), and when the window comes back from the tray or the taskbar.
    void FlushView();
    void ScheduleFlush();
    bool OnScreen() const;
    // Puts a line straight into the log view; it reaches the file only when log saving is
    // on at the start line or is switched on later.
    void AddViewLine(const QString& line);
    // A line only the debug switch lets through. The callable form makes its text only
    // then: the dumps cost more than the rest of a read.
    void DebugLog(const QString& line);
    void DebugLog(const std::function<QString()>& line);
    void KeepUnsavedViewLine(const QString& line);
    void QueueUnsavedViewLines();

    // ---- for the handler files, which see the controls only through these ----
    QDateTime Now() const;
    QString Prefix() const;                        // time prefix
    QString Prefix(const QString& label) const;   // time prefix + server label
    QString Text(const QLineEdit* edit) const;
    void SetText(QLineEdit* edit, const QString& text);
    bool Checked(const QCheckBox* box) const;
    void SetChecked(QCheckBox* box, bool on);     // shows a value, runs no handler
    int ComboIndex() const;
    void SetComboIndex(int index);                // shows a value, runs no handler
    void SetButtonEnabled(QPushButton* button, bool on);
    // Runs a handler through the one guard: an error no operation caught goes to the error
    // box and the relay goes on with the next event.
    void Guard(const std::function<void()>& handler);
    void ShowErrorBox(const QString& text);

    // ---- the walk over the stations (Form1Cycle.cpp) ----
    void StartWalk(bool databaseDown = false);
    void WalkStep();
    void EndWalk();
    // The tick's steps after the database has been opened (or found open).
    void TickAfterDatabase(bool reopened);
    // Runs one step of the walk; the walk ends when the step leaves (by return or throw)
    // with nothing set to carry it on.
    void InWalk(const std::function<void()>& step);
    bool WalkCarriesOn() const;
    void PauseAfterStation();
    void HoldServerReads(bool hold);
    // Stop, automatic operation off, mode change: the read under way is abandoned (its
    // connection closed) and the walk ends.
    void StopWalk();
    bool Walking() const;
    void StopAllTimers();

    // ---- the two servers (Form1Link.cpp, Form1Registration.cpp) ----
    // A server's one index (0, 1), its entry's place in servers_; its number (1, 2) and its
    // bit in a set of servers follow from it.
    std::size_t Index(const ServerLink& s) const { return static_cast<std::size_t>(&s - servers_.data()); }
    int ServerNo(const ServerLink& s) const { return static_cast<int>(Index(s)) + 1; }
    unsigned ServerBitOf(const ServerLink& s) const { return Index(s) == 0 ? kServer1 : kServer2; }
    ServerLink& Server(int server) { return servers_[static_cast<std::size_t>(server - 1)]; }
    // Server 1 always; server 2 when the settings name it.
    bool InUse(const ServerLink& s) const { return Index(s) == 0 || FUseServer2; }
    bool AnyBound() const;
    bool OtherServerKeepsAlive(const ServerLink& s) const;
    bool ServerReady(const ServerLink& s) const;
    // Closes the connections the watchdog finds dead or deaf; the next tick reconnects.
    void CheckLinks();
    void ConnectServer(ServerLink& s);
    void OnConnected(ServerLink& s, CustomWinSocket& socket);
    void OnDisconnected(ServerLink& s);
    void OnSocketError(ServerLink& s, int& errorCode);
    void SendLogin(CustomWinSocket* socket, const ServerLink& s);
    void SendAlive(CustomWinSocket* socket, const ServerLink& s);
    void ApplyReply(const std::uint8_t* bytes, const ReplyPart& part, ServerLink& s);
    void HandleReply(CustomWinSocket& socket, ServerLink& s);
    void JudgeReplies(const QByteArray& bytes, ServerLink& s);
    void JudgeWaitingReply(ServerLink& s);
    void ReloginIfDue(ServerLink& s);
    // `reason`: what the status views show as the server's error for this close (the
    // watchdog's line without its " - 연결 종료"); empty when the close is no failure.
    void CloseByRelay(ServerLink& s, const QString& reason = QString());
    // The connection ended or a new session begins on it: what waits for an answer is
    // given up, and the station view says so.
    void GiveUpAnswers(const ServerLink& s);
    // Closes every server link that is open (the disconnect lines follow at once).
    void CloseServerLinks(LinkClose how);
    template <std::size_t N>
    int SendToReadyServers(const std::array<std::uint8_t, N>& packet, RequestKind kind, const QString& dumpMarker,
                           const std::function<QString()>& doneText, std::optional<std::int32_t> station = {});
    void NotifyCompanion(bool sent);
    void FlushNotices();

    // ---- reading a station (Form1Read.cpp) ----
    void WriteStationFields(const TStationName& st);
    void ReadFromDatabase();
    void QueryStation();
    void ReadFromModbus();
    // After each load of the station table from the database; `then` follows its end.
    void WarnSharedStationNames(std::function<void()> then);
    // Runs a step of the read; a failure it throws ends the read with its failure line.
    void ReadStep(const std::function<void()>& step);
    void ReadFailed(const std::exception& e);
    // The read's closing step; then the walk, or a tick that came meanwhile, goes on.
    void FinishRead();
    void AbandonRead();
    void CloseDatabase();

    // ---- the relay's health: tray icon, tooltip, balloons, status line, station view ----
    // (Form1Status.cpp). The handlers report through Status(); the views follow once per
    // turn of the event loop.
    RelayStatus& Status();
    void ScheduleStatusRefresh();
    void RefreshStatus();
    void UpdateBalloon();
    void BuildTrayMenu();
    // Reporting hooks of the handler files.
    void NoteTaken(const ServerLink& s) { sentTo_ |= ServerBitOf(s); }
    void NoteRegistration(const QString& failure = QString());
    void NoteReply(const ServerLink& s, const ReplyInfo& reply, const ReplyOutcome& out);
    void NoteAnswers(const ServerLink& s, const AnswerMatch& match);
    void NoteReadFailure(std::int32_t station, const QString& error);
    void ReportNothingTaken(PressKind kind);
    // The station view shows a registration as stale once it is; the timer runs a refresh
    // when the next one turns.
    void FollowStale();
    // Desktop notifications of the changes of the servers and the source.
    void SendNotes();
    void SendNote(const DesktopNote& note);
    void ShowNoteBalloon(const DesktopNote& note);

    // ---- the metrics file for node_exporter (src/metrics/Form1Metrics.cpp) ----
    // Written after every walk, when a server's link or the source changes (at most once
    // a second), at least every 30 s, and once more at the clean end.
    void StartMetrics(const QString& folder);
    void WriteMetrics();
    void EndMetrics();
    void NoteSendFailed(const ServerLink& s);
    void NoteReadingSent(std::int32_t station);

    // ---- desktop session ----
    // The window goes into the tray only where the desktop has one; a hidden window comes
    // back when the tray goes away.
    bool TrayThere() const;
    void WatchTray();

    // ======== data ========
    // Members are made in this order and go in the reverse one: the server entries refer to
    // the original design's fields before them, places_ is made from env_.

    static constexpr int kDesignWidth = 851, kDesignHeight = 864;  // the panel's own layout
    static constexpr int kDesignLogHeight = 468, kMinLogHeight = 120;
    static constexpr int kStatusLineHeight = 20;  // under the log view, within its design area
    static constexpr int kLogViewBound = 5000;    // the view keeps at most this many lines
    // Twice a second: drawing the window is what an open window costs most during a walk
    // (the log view lays out every visible line again at each refresh), and the operator
    // reads a log and a status at that pace as well as at any faster one.
    static constexpr int kViewRefreshMs = 500;
    // The companion's notices go out together, after the station that queued them: each
    // write to the display wakes its server, which costs more than the registration.
    static constexpr int kNoticeFlushMs = 200;

    // ---- the original design's fields ----
    bool ExitOk = false;                // the operator chose to end the program: no close question
    // Written, after the creation step clears them, only through servers_[i].bound and .connecting.
    bool FIsBound = false;              // server 1 accepted the login on its current connection
    bool FIsBound2 = false;             // the same for server 2
    bool FIsConnecting = false;         // a connect attempt to server 1 is under way
    bool FIsConnecting2 = false;        // the same for server 2
    bool FUseServer2 = false;           // the settings name a second server
    std::int32_t FCollectMode = 0;      // where readings come from: 1 the database, else the collector
    // Used as a flag: not 0 while restore requests are honoured; they come through the
    // single-instance guard, not as a numbered message.
    std::uint32_t FRestoreMsgID = 0;
    StationTable StName;                // the station table
    QString FileName;                   // the current hour file; never read: the writer keeps its own
    QString fn;                         // the settings file's path
    QString sn;                         // the settings section being read or written, a scratch text
    std::unique_ptr<IniFile> ini;       // the open settings file
    QString settingsFault_;             // why the settings file could not be read; empty when it was
    bool AutoChk = false;               // automatic operation is on
    QString LogPath;                    // the current day folder
    // Made once at the creation step and never read: a reply is an error by its type
    // (MSG_ERROR), which gives the same answer as a comparison with ErrChkText.
    std::uint8_t ErrChk[4] = {0, 0, 0, 0};  // MSG_ERROR's bytes as the wire carries them
    std::int32_t ErrChkInt = 0;             // MSG_ERROR
    QString ErrChkText;                     // the dump of ErrChk, "10,27,00,39,"
    std::int32_t AddCount = 0;          // index in StName of the station being read and registered
    QString LoginId, LoginPw, LoginId2, LoginPw2;  // the logins of server 1 and server 2
    QString ServerIP, ServerIP2;                   // the hosts of server 1 and server 2
    QString DB_IP, DB_ID, DB_PW, DB_DB;            // the database's host, user, password and name
    std::int32_t DB_Port = 0;                      // the database's port

    // ---- components without a place on the panel ----
    Timer aliveTimer{50000};      // the keep-alives
    Timer tmrInit{300};           // once after the start: the interval begins, the links connect
    Timer tmrUpInterval{1000};    // the interval tick: a walk over the stations
    Timer tmrExit{100};           // counts down to the close after the close question's no
    ClientSocket cs;              // server 1's link
    ClientSocket csHome2;         // server 2's link
    AsyncTcpClient cs2;           // the MODBUS collector
    AsyncDbClient FDCon;          // the database
    QSystemTrayIcon* TrayIcon1 = nullptr;  // the tray icon

    // ---- controls (made in BuildPanel) ----
    QFrame *Panel3 = nullptr, *Panel1 = nullptr, *Panel2 = nullptr;  // the link panel, the switches, a divider
    QLabel *loginLabel = nullptr, *Label1 = nullptr;                 // the link panel's captions
    // The link steps "1. 소켓 연결", "2. 로그인", "3. 신호 보내기", "6. 소켓 해제".
    QPushButton *csConnectBtn = nullptr, *loginBtn = nullptr, *AliveBtn = nullptr, *LogoutBtn = nullptr;
    QPushButton *ExitBtn = nullptr, *ClrBtn = nullptr;               // "프로그램 즉시 종료", "로그 내용 지우기"
    QCheckBox *DebugCheck = nullptr, *LogCheck = nullptr, *AutoCheck = nullptr;  // debug, log saving, automatic
    QCheckBox* AutostartCheck = nullptr;  // "로그인 시 자동 시작"
    QLabel* lblCollectMode = nullptr;     // "수집 방식"
    QComboBox* cboCollectMode = nullptr;  // the collection mode: the database, the collector
    QLabel* SetIntervalLabel = nullptr;   // "자동 실행 주기"
    QLineEdit* SetInterval = nullptr;     // the interval in seconds
    QLabel* Label3 = nullptr;             // "초"
    QPushButton* SetIntervalBtn = nullptr;  // "설정": the interval is taken and saved
    QPlainTextEdit* LogMemo = nullptr;    // the log view
    QLabel *redLabel2 = nullptr, *Label2 = nullptr;  // the legend: red must be typed, blue is filled in
    // The registration fields' labels, then the fields in packet order.
    QLabel *addLabel1 = nullptr, *addLabel2 = nullptr, *addLabel3 = nullptr, *addLabel4 = nullptr, *addLabel5 = nullptr,
           *addLabel6 = nullptr, *addLabel7 = nullptr, *addLabel8 = nullptr, *addLabel9 = nullptr, *addLabel10 = nullptr,
           *addLabel11 = nullptr, *addLabel12 = nullptr, *addLabel13 = nullptr;
    QLineEdit *nArea = nullptr, *szDataTime = nullptr, *szMangName = nullptr, *szDataTerm = nullptr,
              *szStationName = nullptr, *nPm10Value = nullptr, *szReserved = nullptr, *nPm25Value = nullptr,
              *fCtValue = nullptr, *fRhValue = nullptr, *fO3Value = nullptr, *fNo2Value = nullptr, *fUvValue = nullptr;
    QLabel* miseAddLabel = nullptr;       // "가져올번지(1~, 수동등록할때입력)"
    QLineEdit* miseAddress = nullptr;     // the collector's register address of a read by hand
    QPushButton *readBtn = nullptr, *addBtn = nullptr;  // read the station, send its registration
    QLabel* reqLabel1 = nullptr;          // "환경센서 범위(요청용)"
    QLineEdit* nAreaReq = nullptr;        // the range a request asks for
    QPushButton *reqBtn = nullptr, *reqMultiBtn = nullptr;  // send a request, a multiple request

    // ---- the walk over the stations ----
    WalkState walk_;                // the walk of the tick under way
    PauseTimer walkPause_;          // the pause after each station
    PauseTimer answerRelease_;      // shortly before the pause ends: the held answers are handled
    bool closing_ = false;          // the window is closing: no further step runs

    // ---- the two servers, per server by the index of its entry ----
    std::array<ServerLink, 2> servers_;          // server 1, server 2
    std::array<LinkWatch, 2> linkWatch_;         // the watchdog of its connection
    std::array<LoginBackoff, 2> loginBackoff_;   // the pause between its login attempts
    // The requests it has not answered yet, in order; a registration counts as delivered
    // once it is answered.
    std::array<AnswerQueue, 2> answers_;
    // A reply that came in pieces, put together; the timer judges what waits as it is when
    // its time is up.
    std::array<ReplyAssembler, 2> replyParts_;
    std::array<QTimer, 2> replyWait_;
    // An error reply to a keep-alive or a registration came: one login goes out after the
    // replies of the read are handled.
    std::array<bool, 2> reloginDue_{};
    std::array<bool, 2> relayCloses_{};  // the relay itself closes the connection (not the server, not a failure)
    std::array<QString, 2> relayCloseReason_;  // why, when the watchdog closes it; for the status views
    QTimer linkCheck_;                   // runs CheckLinks

    // ---- reading a station ----
    ReadState read_;                                     // the read under way
    bool dbOpening_ = false;                             // an open of the database is under way
    std::vector<std::function<void()>> dbOpenWaiters_;   // what waits for it

    // ---- the relay's health ----
    RelayStatus status_;                 // what the views and the metrics file read
    Pacer statusRefresh_;                // runs RefreshStatus, at most every kViewRefreshMs
    std::uint64_t shownRevision_ = ~std::uint64_t{0};  // the status's revision the views show
    std::uint64_t shownWalk_ = 0;        // the walk the station view shows
    std::uint64_t shownStateRevision_ = ~std::uint64_t{0};  // the states of servers and source it shows
    QDateTime staleAt_;                  // the next registration shown turns stale then
    QTimer staleTimer_;                  // runs a refresh at staleAt_
    QDateTime startedAt_;                // the start: the first minute's changes tell less
    std::uint64_t notedChange_ = 0;      // the newest change the desktop was told of
    NoteRoute noteRoute_;                // the notification service or, while it fails, the balloon
    DesktopNotifier* desktopNotifier_ = nullptr;  // made with the first note
    QStringList notesShown_;             // "desktop: <title>" or "balloon: <title>", in order
    int shownTrayState_ = -1;            // the state the tray icon shows
    unsigned sentTo_ = 0;                // servers that took the registration being sent
    bool operatorPress_ = false;         // a handler runs for a click on its button, not for the walk
    BalloonRule balloonRule_;            // which turns of the state a balloon tells, and when
    QTimer balloonTimer_;                // a balloon held back is due
    QIcon baseIcon_;                     // the program's icon, under the state's mark
    QMenu* trayMenu_ = nullptr;          // the tray icon's menu
    QAction* autostartAction_ = nullptr; // its "로그인 시 자동 시작"
    QPointer<StationStatusView> stationView_;  // "관측소 상태", once opened
    StatusLine* statusLine_ = nullptr;   // under the log view
    QPushButton* StatusBtn = nullptr;    // "상태 보기"

    // ---- the metrics file ----
    std::unique_ptr<MetricsFile> metricsFile_;  // none when the setting is empty
    Timer metricsTimer{30000};                  // at least every 30 s
    Pacer metricsPace_;                         // at most once a second
    std::uint64_t writtenLinkRevision_ = 0;     // the links' revision the last file told

    // ---- desktop session ----
    QTimer trayWatch_;                          // a hidden window checks that its tray is still there

    // ---- the panel, the log view and the window's surroundings ----
    QScrollArea* scroll_ = nullptr;             // scrolls the panel on a screen smaller than its layout
    QWidget* content_ = nullptr;                // the panel inside it
    std::map<QWidget*, QRect> designGeometry_;  // each control's place in the panel's own layout
    TForm1Env env_;                             // what the window takes from its surroundings
    Locations places_;                          // where its files are
    QStringList errorBoxTexts_;                 // every error shown, in order
    mutable qint64 prefixSecs_ = -1;            // the second the time prefix was made for
    mutable QString prefixCache_;               // that prefix
    QStringList pendingView_;                   // lines not yet handed to the view widget
    std::map<const QLineEdit*, QString> pendingFields_;  // field texts not yet shown
    Pacer viewRefresh_;                         // runs FlushView, at most every kViewRefreshMs
    Pacer noticeFlush_;                         // runs FlushNotices, at most every kNoticeFlushMs
    bool watchingExposure_ = false;             // the window's exposure reaches eventFilter
    SystemClock systemClock_;                   // the clock when the surroundings give none
    std::unique_ptr<CompanionNotifier> ownNotifier_;  // the X11 notifier when they give none
    QString balloonTitle_, balloonText_;        // the balloon shown as the window goes into the tray
    bool destroyed_ = false;                    // the destruction step ran
    // The hour files; lines the view took while log saving was off are handed to it when
    // saving is switched on.
    std::unique_ptr<HourLogWriter> logWriter_;
    // The whole text of the lines the view took while saving was off (the view may show
    // them cut), as many as the view keeps.
    QStringList unsavedViewLines_;
    bool logEcho_ = false;                      // log lines go to stderr as well
    bool journal_ = false;                      // stderr is the journal: its lines carry their priority
    int openErrorBoxes_ = 0;                    // error boxes open now; no more than 5 at once
};

extern TForm1* Form1;
