#pragma once

#include "config/Locations.h"
#include "config/StationTable.h"
#include "dudazur/packet/Packet.h"
#include "log/Clock.h"
#include "log/LogFile.h"
#include "platform/BlockingTcpClient.h"
#include "platform/ClientSocket.h"
#include "platform/CompanionNotifier.h"
#include "platform/DbClient.h"
#include "platform/Timer.h"

#include <QStringList>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

class IniFile;
class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QMessageBox;
class QPlainTextEdit;
class QPushButton;
class QSessionManager;
class QSystemTrayIcon;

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
    int StationPauseMs = 50;                 // pause after each station read
    bool ModalErrorBoxes = true;             // false: errors are only recorded (tests)
};

// The one window of the relay: operator panel and the program's whole state.
class TForm1 : public QWidget {
    Q_OBJECT
public:
    explicit TForm1(TForm1Env env, QWidget* parent = nullptr);
    ~TForm1() override;

    static constexpr int SERVER_PORT = 15010;
    static inline const QString COMPANION_WINDOW_TITLE = QStringLiteral("미세먼지 모니터링 시스템");
    static constexpr std::uint32_t WM_REGISTRATION_SENT = 1025;
    static constexpr std::uint32_t WM_REGISTRATION_FAILED = 1026;

    // ---- state (fields in the order of the original class) ----
    bool ExitOk = false;
    bool FIsBound = false;
    bool FIsBound2 = false;
    bool FIsConnecting = false;
    bool FIsConnecting2 = false;
    bool FUseServer2 = false;
    std::int32_t FCollectMode = 0;
    std::uint32_t FRestoreMsgID = 0;
    StationTable StName;
    QString FileName;
    QString fn;
    QString sn;
    std::unique_ptr<IniFile> ini;
    bool AutoChk = false;
    QString LogPath;
    std::uint8_t ErrChk[4] = {0, 0, 0, 0};
    std::int32_t ErrChkInt = 0;
    QString ErrChkText;
    std::int32_t AddCount = 0;
    QString LoginId, LoginPw, LoginId2, LoginPw2;
    QString ServerIP, ServerIP2;
    QString DB_IP, DB_ID, DB_PW, DB_DB;
    std::int32_t DB_Port = 0;

    // ---- components without a place on the panel ----
    Timer aliveTimer{50000};
    Timer tmrInit{300};
    Timer tmrUpInterval{1000};
    Timer tmrExit{100};
    ClientSocket cs;
    ClientSocket csHome2;
    BlockingTcpClient cs2;
    DbClient FDCon;
    QSystemTrayIcon* TrayIcon1 = nullptr;

    // ---- controls ----
    QFrame *Panel3 = nullptr, *Panel1 = nullptr, *Panel2 = nullptr;
    QLabel *loginLabel = nullptr, *Label1 = nullptr;
    QPushButton *csConnectBtn = nullptr, *loginBtn = nullptr, *AliveBtn = nullptr, *LogoutBtn = nullptr;
    QPushButton *ExitBtn = nullptr, *ClrBtn = nullptr;
    QCheckBox *DebugCheck = nullptr, *LogCheck = nullptr, *AutoCheck = nullptr;
    QCheckBox* AutostartCheck = nullptr;  // "로그인 시 자동 시작"
    QLabel* lblCollectMode = nullptr;
    QComboBox* cboCollectMode = nullptr;
    QLabel* SetIntervalLabel = nullptr;
    QLineEdit* SetInterval = nullptr;
    QLabel* Label3 = nullptr;
    QPushButton* SetIntervalBtn = nullptr;
    QPlainTextEdit* LogMemo = nullptr;
    QLabel *redLabel2 = nullptr, *Label2 = nullptr;
    QLabel *addLabel1 = nullptr, *addLabel2 = nullptr, *addLabel3 = nullptr, *addLabel4 = nullptr, *addLabel5 = nullptr,
           *addLabel6 = nullptr, *addLabel7 = nullptr, *addLabel8 = nullptr, *addLabel9 = nullptr, *addLabel10 = nullptr,
           *addLabel11 = nullptr, *addLabel12 = nullptr, *addLabel13 = nullptr;
    QLineEdit *nArea = nullptr, *szDataTime = nullptr, *szMangName = nullptr, *szDataTerm = nullptr,
              *szStationName = nullptr, *nPm10Value = nullptr, *szReserved = nullptr, *nPm25Value = nullptr,
              *fCtValue = nullptr, *fRhValue = nullptr, *fO3Value = nullptr, *fNo2Value = nullptr, *fUvValue = nullptr;
    QLabel* miseAddLabel = nullptr;
    QLineEdit* miseAddress = nullptr;
    QPushButton *readBtn = nullptr, *addBtn = nullptr;
    QLabel* reqLabel1 = nullptr;
    QLineEdit* nAreaReq = nullptr;
    QPushButton *reqBtn = nullptr, *reqMultiBtn = nullptr;

    // ---- shell (program entry, window, log) ----
    void RestoreMainWindow();
    void FormCreate();
    bool FormCloseQuery();  // may-close
    void FormClose();
    void FormDestroy();
    void AppEvtMinimize();
    void TrayIcon1DblClick();
    void tmrExitTimer();
    void ExitBtnClick();
    void ClrBtnClick();
    void DebugCheckClick() {}
    void LogCheckClick() {}
    void AddLog(const QString& line);

    // ---- settings and stations ----
    void LoadINI();
    void LoadStationFromINI();
    void LoadStationFromDB();

    // ---- server link ----
    void ConnectServer1();
    void ConnectServer2();
    void csConnectBtnClick();
    void LogoutBtnClick();
    void csConnect(ClientSocket& sender, CustomWinSocket& socket);
    void csDisconnect(ClientSocket& sender, CustomWinSocket& socket);
    void csError(ClientSocket& sender, CustomWinSocket& socket, ErrorEvent event, int& ErrorCode);
    void csHome2Connect(ClientSocket& sender, CustomWinSocket& socket);
    void csHome2Disconnect(ClientSocket& sender, CustomWinSocket& socket);
    void csHome2Error(ClientSocket& sender, CustomWinSocket& socket, ErrorEvent event, int& ErrorCode);
    void SendLogin(CustomWinSocket* socket, const QString& label, const QString& id, const QString& pw);
    void SendAlive(CustomWinSocket* socket, const QString& label);
    void loginBtnClick();
    void AliveBtnClick();
    void aliveTimerTimer();
    void HandleReply(CustomWinSocket& socket, const QString& label, bool& bound);
    void csRead(ClientSocket& sender, CustomWinSocket& socket);
    void csHome2Read(ClientSocket& sender, CustomWinSocket& socket);
    void addBtnClick();
    void NotifyCompanion(bool sent);
    void reqBtnClick();
    void reqMultiBtnClick();

    // ---- collection ----
    void InitMariaDB();
    void readBtnClick();
    void tmrInitTimer();
    void tmrUpIntervalTimer();
    void AutoCheckClick();
    void SetIntervalBtnClick();
    void cboCollectModeChange();

    // ---- desktop session ----
    void AutostartCheckClick();

    // ---- helpers for the handler files, which see the controls only through these ----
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
    bool ButtonEnabled(const QPushButton* button) const;
    // Runs a handler through the one guard: an error no operation caught goes to the error
    // box and the relay goes on with the next event.
    void Guard(const std::function<void()>& handler);
    void ShowErrorBox(const QString& text);
    // Puts a line straight into the log view, bypassing the log file.
    void AddViewLine(const QString& line) { AppendToView(line); }

    // ---- observation for tests and the operator ----
    const TForm1Env& Env() const { return env_; }
    const Locations& Places() const { return places_; }
    QStringList ErrorBoxTexts;        // every error shown, in order
    int LogViewBound = 5000;          // the view keeps at most this many lines
    QStringList LogLines();           // the view's lines
    // Hands the lines logged and the field texts set since the last turn of the event loop
    // to the widgets (it runs by itself at the next turn).
    void FlushView();
    void DeliverSessionQuery(QSessionManager& manager);

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void BuildPanel();
    void WireEvents();
    void Sleep(int ms);
    LogPaths CurrentLogPaths(const QDateTime& now);
    int ViewLineCount() const;
    void AppendToView(const QString& text);
    void ClearView();

    TForm1Env env_;
    Locations places_;
    mutable qint64 prefixSecs_ = -1;
    mutable QString prefixCache_;
    qint64 pathsHour_ = -1;
    LogPaths pathsCache_;
    QStringList pendingView_;  // lines not yet handed to the view widget
    std::map<const QLineEdit*, QString> pendingFields_;  // field texts not yet shown
    void ScheduleFlush();
    bool flushScheduled_ = false;
    SystemClock systemClock_;
    std::unique_ptr<CompanionNotifier> ownNotifier_;
    QString balloonTitle_, balloonText_;
    bool destroyed_ = false;
    // Failure episode of the hour file: lines that stayed in the view meanwhile are moved
    // once a write succeeds again.
    bool logFailing_ = false;
    int logDropped_ = 0;
    int openErrorBoxes_ = 0;
};

extern TForm1* Form1;
