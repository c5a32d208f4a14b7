#include "app/TForm1.h"

#include "app/StationStatusView.h"
#include "app/StatusIcons.h"
#include "app/StatusLine.h"
#include "app/Translations.h"

#include "config/Autostart.h"
#include "config/IniFile.h"
#include "config/TextNumber.h"
#include "log/LogEcho.h"
#include "log/LogFile.h"
#include "log/LogRetention.h"
#include "log/LogText.h"
#include "metrics/MetricsFile.h"
#include "platform/Error.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QValidator>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QSessionManager>
#include <QSignalBlocker>
#include <QSystemTrayIcon>
#include <QTextBlock>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <cstdio>
#include <unistd.h>

TForm1* Form1 = nullptr;

namespace {

// Number fields take ASCII digits only, as typed or pasted.
class DigitsValidator : public QValidator {
public:
    using QValidator::QValidator;
    State validate(QString& input, int&) const override { return AllAsciiDigits(input) ? Acceptable : Invalid; }
};

QString KoreanSerifFamily()
{
    // The labels ask for the Korean serif "바탕"; where it is not installed, the nearest
    // installed Korean serif takes its place.
    const QStringList families = QFontDatabase::families();
    for (const QString& f : {QStringLiteral("바탕"), QStringLiteral("Batang"), QStringLiteral("NanumMyeongjo"),
                             QStringLiteral("Noto Serif CJK KR"), QStringLiteral("UnBatang"),
                             QStringLiteral("NanumGothic")}) {
        if (families.contains(f, Qt::CaseInsensitive))
            return f;
    }
    return QStringLiteral("바탕");
}

} // namespace

TForm1::TForm1(TForm1Env env, QWidget* parent)
    : QWidget(parent),
      servers_{{{cs, FIsConnecting, FIsBound, ServerIP, LoginId, LoginPw, QStringLiteral("서버1"), QStringLiteral("cs")},
                {csHome2, FIsConnecting2, FIsBound2, ServerIP2, LoginId2, LoginPw2, QStringLiteral("서버2"),
                 QStringLiteral("csHome2")}}},
      statusRefresh_(this, kViewRefreshMs, [this] { Guard([this] { RefreshStatus(); }); }),
      metricsPace_(this, 1000, [this] { Guard([this] { WriteMetrics(); }); }),
      env_(std::move(env)),
      places_(LocationsFor(LocationInputsFromSystem(env_.ExePath))),
      viewRefresh_(this, kViewRefreshMs, [this] { FlushView(); }),
      noticeFlush_(this, kNoticeFlushMs, [this] { FlushNotices(); })
{
    Form1 = this;
    if (!env_.notifier) {
        ownNotifier_ = MakeX11CompanionNotifier();
        env_.notifier = ownNotifier_.get();
    }
    BuildPanel();
    WireEvents();
    logWriter_ = std::make_unique<HourLogWriter>(places_.LogFolder, env_.clock ? *env_.clock : systemClock_);
    logWriter_->OnFailure = [this](const QString& message) {
        AddLog(Prefix() + QStringLiteral("로그 파일 기록 실패: ") + message);
        ShowErrorBox(QStringLiteral("로그 파일 기록 실패: ") + message);
    };
    logWriter_->OnResume = [this](const QString& fileName, qint64 dropped) {
        QString resume = Prefix() + QStringLiteral("로그 파일 기록 재개: ") + fileName;
        if (dropped > 0)
            resume += QStringLiteral(" (보관 한도를 넘어 지워진 줄: %1)").arg(dropped);
        AddLog(resume);
    };
    logWriter_->OnFolderRemoved = [this](const QString& folder) {
        AddLog(Prefix() + QStringLiteral("오래된 로그 폴더 삭제: ") + folder);
    };
    logWriter_->OnFolderKept = [this](const QString& folder, const QStringList& others) {
        AddLog(Prefix() + QStringLiteral("오래된 로그 폴더 남김 (로그 파일 외 항목): ") + folder + QStringLiteral(" (") +
               KeptNamesText(others) + QLatin1Char(')'));
    };
    logEcho_ = env_.EchoLogToStderr >= 0
                   ? env_.EchoLogToStderr == 1
                   : EchoLogToStderr(QGuiApplication::platformName(), qgetenv("INVOCATION_ID"), qgetenv("JOURNAL_STREAM"));
    journal_ = StderrIsJournalFromSystem();
    try {
        FormCreate();
    } catch (const std::exception& e) {
        // The window is created all the same; the later steps of the creation do not run.
        ShowErrorBox(ExceptionMessage(e));
    }
}

TForm1::~TForm1()
{
    if (!destroyed_) {
        try {
            FormDestroy();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "Norva_Dudazur: %s\n", e.what());
        }
    }
    // The station view reads the status kept here.
    delete stationView_.data();
    // The lines of the last steps (the disconnect lines) still reach the view, the last
    // notices the companion.
    FlushView();
    env_.notifier->Flush();
    // No socket or timer event may reach the window while its members go away.
    for (ClientSocket* s : {&cs, &csHome2}) {
        s->OnConnect = nullptr;
        s->OnDisconnect = nullptr;
        s->OnError = nullptr;
        s->OnRead = nullptr;
    }
    for (Timer* t : {&aliveTimer, &tmrInit, &tmrUpInterval, &tmrExit, &metricsTimer}) {
        t->SetEnabled(false);
        t->OnTimer = nullptr;
    }
    if (Form1 == this)
        Form1 = nullptr;
}

// ---------------------------------------------------------------------------------------
// The panel

void TForm1::BuildPanel()
{
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("노르바vo미세먼지"));
    resize(kDesignWidth, kDesignHeight);
    move(124, 131);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, pal.color(QPalette::Button));
    setPalette(pal);

    // The panel is laid out for 851 x 864. On a smaller screen the log view gives up
    // height first; below its minimum the whole panel scrolls, so every control stays
    // reachable. A larger window gives the log view the extra room.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("PanelScroll"));
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    content_ = new QWidget;
    content_->setObjectName(QStringLiteral("PanelContent"));
    content_->setAutoFillBackground(true);
    content_->setPalette(pal);
    content_->setMinimumSize(kDesignWidth, kDesignHeight - kDesignLogHeight + kMinLogHeight);
    scroll_->setWidget(content_);
    outer->addWidget(scroll_);

    QFont base;
    base.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("NanumGothic"), QStringLiteral("Sans Serif")});
    base.setPixelSize(11);
    setFont(base);

    QFont labelFont;
    labelFont.setFamilies({KoreanSerifFamily(), QStringLiteral("NanumMyeongjo"), QStringLiteral("NanumGothic")});
    labelFont.setPixelSize(13);
    labelFont.setBold(true);

    auto label = [&](QWidget* parentW, const char* name, const QString& text, int x, int y, const QColor& color,
                     bool koreanFont) {
        auto* l = new QLabel(text, parentW);
        l->setObjectName(QString::fromLatin1(name));
        if (koreanFont)
            l->setFont(labelFont);
        if (color.isValid()) {
            QPalette p = l->palette();
            p.setColor(QPalette::WindowText, color);
            l->setPalette(p);
        }
        l->adjustSize();
        l->move(x, y);
        return l;
    };
    auto button = [&](QWidget* parentW, const char* name, const QString& text, int x, int y, int w, int h) {
        auto* b = new QPushButton(text, parentW);
        b->setObjectName(QString::fromLatin1(name));
        b->setGeometry(x, y, w, h);
        return b;
    };
    auto check = [&](QWidget* parentW, const char* name, const QString& text, int x, int y) {
        auto* c = new QCheckBox(text, parentW);
        c->setObjectName(QString::fromLatin1(name));
        c->setGeometry(x, y, 80, 17);
        return c;
    };
    auto* digits = new DigitsValidator(this);
    auto edit = [&](const char* name, const QString& text, const QString& placeholder, int x, int y, int w,
                    bool digitsOnly) {
        auto* e = new QLineEdit(text, content_);
        e->setObjectName(QString::fromLatin1(name));
        e->setPlaceholderText(placeholder);
        e->setGeometry(x, y, w, 21);
        if (digitsOnly)
            e->setValidator(digits);
        return e;
    };
    const QColor noColor;
    const QColor black(Qt::black), red(Qt::red), blue(Qt::blue);

    // Top bar.
    Panel3 = new QFrame(content_);
    Panel3->setObjectName(QStringLiteral("Panel3"));
    Panel3->setFrameShape(QFrame::Panel);
    Panel3->setFrameShadow(QFrame::Raised);
    Panel3->setGeometry(0, 0, 851, 80);
    loginLabel = label(Panel3, "loginLabel", QStringLiteral("로그인"), 4, 7, black, true);
    Label1 = label(Panel3, "Label1", QStringLiteral("백그라운드 동작은 상단의 X를 눌러주세요"), 576, 7, noColor, true);
    csConnectBtn = button(Panel3, "csConnectBtn", QStringLiteral("1. 소켓 연결"), 4, 28, 73, 25);
    loginBtn = button(Panel3, "loginBtn", QStringLiteral("2. 로그인"), 78, 28, 75, 25);
    AliveBtn = button(Panel3, "AliveBtn", QStringLiteral("3. 신호 보내기"), 153, 28, 80, 25);
    LogoutBtn = button(Panel3, "LogoutBtn", QStringLiteral("6. 소켓 해제"), 233, 28, 75, 25);
    StatusBtn = button(Panel3, "StatusBtn", QStringLiteral("상태 보기"), 312, 28, 75, 25);
    ExitBtn = button(Panel3, "ExitBtn", QStringLiteral("프로그램 즉시 종료"), 740, 23, 103, 25);
    ClrBtn = button(Panel3, "ClrBtn", QStringLiteral("로그 내용 지우기"), 752, 49, 91, 25);

    // Settings bar.
    Panel1 = new QFrame(content_);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setFrameShape(QFrame::Panel);
    Panel1->setFrameShadow(QFrame::Raised);
    Panel1->setGeometry(0, 80, 851, 50);
    DebugCheck = check(Panel1, "DebugCheck", QStringLiteral("디버그 모드"), 8, 17);
    LogCheck = check(Panel1, "LogCheck", QStringLiteral("로그 저장"), 95, 17);
    AutoCheck = check(Panel1, "AutoCheck", QStringLiteral("자동 실행"), 180, 17);
    lblCollectMode = label(Panel1, "lblCollectMode", QStringLiteral("수집 방식"), 265, 18, noColor, false);
    cboCollectMode = new QComboBox(Panel1);
    cboCollectMode->setObjectName(QStringLiteral("cboCollectMode"));
    cboCollectMode->setEditable(false);
    cboCollectMode->addItems({QStringLiteral("1. MariaDB (실시간 DB)"), QStringLiteral("2. MODBUS TCP (포트 502)")});
    cboCollectMode->setCurrentIndex(0);
    cboCollectMode->setGeometry(323, 15, 175, 21);
    SetIntervalLabel = label(Panel1, "SetIntervalLabel", QStringLiteral("자동 실행 주기"), 510, 18, noColor, false);
    SetInterval = new QLineEdit(Panel1);
    SetInterval->setObjectName(QStringLiteral("SetInterval"));
    SetInterval->setGeometry(585, 15, 48, 21);
    SetInterval->setValidator(digits);
    Label3 = label(Panel1, "Label3", QStringLiteral("초"), 640, 18, noColor, false);
    SetIntervalBtn = button(Panel1, "SetIntervalBtn", QStringLiteral("설정"), 660, 13, 55, 25);
    AutostartCheck = check(Panel1, "AutostartCheck", QStringLiteral("로그인 시 자동 시작"), 725, 17);
    AutostartCheck->resize(120, 17);
    AutostartCheck->setChecked(AutostartEnabled(AutostartEntryPathFromSystem(), env_.ExePath));

    // Log view.
    LogMemo = new QPlainTextEdit(content_);
    LogMemo->setObjectName(QStringLiteral("LogMemo"));
    LogMemo->setGeometry(8, 136, 835, kDesignLogHeight);
    // The status line takes the bottom of the log view's design area and moves with it.
    statusLine_ = new StatusLine(content_);
    statusLine_->setObjectName(QStringLiteral("StatusLine"));
    statusLine_->setGeometry(8, 136 + kDesignLogHeight, 835, kStatusLineHeight);
    LogMemo->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    LogMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    LogMemo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    LogMemo->setUndoRedoEnabled(false);

    // Registration area.
    redLabel2 = label(content_, "redLabel2", QStringLiteral("빨강은 필수 입력 사항"), 8, 630, red, true);
    Label2 = label(content_, "Label2", QStringLiteral("파랑은 자동 입력"), 153, 630, blue, true);
    addLabel2 = label(content_, "addLabel2", QStringLiteral("환경센서 범위(등록용)"), 8, 660, red, true);
    nArea = edit("nArea", QStringLiteral("1"), QStringLiteral("0"), 153, 660, 121, false);
    addLabel3 = label(content_, "addLabel3", QStringLiteral("측정 시간"), 8, 690, blue, true);
    szDataTime = edit("szDataTime", QString(), QStringLiteral("2023-06-15 17:09:09"), 153, 690, 121, false);
    addLabel4 = label(content_, "addLabel4", QStringLiteral("측정망 정보"), 8, 720, noColor, true);
    szMangName = edit("szMangName", QStringLiteral("0"), QString(), 153, 720, 121, false);
    addLabel5 = label(content_, "addLabel5", QStringLiteral("측정 주기"), 8, 750, noColor, true);
    szDataTerm = edit("szDataTerm", QStringLiteral("0"), QString(), 153, 750, 121, false);
    addLabel6 = label(content_, "addLabel6", QStringLiteral("측정소 명"), 8, 780, blue, true);
    szStationName = edit("szStationName", QString(), QString(), 153, 780, 121, false);
    addLabel7 = label(content_, "addLabel7", QStringLiteral("미세먼지(PM10) 농도"), 8, 810, blue, true);
    nPm10Value = edit("nPm10Value", QString(), QString(), 153, 810, 121, false);
    addLabel1 = label(content_, "addLabel1", QStringLiteral("예비(현재 사용 X)"), 280, 630, black, true);
    szReserved = edit("szReserved", QStringLiteral("0"), QStringLiteral("0"), 425, 630, 121, false);
    addLabel8 = label(content_, "addLabel8", QStringLiteral("미세먼지(PM2.5) 농도"), 280, 660, blue, true);
    nPm25Value = edit("nPm25Value", QString(), QString(), 425, 659, 121, false);
    addLabel9 = label(content_, "addLabel9", QStringLiteral("온도"), 280, 690, noColor, true);
    fCtValue = edit("fCtValue", QStringLiteral("0"), QString(), 425, 695, 121, false);
    addLabel10 = label(content_, "addLabel10", QStringLiteral("습도"), 280, 720, noColor, true);
    fRhValue = edit("fRhValue", QStringLiteral("0"), QString(), 425, 720, 121, false);
    addLabel11 = label(content_, "addLabel11", QStringLiteral("오존 농도"), 280, 750, noColor, true);
    fO3Value = edit("fO3Value", QStringLiteral("0"), QString(), 425, 750, 121, false);
    addLabel12 = label(content_, "addLabel12", QStringLiteral("이산화질소 농도"), 280, 780, noColor, true);
    fNo2Value = edit("fNo2Value", QStringLiteral("0"), QString(), 425, 780, 121, false);
    addLabel13 = label(content_, "addLabel13", QStringLiteral("자외선"), 280, 810, noColor, true);
    fUvValue = edit("fUvValue", QStringLiteral("0"), QString(), 425, 810, 121, false);
    miseAddLabel = label(content_, "miseAddLabel", QStringLiteral("가져올번지(1~, 수동등록할때입력)"), 8, 840, black, true);
    miseAddress = edit("miseAddress", QStringLiteral("1"), QString(), 229, 835, 45, true);
    readBtn = button(content_, "readBtn", QStringLiteral("4. 미세먼지 농도 가져오기"), 280, 835, 137, 25);
    addBtn = button(content_, "addBtn", QStringLiteral("5. 센서 등록"), 425, 835, 75, 25);

    // Request area.
    Panel2 = new QFrame(content_);
    Panel2->setObjectName(QStringLiteral("Panel2"));
    Panel2->setGeometry(552, 630, 7, 224);
    Panel2->setAutoFillBackground(true);
    QPalette white = Panel2->palette();
    white.setColor(QPalette::Window, Qt::white);
    Panel2->setPalette(white);
    reqLabel1 = label(content_, "reqLabel1", QStringLiteral("환경센서 범위(요청용)"), 560, 630, red, true);
    nAreaReq = edit("nAreaReq", QStringLiteral("1"), QStringLiteral("0"), 722, 630, 121, true);
    reqBtn = button(content_, "reqBtn", QStringLiteral("정보 요청"), 560, 649, 75, 25);
    reqMultiBtn = button(content_, "reqMultiBtn", QStringLiteral("정보 요청(멀티)"), 641, 649, 85, 25);

    // A text put into a field by the operator (or anyone but SetText) wins over a value
    // still waiting to be shown.
    for (QLineEdit* e : findChildren<QLineEdit*>())
        connect(e, &QLineEdit::textChanged, this, [this, e] { pendingFields_.erase(e); });

    for (QWidget* w : content_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        designGeometry_[w] = w->geometry();
    for (QWidget* w : {static_cast<QWidget*>(Label1), static_cast<QWidget*>(ExitBtn), static_cast<QWidget*>(ClrBtn)})
        designGeometry_[w] = w->geometry();
    content_->installEventFilter(this);
    FitToScreen();

    TrayIcon1 = new QSystemTrayIcon(RelayIcon(), this);
    TrayIcon1->setObjectName(QStringLiteral("TrayIcon1"));
    TrayIcon1->setToolTip(QStringLiteral("Norva_Dudazur"));
    setWindowIcon(TrayIcon1->icon());
    BuildTrayMenu();
}

void TForm1::LayoutPanel()
{
    const int dx = std::max(0, content_->width() - kDesignWidth);
    const int dy = std::max(kMinLogHeight - kDesignLogHeight, content_->height() - kDesignHeight);
    const int registrationTop = designGeometry_.at(LogMemo).bottom();
    for (const auto& [w, g] : designGeometry_) {
        QRect r = g;
        if (w == Panel3 || w == Panel1) {
            r.setWidth(g.width() + dx);
        } else if (w == LogMemo) {
            r.setSize(QSize(g.width() + dx, g.height() + dy));
        } else if (w == statusLine_) {
            r.translate(0, dy);
            r.setWidth(g.width() + dx);
        } else if (w == Label1 || w == ExitBtn || w == ClrBtn) {
            r.translate(dx, 0);  // the top bar's right-hand controls keep to the right edge
        } else if (g.top() > registrationTop) {
            r.translate(0, dy);
        }
        if (w->geometry() != r)
            w->setGeometry(r);
    }
}

void TForm1::FitToScreen()
{
    const QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect avail = screen->availableGeometry();
    // Room for the window manager's frame, which is not known before the window is shown.
    constexpr int kFrameWidth = 8, kFrameHeight = 36;
    const int w = std::min(kDesignWidth, avail.width() - kFrameWidth);
    const int h = std::min(kDesignHeight, avail.height() - kFrameHeight);
    if (w <= 0 || h <= 0)
        return;
    resize(w, h);
    QPoint at = pos();
    at.setX(std::clamp(at.x(), avail.left(), std::max(avail.left(), avail.right() - w - kFrameWidth)));
    at.setY(std::clamp(at.y(), avail.top(), std::max(avail.top(), avail.bottom() - h - kFrameHeight)));
    move(at);
}

bool TForm1::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == content_ && event->type() == QEvent::Resize)
        LayoutPanel();
    if (watched == windowHandle() && event->type() == QEvent::Expose)
        ScheduleFlush();  // back on the screen: what was logged meanwhile is shown
    return QWidget::eventFilter(watched, event);
}

void TForm1::WireEvents()
{
    connect(&walkPause_, &PauseTimer::timeout, this, [this] { Guard([this] { WalkStep(); }); });
    connect(&answerRelease_, &PauseTimer::timeout, this, [this] { Guard([this] { HoldServerReads(false); }); });
    for (std::size_t k = 0; k < servers_.size(); ++k) {
        linkWatch_[k] = LinkWatch(std::chrono::milliseconds(env_.LoginWaitMs));
        answers_[k] = AnswerQueue(std::chrono::milliseconds(env_.AnswerWaitMs));
        // A server that hangs up within the login wait of a refusal is refusing, not restarting.
        loginBackoff_[k] = LoginBackoff(std::chrono::milliseconds(env_.LoginPauseMs),
                                        std::chrono::milliseconds(env_.LoginPauseMs) * 15,
                                        std::chrono::milliseconds(env_.LoginWaitMs));
    }
    connect(&linkCheck_, &QTimer::timeout, this, [this] { Guard([this] { CheckLinks(); }); });
    connect(&trayWatch_, &QTimer::timeout, this, [this] { Guard([this] { WatchTray(); }); });
    for (std::size_t k = 0; k < servers_.size(); ++k) {
        replyWait_[k].setSingleShot(true);
        connect(&replyWait_[k], &QTimer::timeout, this, [this, k] {
            Guard([this, k] {
                JudgeWaitingReply(servers_[k]);
                ReloginIfDue(servers_[k]);
            });
        });
    }

    // The operator's own actions only: loading the settings sets the boxes and the list
    // without running these handlers.
    auto onClick = [this](QPushButton* b, void (TForm1::*h)()) {
        connect(b, &QPushButton::clicked, this, [this, h] { Guard([this, h] { (this->*h)(); }); });
    };
    // A sending button pressed by the operator says so when no server can take what it
    // sends; the walk calls the same handlers without these lines.
    auto onSendClick = [this](QPushButton* b, void (TForm1::*h)(), PressKind kind) {
        connect(b, &QPushButton::clicked, this, [this, h, kind] {
            operatorPress_ = true;
            sentTo_ = 0;
            Guard([this, kind] { ReportNothingTaken(kind); });
            Guard([this, h] { (this->*h)(); });
            operatorPress_ = false;
        });
    };
    onClick(csConnectBtn, &TForm1::csConnectBtnClick);
    onSendClick(loginBtn, &TForm1::loginBtnClick, PressKind::Login);
    onSendClick(AliveBtn, &TForm1::AliveBtnClick, PressKind::Send);
    onClick(LogoutBtn, &TForm1::LogoutBtnClick);
    onClick(StatusBtn, &TForm1::StatusBtnClick);
    onClick(ExitBtn, &TForm1::ExitBtnClick);
    onClick(ClrBtn, &TForm1::ClrBtnClick);
    onClick(SetIntervalBtn, &TForm1::SetIntervalBtnClick);
    onClick(readBtn, &TForm1::readBtnClick);
    onSendClick(addBtn, &TForm1::addBtnClick, PressKind::Send);
    onSendClick(reqBtn, &TForm1::reqBtnClick, PressKind::Send);
    onSendClick(reqMultiBtn, &TForm1::reqMultiBtnClick, PressKind::Send);
    connect(DebugCheck, &QCheckBox::clicked, this, [this] { Guard([this] { DebugCheckClick(); }); });
    connect(LogCheck, &QCheckBox::clicked, this, [this] { Guard([this] { LogCheckClick(); }); });
    connect(AutoCheck, &QCheckBox::clicked, this, [this] { Guard([this] { AutoCheckClick(); }); });
    connect(AutostartCheck, &QCheckBox::clicked, this, [this] { Guard([this] { AutostartCheckClick(); }); });
    connect(cboCollectMode, &QComboBox::activated, this, [this] { Guard([this] { cboCollectModeChange(); }); });
    connect(TrayIcon1, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
        // A single click shows the window as a double-click does.
        if (r == QSystemTrayIcon::DoubleClick || r == QSystemTrayIcon::Trigger)
            Guard([this] { TrayIcon1DblClick(); });
    });

    auto onTimer = [this](Timer& t, void (TForm1::*h)()) {
        t.OnTimer = [this, h] { Guard([this, h] { (this->*h)(); }); };
    };
    onTimer(aliveTimer, &TForm1::aliveTimerTimer);
    onTimer(tmrInit, &TForm1::tmrInitTimer);
    onTimer(tmrUpInterval, &TForm1::tmrUpIntervalTimer);
    onTimer(tmrExit, &TForm1::tmrExitTimer);
    onTimer(metricsTimer, &TForm1::metricsTimerTimer);

    cs.OnConnect = [this](ClientSocket& s, CustomWinSocket& c) { Guard([&] { csConnect(s, c); }); };
    cs.OnDisconnect = [this](ClientSocket& s, CustomWinSocket& c) { Guard([&] { csDisconnect(s, c); }); };
    cs.OnError = [this](ClientSocket& s, CustomWinSocket& c, ErrorEvent e, int& code) {
        Guard([&] { csError(s, c, e, code); });
    };
    cs.OnRead = [this](ClientSocket& s, CustomWinSocket& c) { Guard([&] { csRead(s, c); }); };
    csHome2.OnConnect = [this](ClientSocket& s, CustomWinSocket& c) { Guard([&] { csHome2Connect(s, c); }); };
    csHome2.OnDisconnect = [this](ClientSocket& s, CustomWinSocket& c) { Guard([&] { csHome2Disconnect(s, c); }); };
    csHome2.OnError = [this](ClientSocket& s, CustomWinSocket& c, ErrorEvent e, int& code) {
        Guard([&] { csHome2Error(s, c, e, code); });
    };
    csHome2.OnRead = [this](ClientSocket& s, CustomWinSocket& c) { Guard([&] { csHome2Read(s, c); }); };
}

// ---------------------------------------------------------------------------------------
// Helpers for the handler files

QDateTime TForm1::Now() const
{
    return env_.clock ? env_.clock->Now() : systemClock_.Now();
}

QString TForm1::Prefix() const
{
    // A tick logs hundreds of lines within the same second: format each second once.
    const QDateTime now = Now();
    const qint64 secs = now.toSecsSinceEpoch();
    if (secs != prefixSecs_ || prefixCache_.isEmpty()) {
        prefixSecs_ = secs;
        prefixCache_ = LogTimePrefix(now);
    }
    return prefixCache_;
}

QString TForm1::Prefix(const QString& label) const
{
    return Prefix() + QLatin1Char('[') + label + QStringLiteral("] ");
}

QString TForm1::Text(const QLineEdit* e) const
{
    const auto it = pendingFields_.find(e);
    return it != pendingFields_.end() ? it->second : e->text();
}

void TForm1::SetText(QLineEdit* e, const QString& t)
{
    pendingFields_[e] = t;
    ScheduleFlush();
}

// A walk sets the fields and adds lines for every station, every 50 ms. Drawing each of
// those would cost several times the reading and sending itself, and nobody reads that
// fast: the widgets follow a few times a second, and not at all while nobody can see them
// (in the tray, minimised), which is where an unattended relay spends its life.
void TForm1::ScheduleFlush()
{
    if (OnScreen())
        viewRefresh_.Request();
}

// Exposed, not "not minimised": without a window manager a minimised window stays on the
// screen, and with one a window in the taskbar is not exposed.
bool TForm1::OnScreen() const
{
    const QWindow* w = windowHandle();
    return isVisible() && w && w->isExposed();
}

void TForm1::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (QWindow* w = windowHandle(); w && !watchingExposure_) {
        w->installEventFilter(this);
        watchingExposure_ = true;
    }
    ScheduleFlush();
}
bool TForm1::Checked(const QCheckBox* b) const { return b->isChecked(); }

void TForm1::SetChecked(QCheckBox* b, bool on)
{
    const QSignalBlocker block(b);
    b->setChecked(on);
}

int TForm1::ComboIndex() const { return cboCollectMode->currentIndex(); }

void TForm1::SetComboIndex(int index)
{
    const QSignalBlocker block(cboCollectMode);
    cboCollectMode->setCurrentIndex(index);
}

void TForm1::SetButtonEnabled(QPushButton* b, bool on) { b->setEnabled(on); }

void TForm1::StopAllTimers()
{
    for (Timer* t : {&aliveTimer, &tmrInit, &tmrUpInterval, &tmrExit, &metricsTimer})
        t->SetEnabled(false);
    walkPause_.Stop();
    answerRelease_.Stop();
    linkCheck_.stop();
    trayWatch_.stop();
}


void TForm1::Guard(const std::function<void()>& handler)
{
    try {
        handler();
    } catch (const std::exception& e) {
        ShowErrorBox(ExceptionMessage(e));
    } catch (...) {
        ShowErrorBox(QStringLiteral("Unknown error"));
    }
}

void TForm1::ShowErrorBox(const QString& text)
{
    errorBoxTexts_.append(text);
    // Whatever fails far enough to need a box is an error for the journal.
    std::fprintf(stderr, "%sNorva_Dudazur: %s\n", journal_ ? "<3>" : "", text.toLocal8Bit().constData());
    // Without a screen the box would only be drawn off it.
    if (!env_.ModalErrorBoxes || env_.NoScreen)
        return;
    // Non-blocking, so timers and sockets go on and no stack of nested loops can grow;
    // a handful at once is enough for the operator to see that something is wrong.
    if (openErrorBoxes_ >= 5)
        return;
    auto* box = new QMessageBox(QMessageBox::Critical, QStringLiteral("Norva_Dudazur"), text, QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(false);
    ++openErrorBoxes_;
    connect(box, &QObject::destroyed, this, [this] { --openErrorBoxes_; });
    box->show();
}


QStringList TForm1::LogLines()
{
    FlushView();
    if (LogMemo->document()->isEmpty())
        return {};
    return LogMemo->toPlainText().split(QLatin1Char('\n'));
}

int TForm1::ViewLineCount() const
{
    const int shown = LogMemo->document()->isEmpty() ? 0 : LogMemo->document()->blockCount();
    return shown + static_cast<int>(pendingView_.size());
}

void TForm1::AppendToView(const QString& text)
{
    // Lines reach the widget once per turn of the event loop: laying out and scrolling
    // the view for every line would cost more than reading and sending a station.
    pendingView_ += text.split(QLatin1Char('\n'));
    if (pendingView_.size() > kLogViewBound) {
        const qsizetype excess = pendingView_.size() - kLogViewBound;
        pendingView_.remove(0, excess);
    }
    ScheduleFlush();
}

void TForm1::FlushView()
{
    viewRefresh_.Ran();
    const auto fields = std::move(pendingFields_);
    pendingFields_.clear();
    for (const auto& [edit, text] : fields) {
        if (edit->text() != text)
            const_cast<QLineEdit*>(edit)->setText(text);
    }
    if (pendingView_.isEmpty())
        return;
    // Whatever the new lines push out of the view's bound is dropped before it is shown.
    const int shown = LogMemo->document()->isEmpty() ? 0 : LogMemo->document()->blockCount();
    const int excess = shown + static_cast<int>(pendingView_.size()) - kLogViewBound;
    if (excess > 0) {
        if (excess >= shown) {
            LogMemo->clear();
        } else {
            QTextCursor c(LogMemo->document());
            c.movePosition(QTextCursor::Start);
            c.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor, excess);
            c.removeSelectedText();
        }
    }
    // A very long line would wedge the view's text layout; the view shows it cut, the hour
    // file (fed by the log writer, not by the view) keeps it whole.
    for (QString& line : pendingView_)
        line = CutForView(line);
    LogMemo->appendPlainText(pendingView_.join(QLatin1Char('\n')));
    pendingView_.clear();
}

void TForm1::ClearView()
{
    pendingView_.clear();
    LogMemo->clear();
    unsavedViewLines_.clear();
}

// ---------------------------------------------------------------------------------------
// Window life

void TForm1::FormCreate()
{
    // The restore request arrives through the single-instance guard of the program entry;
    // it is honoured only from here on.
    FRestoreMsgID = 0xC0DE;

    ExitOk = false;
    FIsBound = false;
    FIsBound2 = false;
    FIsConnecting = false;
    FIsConnecting2 = false;
    FUseServer2 = false;
    AddCount = 0;

    startedAt_ = Now();
    LoadINI();
    status_.SetServerConfigured(2, FUseServer2);
    ScheduleStatusRefresh();
    if (!env_.GuardOffNotice.isEmpty())
        AddLog(Prefix() + env_.GuardOffNotice);

    AppEvtMinimize();

    // The error reply's type as the wire carries it (little-endian).
    ErrChkInt = static_cast<std::int32_t>(MSG_ERROR);
    for (std::size_t i = 0; i < sizeof ErrChk; ++i)
        ErrChk[i] = static_cast<std::uint8_t>(MSG_ERROR >> (8 * i));
    ErrChkText += HexDump(ErrChk, sizeof ErrChk);

    // A log file that cannot be written is reported by the writer and tried again every
    // second; the relay starts its work all the same.
    if (Checked(LogCheck))
        QueueUnsavedViewLines();
    logWriter_->Begin(QStringLiteral("Program START : ") + LogTimeStamp(Now()));
    LogPath = logWriter_->CurrentPaths().LogPath;
    FileName = logWriter_->CurrentPaths().FileName;

    WriteMetrics();
    tmrInit.SetEnabled(true);
}

void TForm1::AppEvtMinimize()
{
    if (env_.NoScreen) {
        // Nothing to minimise into and nobody to see it: the window is never shown. Nor is
        // the tray icon: Qt would look for a notification area the platform cannot have
        // (and warn on every start that its tray signal is missing).
        return;
    }
    if (TrayThere()) {
        hide();
        trayWatch_.start(std::max(100, env_.TrayWatchMs));
    } else if (!isVisible() || isMinimized()) {
        // Without a notification area a hidden window could not be reached again, and on a
        // desktop without a taskbar neither could a minimised one: the window stays.
        showNormal();
    }
    // Also without a tray: one that comes later shows the icon.
    TrayIcon1->setVisible(true);
    if (!balloonTitle_.isEmpty() || !balloonText_.isEmpty())
        TrayIcon1->showMessage(balloonTitle_, balloonText_, QSystemTrayIcon::NoIcon, 10000);
}

bool TForm1::TrayThere() const
{
    return env_.TrayAvailable ? env_.TrayAvailable() : QSystemTrayIcon::isSystemTrayAvailable();
}

void TForm1::WatchTray()
{
    if (isVisible() && !isMinimized()) {
        trayWatch_.stop();
        return;
    }
    if (TrayThere())
        return;
    // The tray went away (its panel ended or crashed) with the window in it.
    trayWatch_.stop();
    AddLog(Prefix() + QStringLiteral("트레이 없음 - 창을 다시 표시함"));
    showNormal();
    raise();
}

void TForm1::TrayIcon1DblClick()
{
    TrayIcon1->setVisible(false);
    showNormal();
    raise();
    activateWindow();
}

void TForm1::RestoreMainWindow()
{
    if (FRestoreMsgID == 0)
        return;
    if (env_.NoScreen) {
        Guard([this] { AddLog(Prefix() + QStringLiteral("창을 표시할 수 없음 (화면 없음)")); });
        return;
    }
    // A restore request ends in the state a double-click on the icon gives.
    Guard([this] { TrayIcon1DblClick(); });
}

void TForm1::ShowUnlessInTray()
{
    // Without a screen nobody could see the window: painting it would only cost memory
    // (its whole image) and time on every refresh. The log says what it would show.
    if (env_.NoScreen)
        return;
    // Settings that cannot be read: the icon in its fault state says so as well as the box.
    if (!settingsFault_.isEmpty())
        TrayIcon1->setVisible(true);
    if (!settingsFault_.isEmpty() || (!TrayIcon1->isVisible() && !isVisible())) {
        show();
        // The error boxes of the creation step came up before the window: they go on top.
        for (QMessageBox* box : findChildren<QMessageBox*>(Qt::FindDirectChildrenOnly)) {
            box->raise();
            box->activateWindow();
        }
    }
}

bool TForm1::FormCloseQuery()
{
    if (ExitOk)
        return true;
    // Without a tray "예" leaves the window where it is, and the question says so.
    const bool tray = TrayThere();
    const QString text = tray ? QStringLiteral("\"예(Y)\"를 클릭하면, 프로그램이 트레이로 최소화 됩니다.\r\n\r\n"
                                               "\"아니오(N)\"를 클릭하면 프로그램이 종료됩니다. ")
                              : QStringLiteral("트레이가 없는 화면입니다.\r\n\r\n"
                                               "\"예(Y)\"를 클릭하면, 창이 그대로 열려 있고 프로그램은 계속 동작합니다.\r\n\r\n"
                                               "\"아니오(N)\"를 클릭하면 프로그램이 종료됩니다. ");
    QMessageBox box(QMessageBox::NoIcon,
                    tray ? QStringLiteral("트레이로 최소화 할까요?") : QStringLiteral("계속 실행할까요?"), text,
                    QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, this);
    SetKoreanYesNoCancel(box);
    const int answer = box.exec();
    if (answer == QMessageBox::Yes) {
        if (tray) {
            balloonTitle_ = QStringLiteral("프로그램 화면을 다시 보려면...");
            balloonText_ = QStringLiteral("트레이 아이콘을 더블클릭하세요.");
        }
        AppEvtMinimize();
    } else if (answer == QMessageBox::No) {
        tmrExit.Tag = 0;
        tmrExit.SetEnabled(true);
    }
    return false;
}

void TForm1::tmrExitTimer()
{
    const int tag = tmrExit.Tag;
    if (tag >= 0 && tag <= 4) {
        tmrExit.Tag = tag + 1;
    } else if (tag == 5) {
        tmrExit.Tag = 6;
        tmrExit.SetEnabled(false);
        ExitOk = true;
        close();
    }
}

void TForm1::ExitBtnClick()
{
    ExitOk = true;
    close();
}

void TForm1::ClrBtnClick()
{
    ClearView();
}

void TForm1::FormClose()
{
    // Every line logged so far goes before the end line.
    if (Checked(LogCheck))
        QueueUnsavedViewLines();
    // Before the end line, so that a failure to write it is logged.
    EndMetrics();
    logWriter_->Finish(QStringLiteral("Program END : ") + LogTimeStamp(Now()));
}

void TForm1::FormDestroy()
{
    destroyed_ = true;
    FRestoreMsgID = 0;
    CloseServerLinks({});
    AbandonRead();
    CloseDatabase();
    ini.reset();
}

void TForm1::closeEvent(QCloseEvent* event)
{
    bool mayClose = false;
    Guard([&] { mayClose = FormCloseQuery(); });
    if (!mayClose) {
        event->ignore();
        return;
    }
    event->accept();
    // Nothing is read or sent after the end line: the walk ends after the station being
    // read, and no timer may start another step.
    closing_ = true;
    StopAllTimers();
    // A read that waits on its source is abandoned, its connection closed.
    StopWalk();
    // The end line's failure is shown, and the program ends all the same.
    Guard([this] { FormClose(); });
    QCoreApplication::quit();
}

void TForm1::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange && isMinimized() && TrayThere())
        Guard([this] { AppEvtMinimize(); });
}

void TForm1::DeliverSessionQuery(QSessionManager& manager)
{
    if (ExitOk)
        return;
    if (manager.allowsInteraction()) {
        Guard([this] { FormCloseQuery(); });
        manager.release();
    }
    manager.cancel();
}

// ---------------------------------------------------------------------------------------
// The event log

void TForm1::DebugLog(const QString& line)
{
    if (Checked(DebugCheck))
        AddLog(line);
}

void TForm1::DebugLog(const std::function<QString()>& line)
{
    if (Checked(DebugCheck))
        AddLog(line());
}

namespace {

void EchoToStderr(const QString& line, bool journal)
{
    // One write per line, so that lines stay whole among other writers of stderr.
    const QByteArray bytes = StderrLogLine(line, journal ? JournalPriority(line) : -1);
    (void)!::write(STDERR_FILENO, bytes.constData(), static_cast<size_t>(bytes.size()));
}

} // namespace

void TForm1::AddLog(const QString& text)
{
    const QString line = EscapeLogControls(text);
    const bool save = Checked(LogCheck);
    if (save) {
        QueueUnsavedViewLines();
        // The file keeps its blocks of a little over 1000 lines, each closed by an empty
        // line, at the moments the view is cleared.
        if (ViewLineCount() > 1000) {
            logWriter_->AddBlockEnd();
            ClearView();
        }
    } else {
        KeepUnsavedViewLine(line);
    }
    AppendToView(line);
    if (logEcho_)
        EchoToStderr(line, journal_);
    // Last: a failure it reports is logged after this line, in the view as in the file.
    logWriter_->Add(line, save);
    LogPath = logWriter_->CurrentPaths().LogPath;
    FileName = logWriter_->CurrentPaths().FileName;
}

void TForm1::AddViewLine(const QString& text)
{
    const QString line = EscapeLogControls(text);
    AppendToView(line);
    KeepUnsavedViewLine(line);
    if (logEcho_)
        EchoToStderr(line, journal_);
}

void TForm1::KeepUnsavedViewLine(const QString& line)
{
    unsavedViewLines_ << line;
    if (unsavedViewLines_.size() > kLogViewBound)
        unsavedViewLines_.remove(0, unsavedViewLines_.size() - kLogViewBound);
}

void TForm1::QueueUnsavedViewLines()
{
    const QStringList lines = std::move(unsavedViewLines_);
    unsavedViewLines_.clear();
    for (const QString& l : lines)
        logWriter_->Add(l, true);
}

// The two log switches last until the relay ends: the settings file keeps the site's own
// choice, so a debug session of an afternoon does not leave hex dumps on for good.
void TForm1::DebugCheckClick() {}

void TForm1::LogCheckClick()
{
    // The lines the view took while saving was off go to the file with the switch.
    if (Checked(LogCheck))
        QueueUnsavedViewLines();
}
