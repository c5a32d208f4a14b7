// A server link that breaks in an ordinary way heals by itself while automatic operation
// is on, and nothing unsent is called sent: an unanswered login, a refused one, an error
// reply to a keep-alive or a registration, a server that restarts, a reset or a close
// under a registration and a burst of answers larger than one small read. A connection
// opened by hand while automatic operation is off is left to the operator. Addresses
// 127.0.0.181..189.

#include "support/FormFixture.h"
#include "support/Form1Probe.h"
#include "support/LinkSupport.h"
#include "support/SimProcess.h"

#include <QElapsedTimer>
#include <QJsonObject>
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
        LinkSettings s;
        s.ip = ip;
        s.ip2 = ip2;
        s.debug = debug;
        fx.WriteSettings(s.Text());
        TForm1& f = fx.Create(scale);
        EXPECT_TRUE(SettleStartup(f));
        f.ClrBtnClick();
        return f;
    }
    bool WaitLine(const QString& needle, int timeoutMs = 5000)
    {
        return WaitUntil([&] { return !fx.ViewLinesWith(needle).isEmpty(); }, timeoutMs);
    }
    std::string View() const { return fx.ViewMessages().join('\n').toStdString(); }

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
        LinkSettings s;
        s.ip = "127.0.0.186";
        fx2.WriteSettings(s.Text());
        TForm1& f = fx2.Create(longPause);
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

    const QRegularExpression batch(QStringLiteral("정보 등록\\(ADD\\) (\\d+)건 일괄 완료"));
    auto answered = [&] {
        int n = fx.ViewLinesWith(QStringLiteral("정보 등록(ADD) 완료")).size();
        for (const QString& line : fx.ViewLinesWith(QStringLiteral("일괄 완료")))
            n += batch.match(line).captured(1).toInt();
        return n;
    };
    EXPECT_TRUE(WaitUntil([&] { return answered() >= 60; })) << View();
    EXPECT_EQ(answered(), 60) << View();
    EXPECT_TRUE(fx.ViewLinesWith(QStringLiteral("RCV Unknown")).isEmpty()) << View();
}

} // namespace
