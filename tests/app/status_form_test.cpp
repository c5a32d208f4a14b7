// The relay's health on the window: the tray icon and tooltip after real link and walk
// events, the tray menu, the operator's feedback when no server takes a press, and the
// close question's Korean buttons. Loopback addresses 127.0.0.201..203 are this file's.

#include "app/StationStatusView.h"
#include "app/StatusIcons.h"
#include "app/StatusLine.h"
#include "support/Form1Probe.h"
#include "support/LinkSupport.h"
#include "support/ModbusPeers.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

const QString kSimHost = QStringLiteral("127.0.0.201");
const QString kCollectorHost = QStringLiteral("127.0.0.202");
const QString kNobodyHost = QStringLiteral("127.0.0.203");
constexpr quint16 kCollectorPort = 15502;
// Station n (address 3n - 3) has PM2.5 10 + n at 3n - 2 and PM10 20 + n at 3n - 1.
const QMap<int, int> kRegisters{{1, 11}, {2, 21}, {4, 12}, {5, 22}};

class StatusFormTest : public ::testing::Test {
protected:
    TForm1& Make(const QString& serverIp, const QString& serverIp2 = QString())
    {
        return fx.CreateSettled({.ip = serverIp, .ip2 = serverIp2}, [](TForm1Env& env) {
            env.ModbusHost = kCollectorHost;
            env.ModbusPort = kCollectorPort;
            env.ModbusTimeoutMs = 1000;
        });
    }
    // The tray's state as its icon shows it.
    static bool IconShows(TForm1& f, TrayState state)
    {
        const QImage shown = Probe(f).TrayIcon1()->icon().pixmap(32, 32).toImage();
        return shown == TrayStateIcon(state, f.windowIcon()).pixmap(32, 32).toImage();
    }
    static QString ToolTip(TForm1& f) { return Probe(f).TrayIcon1()->toolTip(); }

    FormFixture fx;
};

TEST_F(StatusFormTest, LoginAndWalkShowInTooltipStatusLineAndIcon)
{
    ModbusPeer collector;
    ASSERT_TRUE(collector.StartServer(kCollectorHost, kCollectorPort, kRegisters, 30));
    auto sim = StartSim(kSimHost, {"--id", "gwuser", "--pw", "0A0B"});
    TForm1& f = Make(kSimHost);
    ASSERT_TRUE(ConnectAndBind(f));
    Probe(f).SetCheck(Probe(f).AutoCheck(), true);
    Probe(f).RunTick();
    ASSERT_TRUE(sim->WaitForRequests(3));  // the login and two registrations

    ASSERT_TRUE(WaitUntil([&] { return ToolTip(f).contains(QStringLiteral("관측소 2/2 전송")); }))
        << ToolTip(f).toStdString() << "\n" << fx.ViewMessages().join('\n').toStdString();
    EXPECT_TRUE(ToolTip(f).contains(QStringLiteral("서버1: 로그인됨"))) << ToolTip(f).toStdString();
    EXPECT_TRUE(IconShows(f, TrayState::Normal));

    const auto* line = f.findChild<StatusLine*>(QStringLiteral("StatusLine"));
    ASSERT_NE(line, nullptr);
    EXPECT_TRUE(line->ServerText(1).contains(QStringLiteral("로그인됨"))) << line->ServerText(1).toStdString();
    EXPECT_EQ(line->ServerDot(1), StatusDot::Green);
    // The status line sits right under the log view, as wide as it.
    const QRect log = Probe(f).LogMemo()->geometry();
    EXPECT_EQ(line->geometry().top(), log.bottom() + 1);
    EXPECT_EQ(line->geometry().width(), log.width());
}

TEST_F(StatusFormTest, RefusedServerTurnsTheTrayToFault)
{
    TForm1& f = Make(kNobodyHost);
    f.csConnectBtnClick();
    ASSERT_TRUE(WaitUntil([&] { return !fx.ViewLinesWith(QStringLiteral("Socket Error>>")).isEmpty(); }));
    ASSERT_TRUE(WaitUntil([&] { return IconShows(f, TrayState::Fault); }))
        << ToolTip(f).toStdString();
    EXPECT_TRUE(ToolTip(f).contains(QStringLiteral("서버1: 연결 안 됨 - 오류"))) << ToolTip(f).toStdString();
}

TEST_F(StatusFormTest, TrayMenuHasItsEntriesAndOpensTheStationView)
{
    TForm1& f = Make(kNobodyHost);
    const QMenu* menu = Probe(f).TrayIcon1()->contextMenu();
    ASSERT_NE(menu, nullptr);
    QStringList texts;
    QAction* statusAction = nullptr;
    QAction* autostart = nullptr;
    for (QAction* a : menu->actions()) {
        if (a->isSeparator())
            continue;
        texts << a->text();
        if (a->text() == QStringLiteral("상태 보기"))
            statusAction = a;
        if (a->text() == QStringLiteral("로그인 시 자동 시작"))
            autostart = a;
    }
    EXPECT_EQ(texts, QStringList({"창 열기", "상태 보기", "로그 폴더 열기", "로그인 시 자동 시작", "종료"}));
    ASSERT_NE(autostart, nullptr);
    EXPECT_TRUE(autostart->isCheckable());

    ASSERT_NE(statusAction, nullptr);
    statusAction->trigger();
    StationStatusView* view = ShownStationView();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->StationModel()->rowCount(), 2);  // the settings' two stations
}

// Without xdg-open (xdg-utils is only recommended) "로그 폴더 열기" cannot work: the log and
// an error box say what is missing instead of nothing happening.
TEST_F(StatusFormTest, OpeningTheLogFolderWithoutXdgOpenSaysWhatIsMissing)
{
    TForm1& f = Make(kNobodyHost);
    QTemporaryDir emptyPath;
    const QByteArray oldPath = qgetenv("PATH");
    qputenv("PATH", emptyPath.path().toUtf8());
    f.TrayLogFolderClick();
    qputenv("PATH", oldPath);

    const QStringList lines = fx.ViewLinesWith("로그 폴더를 열 수 없음 (xdg-open 없음, xdg-utils 설치 필요): ");
    ASSERT_EQ(lines.size(), 1);
    ASSERT_EQ(Probe(f).ErrorBoxTexts().size(), 1);
    EXPECT_TRUE(lines.first().endsWith(Probe(f).ErrorBoxTexts().first()));
}

TEST_F(StatusFormTest, OperatorPressWithNoServerBoundSaysSoAndTheWalksCallDoesNot)
{
    TForm1& f = Make(kNobodyHost);
    f.addBtnClick();  // as the walk calls it
    EXPECT_EQ(fx.ViewLinesWith(QStringLiteral("전송 안 함")), QStringList());

    struct Case {
        const char* button;
        QString line;
    } cases[] = {{"addBtn", "[서버1] 로그인 안 됨 - 전송 안 함"},
                 {"reqBtn", "[서버1] 로그인 안 됨 - 전송 안 함"},
                 {"AliveBtn", "[서버1] 로그인 안 됨 - 전송 안 함"},
                 {"loginBtn", "연결된 서버 없음 - 전송 안 함"}};
    for (const Case& c : cases) {
        f.ClrBtnClick();
        auto* b = f.findChild<QPushButton*>(QString::fromLatin1(c.button));
        ASSERT_NE(b, nullptr) << c.button;
        b->click();
        EXPECT_EQ(fx.ViewMessages(), QStringList({c.line})) << c.button;
    }
}

// A server that is not needed is not mentioned: server 1 takes the press, server 2 is down.
TEST_F(StatusFormTest, PressThatOneServerTakesNamesNoOtherServer)
{
    auto sim = StartSim(kSimHost, {"--id", "gwuser", "--pw", "0A0B"});
    TForm1& f = Make(kSimHost, kNobodyHost);
    f.csConnectBtnClick();
    ASSERT_TRUE(WaitUntil([&] { return Probe(f).FIsBound() && !Probe(f).FIsConnecting2(); }));
    for (const char* button : {"addBtn", "reqBtn", "reqMultiBtn", "AliveBtn"}) {
        f.ClrBtnClick();
        f.findChild<QPushButton*>(QString::fromLatin1(button))->click();
        EXPECT_EQ(fx.ViewLinesWith(QStringLiteral("전송 안 함")), QStringList()) << button;
        EXPECT_FALSE(fx.ViewLinesWith(QStringLiteral("[서버1]")).isEmpty()) << button;
    }

    // Neither takes it: both are named.
    f.LogoutBtnClick();
    f.ClrBtnClick();
    f.findChild<QPushButton*>(QStringLiteral("addBtn"))->click();
    EXPECT_EQ(fx.ViewMessages(), QStringList({"[서버1] 로그인 안 됨 - 전송 안 함", "[서버2] 로그인 안 됨 - 전송 안 함"}));
}

TEST_F(StatusFormTest, CloseQuestionButtonsReadInKorean)
{
    TForm1& f = Make(kNobodyHost);
    QStringList texts;
    QTimer::singleShot(0, [&texts] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        for (QMessageBox::StandardButton b : {QMessageBox::Yes, QMessageBox::No, QMessageBox::Cancel})
            texts << box->button(b)->text().remove(QLatin1Char('&'));
        box->button(QMessageBox::Cancel)->click();
    });
    EXPECT_FALSE(f.FormCloseQuery());
    EXPECT_EQ(texts, QStringList({"예(Y)", "아니오(N)", "취소"}));
}

} // namespace
