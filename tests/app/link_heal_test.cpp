// A server link that breaks in an ordinary way heals by itself, and nothing unsent is
// called sent: an unanswered login, an error reply, a reset under a registration and a
// burst of answers larger than one small read. Addresses 127.0.0.181..184.

#include "support/FormFixture.h"
#include "support/Form1Probe.h"
#include "support/LinkSupport.h"
#include "support/SimProcess.h"

#include <QJsonObject>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {

constexpr std::uint32_t kBindAck = 0x39000001;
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
    TForm1& Make(const QString& ip, bool debug = false)
    {
        LinkSettings s;
        s.ip = ip;
        s.debug = debug;
        fx.WriteSettings(s.Text());
        TForm1& f = fx.Create(Scaled);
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

TEST_F(LinkHealTest, ErrorAfterAnswersInOneChunkIsSeenAndTheServerIsLoggedInAgainAfterThePause)
{
    LinkPeer peer;
    ASSERT_TRUE(peer.Listen("127.0.0.182"));
    peer.onLogin = [](LinkPeer& p, const QByteArray&) { p.Send(Chunk(kBindAck, 32)); };
    TForm1& f = Make("127.0.0.182");
    Probe(f).SetCheck(Probe(f).AutoCheck(), true);
    ASSERT_TRUE(WaitUntil([&] { return Probe(f).FIsBound(); })) << View();

    peer.Send(Chunk(kAddAck, 32) + Chunk(kAddAck, 32) + Chunk(kAddAck, 32) + ErrorChunk(32, 2));
    ASSERT_TRUE(WaitLine(QStringLiteral("[서버1] 오류 패킷 발생 >> 비밀번호 불일치"))) << View();
    EXPECT_EQ(fx.ViewLinesWith(QStringLiteral("[서버1] 정보 등록(ADD) 3건 일괄 완료 (길이: 96)")).size(), 1) << View();
    EXPECT_EQ(fx.ViewLinesWith(QStringLiteral("[서버1] 로그인 실패 1회 - 1초 후 재로그인")).size(), 1) << View();
    EXPECT_FALSE(Probe(f).FIsBound());
    // The connection stays for the pause, then is closed as unbound.
    EXPECT_TRUE(Probe(f).cs().Active());
    ASSERT_TRUE(WaitLine(QStringLiteral("[서버1] 인증 해제 상태 - 연결 종료"))) << View();
    ASSERT_TRUE(WaitLine(kDisconnected1)) << View();

    f.tmrUpIntervalTimer();
    EXPECT_EQ(fx.ViewLinesWith(QStringLiteral("[서버1] 재로그인 시도 (연속 실패 1회 후)")).size(), 1) << View();
    ASSERT_TRUE(peer.WaitConnections(2));
    ASSERT_TRUE(WaitUntil([&] { return Probe(f).FIsBound(); })) << View();

    // The acceptance resets the count: the next error starts again at the first pause.
    peer.Send(ErrorChunk(32, 2));
    ASSERT_TRUE(WaitUntil([&] { return fx.ViewLinesWith(QStringLiteral("[서버1] 로그인 실패 1회")).size() == 2; }))
        << View();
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
