// The window's registration ("5. 센서 등록") and information requests ("정보 요청",
// "정보 요청(멀티)"): what reaches each bound server, in which order, what the log shows
// and what the companion window is told. Addresses 127.0.0.133..139 and 142..147.

#include "support/FormFixture.h"
#include "support/Form1Probe.h"
#include "support/LinkSupport.h"
#include "support/SimProcess.h"
#include "support/Loopback.h"

#include "config/IniFile.h"

#include <QJsonObject>
#include <QPushButton>
#include <QHostAddress>
#include <QTcpServer>
#include <QThread>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

// Expected right after the socket error line when server 1's connection breaks during a send.
const QString kDisconnected1 = QStringLiteral("Sys>> cs.DisConnected - vo 서버1 연결 해제");

// One message as posted to the companion window. The comparison covers all three values, so whole
// vectors of posts can be checked with EXPECT_EQ.
struct Post {
    std::uint32_t msg, wParam, lParam;
    bool operator==(const Post& o) const { return msg == o.msg && wParam == o.wParam && lParam == o.lParam; }
};
// Copies the posts in the order they were recorded, so comparing with an expected vector checks
// their number and order as well as their values.
std::vector<Post> Posts(const FakeNotifier& n)
{
    std::vector<Post> out;
    for (const auto& p : n.posts)
        out.push_back({p.msg, p.wParam, p.lParam});
    return out;
}
// Expected once per click when at least one bound server got the registration. With two bound
// servers it is still one post, not two.
const Post kSent{1025, 1, 1};
// Expected when a click got the registration out to no server, whether nobody was bound or the
// send itself failed.
const Post kFailed{1026, 0, 0};

// The four bytes of a float in wire order. The bits are copied with memcpy because reading them
// through a cast pointer would break the aliasing rules. For example, 21.5f has the bits
// 0x41AC0000 and goes out as 00 00 AC 41.
QByteArray F32(float v)
{
    std::uint32_t u;
    std::memcpy(&u, &v, 4);
    return Le32(u);
}
// A text field of exactly 20 bytes, zero-filled on the right. The cut counts bytes, not
// characters: seven Hangul syllables are 21 bytes in UTF-8 and would be cut inside the last one.
// Expected names of that length are therefore passed in already shortened to six syllables, 18
// bytes, which leaves two zeros.
QByteArray Field20(const QByteArray& b) { return b.left(20).leftJustified(20, '\0'); }

// The window's input fields as typed texts, so that cases can also hold empty or non-numeric
// input. The cases fill it by position, so the order of the members must stay as it is.
struct Measurement {
    QString nArea, szDataTime, szMangName, szDataTerm, szStationName, nPm10Value, nPm25Value, fCtValue, fRhValue,
        fO3Value, fNo2Value, fUvValue;
};

// Types every field, empty texts too, so nothing of an earlier case stays in the window.
void Fill(TForm1& f, const Measurement& m)
{
    Probe(f).Type(Probe(f).nArea(), m.nArea);
    Probe(f).Type(Probe(f).szDataTime(), m.szDataTime);
    Probe(f).Type(Probe(f).szMangName(), m.szMangName);
    Probe(f).Type(Probe(f).szDataTerm(), m.szDataTerm);
    Probe(f).Type(Probe(f).szStationName(), m.szStationName);
    Probe(f).Type(Probe(f).nPm10Value(), m.nPm10Value);
    Probe(f).Type(Probe(f).nPm25Value(), m.nPm25Value);
    Probe(f).Type(Probe(f).fCtValue(), m.fCtValue);
    Probe(f).Type(Probe(f).fRhValue(), m.fRhValue);
    Probe(f).Type(Probe(f).fO3Value(), m.fO3Value);
    Probe(f).Type(Probe(f).fNo2Value(), m.fNo2Value);
    Probe(f).Type(Probe(f).fUvValue(), m.fUvValue);
}

// The 140 bytes of a registration, written out field by field.
QByteArray AddBytes(std::int32_t area, const QByteArray& time, const QByteArray& name, std::int32_t pm10,
                    std::int32_t pm25, float ct, float rh, float o3 = 0, float no2 = 0, float uv = 0)
{
    // The body is 4 + 4 * 20 + 2 * 4 + 5 * 4 = 112 bytes, which with the 28 bytes of the header
    // makes the 140 given. The second and third text fields are fixed to "0", so a measurement
    // compared with these bytes must have "0" in szMangName and szDataTerm.
    return Header(0x390000BC, 140) + Le32(std::uint32_t(area)) + Field20(time) + Field20("0") + Field20("0") +
           Field20(name) + Le32(std::uint32_t(pm10)) + Le32(std::uint32_t(pm25)) + F32(ct) + F32(rh) + F32(o3) +
           F32(no2) + F32(uv);
}

// The ordinary reading most tests send. kReadingBytes below repeats its values by hand, so the two
// must be changed together.
const Measurement kReading{"1",  "2026-12-15 13:00:00", "0",   "0", "202동", "36", "12",
                           "21.5", "40",               "0.031", "0", "0"};
const QByteArray kReadingBytes = AddBytes(1, "2026-12-15 13:00:00", "202동", 36, 12, 21.5f, 40.0f, 0.031f);


class RegistrationTest : public ::testing::Test {
protected:
    // A window on one or two servers (empty ip2: one), its start-up tick run and its view
    // empty; the companion window is there unless a test says otherwise.
    TForm1& Make(const SiteSettings& s)
    {
        // Tests that need the companion window absent, or server 1 connected but not bound, do not
        // go through MakeBound.
        fx.notifier.windowPresent = true;
        return fx.CreateSettled(s);
    }
    TForm1& MakeBound(const QString& ip, const QString& ip2 = {})
    {
        TForm1& f = Make({.ip = ip, .ip2 = ip2});
        // EXPECT and not ASSERT: the fatal form returns without a value and does not compile in a
        // function that returns a reference.
        EXPECT_TRUE(ConnectAndBind(f));
        // Drops the lines of connecting and binding, so a test can compare the whole view with
        // just what its own clicks wrote.
        f.ClrBtnClick();
        return f;
    }

    // Two tests declare a local fx that hides this one, to get a new window, view and list of
    // posts for each case.
    FormFixture fx;
};

// A window whose collector takes the connection and never answers: a walk over its
// stations fails each read at its (short) time-out and leaves the read button at the last
// station. A refused connect would pass over the rest of the walk after the first station.
TForm1& CreateWithDeafCollector(FormFixture& fx, const SiteSettings& site, const QString& address)
{
    // On the heap and without a parent at first, because it must listen before the window exists
    // and stay alive after this function returns.
    auto* collector = new QTcpServer;
    // Port 0 lets the system choose a free port, which is read back below and handed to the
    // window. Nothing here takes up or answers a connection, so a read can end only by its
    // time-out.
    EXPECT_TRUE(collector->listen(QHostAddress(address), 0));
    const quint16 port = collector->serverPort();
    TForm1& f = fx.Create(site, [&](TForm1Env& env) {
        env.ModbusHost = address;
        env.ModbusPort = port;
        // The wait is paid once for each station: a walk over six stations costs about 300 ms.
        env.ModbusTimeoutMs = 50;
    });
    collector->setParent(&f);  // goes with the window
    return f;
}

// Automatic operation on, then one interval tick: the walk over the station table.
void Walk(TForm1& f)
{
    // The tick is run directly instead of waiting for the interval. The tests read AddCount right
    // after this, so they count on the walk being over when it returns.
    Probe(f).SetCheck(Probe(f).AutoCheck(), true);
    Probe(f).RunTick();
}

// ---------------------------------------------------------------------------------------
// Registration

TEST_F(RegistrationTest, ServerReceivesTheFieldsAsTyped)
{
    auto sim = StartSim("127.0.0.133");
    TForm1& f = MakeBound("127.0.0.133");

    // The third case shows the number forms that are accepted: "$1A" is hexadecimal and gives area
    // 26, " 26" with its leading blank gives 26, and an empty PM text gives 0. In the second case
    // "12.5" gives 0 and not 12, and the unreadable "x" and the empty humidity also go out as 0.
    const struct {
        Measurement m;
        QByteArray bytes;
    } cases[] = {
        {kReading, kReadingBytes},
        // PM texts that are no integers go out as 0; a Hangul name of seven syllables keeps six.
        {{"2", "2026-12-15 13:00:05", "0", "0", "가나다라마바사", "abc", "12.5", "-3.25", "", "x", "0", "7.5"},
         AddBytes(2, "2026-12-15 13:00:05", "가나다라마바", 0, 0, -3.25f, 0, 0, 0, 7.5f)},
        {{"$1A", "2026-12-15 13:00:10", "0", "0", "202동", "", " 26", "0", "0", "0", "0", "0"},
         AddBytes(26, "2026-12-15 13:00:10", "202동", 0, 26, 0, 0)},
    };
    // Counts over all cases, because the server's records and the window's view keep growing
    // through the loop.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.m.szStationName.toStdString());
        Fill(f, c.m);
        f.addBtnClick();
        ++n;
        // Counts registrations only, since the login is among the server's records too.
        ASSERT_TRUE(sim->WaitForRecords([&](const QList<QJsonObject>&) {
            return RequestsOfType(*sim, "MSG_ADD").size() >= n;
        }));
        const QJsonObject add = RequestsOfType(*sim, "MSG_ADD").last();
        EXPECT_EQ(add["size"].toInt(), 140);
        EXPECT_TRUE(add["valid"].toBool());
        EXPECT_EQ(add["hex"].toString(), Dump(c.bytes));
        // One answer at a time: answers that meet in one read would be one chunk.
        ASSERT_TRUE(WaitUntil([&] { return fx.ViewLinesWith("[서버1] 정보 등록(ADD) 완료").size() == n; }));
    }
    // The decoded view of the first one, as an installer reads it.
    const QJsonObject first = RequestsOfType(*sim, "MSG_ADD").first();
    // The records are in order of arrival, so the first registration is still kReading after all
    // three cases.
    EXPECT_EQ(Field(first, "nArea").toInt(), 1);
    EXPECT_EQ(Field(first, "szDataTime").toString(), "2026-12-15 13:00:00");
    EXPECT_EQ(Field(first, "szStationName").toString(), "202동");
    EXPECT_EQ(Field(first, "nPm10Value").toInt(), 36);
    EXPECT_EQ(Field(first, "nPm25Value").toInt(), 12);
    EXPECT_EQ(Field(first, "fCtValue").toDouble(), 21.5);
    // The temperature starts at byte 120: 28 of header, 4 of area, 80 of texts and 8 of PM values
    // come before it.
    EXPECT_EQ(kReadingBytes.mid(120, 4), QByteArray::fromHex("0000AC41"));

    // All three lines name the same station although the second case typed another name: the line
    // follows the station table, not the name field.
    EXPECT_EQ(fx.ViewLinesWith("[서버1] 정보 등록 패킷 전송 완료 : 202동").size(), 3);
    EXPECT_EQ(Posts(fx.notifier), std::vector<Post>({kSent, kSent, kSent}));
}

TEST_F(RegistrationTest, BothServersGetTheSameBytesServerOneFirst)
{
    auto sim1 = StartSim("127.0.0.134");
    auto sim2 = StartSim("127.0.0.135");
    TForm1& f = MakeBound("127.0.0.134", "127.0.0.135");
    Fill(f, kReading);

    f.addBtnClick();

    // Compared without waiting: the lines must be there when the click returns, server 1's first.
    EXPECT_EQ(fx.ViewMessages(),
              QStringList({"[서버1] 정보 등록 패킷 전송 완료 : 202동", "[서버2] 정보 등록 패킷 전송 완료 : 202동"}));
    EXPECT_EQ(Posts(fx.notifier), std::vector<Post>{kSent});
    for (SimProcess* sim : {sim1.get(), sim2.get()}) {
        // Request 0 is the login, so the registration is request 1.
        ASSERT_TRUE(sim->WaitForRequests(2));
        EXPECT_EQ(sim->Requests()[1]["hex"].toString(), Dump(kReadingBytes));
    }
}

TEST_F(RegistrationTest, OnlyServerTwoBoundGetsThePacket)
{
    // The login to this server gets no answer, so MakeBound cannot be used here and the test
    // connects by hand.
    auto sim1 = StartSim("127.0.0.136", {"--silent"});  // connected, never bound
    auto sim2 = StartSim("127.0.0.137");
    TForm1& f = Make({.ip = "127.0.0.136", .ip2 = "127.0.0.137"});
    f.csConnectBtnClick();
    // Server 2 may be bound before server 1 is even connected. Waiting for both makes sure the
    // click meets a server 1 that is connected but not bound.
    ASSERT_TRUE(WaitUntil([&] { return Probe(f).FIsBound2() && Probe(f).cs().Active(); }));
    // The login must have arrived before the click, so that the count of 1 at the end stands for
    // the login alone.
    ASSERT_TRUE(sim1->WaitForRequests(1));
    f.ClrBtnClick();
    Fill(f, kReading);

    f.addBtnClick();

    EXPECT_EQ(fx.ViewMessages(), QStringList{"[서버2] 정보 등록 패킷 전송 완료 : 202동"});
    EXPECT_EQ(Posts(fx.notifier), std::vector<Post>{kSent});
    ASSERT_TRUE(sim2->WaitForRequests(2));
    EXPECT_EQ(sim2->Requests()[1]["type"].toString(), "MSG_ADD");
    // A packet that must not come cannot be waited for, so a wrongly sent one gets 200 ms to show
    // up.
    SpinFor(200);
    EXPECT_EQ(sim1->Requests().size(), 1);
}

TEST_F(RegistrationTest, NobodyBoundSendsNothingAndTellsTheCompanionItFailed)
{
    // The notice line needs both the companion window and debug mode. Without a companion window
    // nothing is posted at all, not even the failure.
    const struct {
        bool window, debug;
        QStringList lines;
        std::vector<Post> posts;
    } cases[] = {
        {true, true, {"윈도우 메시지 전송."}, {kFailed}},
        {true, false, {}, {kFailed}},
        {false, true, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.window << c.debug);
        FormFixture fx;
        TForm1& f = fx.Create({.debugCheck = c.debug, .ip = "127.0.0.133"});
        fx.notifier.windowPresent = c.window;
        f.ClrBtnClick();
        Fill(f, kReading);

        f.addBtnClick();

        EXPECT_EQ(fx.ViewMessages(), c.lines);
        EXPECT_EQ(Posts(fx.notifier), c.posts);
    }
}

TEST_F(RegistrationTest, FailedSendOnServerOneLogsItsErrorAndDisconnectAndNoCompletionLine)
{
    LinkPeer peer;
    ASSERT_TRUE(peer.Listen("127.0.0.138"));
    // Any login is answered with 32 zero bytes, which is enough for MakeBound to see the window
    // bound.
    peer.onLogin = [](LinkPeer& p, const QByteArray&) { p.Send(QByteArray(32, '\0')); };
    TForm1& f = MakeBound("127.0.0.138");
    Fill(f, kReading);

    // The reset reaches our kernel, but no event runs before the registration: the send
    // is the first to learn of it, and nothing left, so it is not called sent.
    peer.Reset();
    // A plain sleep, because SpinFor would run events and let the window learn of the reset before
    // the click.
    QThread::msleep(100);
    f.addBtnClick();

    // 104 is ECONNRESET on Linux. The error comes before the disconnect, and no completion line
    // follows.
    EXPECT_EQ(fx.ViewMessages(), QStringList({"서버1 Socket Error>> 104", kDisconnected1}));
    EXPECT_EQ(Posts(fx.notifier), std::vector<Post>{kFailed});
    // The failed send must leave the window ready for a new connect: not bound, socket closed,
    // alive timer off and the connect button usable again.
    EXPECT_FALSE(Probe(f).FIsBound());
    EXPECT_FALSE(Probe(f).cs().Active());
    EXPECT_FALSE(Probe(f).aliveTimer().Enabled());
    EXPECT_TRUE(Probe(f).csConnectBtn()->isEnabled());
}

TEST_F(RegistrationTest, DebugModeAddsTheDumpAndTheNoticeLine)
{
    auto sim = StartSim("127.0.0.139");
    TForm1& f = MakeBound("127.0.0.139");
    Fill(f, kReading);

    Probe(f).SetCheck(Probe(f).DebugCheck(), true);
    f.addBtnClick();
    const QStringList debugLines = fx.ViewMessages();
    ASSERT_EQ(debugLines.size(), 3);
    EXPECT_EQ(debugLines[0], "[서버1] Send Add : Tx>> " + Dump(kReadingBytes));
    // The dump takes three characters a byte, so 140 bytes give 420.
    EXPECT_EQ(debugLines[0].size() - QStringLiteral("[서버1] Send Add : Tx>> ").size(), 420);
    EXPECT_EQ(debugLines[1], "[서버1] 정보 등록 패킷 전송 완료 : 202동");
    EXPECT_EQ(debugLines[2], "윈도우 메시지 전송.");

    // Lets the first answer come in while debug mode is still on, so that its lines are cleared
    // below and do not mix with those of the second click.
    SpinFor(100);
    Probe(f).SetCheck(Probe(f).DebugCheck(), false);
    f.ClrBtnClick();
    f.addBtnClick();
    EXPECT_EQ(fx.ViewMessages(), QStringList{"[서버1] 정보 등록 패킷 전송 완료 : 202동"});
    EXPECT_EQ(Posts(fx.notifier), std::vector<Post>({kSent, kSent}));
}

TEST_F(RegistrationTest, CompletionLineNamesTheTableStationWholeWhateverTheNameField)
{
    auto sim = StartSim("127.0.0.142");
    fx.notifier.windowPresent = true;
    TForm1& f = CreateWithDeafCollector(fx, {.ip = "127.0.0.142", .stations = {{1, "202동"}, {2, "가나다라마바사아자차"}}},
                                        "127.0.0.142");
    // CreateWithDeafCollector does not run the start-up tick as Make does, so it is done here
    // before connecting.
    ASSERT_TRUE(SettleStartup(f));
    ASSERT_TRUE(ConnectAndBind(f));
    f.ClrBtnClick();
    Measurement m = kReading;

    // Before any walk the first station is the current one.
    m.szStationName = "다른 이름";
    Fill(f, m);
    f.addBtnClick();
    EXPECT_EQ(fx.ViewMessages(), QStringList{"[서버1] 정보 등록 패킷 전송 완료 : 202동"});

    // A walk (each read failing) ends at the second station.
    Walk(f);
    // AddCount is a zero-based index, so 1 is the second station.
    ASSERT_EQ(Probe(f).AddCount(), 1);
    f.ClrBtnClick();
    m.szStationName = "가나다라마바사아자차";
    Fill(f, m);
    f.addBtnClick();
    EXPECT_EQ(fx.ViewMessages(), QStringList{"[서버1] 정보 등록 패킷 전송 완료 : 가나다라마바사아자차"});

    ASSERT_TRUE(sim->WaitForRequests(3));
    const QList<QJsonObject> adds = RequestsOfType(*sim, "MSG_ADD");
    ASSERT_EQ(adds.size(), 2);
    EXPECT_EQ(Field(adds[0], "szStationName").toString(), "다른 이름");
    EXPECT_EQ(Field(adds[1], "szStationName").toString(), "가나다라마바");  // 18 of 30 bytes
}

TEST_F(RegistrationTest, CurrentStationOutsideTheTableNamesTheNameFieldAndStillSends)
{
    // No station at all; and a walk that ended at the sixth station of a table that the
    // operator then cut down to two.
    const struct {
        // The table the click should meet. In the second case the walk needs a longer one first,
        // which the loop builds from this.
        std::vector<std::pair<int, QString>> stations;
        int walked;  // stations of the table the walk went over (0: no walk)
    } cases[] = {{{}, 0}, {{{1, "202동"}, {2, "205동"}}, 6}};
    auto sim = StartSim("127.0.0.143");
    int sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.walked);
        FormFixture fx;
        SiteSettings s{.ip = "127.0.0.143", .stations = c.stations};
        // Fills the table up to the walked length: for the second case stations 3 to 6, named
        // "303동" to "306동".
        for (int i = int(s.stations.size()); i < c.walked; ++i)
            s.stations.push_back({i + 1, QStringLiteral("%1동").arg(301 + i)});
        TForm1& f = CreateWithDeafCollector(fx, s, "127.0.0.143");
        ASSERT_TRUE(SettleStartup(f));
        ASSERT_TRUE(ConnectAndBind(f));
        if (c.walked > 0) {
            Walk(f);
            // Must be checked before the table is cut: index 5 is valid for six stations and lies
            // outside the two that remain.
            ASSERT_EQ(Probe(f).AddCount(), c.walked - 1);
            IniFile ini(fx.SettingsPath());
            // Writes -1 to ID3 up to ID6, which takes these stations out of the table at the
            // reload. The first two keep their entries.
            for (int i = int(c.stations.size()) + 1; i <= c.walked; ++i)
                ini.WriteString(QStringLiteral("SYSTEM"), QStringLiteral("ID%1").arg(i), QStringLiteral("-1"));
            Probe(f).ChooseCollectMode(1);  // reloads the table from the settings file
        }
        ASSERT_EQ(Probe(f).StName().size(), c.stations.size());
        f.ClrBtnClick();
        Measurement m = kReading;
        m.szStationName = "직접 입력";
        Fill(f, m);

        f.addBtnClick();

        EXPECT_EQ(fx.ViewMessages(), QStringList{"[서버1] 정보 등록 패킷 전송 완료 : 직접 입력"});
        ++sent;
        // The server is shared by both cases, so the expected number grows with each one.
        EXPECT_TRUE(sim->WaitForRecords([&](const QList<QJsonObject>&) {
            return RequestsOfType(*sim, "MSG_ADD").size() >= sent;
        }));
        f.LogoutBtnClick();
    }
}

// ---------------------------------------------------------------------------------------
// Information requests

const QByteArray kReqArea1 = QByteArray::fromHex("78563412" "B4000039" "04000000" "0A000000" "64000000" "E8030000"
                                                 "D2040000" "01000000");
// Differs from the single request in its second word, in the body length of 8 instead of 4, and in
// the extra zero word at the end.
const QByteArray kReqMultiArea1 = QByteArray::fromHex("78563412" "B6000039" "08000000" "0A000000" "64000000"
                                                      "E8030000" "D2040000" "01000000" "00000000");

TEST_F(RegistrationTest, RequestsForAreaOneGoOutAsTheirFixedBytesAndAreAnswered)
{
    auto sim = StartSim("127.0.0.146");
    TForm1& f = MakeBound("127.0.0.146");
    Probe(f).SetCheck(Probe(f).DebugCheck(), true);

    f.reqBtnClick();
    EXPECT_EQ(fx.ViewMessages(),
              QStringList({"[서버1] Send Req : Tx>> " + Dump(kReqArea1), "[서버1] 정보 요청 패킷 전송 완료"}));
    EXPECT_EQ(Dump(kReqArea1).size(), 96);
    // The answer must be in before the view is cleared, or its line could turn up among those of
    // the next request.
    ASSERT_TRUE(WaitUntil([&] { return !fx.ViewLinesWith("정보 요청 응답 완료").isEmpty(); }));
    Probe(f).SetCheck(Probe(f).DebugCheck(), false);
    f.ClrBtnClick();

    Probe(f).SetCheck(Probe(f).DebugCheck(), true);
    f.reqMultiBtnClick();
    EXPECT_EQ(fx.ViewMessages(), QStringList({"[서버1] Send ReqMulti : Tx>> " + Dump(kReqMultiArea1),
                                              "[서버1] 정보 요청(멀티) 패킷 전송 완료"}));
    // 36 bytes at three characters each; the single request has 32 and gives 96.
    EXPECT_EQ(Dump(kReqMultiArea1).size(), 108);
    ASSERT_TRUE(WaitUntil([&] { return !fx.ViewLinesWith("정보 요청(멀티) 응답 완료").isEmpty(); }));

    // An empty area text asks for area 0.
    Probe(f).Type(Probe(f).nAreaReq(), QString());
    f.reqBtnClick();
    f.reqMultiBtnClick();

    // The login, then two requests for area 1 and two for area 0, in the order of the clicks.
    ASSERT_TRUE(sim->WaitForRequests(5));
    const QList<QJsonObject> r = sim->Requests();
    EXPECT_EQ(r[1]["hex"].toString(), Dump(kReqArea1));
    EXPECT_EQ(r[2]["hex"].toString(), Dump(kReqMultiArea1));
    EXPECT_EQ(r[3]["type"].toString(), "MSG_REQ");
    // The 28 header bytes stay the same and only the area behind them changes.
    EXPECT_EQ(r[3]["hex"].toString(), Dump(kReqArea1.left(28) + Le32(0)));
    EXPECT_EQ(r[4]["type"].toString(), "MSG_REQ_MULTI");
    EXPECT_EQ(r[4]["hex"].toString(), Dump(kReqMultiArea1.left(28) + Le32(0) + Le32(0)));
}

TEST_F(RegistrationTest, RequestsReachNoServerThatIsNotBoundAndLogNothing)
{
    auto sim = StartSim("127.0.0.147", {"--silent"});
    TForm1& f = Make({.debugCheck = true, .ip = "127.0.0.147"});

    f.reqBtnClick();  // not connected
    f.reqMultiBtnClick();
    f.csConnectBtnClick();
    // The login has arrived but is never answered, so from here on the window is connected without
    // being bound.
    ASSERT_TRUE(sim->WaitForRequests(1));
    ASSERT_TRUE(WaitUntil([&] { return Probe(f).cs().Active(); }));
    f.ClrBtnClick();
    f.reqBtnClick();  // connected, not bound
    f.reqMultiBtnClick();

    SpinFor(200);
    EXPECT_TRUE(fx.ViewMessages().isEmpty());
    // The one request is the login; none of the four clicks may have added another.
    EXPECT_EQ(sim->Requests().size(), 1);
}

TEST_F(RegistrationTest, RequestsWithBothServersBoundLogOneLinePerServerServerOneFirst)
{
    auto sim1 = StartSim("127.0.0.144");
    auto sim2 = StartSim("127.0.0.145");
    TForm1& f = MakeBound("127.0.0.144", "127.0.0.145");

    f.reqBtnClick();
    // Compared right after the click, before the test runs an event loop, so the servers' answers
    // are not expected among these lines.
    EXPECT_EQ(fx.ViewMessages(), QStringList({"[서버1] 정보 요청 패킷 전송 완료", "[서버2] 정보 요청 패킷 전송 완료"}));
    f.ClrBtnClick();
    f.reqMultiBtnClick();
    EXPECT_EQ(fx.ViewMessages(),
              QStringList({"[서버1] 정보 요청(멀티) 패킷 전송 완료", "[서버2] 정보 요청(멀티) 패킷 전송 완료"}));

    for (SimProcess* sim : {sim1.get(), sim2.get()}) {
        // Login, request and multi request, which makes the two compared below numbers 1 and 2 on
        // each server.
        ASSERT_TRUE(sim->WaitForRequests(3));
        EXPECT_EQ(sim->Requests()[1]["hex"].toString(), Dump(kReqArea1));
        EXPECT_EQ(sim->Requests()[2]["hex"].toString(), Dump(kReqMultiArea1));
    }
}

} // namespace
