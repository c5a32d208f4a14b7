// The window's link to the home-network servers: connect, login, keep-alive, replies,
// the second server, logout and destruction; against the simulator and against a
// scripted in-process server for odd byte streams. Every test has its own loopback
// address in 127.0.0.101..132 and 127.0.0.140..144.

#include "support/FormFixture.h"
#include "support/Form1Probe.h"
#include "support/LinkSupport.h"
#include "support/SimProcess.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QUrl>

#include <gtest/gtest.h>

#include <memory>
#include <random>

namespace {

// Plays a user at the window's buttons while a loopback server stands at the other end. A test
// starts its server, creates the window with that server's address in the settings, calls the
// click handlers and lets the event loop run until awaited lines show in the view. It then
// compares three records of the same exchange: the lines in the view, the flags and timer read
// through Probe, and the bytes or events the server noted. Clearing the view between steps
// matters, because the exact comparisons expect only the lines of the current step.
const QString kConnected1 = QStringLiteral("Sys>> cs.Connected - vo 서버1 접속 성공");
const QString kConnected2 = QStringLiteral("Sys>> csHome2.Connected - vo 서버2 접속 성공");
const QString kDisconnected1 = QStringLiteral("Sys>> cs.DisConnected - vo 서버1 연결 해제");
const QString kDisconnected2 = QStringLiteral("Sys>> csHome2.DisConnected - vo 서버2 연결 해제");

// Reply types as they stand in the second little-endian word of a message. The two that have their
// request in this code are one above it: the login goes out as 0x39000000 and is answered by
// 0x39000001.
constexpr std::uint32_t kBindAck = 0x39000001;
constexpr std::uint32_t kAliveAck = 0x39000005;
constexpr std::uint32_t kReqAck = 0x390000B5;
constexpr std::uint32_t kReqMultiAck = 0x390000B7;
constexpr std::uint32_t kAddAck = 0x390000BD;

// The 132 login bytes for an 8-bit ID and the password bytes.
QByteArray LoginBytes(const QByteArray& id, const QByteArray& pw)
{
    // The pieces add up to 132: a 28-byte header, six words of 4 bytes, then two fields of 40
    // bytes. Each field is cut first and padded afterwards, because leftJustified alone lengthens
    // a short value but leaves a long one as it is.
    return Header(0x39000000, 132) + Le32(123) + Le32(456) + Le32(789) + Le32(789) + Le32(789) + Le32(789) +
           id.left(40).leftJustified(40, '\0') + pw.left(40).leftJustified(40, '\0');
}

// The password field is the last 40 of the 132 bytes, so the first 92 are dumped as they are. Dump
// writes three characters for a byte, and each hidden byte becomes the three characters "**," so
// the line keeps its length.
QString MaskedDump(const QByteArray& login) { return Dump(login.left(92)) + QStringLiteral("**,").repeated(40); }

// The whole 64-byte keep-alive as it must leave the window. It is compared byte for byte, against
// the simulator's hex record and against what the scripted peer received, so a change to one field
// of the message fails several tests.
const QByteArray kAliveBytes = QByteArray::fromHex(
    "78563412" "04000039" "24000000" "0A000000" "64000000" "E8030000" "D2040000"
    "7B000000" "C8010000" "15030000" "15030000" "15030000" "15030000" "0C000000" "22000000" "38000000");


// A predicate for WaitForRecords, which may ask before anything was recorded; the empty check
// comes first because last() must not be called on an empty list.
bool EndsDisconnected(const QList<QJsonObject>& records)
{
    return !records.isEmpty() && records.last()["event"].toString() == "disconnect";
}

int EventCount(const SimProcess& sim, const QString& event)
{
    // The comparison yields 0 or 1 and is added up. Counting "connect" events this way shows from
    // the server's side whether a second press of the button opened another connection.
    int n = 0;
    for (const QJsonObject& r : sim.Records())
        n += r.value("event").toString() == event;
    return n;
}

// A keep-alive period short enough to see several within a test.
std::function<void(TForm1Env&)> AlivePeriod(int ms)
{
    // The period is captured by value, because the returned function runs after this one has
    // ended.
    return [ms](TForm1Env& env) { env.AlivePeriodMs = ms; };
}

// Counts the lines in the view at the moment of asking, so lines cleared by ClrBtnClick no longer
// count. More than count lines is also a success; tests that need an exact number compare the view
// afterwards.
bool WaitLines(const FormFixture& fx, const QString& needle, int count, int timeoutMs = 5000)
{
    return WaitUntil([&] { return fx.ViewLinesWith(needle).size() >= count; }, timeoutMs);
}

class LinkTest : public ::testing::Test {
protected:
    // googletest makes a new LinkTest for each test, so no window is carried over. As a member it
    // is destroyed after the test body's local servers, unless the test calls Destroy itself.
    FormFixture fx;
};

// ---------------------------------------------------------------------------------------
// Connect and login

TEST_F(LinkTest, LoginGoesOutWithHexPasswordBytesAndTheLogNeverShowsThem)
{
    LinkPeer peer;
    ASSERT_TRUE(peer.Listen("127.0.0.101"));
    // The handler has to be in place before the connect, since the login arrives as soon as the
    // connection is up.
    peer.onLogin = [](LinkPeer& p, const QByteArray&) { p.Send(Chunk(kBindAck, 32)); };
    // The password is typed as hex digits in mixed case and starts with a zero byte: "00ffA0" has
    // to go out as 00 FF A0, with the first byte not taken for the end of a string. DebugCheck is
    // on so that the packet dumps, where a password could show up, are written too.
    const SiteSettings site{
        .debugCheck = true,
        .id = "relay01-" + QString(37, QLatin1Char('x')),  // 45 characters: 40 go out
        .pw = "00ffA0",
        .ip = "127.0.0.101",
    };
    TForm1& f = fx.CreateSettled(site);

    ASSERT_TRUE(ConnectAndBind(f));

    // LoginBytes cuts the 45-character ID to 40 for the packet, while the log line expected below
    // names the ID in full.
    const QByteArray login = LoginBytes(site.id.toLatin1(), QByteArray::fromHex("00FFA0"));
    EXPECT_EQ(peer.Received(), login);
    EXPECT_EQ(fx.ViewMessages(),
              QStringList({kConnected1, "[서버1] Send Login : Tx>> " + MaskedDump(login),
                           "[서버1] 로그인 패킷 전송 완료 (ID: " + site.id + ")",
                           "[서버1] RCV Login : Rx<< " + Dump(Chunk(kBindAck, 32)), "[서버1] 로그인(BIND) 성공"}));
    // Looks for the password in both forms it could take: as typed, in upper or lower case, and as
    // the comma-separated bytes of a dump.
    for (const QString& line : Probe(f).LogLines()) {
        EXPECT_FALSE(line.contains("00ffA0", Qt::CaseInsensitive)) << line.toStdString();
        EXPECT_FALSE(line.contains("00,FF,A0")) << line.toStdString();
    }
    EXPECT_TRUE(Probe(f).FIsBound());
    EXPECT_FALSE(Probe(f).FIsConnecting());
    EXPECT_TRUE(Probe(f).aliveTimer().Enabled());
    // No period was set for this window, so this pins the default of 30 seconds.
    EXPECT_EQ(Probe(f).aliveTimer().Interval(), 30000);
}

TEST_F(LinkTest, SimulatorAcceptsTheLoginWithATypedAnswerOrWithThirtyTwoZeroBytes)
{
    // With --zero-replies the answers carry no type at all. The window then has only its own state
    // to go by: 32 zero bytes mean a successful login while it is not bound, and a keep-alive
    // answer afterwards.
    const struct {
        const char* address;
        QStringList extra;
    } cases[] = {{"127.0.0.102", {}},
                 {"127.0.0.103", {"--zero-replies"}},
                 // Every answer in two writes 100 ms apart: put together before it is judged.
                 {"127.0.0.142", {"--split"}},
                 {"127.0.0.143", {"--zero-replies", "--split"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        // Hides the fixture's member so that each case gets a window of its own. It is declared
        // before the simulator and is therefore destroyed after it.
        FormFixture fx;
        auto sim = StartSim(c.address, QStringList{"--id", "gwuser", "--pw", "0A0B"} + c.extra);
        TForm1& f = fx.CreateSettled({.ip = c.address});

        ASSERT_TRUE(ConnectAndBind(f));
        EXPECT_EQ(fx.ViewMessages(), QStringList({kConnected1, "[서버1] 로그인 패킷 전송 완료 (ID: gwuser)",
                                                  "[서버1] 로그인(BIND) 성공"}));
        ASSERT_TRUE(sim->WaitForRequests(1));
        const QJsonObject bind = sim->Requests().first();
        EXPECT_EQ(bind["type"].toString(), "MSG_BIND");
        EXPECT_EQ(bind["size"].toInt(), 132);
        EXPECT_TRUE(bind["valid"].toBool());
        EXPECT_EQ(Field(bind, "loginId").toString(), "gwuser");
        EXPECT_TRUE(Field(bind, "idOk").toBool());
        EXPECT_TRUE(Field(bind, "pwOk").toBool()) << "0A0B must go out as the two bytes 0A 0B";
        // The simulator's record has the password bytes masked, so this line proves the other 92
        // bytes only; idOk and pwOk above are what show that the account was right.
        EXPECT_EQ(bind["hex"].toString(), MaskedDump(LoginBytes("gwuser", QByteArray::fromHex("0A0B"))));

        // The same 32 zero bytes answer the keep-alive once the server is bound.
        f.ClrBtnClick();
        f.AliveBtnClick();
        ASSERT_TRUE(WaitLines(fx, "생존 신호 수신 완료", 1));
        EXPECT_EQ(fx.ViewMessages(), QStringList({"[서버1] 생존 신호 패킷 전송 완료", "[서버1] 생존 신호 수신 완료"}));
        // The simulator is another process and may record the request a little later than the view
        // shows the answer. Waiting for two records also makes index 1 valid below.
        ASSERT_TRUE(sim->WaitForRequests(2));
        EXPECT_EQ(sim->Requests()[1]["hex"].toString(), Dump(kAliveBytes));
    }
}

TEST_F(LinkTest, KeepAlivesStartOnePeriodAfterTheBindAndRepeat)
{
    auto sim = StartSim("127.0.0.104");
    TForm1& f = fx.CreateSettled({.ip = "127.0.0.104"}, AlivePeriod(300));
    EXPECT_FALSE(Probe(f).aliveTimer().Enabled());

    f.csConnectBtnClick();
    ASSERT_TRUE(WaitUntil([&] { return Probe(f).FIsBound(); }));
    // The clock starts only once the loop has noticed the bind, a little after the timer was
    // started. The limits below are therefore looser than the period: 200 ms for the first tick at
    // 300, and 800 for the third answer at about 900.
    QElapsedTimer sinceBind;
    sinceBind.start();
    EXPECT_TRUE(Probe(f).aliveTimer().Enabled());
    EXPECT_EQ(Probe(f).aliveTimer().Interval(), 300);
    // Read straight after the bind, with no turn of the event loop in between, so a line here
    // could only come from a keep-alive sent together with the bind.
    EXPECT_TRUE(fx.ViewLinesWith("생존 신호 패킷 전송 완료").isEmpty()) << "no keep-alive at once";

    ASSERT_TRUE(WaitLines(fx, "생존 신호 패킷 전송 완료", 1));
    EXPECT_GE(sinceBind.elapsed(), 200) << "the first keep-alive waits one period";
    ASSERT_TRUE(WaitLines(fx, "생존 신호 수신 완료", 3));
    EXPECT_GE(sinceBind.elapsed(), 800);

    const QList<QJsonObject> alives = RequestsOfType(*sim, "MSG_ALIVE");
    ASSERT_GE(alives.size(), 3);
    for (const QJsonObject& a : alives) {
        EXPECT_EQ(a["size"].toInt(), 64);
        EXPECT_EQ(a["hex"].toString(), Dump(kAliveBytes));
    }
    EXPECT_EQ(sim->Requests().first()["type"].toString(), "MSG_BIND");
}

TEST_F(LinkTest, RefusedLoginLogsTheMeaningAndTheOtherServerKeepsItsKeepAlives)
{
    const struct {
        int code;
        const char* meaning;
    } cases[] = {{1, "아이디 불일치"}, {2, "비밀번호 불일치"}, {3, "해당 필드 존재"}, {5, "로그인 미수행 상태 또는 기타 오류"}};
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // Each case needs two addresses: i runs from 0 to 3, which gives 105 to 108 for the
        // refusing server and 109 to 112 for the other one.
        const QString a1 = QStringLiteral("127.0.0.%1").arg(105 + i);
        const QString a2 = QStringLiteral("127.0.0.%1").arg(109 + i);
        ++i;
        FormFixture fx;
        auto sim1 = StartSim(a1, {"--refuse-login", QString::number(c.code)});
        auto sim2 = StartSim(a2);
        TForm1& f = fx.CreateSettled({.ip = a1, .ip2 = a2});

        f.csConnectBtnClick();
        // The two servers answer in no fixed order, so both results are awaited together. The
        // short spin afterwards leaves time for a second error line, which the next checks would
        // catch.
        ASSERT_TRUE(WaitUntil([&] { return Probe(f).FIsBound2() && !fx.ViewLinesWith("오류 패킷 발생").isEmpty(); }));
        SpinFor(50);
        // Equality of the two searches means no error line belongs to another server or has
        // another meaning. Two empty lists would be equal as well, so the count of exactly one is
        // checked separately.
        EXPECT_EQ(fx.ViewLinesWith("오류 패킷 발생"),
                  fx.ViewLinesWith(QStringLiteral("[서버1] 오류 패킷 발생 >> ") + c.meaning));
        EXPECT_EQ(fx.ViewMessages().count(QStringLiteral("[서버1] 오류 패킷 발생 >> ") + c.meaning), 1);
        EXPECT_FALSE(Probe(f).FIsBound());
        EXPECT_TRUE(Probe(f).cs().Active()) << "a refused login leaves the connection up";
        // The timer runs here because server 2 is bound; the refused login of server 1 must not
        // stop it. The manual keep-alive below then goes to server 2 alone.
        EXPECT_TRUE(Probe(f).aliveTimer().Enabled());

        f.ClrBtnClick();
        f.AliveBtnClick();
        EXPECT_EQ(fx.ViewMessages(), QStringList{"[서버2] 생존 신호 패킷 전송 완료"});
    }
}

// ---------------------------------------------------------------------------------------
// The second server

TEST_F(LinkTest, ServerTwoLogsInWithItsOwnAccountOrElseWithServerOnes)
{
    // In the first row the second account is left empty and server 2 accepts only server 1's, so
    // the bind succeeds only if the window falls back to it. In the second row the password E0f1
    // must arrive as the bytes E0 F1, whatever the case of its digits.
    const struct {
        const char *a1, *a2;
        const char *id2, *pw2;       // settings
        const char *simId2, *simPw2; // what server 2 accepts
    } cases[] = {{"127.0.0.113", "127.0.0.114", "", "", "relay1", "0C0D"},
                 {"127.0.0.115", "127.0.0.116", "relay2", "E0f1", "relay2", "E0F1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a2);
        FormFixture fx;
        auto sim1 = StartSim(c.a1, {"--id", "relay1", "--pw", "0C0D"});
        auto sim2 = StartSim(c.a2, {"--id", c.simId2, "--pw", c.simPw2});
        TForm1& f = fx.CreateSettled({
            .id = "relay1",
            .pw = "0C0D",
            .id2 = c.id2,
            .pw2 = c.pw2,
            .ip = c.a1,
            .ip2 = c.a2,
        });

        ASSERT_TRUE(ConnectAndBind(f)) << fx.ViewMessages().join('\n').toStdString();
        const QStringList m = fx.ViewMessages();
        EXPECT_TRUE(m.contains(kConnected1));
        EXPECT_TRUE(m.contains(kConnected2));
        EXPECT_TRUE(m.contains(QStringLiteral("[서버2] 로그인 패킷 전송 완료 (ID: %1)").arg(c.simId2)));
        EXPECT_TRUE(m.contains("[서버2] 로그인(BIND) 성공"));
        ASSERT_TRUE(sim2->WaitForRequests(1));
        EXPECT_EQ(Field(sim2->Requests().first(), "loginId").toString(), c.simId2);
        EXPECT_TRUE(Field(sim2->Requests().first(), "pwOk").toBool());
    }
}

TEST_F(LinkTest, KeepAlivesShareTheTicksAndGoOnForServerTwoWhenServerOneDrops)
{
    auto sim1 = StartSim("127.0.0.117");
    auto sim2 = StartSim("127.0.0.118");
    TForm1& f = fx.CreateSettled({.ip = "127.0.0.117", .ip2 = "127.0.0.118"}, AlivePeriod(300));
    ASSERT_TRUE(ConnectAndBind(f));

    ASSERT_TRUE(WaitLines(fx, "[서버2] 생존 신호 패킷 전송 완료", 2));
    // One tick sends to both, server 1 first, before any answer is read.
    const QStringList m = fx.ViewMessages();
    // Each keep-alive line of server 1 must be followed directly by server 2's. The length check
    // stops the test before it would read past the end if server 1's line were the last.
    for (int i = 0; i < m.size(); ++i)
        if (m[i] == "[서버1] 생존 신호 패킷 전송 완료") {
            ASSERT_LT(i + 1, m.size());
            EXPECT_EQ(m[i + 1], "[서버2] 생존 신호 패킷 전송 완료");
        }

    sim1->Stop();
    ASSERT_TRUE(WaitLines(fx, kDisconnected1, 1));
    EXPECT_FALSE(Probe(f).FIsBound());
    EXPECT_TRUE(Probe(f).FIsBound2());
    EXPECT_TRUE(Probe(f).aliveTimer().Enabled()) << "server 2 is still bound";
    EXPECT_TRUE(Probe(f).csConnectBtn()->isEnabled());
    f.ClrBtnClick();
    // Keep-alives sent before the drop are counted first, so that only two new ones prove that the
    // timer still ticks for server 2.
    const int before = RequestsOfType(*sim2, "MSG_ALIVE").size();
    // The records handed to the predicate are ignored; RequestsOfType asks the simulator afresh on
    // each try.
    ASSERT_TRUE(sim2->WaitForRecords([&](const QList<QJsonObject>&) {
        return RequestsOfType(*sim2, "MSG_ALIVE").size() >= before + 2;
    }));
    EXPECT_TRUE(fx.ViewLinesWith("[서버1]").isEmpty());

    // With server 1 not bound, server 2 dropping stops the timer.
    sim2->Stop();
    ASSERT_TRUE(WaitLines(fx, kDisconnected2, 1));
    EXPECT_FALSE(Probe(f).FIsBound2());
    EXPECT_FALSE(Probe(f).aliveTimer().Enabled());
}

TEST_F(LinkTest, LogoutClosesBothServersInOrderAndStopsTheKeepAlives)
{
    auto sim1 = StartSim("127.0.0.119");
    auto sim2 = StartSim("127.0.0.120");
    TForm1& f = fx.CreateSettled({.ip = "127.0.0.119", .ip2 = "127.0.0.120"});
    ASSERT_TRUE(ConnectAndBind(f));
    ASSERT_TRUE(Probe(f).aliveTimer().Enabled());
    f.ClrBtnClick();

    // The lines, flags and button are checked with no waiting, so the logout must have done all of
    // this by the time the click returns. Only the servers need a wait, as they learn of the
    // closing over the network.
    f.LogoutBtnClick();

    EXPECT_EQ(fx.ViewMessages(), QStringList({kDisconnected1, kDisconnected2}));
    EXPECT_FALSE(Probe(f).FIsBound());
    EXPECT_FALSE(Probe(f).FIsBound2());
    EXPECT_FALSE(Probe(f).cs().Active());
    EXPECT_FALSE(Probe(f).csHome2().Active());
    EXPECT_FALSE(Probe(f).aliveTimer().Enabled());
    EXPECT_TRUE(Probe(f).csConnectBtn()->isEnabled());
    EXPECT_TRUE(sim1->WaitForRecords(EndsDisconnected));
    EXPECT_TRUE(sim2->WaitForRecords(EndsDisconnected));
}

// ---------------------------------------------------------------------------------------
// The connect button

TEST_F(LinkTest, ConnectButtonWithOneServerStartsOneAttemptAndTurnsOffWhenConnected)
{
    auto sim = StartSim("127.0.0.121");
    TForm1& f = fx.CreateSettled({.ip = "127.0.0.121"});

    // Two presses before the attempt could end: one attempt.
    f.csConnectBtnClick();
    EXPECT_TRUE(Probe(f).FIsConnecting());
    f.csConnectBtnClick();
    EXPECT_TRUE(Probe(f).csConnectBtn()->isEnabled()) << "an attempt under way keeps the button on";
    EXPECT_FALSE(Probe(f).FIsConnecting2());
    ASSERT_TRUE(WaitUntil([&] { return Probe(f).FIsBound(); }));
    EXPECT_FALSE(Probe(f).csHome2().Active());
    EXPECT_FALSE(Probe(f).FIsConnecting2());
    // Being connected does not turn the button off by itself. The next press finds nothing left to
    // connect and only then disables it, as the lines below show.
    EXPECT_TRUE(Probe(f).csConnectBtn()->isEnabled());

    f.ClrBtnClick();
    f.csConnectBtnClick();
    EXPECT_FALSE(Probe(f).csConnectBtn()->isEnabled());
    EXPECT_FALSE(Probe(f).FIsConnecting());
    // Nothing is expected to happen, so there is no line to wait for; the spin gives an unwanted
    // attempt the time to show itself in the view or at the server.
    SpinFor(200);
    EXPECT_TRUE(fx.ViewMessages().isEmpty());
    EXPECT_EQ(EventCount(*sim, "connect"), 1);
}

TEST_F(LinkTest, ConnectButtonWithTwoServersTurnsOffOnlyWhenBothAreConnected)
{
    auto sim1 = StartSim("127.0.0.122");
    TForm1& f = fx.CreateSettled({
        .ip = "127.0.0.122",
        .ip2 = "127.0.0.123",  // nothing listens yet
    });

    f.csConnectBtnClick();
    // Server 1's bind and server 2's refusal come in no fixed order. 111 is the number the line
    // carries when nothing listens at the address.
    ASSERT_TRUE(WaitUntil([&] { return Probe(f).FIsBound() && !fx.ViewLinesWith("서버2 Socket Error>> 111").isEmpty(); }));

    // "2. 로그인" goes to the connected server only, bound or not.
    f.ClrBtnClick();
    f.loginBtnClick();
    EXPECT_EQ(fx.ViewMessages(), QStringList{"[서버1] 로그인 패킷 전송 완료 (ID: gwuser)"});
    ASSERT_TRUE(WaitLines(fx, "[서버1] 로그인(BIND) 성공", 1));
    // One login came from the connect and one from the button. A bound server is logged in again
    // on the same connection, which is why the count of connects stays at 1 below.
    EXPECT_EQ(RequestsOfType(*sim1, "MSG_BIND").size(), 2);

    f.csConnectBtnClick();  // server 1 connected, server 2 not: stays on
    EXPECT_TRUE(Probe(f).csConnectBtn()->isEnabled());
    // The view was cleared after the first refusal, so this line can only come from the attempt of
    // the second press.
    ASSERT_TRUE(WaitLines(fx, "서버2 Socket Error>> 111", 1));
    EXPECT_TRUE(Probe(f).aliveTimer().Enabled()) << "server 2's error leaves server 1's keep-alives";

    auto sim2 = StartSim("127.0.0.123");
    // Only server 2 is tried now. Its simulator started after the two refused attempts and
    // therefore counts one connect; server 1's count also stays at one.
    f.csConnectBtnClick();
    ASSERT_TRUE(WaitUntil([&] { return Probe(f).FIsBound2(); }));
    f.ClrBtnClick();
    f.csConnectBtnClick();
    EXPECT_FALSE(Probe(f).csConnectBtn()->isEnabled());
    SpinFor(200);
    EXPECT_TRUE(fx.ViewMessages().isEmpty());
    EXPECT_EQ(EventCount(*sim1, "connect"), 1);
    EXPECT_EQ(EventCount(*sim2, "connect"), 1);
}

// ---------------------------------------------------------------------------------------
// Failures of the connection

TEST_F(LinkTest, RefusedConnectLogsOneErrorLineAndANewAttemptCanStartAtOnce)
{
    TForm1& f = fx.CreateSettled({.ip = "127.0.0.124"});

    f.csConnectBtnClick();
    ASSERT_TRUE(WaitLines(fx, "Socket Error", 1));
    SpinFor(100);
    EXPECT_EQ(fx.ViewMessages(), QStringList{"서버1 Socket Error>> 111"});
    EXPECT_FALSE(Probe(f).FIsConnecting());
    EXPECT_FALSE(Probe(f).cs().Active());
    EXPECT_TRUE(Probe(f).csConnectBtn()->isEnabled());

    // The server now appears at the same address. The bind that follows shows that the refused
    // attempt left neither a flag nor a half-open socket in the way of the next one.
    auto sim = StartSim("127.0.0.124");
    f.ClrBtnClick();
    ASSERT_TRUE(ConnectAndBind(f));
    EXPECT_EQ(fx.ViewMessages().first(), kConnected1);
}

TEST_F(LinkTest, ConnectThatThrowsIsLoggedAndAbandoned)
{
    // Port numbers end at 65535, so 70000 makes the connect call throw instead of reporting a
    // socket error later.
    TForm1& f = fx.Create({.ip = "127.0.0.124"},
                          [](TForm1Env& env) { env.ServerPort = 70000; });  // no socket can take it
    ASSERT_TRUE(SettleStartup(f));
    f.ClrBtnClick();

    f.csConnectBtnClick();

    // Read without waiting: the exception has to be caught and logged inside the click itself. It
    // must end up as one line in the view and not as an error box.
    const QStringList m = fx.ViewMessages();
    ASSERT_EQ(m.size(), 1);
    EXPECT_TRUE(m[0].startsWith("서버1 소켓 접속 예외: ") && m[0].contains("70000")) << m[0].toStdString();
    EXPECT_FALSE(Probe(f).FIsConnecting());
    EXPECT_TRUE(Probe(f).csConnectBtn()->isEnabled());
    EXPECT_TRUE(Probe(f).ErrorBoxTexts().isEmpty());
}

TEST_F(LinkTest, UnresolvableHostNameIsReportedAsHostNotFound)
{
    // A label of 64 characters is no valid host name: the lookup fails before any query
    // could leave the machine.
    const QString host = QString(64, QLatin1Char('a')) + QStringLiteral(".invalid");
    // Checks the premise of the test: toAce returns an empty string for a name that breaks the
    // rules, here a label above the limit of 63. If it were accepted, a real lookup could follow.
    ASSERT_TRUE(QUrl::toAce(host).isEmpty());
    TForm1& f = fx.CreateSettled({.ip = host});

    f.csConnectBtnClick();
    // The click returns while the attempt is still open; the failed lookup is reported from the
    // event loop, and only that clears the flag.
    EXPECT_TRUE(Probe(f).FIsConnecting());
    ASSERT_TRUE(WaitLines(fx, "Socket Error", 1));
    SpinFor(100);
    EXPECT_EQ(fx.ViewMessages(), QStringList{"서버1 Socket Error>> 11001"});
    EXPECT_FALSE(Probe(f).FIsConnecting());
    EXPECT_TRUE(Probe(f).csConnectBtn()->isEnabled());
}

TEST_F(LinkTest, ServerThatClosesDuringTheLoginIsLoggedInAgainOnTheNextConnect)
{
    LinkPeer peer;
    ASSERT_TRUE(peer.Listen("127.0.0.125"));
    // Closes in place of answering, so the window sees its login sent and then the connection
    // gone. The expected lines show that this counts as a disconnect and not as a socket error.
    peer.onLogin = [](LinkPeer& p, const QByteArray&) { p.Close(); };
    TForm1& f = fx.CreateSettled({.ip = "127.0.0.125"});

    f.csConnectBtnClick();
    ASSERT_TRUE(WaitLines(fx, kDisconnected1, 1));
    SpinFor(50);
    EXPECT_EQ(fx.ViewMessages(),
              QStringList({kConnected1, "[서버1] 로그인 패킷 전송 완료 (ID: gwuser)", kDisconnected1}));
    EXPECT_FALSE(Probe(f).FIsBound());
    EXPECT_FALSE(Probe(f).cs().Active());
    EXPECT_FALSE(Probe(f).aliveTimer().Enabled());
    EXPECT_TRUE(Probe(f).csConnectBtn()->isEnabled());

    peer.onLogin = [](LinkPeer& p, const QByteArray&) { p.Send(Chunk(kBindAck, 32)); };
    ASSERT_TRUE(ConnectAndBind(f));
    EXPECT_EQ(peer.Connections(), 2);
    // Connections are numbered from 0, so this is the second one. It must carry one complete
    // login, with nothing left over from the first.
    EXPECT_EQ(peer.Received(1), LoginBytes("gwuser", QByteArray::fromHex("0A0B")));
}

TEST_F(LinkTest, ServerThatNeverAnswersStaysConnectedButNotBound)
{
    auto sim = StartSim("127.0.0.126", {"--silent"});
    TForm1& f = fx.CreateSettled({.ip = "127.0.0.126"});

    f.csConnectBtnClick();
    ASSERT_TRUE(sim->WaitForRequests(1));
    SpinFor(500);
    EXPECT_TRUE(Probe(f).cs().Active());
    EXPECT_FALSE(Probe(f).FIsConnecting());
    EXPECT_FALSE(Probe(f).FIsBound());
    EXPECT_FALSE(Probe(f).aliveTimer().Enabled());
    EXPECT_EQ(fx.ViewMessages(), QStringList({kConnected1, "[서버1] 로그인 패킷 전송 완료 (ID: gwuser)"}));

    f.AliveBtnClick();  // not bound: nothing goes out
    SpinFor(200);
    // Still the two lines from the connect: the keep-alive button writes no line when no server is
    // bound, and the simulator's count below shows that no bytes went out either.
    EXPECT_EQ(fx.ViewMessages().size(), 2);
    EXPECT_EQ(sim->Requests().size(), 1);
}

TEST_F(LinkTest, FifteenHundredBytesAtOnceAreOneChunk)
{
    LinkPeer peer;
    ASSERT_TRUE(peer.Listen("127.0.0.127"));
    peer.onLogin = [](LinkPeer& p, const QByteArray&) { p.Send(Chunk(kBindAck, 32)); };
    TForm1& f = fx.CreateSettled({.ip = "127.0.0.127"});
    ASSERT_TRUE(ConnectAndBind(f));
    // A chunk of unknown type leaves a line only while DebugCheck is on. It is switched on after
    // the bind, so the login dumps stay out of the way.
    Probe(f).SetCheck(Probe(f).DebugCheck(), true);
    f.ClrBtnClick();

    const QByteArray bytes(1500, '\x11');  // type 0x11111111: no reply the relay knows
    peer.Send(bytes);

    // Everything waiting is taken at once: one chunk, not cut at a small buffer.
    ASSERT_TRUE(WaitLines(fx, "RCV Unknown", 1));
    SpinFor(100);
    // The view shows a line this long cut, with a mark; the hour file keeps it whole.
    const QStringList shown = fx.ViewMessages();
    ASSERT_EQ(shown.size(), 1);
    const QString whole = "[서버1] RCV Unknown (1500 bytes): Rx<< " + Dump(bytes);
    const qsizetype cut = shown[0].indexOf(QStringLiteral(" …(이하 "));
    // Must hold before the next line: without a mark indexOf gives -1, and left(-1) returns the
    // whole string.
    ASSERT_GT(cut, 0) << shown[0].left(200).toStdString();
    EXPECT_TRUE(whole.startsWith(shown[0].left(cut)));
}

TEST_F(LinkTest, RandomRepliesOnlyEverGiveReplyLines)
{
    LinkPeer peer;
    ASSERT_TRUE(peer.Listen("127.0.0.128"));
    TForm1& f = fx.CreateSettled({.ip = "127.0.0.128"});
    f.csConnectBtnClick();
    // Waits for the login bytes and not for a bind, because this peer has no login handler and no
    // answer has been scripted.
    ASSERT_TRUE(peer.WaitReceived(132));
    f.ClrBtnClick();

    // Lists each line that a reply may cause. The groups feed the checks at the end: 1 and 2 are
    // the count and length of a batch, 3 is the dump of a known type, 4 and 5 are the size and
    // dump of an unknown one.
    static const QRegularExpression allowed(QStringLiteral(
        "^\\[서버1\\] (?:"
        "오류 패킷 발생 >> (?:아이디 불일치|비밀번호 불일치|해당 필드 존재|로그인 미수행 상태 또는 기타 오류)"
        "|로그인\\(BIND\\) 성공|생존 신호 수신 완료|정보 등록\\(ADD\\) 완료"
        "|정보 등록\\(ADD\\) (\\d+)건 일괄 완료 \\(길이: (\\d+)\\)"
        "|정보 요청 응답 완료|정보 요청\\(멀티\\) 응답 완료"
        "|RCV (?:Login|Alive|Add|Req|ReqMulti) : Rx<< ((?:[0-9A-F]{2},)+)"
        "|RCV Unknown \\((\\d+) bytes\\): Rx<< ((?:[0-9A-F]{2},)+)"
        ")$"));
    const std::uint32_t types[] = {0x39000001, 0x39000005, 0x390000BD, 0x390000B5, 0x390000B7, 0x39002710, 0};

    // A fixed seed gives the same bytes and sizes on each run, so a failure can be repeated. How
    // they are split between reads still depends on timing.
    std::mt19937 rng(20261215);
    qint64 total = 0;
    for (int round = 0; round < 80; ++round) {
        Probe(f).SetCheck(Probe(f).DebugCheck(), round % 2 == 1);
        // Sizes run from 0 to 3000. Zero sends nothing, and sizes below 8 leave no room for the
        // two header words written below.
        const int size = int(rng() % 3001);
        QByteArray bytes(size, '\0');
        for (char& c : bytes)
            c = char(rng() & 0xFF);
        if (size >= 8 && rng() % 2)  // often a header the relay knows
            bytes.replace(0, 8, Le32(0x12345678) + Le32(types[rng() % std::size(types)]));
        peer.Send(bytes);
        total += size;
        // Only about one round in three lets the event loop run, for up to 19 ms. The others pile
        // up, so the window also meets several rounds in one read.
        if (rng() % 3 == 0)
            SpinFor(int(rng() % 20));
    }
    // Lets the window work through what is still waiting before a well-formed reply is sent. The
    // line for that reply must come last, whatever state the random bytes left behind.
    SpinFor(300);
    Probe(f).SetCheck(Probe(f).DebugCheck(), false);
    peer.Send(Chunk(kReqMultiAck, 40));
    ASSERT_TRUE(WaitUntil([&] {
        const QStringList m = fx.ViewMessages();
        return !m.isEmpty() && m.last() == "[서버1] 정보 요청(멀티) 응답 완료";
    }))
        << "the relay stopped reading";
    EXPECT_TRUE(Probe(f).cs().Active());

    for (QString m : fx.ViewMessages()) {
        // A long dump is shown cut in the view: judge the part that is shown.
        const qsizetype cut = m.indexOf(QStringLiteral(" …(이하 "));
        // The cut can fall inside a byte's three characters. Going back to the last comma turns
        // "11,11,1" into "11,11," which the pattern can match again.
        if (cut > 0)
            m = m.left(m.lastIndexOf(QLatin1Char(','), cut - 1) + 1);
        const QRegularExpressionMatch match = allowed.match(m);
        ASSERT_TRUE(match.hasMatch()) << m.left(200).toStdString();
        if (match.hasCaptured(2)) {
            // The count is the length divided by 32 with the remainder dropped: 96 gives 3, 40
            // gives 1 and 16 gives 0.
            EXPECT_EQ(match.captured(1).toInt(), match.captured(2).toInt() / 32);
        }
        if (match.hasCaptured(3)) {
            // A dump has three characters for a byte, so this limits one reply to REPLY_READ_CHUNK
            // bytes.
            EXPECT_LE(match.captured(3).size(), int(REPLY_READ_CHUNK) * 3);
        }
        if (match.hasCaptured(4)) {
            // An unknown chunk states its size, so a dump shown whole must have exactly three
            // times as many characters, 15 for 5 bytes. One that was cut must have fewer.
            if (cut > 0)
                EXPECT_LT(match.captured(5).size(), 3 * match.captured(4).toInt());
            else
                EXPECT_EQ(match.captured(5).size(), 3 * match.captured(4).toInt());
            EXPECT_LE(match.captured(4).toInt(), int(REPLY_READ_CHUNK));
        }
    }
    EXPECT_GT(total, 0);
}

// A reply that comes in pieces is put together before it is judged; one whose rest never
// comes is judged as it is after 2 s.
TEST_F(LinkTest, RepliesThatComeInPiecesArePutTogether)
{
    LinkPeer peer;
    ASSERT_TRUE(peer.Listen("127.0.0.144"));
    const QByteArray bindAck = Header(kBindAck, 32) + Le32(0);
    peer.onLogin = [&](LinkPeer& p, const QByteArray&) {
        // The spin between the bytes lets the window read each piece before the next is sent. The
        // 32 bytes take about 160 ms, well inside the 2 s after which an unfinished reply is
        // judged.
        for (const char c : bindAck) {  // a byte at a time
            p.Send(QByteArray(1, c));
            SpinFor(5);
        }
    };
    TForm1& f = fx.CreateSettled({.debugCheck = true, .ip = "127.0.0.144"});
    f.csConnectBtnClick();
    ASSERT_TRUE(WaitUntil([&] { return Probe(f).FIsBound(); }));
    SpinFor(50);
    // Both searches must give the same lines: a dump of a single piece would appear in the first
    // list and not in the second.
    EXPECT_EQ(fx.ViewLinesWith("RCV"), fx.ViewLinesWith("[서버1] RCV Login : Rx<< " + Dump(bindAck)));
    EXPECT_EQ(fx.ViewLinesWith("로그인(BIND) 성공").size(), 1);

    // Two pieces, the first shorter than the header.
    const QByteArray aliveAck = Header(kAliveAck, 32) + Le32(0);
    f.ClrBtnClick();
    peer.Send(aliveAck.left(10));
    SpinFor(100);
    EXPECT_TRUE(fx.ViewMessages().isEmpty());
    peer.Send(aliveAck.mid(10));
    ASSERT_TRUE(WaitLines(fx, "생존 신호 수신 완료", 1));
    EXPECT_EQ(fx.ViewMessages(), QStringList({"[서버1] RCV Alive : Rx<< " + Dump(aliveAck), "[서버1] 생존 신호 수신 완료"}));

    // The rest never comes: after 2 s what came is judged as it is.
    f.ClrBtnClick();
    QElapsedTimer waited;
    waited.start();
    // Twelve bytes are less than the header but already hold the type, in bytes 4 to 7. That is
    // enough for the window to judge the fragment as a keep-alive answer once it stops waiting.
    peer.Send(aliveAck.left(12));
    ASSERT_TRUE(WaitLines(fx, "생존 신호 수신 완료", 1, 5000));
    // The clock starts before the send, so the 2 s wait lies wholly inside it. The lower limit
    // allows for a timer that fires slightly early, the upper one for a slow machine.
    EXPECT_GE(waited.elapsed(), 1900);
    EXPECT_LT(waited.elapsed(), 3500);
    EXPECT_EQ(fx.ViewMessages(), QStringList({"[서버1] RCV Alive : Rx<< " + Dump(aliveAck.left(12)), "[서버1] 생존 신호 수신 완료"}));
}

// ---------------------------------------------------------------------------------------
// Destruction

// The view's lines as they were last seen, also while the window goes away.
QStringList* WatchView(TForm1& f)
{
    // The caller takes ownership of the list. The connection has no context object and lives as
    // long as the memo, so the list has to be kept until the window is gone. It stays empty until
    // the text first changes.
    auto* lines = new QStringList;
    QPlainTextEdit* memo = Probe(f).LogMemo();
    QObject::connect(memo, &QPlainTextEdit::textChanged, [memo, lines] { *lines = memo->toPlainText().split('\n'); });
    return lines;
}

TEST_F(LinkTest, DestroyingTheWindowClosesTheActiveConnectionsWithTheirDisconnectLines)
{
    {
        auto sim1 = StartSim("127.0.0.129");
        auto sim2 = StartSim("127.0.0.130");
        TForm1& f = fx.CreateSettled({.ip = "127.0.0.129", .ip2 = "127.0.0.130"});
        ASSERT_TRUE(ConnectAndBind(f));
        f.ClrBtnClick();
        // Attached after the clearing and before Destroy. The view no longer exists once the
        // window is destroyed, so this copy is the only way to read the lines written on the way
        // out.
        std::unique_ptr<QStringList> seen(WatchView(f));

        // The reference f is dangling from here on; only the copied lines and the simulators may
        // be used.
        fx.Destroy();

        ASSERT_GE(seen->size(), 2);
        // Only the end of each raw line is compared, so text in front of the message does not
        // matter. The size check above keeps the index from going below zero.
        EXPECT_TRUE(seen->at(seen->size() - 2).endsWith(kDisconnected1)) << seen->join('\n').toStdString();
        EXPECT_TRUE(seen->last().endsWith(kDisconnected2));
        EXPECT_TRUE(sim1->WaitForRecords(EndsDisconnected));
        EXPECT_TRUE(sim2->WaitForRecords(EndsDisconnected));
    }
    {
        // Server 2 configured but not connected: only server 1 is closed.
        FormFixture fx;
        auto sim1 = StartSim("127.0.0.131");
        TForm1& f = fx.CreateSettled({.ip = "127.0.0.131", .ip2 = "127.0.0.132"});
        f.csConnectBtnClick();
        // Server 2's attempt must have ended as well. If it were still open at the destruction,
        // this would be a different case from the one tested here.
        ASSERT_TRUE(WaitUntil([&] { return Probe(f).FIsBound() && !Probe(f).FIsConnecting2(); }));
        f.ClrBtnClick();
        std::unique_ptr<QStringList> seen(WatchView(f));

        fx.Destroy();

        // Exactly one line: a server that was never connected must not report a disconnect.
        ASSERT_EQ(seen->size(), 1) << seen->join('\n').toStdString();
        EXPECT_TRUE(seen->last().endsWith(kDisconnected1));
    }
}

// ---------------------------------------------------------------------------------------
// Replies, chunk by chunk

TEST_F(LinkTest, RepliesAreClassifiedByLengthAndTypeInTheirOrder)
{
    LinkPeer peer1, peer2;
    ASSERT_TRUE(peer1.Listen("127.0.0.140"));
    ASSERT_TRUE(peer2.Listen("127.0.0.141"));
    TForm1& f = fx.CreateSettled({.ip = "127.0.0.140", .ip2 = "127.0.0.141"});
    f.csConnectBtnClick();
    // Neither peer answers the login, so both servers start the table connected but not bound.
    ASSERT_TRUE(peer1.WaitReceived(132));
    ASSERT_TRUE(peer2.WaitReceived(132));

    // The rows run in order on one window and build on each other. The first 32 zero bytes are the
    // login answer and set the bound flag, so the same bytes in the second row are a keep-alive
    // answer. Moving or removing a row can change what later ones must expect.
    const struct Row {
        int server;
        // Sent with one call. Answers of the same type that follow each other are counted as one
        // batch: a keep-alive answer and two ADD answers of 32 bytes each give one line for the
        // first and 64 / 32 = 2 for the others.
        QByteArray bytes;
        bool debug;
        // The complete view after the row, in order. A dump comes before the line with its
        // meaning, and an empty list means that the chunk must leave no trace.
        QStringList expected;
    } rows[] = {
        {1, QByteArray(32, '\0'), false, {"[서버1] 로그인(BIND) 성공"}},
        {1, QByteArray(32, '\0'), false, {"[서버1] 생존 신호 수신 완료"}},
        {1, QByteArray(64, '\0'), false, {"[서버1] 정보 등록(ADD) 2건 일괄 완료 (길이: 64)"}},
        {1, Chunk(kAddAck, 96), false, {"[서버1] 정보 등록(ADD) 3건 일괄 완료 (길이: 96)"}},
        {1, Chunk(kAddAck, 40), false, {"[서버1] 정보 등록(ADD) 1건 일괄 완료 (길이: 40)"}},
        {1, Chunk(kAddAck, 16), false, {"[서버1] 정보 등록(ADD) 0건 일괄 완료 (길이: 16)"}},
        {1, Chunk(kAddAck, 32), true, {"[서버1] RCV Add : Rx<< " + Dump(Chunk(kAddAck, 32)), "[서버1] 정보 등록(ADD) 완료"}},
        {1, Chunk(kReqAck, 32), false, {"[서버1] 정보 등록(ADD) 완료"}},
        {1, Chunk(kReqAck, 36), false, {"[서버1] 정보 요청 응답 완료"}},
        {1, Chunk(kReqAck, 36), true, {"[서버1] RCV Req : Rx<< " + Dump(Chunk(kReqAck, 36)), "[서버1] 정보 요청 응답 완료"}},
        {1, Chunk(kReqMultiAck, 40), false, {"[서버1] 정보 요청(멀티) 응답 완료"}},
        {1, Chunk(kReqMultiAck, 40), true,
         {"[서버1] RCV ReqMulti : Rx<< " + Dump(Chunk(kReqMultiAck, 40)), "[서버1] 정보 요청(멀티) 응답 완료"}},
        {1, Chunk(kAliveAck, 40), true, {"[서버1] RCV Alive : Rx<< " + Dump(Chunk(kAliveAck, 40)), "[서버1] 생존 신호 수신 완료"}},
        // Answers of two kinds in one read: each is its own, with its own count.
        {1, Chunk(kAddAck, 32) + Chunk(kAliveAck, 32), false, {"[서버1] 정보 등록(ADD) 완료", "[서버1] 생존 신호 수신 완료"}},
        {1, Chunk(kAliveAck, 32) + Chunk(kAddAck, 32) + Chunk(kAddAck, 32), false,
         {"[서버1] 생존 신호 수신 완료", "[서버1] 정보 등록(ADD) 2건 일괄 완료 (길이: 64)"}},
        {1, Chunk(kBindAck, 48), false, {"[서버1] 로그인(BIND) 성공"}},  // again while bound
        {1, QByteArray("\x01\x02\x03\x04\x05", 5), false, {}},
        {1, QByteArray("\x01\x02\x03\x04\x05", 5), true, {"[서버1] RCV Unknown (5 bytes): Rx<< 01,02,03,04,05,"}},
        {1, Chunk(0x39002710, 7), true, {"[서버1] RCV Unknown (7 bytes): Rx<< " + Dump(Chunk(0x39002710, 7))}},
        {2, Chunk(kBindAck, 32), false, {"[서버2] 로그인(BIND) 성공"}},
        // Never dumped. Automatic operation is off: the connection is the operator's, so
        // no pause and no retry line.
        {2, ErrorChunk(40, 2), true, {"[서버2] 오류 패킷 발생 >> 비밀번호 불일치"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(Dump(r.bytes).left(60).toStdString());
        f.ClrBtnClick();
        Probe(f).SetCheck(Probe(f).DebugCheck(), r.debug);
        (r.server == 1 ? peer1 : peer2).Send(r.bytes);
        // A row without lines offers nothing to wait for, so it gets a fixed 200 ms. The others go
        // on as soon as enough lines are there, and the short spin after that catches one too
        // many.
        if (r.expected.isEmpty())
            SpinFor(200);
        else
            ASSERT_TRUE(WaitUntil([&] { return fx.ViewMessages().size() >= r.expected.size(); }));
        SpinFor(20);
        EXPECT_EQ(fx.ViewMessages(), r.expected);
    }

    // Server 2's error cleared its flag alone; server 1 keeps its keep-alives.
    EXPECT_TRUE(Probe(f).FIsBound());
    EXPECT_FALSE(Probe(f).FIsBound2());
    EXPECT_TRUE(Probe(f).aliveTimer().Enabled());
    Probe(f).SetCheck(Probe(f).DebugCheck(), false);
    f.ClrBtnClick();
    f.AliveBtnClick();
    EXPECT_EQ(fx.ViewMessages(), QStringList{"[서버1] 생존 신호 패킷 전송 완료"});
    // 132 login bytes and 64 keep-alive bytes. The table's replies caused no sending of their own,
    // or the bytes after the login would differ.
    ASSERT_TRUE(peer1.WaitReceived(132 + 64));
    EXPECT_EQ(peer1.Received().mid(132), kAliveBytes);
    EXPECT_EQ(peer2.Received().size(), 132);

    // An error from a bound server 1: its flag goes, the timer is left running.
    f.ClrBtnClick();
    peer1.Send(ErrorChunk(36, 5));
    ASSERT_TRUE(WaitUntil([&] { return !fx.ViewMessages().isEmpty(); }));
    EXPECT_EQ(fx.ViewMessages(), QStringList{"[서버1] 오류 패킷 발생 >> 로그인 미수행 상태 또는 기타 오류"});
    EXPECT_FALSE(Probe(f).FIsBound());
    EXPECT_TRUE(Probe(f).aliveTimer().Enabled());
    // An error reply takes away the login, not the connection, just as a refused login does.
    EXPECT_TRUE(Probe(f).cs().Active());
}

} // namespace
