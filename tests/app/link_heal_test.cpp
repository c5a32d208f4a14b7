// A server link that breaks in an ordinary way heals by itself while automatic operation
// is on, and nothing unsent is called sent: an unanswered login, a refused one, an error
// reply to a keep-alive or a registration, a server that restarts, a reset or a close
// under a registration, a burst of answers larger than one small read, and a server that
// stops reading (its registrations left unanswered). A connection opened by hand while
// automatic operation is off is left to the operator. Addresses 127.0.0.181..189 and
// 127.0.32.81..83.

#include "app/StationStatusView.h"
#include "app/StatusIcons.h"
#include "support/FormFixture.h"
#include "support/Form1Probe.h"
#include "support/LinkSupport.h"
#include "support/ModbusPeers.h"
#include "support/SimProcess.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QSystemTrayIcon>
#include <QThread>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <functional>

namespace {

constexpr std::uint32_t kBind = 0x39000000;
constexpr std::uint32_t kBindAck = 0x39000001;
constexpr std::uint32_t kAlive = 0x39000004;
constexpr std::uint32_t kAdd = 0x390000BC;
constexpr std::uint32_t kAddAck = 0x390000BD;

const QString kDisconnected1 = QStringLiteral("Sys>> cs.DisConnected - vo 서버1 연결 해제");

// Watchdog and pauses scaled down so a test waits a second, not minutes.
void Scaled(TForm1Env& env)
{
    env.LoginWaitMs = 1000;
    env.LoginPauseMs = 1000;
    env.LinkCheckMs = 50;
}

// What the station view shows in a column of a station's row, once it shows it.
bool ViewShows(const StationStatusView* view, int row, int column, const QString& text)
{
    return WaitUntil([&] { return view->StationModel()->index(row, column).data().toString() == text; }, 2000);
}

int ConnectCount(const SimProcess& sim)
{
    int n = 0;
    for (const QJsonObject& r : sim.Records())
        n += r.value("event").toString() == "connect";
    return n;
}

class LinkHealTest : public ::testing::Test {
protected:
    TForm1& Make(const QString& ip, bool debug = false, const QString& ip2 = QString(),
                 const std::function<void(TForm1Env&)>& scale = Scaled)
    {
        return fx.CreateSettled({.debugCheck = debug, .ip = ip, .ip2 = ip2}, scale);
    }
    bool WaitLine(const QString& needle, int timeoutMs = 5000)
    {
        return WaitUntil([&] { return !fx.ViewLinesWith(needle).isEmpty(); }, timeoutMs);
    }
    std::string View() const { return fx.ViewMessages().join('\n').toStdString(); }
    // Registrations server 1 answered, whether their answers came one to a read ("완료")
    // or met in one read ("N건 일괄 완료"): how they arrive is the kernel's affair.
    int AnsweredAdds() const
    {
        static const QRegularExpression batch(QStringLiteral("정보 등록\\(ADD\\) (\\d+)건 일괄 완료"));
        int n = fx.ViewLinesWith(QStringLiteral("[서버1] 정보 등록(ADD) 완료")).size();
        for (const QString& line : fx.ViewLinesWith(QStringLiteral("[서버1] 정보 등록(ADD) ")))
            if (const auto m = batch.match(line); m.hasMatch())
                n += m.captured(1).toInt();
        return n;
    }

    FormFixture fx;
};

TEST_F(LinkHealTest, UnansweredLoginIsClosedAfterTheWaitAndTriedAgainOnlyAfterThePause)
{
    auto sim = StartSim("127.0.0.181", {"--silent"});
    TForm1& f = Make(sim->Address());
    Probe(f).SetCheck(Probe(f).AutoCheck(), true);  // connects and sends the login

    ASSERT_TRUE(WaitLine(QStringLiteral("[서버1] 로그인 응답 없음 (1초) - 연결 종료"))) << View();
    ASSERT_TRUE(WaitLine(kDisconnected1)) << View();
    EXPECT_EQ(fx.ViewLinesWith(QStringLiteral("[서버1] 로그인 실패 1회 - 1초 후 재로그인")).size(), 1) << View();
    EXPECT_FALSE(Probe(f).cs().Active());

    // A tick within the pause does not reconnect.
    f.tmrUpIntervalTimer();
    EXPECT_TRUE(fx.ViewLinesWith(QStringLiteral("미연결 - 재연결 시도")).isEmpty()) << View();
    EXPECT_EQ(ConnectCount(*sim), 1);

    // The first tick after it does, and the login goes out again.
    ASSERT_TRUE(WaitUntil([&] {
        f.tmrUpIntervalTimer();
        return Probe(f).cs().Active() || Probe(f).FIsConnecting();
    }, 5000)) << View();
    EXPECT_EQ(fx.ViewLinesWith(QStringLiteral("[서버1] 재로그인 시도 (연속 실패 1회 후)")).size(), 1) << View();
    EXPECT_TRUE(sim->WaitForRecords([](const QList<QJsonObject>& records) {
        int logins = 0;
        for (const QJsonObject& r : records)
            logins += r.value("type").toString() == "MSG_BIND";
        return logins >= 2;
    })) << sim->Output().toStdString();
}

// An error reply to a keep-alive or a registration means the server's session with us is
// gone: one login goes out at once on the same connection and registrations go on. Only a
// login that is itself refused waits out the pause.
TEST_F(LinkHealTest, ErrorReplyToAKeepAliveOrARegistrationLogsInAgainAtOnce)
{
    LinkPeer peer;
    ASSERT_TRUE(peer.Listen("127.0.0.182"));
    bool refuseLogins = false;
    peer.onRequest = [&](LinkPeer& p, const QByteArray& request) {
        switch (TypeOf(request)) {
        case kBind: p.Send(refuseLogins ? ErrorChunk(32, 2) : Chunk(kBindAck, 32)); break;
        case kAlive: p.Send(ErrorChunk(32, 4)); break;  // the session is gone
        case kAdd: p.Send(Chunk(kAddAck, 32)); break;
        default: break;
        }
    };
    TForm1& f = Make("127.0.0.182");
    Probe(f).Type(Probe(f).nArea(), "1");
    Probe(f).SetCheck(Probe(f).AutoCheck(), true);
    ASSERT_TRUE(WaitUntil([&] { return Probe(f).FIsBound(); })) << View();
    f.ClrBtnClick();

    f.AliveBtnClick();
    ASSERT_TRUE(WaitUntil([&] { return fx.ViewMessages().size() >= 5; })) << View();
    EXPECT_EQ(fx.ViewMessages(), (QStringList{"[서버1] 생존 신호 패킷 전송 완료",
                                              "[서버1] 오류 패킷 발생 >> 로그인 미수행 상태 또는 기타 오류",
                                              "[서버1] 인증 해제 - 즉시 재로그인",
                                              "[서버1] 로그인 패킷 전송 완료 (ID: gwuser)",
                                              "[서버1] 로그인(BIND) 성공"}));
    EXPECT_EQ(peer.Connections(), 1) << "on the same connection";
    f.addBtnClick();
    EXPECT_EQ(fx.ViewLinesWith(QStringLiteral("[서버1] 정보 등록 패킷 전송 완료")).size(), 1) << View();
    ASSERT_TRUE(WaitLine(QStringLiteral("정보 등록(ADD) 완료"))) << View();

    // An error after answers in one read is seen; the login it brings is refused this time:
    // that one starts the pause, the connection stays for it, then it is closed as unbound
    // and the tick after it logs in again.
    refuseLogins = true;
    f.ClrBtnClick();
    peer.Send(Chunk(kAddAck, 32) + Chunk(kAddAck, 32) + Chunk(kAddAck, 32) + ErrorChunk(32, 4));
    ASSERT_TRUE(WaitLine(QStringLiteral("[서버1] 로그인 실패 1회 - 1초 후 재로그인"))) << View();
    EXPECT_EQ(fx.ViewMessages().mid(0, 6),
              (QStringList{"[서버1] 정보 등록(ADD) 3건 일괄 완료 (길이: 96)",
                           "[서버1] 오류 패킷 발생 >> 로그인 미수행 상태 또는 기타 오류",
                           "[서버1] 인증 해제 - 즉시 재로그인", "[서버1] 로그인 패킷 전송 완료 (ID: gwuser)",
                           "[서버1] 오류 패킷 발생 >> 비밀번호 불일치", "[서버1] 로그인 실패 1회 - 1초 후 재로그인"}));
    EXPECT_FALSE(Probe(f).FIsBound());
    EXPECT_TRUE(Probe(f).cs().Active());
    ASSERT_TRUE(WaitLine(QStringLiteral("[서버1] 인증 해제 상태 - 연결 종료"))) << View();
    ASSERT_TRUE(WaitLine(kDisconnected1)) << View();

    refuseLogins = false;
    f.tmrUpIntervalTimer();
    EXPECT_EQ(fx.ViewLinesWith(QStringLiteral("[서버1] 재로그인 시도 (연속 실패 1회 후)")).size(), 1) << View();
    ASSERT_TRUE(peer.WaitConnections(2));
    ASSERT_TRUE(WaitUntil([&] { return Probe(f).FIsBound(); })) << View();
    EXPECT_EQ(fx.ViewLinesWith(QStringLiteral("로그인 실패")).size(), 1) << View();
}

// A server that refused our logins and then restarts (drops the connection) is asked again
// on the next tick, and its next refusal gives the first pause again; a server that
// refuses and hangs up at once is still refusing and keeps the pause.
TEST_F(LinkHealTest, RestartOfARefusingServerEndsThePauseAndAHangUpWithTheRefusalDoesNot)
{
    const auto longPause = [](TForm1Env& env) {
        env.LoginWaitMs = 300;
        env.LoginPauseMs = 60000;
        env.LinkCheckMs = 50;
    };
    {
        auto sim = StartSim("127.0.0.185", {"--refuse-login", "2"});
        TForm1& f = Make(sim->Address(), false, QString(), longPause);
        Probe(f).SetCheck(Probe(f).AutoCheck(), true);
        ASSERT_TRUE(WaitLine(QStringLiteral("[서버1] 로그인 실패 1회 - 1분 후 재로그인"))) << View();
        SpinFor(400);
        sim->Stop();
        ASSERT_TRUE(WaitLine(kDisconnected1)) << View();
        sim = StartSim("127.0.0.185", {"--refuse-login", "2"});
        f.tmrUpIntervalTimer();
        EXPECT_EQ(fx.ViewLinesWith(QStringLiteral("서버1 미연결 - 재연결 시도")).size(), 1) << View();
        ASSERT_TRUE(WaitUntil([&] {
            return fx.ViewLinesWith(QStringLiteral("[서버1] 로그인 실패 1회 - 1분 후 재로그인")).size() == 2;
        })) << View();
        fx.Destroy();
    }
    {
        FormFixture fx2;
        LinkPeer peer;
        ASSERT_TRUE(peer.Listen("127.0.0.186"));
        peer.onLogin = [](LinkPeer& p, const QByteArray&) {
            p.Send(ErrorChunk(32, 2));
            p.Close();
        };
        TForm1& f = fx2.Create({.ip = "127.0.0.186"}, longPause);
        ASSERT_TRUE(SettleStartup(f));
        Probe(f).SetCheck(Probe(f).AutoCheck(), true);
        ASSERT_TRUE(WaitUntil([&] { return !fx2.ViewLinesWith(kDisconnected1).isEmpty(); }));
        EXPECT_EQ(fx2.ViewLinesWith(QStringLiteral("[서버1] 로그인 실패 1회 - 1분 후 재로그인")).size(), 1);
        f.tmrUpIntervalTimer();
        EXPECT_TRUE(fx2.ViewLinesWith(QStringLiteral("재연결 시도")).isEmpty());
        SpinFor(200);
        EXPECT_EQ(peer.Connections(), 1);
    }
}

// With automatic operation off, connections opened with the buttons are the operator's:
// neither an unanswered login nor a refused one closes them or schedules a retry. Switching
// automatic operation on starts the watch from that moment.
TEST_F(LinkHealTest, ConnectionsOpenedByHandAreLeftAloneUntilAutomaticOperationIsOn)
{
    auto silent = StartSim("127.0.0.187", {"--silent"});
    auto refusing = StartSim("127.0.0.188", {"--refuse-login", "2"});
    TForm1& f = Make(silent->Address(), false, refusing->Address());
    f.csConnectBtnClick();
    ASSERT_TRUE(WaitLine(QStringLiteral("[서버2] 오류 패킷 발생 >> 비밀번호 불일치"))) << View();

    // Three login waits and more than a pause.
    SpinFor(3500);
    EXPECT_TRUE(Probe(f).cs().Active());
    EXPECT_TRUE(Probe(f).csHome2().Active());
    for (const char* none : {"응답 없음", "로그인 실패", "재로그인", "연결 종료", "연결 해제"})
        EXPECT_TRUE(fx.ViewLinesWith(QString::fromUtf8(none)).isEmpty()) << none << "\n" << View();

    QElapsedTimer sinceOn;
    sinceOn.start();
    Probe(f).SetCheck(Probe(f).AutoCheck(), true);
    ASSERT_TRUE(WaitLine(QStringLiteral("[서버1] 로그인 응답 없음 (1초) - 연결 종료"))) << View();
    EXPECT_GE(sinceOn.elapsed(), 900) << "the wait counts from the switch, not from the connect";
}

TEST_F(LinkHealTest, RegistrationIntoAResetConnectionIsNotCalledSentAndTheCompanionHearsFailed)
{
    LinkPeer peer;
    ASSERT_TRUE(peer.Listen("127.0.0.183"));
    peer.onLogin = [](LinkPeer& p, const QByteArray&) { p.Send(Chunk(kBindAck, 32)); };
    TForm1& f = Make("127.0.0.183");
    fx.notifier.windowPresent = true;
    f.csConnectBtnClick();
    ASSERT_TRUE(WaitUntil([&] { return Probe(f).FIsBound(); })) << View();
    Probe(f).Type(Probe(f).nArea(), "1");
    Probe(f).Type(Probe(f).szStationName(), "202동");

    // The reset reaches the relay's kernel at once; the window has not seen it yet.
    peer.Reset();
    f.addBtnClick();
    f.addBtnClick();

    EXPECT_TRUE(fx.ViewLinesWith(QStringLiteral("정보 등록 패킷 전송 완료")).isEmpty()) << View();
    EXPECT_EQ(fx.ViewLinesWith(kDisconnected1).size(), 1) << View();
    ASSERT_EQ(fx.notifier.posts.size(), 2u);
    for (const auto& p : fx.notifier.posts)
        EXPECT_EQ(p.msg, 1026u);
    EXPECT_FALSE(Probe(f).cs().Active());
}

// The server answers a registration with an error and closes while the relay is busy (no
// event is handled): the next send meets the close, and the error reply that came before it
// is logged before the disconnect line.
TEST_F(LinkHealTest, ErrorReplyBeforeACloseIsLoggedWhenTheNextSendMeetsTheClose)
{
    LinkPeer peer;
    ASSERT_TRUE(peer.Listen("127.0.0.189"));
    peer.onLogin = [](LinkPeer& p, const QByteArray&) { p.Send(Chunk(kBindAck, 32)); };
    TForm1& f = Make("127.0.0.189");
    f.csConnectBtnClick();
    ASSERT_TRUE(WaitUntil([&] { return Probe(f).FIsBound(); })) << View();
    Probe(f).Type(Probe(f).nArea(), "1");
    f.ClrBtnClick();

    peer.Send(ErrorChunk(32, 3));
    peer.Close();
    QThread::msleep(100);  // the relay is busy: its kernel has both, the window neither
    f.addBtnClick();

    EXPECT_EQ(fx.ViewMessages(), (QStringList{"[서버1] 오류 패킷 발생 >> 해당 필드 존재", kDisconnected1}));
    EXPECT_FALSE(Probe(f).cs().Active());
}

TEST_F(LinkHealTest, BurstOfSixtyAnswersIsCountedWhole)
{
    LinkPeer peer;
    ASSERT_TRUE(peer.Listen("127.0.0.184"));
    peer.onLogin = [](LinkPeer& p, const QByteArray&) { p.Send(Chunk(kBindAck, 32)); };
    TForm1& f = Make("127.0.0.184", /*debug=*/true);
    f.csConnectBtnClick();
    ASSERT_TRUE(WaitUntil([&] { return Probe(f).FIsBound(); })) << View();

    // The answers of a 60-station tick, written at once.
    peer.Send(Chunk(kAddAck, 32).repeated(60));

    EXPECT_TRUE(WaitUntil([&] { return AnsweredAdds() >= 60; })) << View();
    EXPECT_EQ(AnsweredAdds(), 60) << View();
    EXPECT_TRUE(fx.ViewLinesWith(QStringLiteral("RCV Unknown")).isEmpty()) << View();
}

// A server that stopped reading takes the relay's bytes into its kernel's buffers and
// answers none of them. Its registrations wait unanswered, and 10 s after the first of them
// the connection is closed as deaf, with the real wait and check period, long before three
// keep-alive periods of silence; the next tick binds again. The station view tells the
// stations the server answered from those it left unanswered, and the tooltip counts them.
TEST_F(LinkHealTest, ServerThatStopsReadingIsClosedAsDeafAndTheViewShowsWhatWasAnswered)
{
    const QString collectorHost = QStringLiteral("127.0.32.82");
    constexpr quint16 collectorPort = 15502;
    QMap<int, int> registers;  // station n: PM2.5 10 + n at 3n - 2, PM10 20 + n at 3n - 1
    SiteSettings s{.interval = QStringLiteral("600"), .stations = {}};  // ticks come from the test
    for (int n = 1; n <= 8; ++n) {
        registers[3 * n - 2] = 10 + n;
        registers[3 * n - 1] = 20 + n;
        s.stations.push_back({n, QStringLiteral("%1동").arg(100 + n)});
    }
    ModbusPeer collector;
    ASSERT_TRUE(collector.StartServer(collectorHost, collectorPort, registers, 24));
    auto sim = StartSim("127.0.32.81", {"--stop-reading-after", "10"});
    s.ip = sim->Address();
    TForm1& f = fx.Create(s, [&](TForm1Env& env) {
        env.ModbusHost = collectorHost;
        env.ModbusPort = collectorPort;
        env.ModbusTimeoutMs = 1000;
    });
    ASSERT_TRUE(SettleStartup(f));
    ASSERT_EQ(f.Env().AnswerWaitMs, 10000);
    Probe(f).SetCheck(Probe(f).AutoCheck(), true);
    ASSERT_TRUE(WaitUntil([&] { return Probe(f).FIsBound(); })) << View();
    const StationStatusView* view = OpenStationView(f);
    ASSERT_NE(view, nullptr);

    // Eight registrations answered, then two more; the other six of the second walk are
    // never read.
    Probe(f).RunTick();
    ASSERT_TRUE(WaitUntil([&] { return AnsweredAdds() >= 8; })) << View();
    ASSERT_EQ(AnsweredAdds(), 8) << View();
    QElapsedTimer sinceUnanswered;
    sinceUnanswered.start();
    Probe(f).RunTick();
    ASSERT_EQ(fx.ViewLinesWith(QStringLiteral("[서버1] 정보 등록 패킷 전송 완료")).size(), 16) << View();
    const QString deafLine = QStringLiteral("[서버1] 등록 응답 없음 (10초, 미응답 6건) - 연결 종료");
    ASSERT_TRUE(WaitLine(deafLine, 14000)) << View();
    EXPECT_LE(sinceUnanswered.elapsed(), 12000);
    EXPECT_GE(sinceUnanswered.elapsed(), 9500) << "not before the wait is over";
    ASSERT_TRUE(WaitLine(kDisconnected1)) << View();
    EXPECT_EQ(AnsweredAdds(), 10) << View();
    int deafRecords = 0;
    for (const QJsonObject& r : sim->Records())
        deafRecords += r.value("event").toString() == "deaf";
    EXPECT_EQ(deafRecords, 1) << sim->Output().toStdString();

    const StationStatusModel* m = view->StationModel();
    auto cell = [&](int station, int col) { return m->index(station - 1, col).data().toString(); };
    const auto shown = [&] {
        for (int n = 1; n <= 8; ++n)
            if (cell(n, StationStatusModel::ColAnswer) != (n <= 2 ? "서버1 응답 확인" : "서버1 응답 없음"))
                return false;
        return true;
    };
    EXPECT_TRUE(WaitUntil(shown, 2000)) << [&] {
        std::string all;
        for (int n = 1; n <= 8; ++n)
            all += cell(n, StationStatusModel::ColAnswer).toStdString() + "\n";
        return all;
    }();
    for (int n = 1; n <= 8; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(cell(n, StationStatusModel::ColOutcome), QStringLiteral("서버1 전송")) << "the socket took each";
        EXPECT_EQ(m->index(n - 1, StationStatusModel::ColAnswer).data(StationStatusModel::AnswerDotRole).toInt(),
                  static_cast<int>(n <= 2 ? StatusDot::Green : StatusDot::Red));
        EXPECT_EQ(cell(n, StationStatusModel::ColAnsweredAt).isEmpty(), false) << "the first walk's answer";
    }
    EXPECT_TRUE(WaitUntil([&] { return Probe(f).TrayIcon1()->toolTip().contains(QStringLiteral("관측소 2/8 응답 확인")); },
                          2000))
        << Probe(f).TrayIcon1()->toolTip().toStdString();
    // The views say why the server went down, as the log does.
    EXPECT_EQ(Probe(f).Status().Server(1).lastError, QStringLiteral("등록 응답 없음 (10초, 미응답 6건)"));
    EXPECT_TRUE(Probe(f).TrayIcon1()->toolTip().contains(QStringLiteral("서버1: 연결 안 됨 - 등록 응답 없음 (10초, 미응답 6건)")))
        << Probe(f).TrayIcon1()->toolTip().toStdString();
    EXPECT_EQ(Probe(f).Status().Changes().back().Text(), QStringLiteral("서버1 연결 끊김 - 등록 응답 없음 (10초, 미응답 6건)"));

    // The next tick connects again and binds.
    f.ClrBtnClick();
    Probe(f).RunTick();
    EXPECT_EQ(fx.ViewLinesWith(QStringLiteral("서버1 미연결 - 재연결 시도")).size(), 1) << View();
    ASSERT_TRUE(WaitUntil([&] { return Probe(f).FIsBound(); })) << View();
    EXPECT_EQ(ConnectCount(*sim), 2);
    EXPECT_TRUE(fx.ViewLinesWith(QStringLiteral("로그인 실패")).isEmpty()) << "a deaf server's login was fine\n" << View();
}

// Registrations a server leaves unanswered in a session the operator opened by hand are
// his: nothing is closed while automatic operation is off. Switched on, the wait counts
// from the switch. An error reply refuses the registration it answers.
TEST_F(LinkHealTest, UnansweredRegistrationsOfAManualSessionAreLeftAloneUntilAutomaticOperationIsOn)
{
    LinkPeer peer;
    ASSERT_TRUE(peer.Listen("127.0.32.83"));
    bool answerAdds = true;
    peer.onRequest = [&](LinkPeer& p, const QByteArray& request) {
        if (TypeOf(request) == kBind)
            p.Send(Chunk(kBindAck, 32));
        else if (TypeOf(request) == kAdd && answerAdds)
            p.Send(ErrorChunk(32, 3));
    };
    TForm1& f = Make("127.0.32.83", false, QString(), [](TForm1Env& env) {
        Scaled(env);
        env.AnswerWaitMs = 1000;
    });
    f.csConnectBtnClick();
    ASSERT_TRUE(WaitUntil([&] { return Probe(f).FIsBound(); })) << View();
    const StationStatusView* view = OpenStationView(f);
    ASSERT_NE(view, nullptr);
    const int row = 0;  // station 1, the one a press registers
    const int answer = StationStatusModel::ColAnswer;

    f.addBtnClick();
    ASSERT_TRUE(WaitLine(QStringLiteral("[서버1] 오류 패킷 발생 >> 해당 필드 존재"))) << View();
    EXPECT_TRUE(ViewShows(view, row, answer, QStringLiteral("서버1 거부")));

    // The error took the session back; the operator logs in again and registers once more,
    // and this time the server keeps silent.
    f.loginBtnClick();
    ASSERT_TRUE(WaitUntil([&] { return Probe(f).FIsBound(); })) << View();
    answerAdds = false;
    f.ClrBtnClick();
    f.addBtnClick();
    EXPECT_TRUE(ViewShows(view, row, answer, QStringLiteral("서버1 응답 대기")));

    SpinFor(2000);
    EXPECT_TRUE(Probe(f).cs().Active());
    EXPECT_TRUE(fx.ViewLinesWith(QStringLiteral("등록 응답 없음")).isEmpty()) << View();

    QElapsedTimer sinceOn;
    sinceOn.start();
    Probe(f).SetCheck(Probe(f).AutoCheck(), true);
    ASSERT_TRUE(WaitLine(QStringLiteral("[서버1] 등록 응답 없음 (1초, 미응답 1건) - 연결 종료"))) << View();
    EXPECT_GE(sinceOn.elapsed(), 950) << "the wait counts from the switch";
    EXPECT_TRUE(ViewShows(view, row, answer, QStringLiteral("서버1 응답 없음")));
}

} // namespace
