// The window's MODBUS read of one station: the request on the wire, the fields it writes,
// its log lines, every way the exchange can fail, the connection closed after each read,
// and the registration that follows a good read.

#include "support/FormFixture.h"
#include "support/Form1Probe.h"
#include "support/ModbusPeers.h"
#include "support/SimProcess.h"

#include "config/IniFile.h"

#include <QJsonObject>
#include <QLineEdit>
#include <QTcpServer>
#include <QHostAddress>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

constexpr quint16 kModbusPort = 502;
// The window's own collector address, where the real server runs.
const QString kRealHost = QStringLiteral("127.0.0.1");
// Each other peer of this file has a loopback address of its own on the MODBUS port.
const QString kFaultHost = QStringLiteral("127.0.0.61");
const QString kNobodyHost = QStringLiteral("127.0.0.62");
const QString kListenHost = QStringLiteral("127.0.0.63");
const QString kWireHost = QStringLiteral("127.0.0.64");
const QString kSimHost = QStringLiteral("127.0.0.65");

// Short time-outs keep the silent peers quick to give up on.
constexpr int kFaultTimeoutMs = 400;

// The station table of every window here, with the index of each entry.
const std::vector<std::pair<int, QString>> kStations{
    {1, QStringLiteral("101동")},  {4, QStringLiteral("104동")},       {87, QStringLiteral("187동")},
    {88, QStringLiteral("188동")}, {21846, QStringLiteral("먼동")}};
enum Station { S1 = 0, S4 = 1, S87 = 2, S88 = 3, S_FAR = 4 };
const struct {
    const char* id;
    QString name;
} STATION_ENTRIES[] = {{"1", QStringLiteral("101동")}, {"4", QStringLiteral("104동")}, {"87", QStringLiteral("187동")},
                       {"88", QStringLiteral("188동")}, {"21846", QStringLiteral("먼동")}};

const QString kFail = QStringLiteral("미세먼지 수집 실패 [");

// The real server's registers: addresses 0..260, so station 88 (asking at 261) is past
// the block. Each station's registers hold values found nowhere else, and so do the
// registers a one-byte address would reach for station 87 (2, 3, 4).
const QMap<int, int> kRegisters{{0, 7},   {1, 15},  {2, 25},  {3, 33},   {4, 34},
                               {9, 1},   {10, 20}, {11, 300},
                               {258, 2}, {259, 71}, {260, 72}};
constexpr int kRegisterBlock = 261;

// The request as it should be on the wire for a starting address.
QByteArray Request(int address)
{
    QByteArray r = QByteArray::fromHex("000100000006010300000003");
    r[8] = static_cast<char>(address >> 8);
    r[9] = static_cast<char>(address & 0xFF);
    return r;
}

class ModbusSourceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fx.WriteSettings(SiteSettings{.stations = kStations});
        // With the companion window present, every registration leaves a notice behind:
        // no server is bound here, so a registration posts exactly one 1026.
        fx.notifier.windowPresent = true;
    }

    // No server port can be opened: automatic operation's connect attempts end at once
    // with their line, and no registration reaches a server.
    TForm1& MakeWindow(const QString& host = kRealHost, int timeoutMs = 2000)
    {
        TForm1& f = fx.Create([&](TForm1Env& env) {
            env.ModbusHost = host;
            env.ModbusTimeoutMs = timeoutMs;
            env.ServerPort = 70000;
        });
        // The start-up tick comes before the first read: reads wait on the event loop,
        // where it would otherwise run in the middle of one.
        WaitUntil([&] { return !Probe(f).tmrInit().Enabled(); });
        ResetPanel(f);
        return f;
    }

    // The panel's own texts, to show what a read leaves alone.
    static void ResetPanel(TForm1& f)
    {
        Probe(f).Type(Probe(f).fCtValue(), QStringLiteral("21.5"));
        Probe(f).Type(Probe(f).fRhValue(), QStringLiteral("40"));
        Probe(f).Type(Probe(f).nPm10Value(), QStringLiteral("before10"));
        Probe(f).Type(Probe(f).nPm25Value(), QStringLiteral("before25"));
        Probe(f).Type(Probe(f).nArea(), QStringLiteral("before-area"));
    }

    // Automatic operation on or off, by its check box.
    static void Automatic(TForm1& f, bool on) { Probe(f).SetCheck(Probe(f).AutoCheck(), on); }

    // Reads `station` and returns the log lines the read wrote, without prefix. The read
    // button reads the first entry of the station table, so the settings file lists the
    // station alone and the collection mode is chosen again, which reloads the table.
    QStringList Read(TForm1& f, Station station)
    {
        IniFile ini(fx.SettingsPath());
        for (int i = 1; i <= 5; ++i)
            ini.WriteString(QStringLiteral("SYSTEM"), QStringLiteral("ID%1").arg(i),
                            i == 1 ? QString::fromLatin1(STATION_ENTRIES[station].id) : QStringLiteral("-1"));
        ini.WriteString(QStringLiteral("SYSTEM"), QStringLiteral("StationName1"), STATION_ENTRIES[station].name);
        Probe(f).ChooseCollectMode(1);
        EXPECT_EQ(Probe(f).StName().size(), 1u);

        const qsizetype before = fx.ViewMessages().size();
        fx.notifier.posts.clear();
        Probe(f).RunRead();
        return fx.ViewMessages().mid(before);
    }

    bool Registered() const
    {
        return fx.notifier.posts.size() == 1 && fx.notifier.posts[0].msg == TForm1::WM_REGISTRATION_FAILED;
    }

    // A failed read: its one line, nothing registered, the panel untouched, no connection left.
    // `why`: the message holds one of these.
    void ExpectFailed(TForm1& f, const QStringList& lines, const QString& name, const std::vector<std::string>& why)
    {
        ASSERT_EQ(lines.size(), 1) << lines.join('\n').toStdString();
        const std::string line = lines[0].toStdString();
        EXPECT_THAT(line, StartsWith((kFail + name + QStringLiteral("]: ")).toStdString()));
        EXPECT_TRUE(std::any_of(why.begin(), why.end(), [&](const std::string& w) { return line.find(w) != std::string::npos; }))
            << line;
        EXPECT_TRUE(fx.notifier.posts.empty()) << "a failed read must not register";
        EXPECT_EQ(Probe(f).Text(Probe(f).nPm10Value()), QStringLiteral("before10"));
        EXPECT_EQ(Probe(f).Text(Probe(f).nPm25Value()), QStringLiteral("before25"));
        EXPECT_EQ(Probe(f).Text(Probe(f).nArea()), QStringLiteral("before-area"));
        EXPECT_FALSE(Probe(f).cs2().Connected());
    }

    FormFixture fx;
};

// ---- against the real server on the window's own address ----

class RealServerTest : public ModbusSourceTest {
protected:
    static void SetUpTestSuite()
    {
        server_ = new ModbusPeer;
        started_ = server_->StartServer(kRealHost, kModbusPort, kRegisters, kRegisterBlock);
    }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(started_);
        ModbusSourceTest::SetUp();
    }

    static inline ModbusPeer* server_ = nullptr;
    static inline ::testing::AssertionResult started_ = ::testing::AssertionFailure();
};

TEST_F(RealServerTest, AutomaticOperationReadsEachStationsOwnRegistersOnTheWholeAddress)
{
    struct Case {
        Station index;
        QString id, name, pm10, pm25;
    };
    const Case cases[] = {
        {S1, "1", "101동", "25", "15"},   // asks at 0
        {S4, "4", "104동", "44", "20"},   // asks at 9; 300 at A + 2 gives its low byte
        {S87, "87", "187동", "72", "71"}, // asks at 258, not at 2
    };
    TForm1& f = MakeWindow();
    Automatic(f, true);
    int second = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        fx.clock.Set(QDateTime(QDate(2026, 12, 15), QTime(13, 0, ++second)));

        const QStringList lines = Read(f, c.index);

        EXPECT_TRUE(lines.isEmpty()) << "debug off: a good read logs nothing\n" << lines.join('\n').toStdString();
        EXPECT_EQ(Probe(f).Text(Probe(f).nPm10Value()), c.pm10);
        EXPECT_EQ(Probe(f).Text(Probe(f).nPm25Value()), c.pm25);
        EXPECT_EQ(Probe(f).Text(Probe(f).nArea()), c.id);
        EXPECT_EQ(Probe(f).Text(Probe(f).szStationName()), c.name);
        EXPECT_EQ(Probe(f).Text(Probe(f).szDataTime()), QStringLiteral("2026-12-15 13:00:%1").arg(second, 2, 10, QLatin1Char('0')));
        EXPECT_EQ(Probe(f).Text(Probe(f).fCtValue()), QStringLiteral("21.5"));
        EXPECT_EQ(Probe(f).Text(Probe(f).fRhValue()), QStringLiteral("40"));
        EXPECT_TRUE(Registered());
        EXPECT_FALSE(Probe(f).cs2().Connected());
    }
}

TEST_F(RealServerTest, ManualOperationReadsAtTheBoxNumberUnchangedWhileTheStationNamesTheReading)
{
    struct Case {
        QString box;
        QString pm10, pm25;
    };
    const Case cases[] = {
        {"1", "33", "25"},   // registers 1..3
        {"", "33", "25"},    // no number: address 1
        {"abc", "33", "25"},
        {"9", "44", "20"},   // 9 as it is: neither reduced by one nor multiplied by 3
    };
    TForm1& f = MakeWindow();
    ASSERT_FALSE(Probe(f).AutoChk());
    for (const Case& c : cases) {
        SCOPED_TRACE(("miseAddress \"" + c.box + "\"").toStdString());
        Probe(f).Type(Probe(f).miseAddress(), c.box);

        const QStringList lines = Read(f, S87);

        EXPECT_TRUE(lines.isEmpty()) << lines.join('\n').toStdString();
        EXPECT_EQ(Probe(f).Text(Probe(f).nPm10Value()), c.pm10);
        EXPECT_EQ(Probe(f).Text(Probe(f).nPm25Value()), c.pm25);
        EXPECT_EQ(Probe(f).Text(Probe(f).nArea()), QStringLiteral("87"));
        EXPECT_EQ(Probe(f).Text(Probe(f).szStationName()), QStringLiteral("187동"));
        EXPECT_TRUE(Registered());
        EXPECT_FALSE(Probe(f).cs2().Connected());
    }
}

TEST_F(RealServerTest, AddressPastTheServersBlockFailsWithTheExceptionAndTheNextReadConnectsAfresh)
{
    TForm1& f = MakeWindow();
    Automatic(f, true);

    const QStringList lines = Read(f, S88);  // asks at 261
    ExpectFailed(f, lines, QStringLiteral("188동"), {"exception code 2 (illegal data address)"});

    EXPECT_TRUE(Read(f, S1).isEmpty());
    EXPECT_EQ(Probe(f).Text(Probe(f).nPm10Value()), QStringLiteral("25"));
    EXPECT_TRUE(Registered());
    EXPECT_FALSE(Probe(f).cs2().Connected());
}

TEST_F(RealServerTest, DebugLoggingShowsTheConnectAndTheWholeAnswer)
{
    TForm1& f = MakeWindow();
    Automatic(f, true);
    Probe(f).SetCheck(Probe(f).DebugCheck(), true);

    const QStringList lines = Read(f, S1);

    const QString dump = QStringLiteral("00,01,00,00,00,09,01,03,06,00,07,00,0F,00,19,");
    ASSERT_EQ(dump.size(), 45);
    EXPECT_EQ(lines, (QStringList{QStringLiteral("미세먼지 수집기 접속 완료"), QStringLiteral("RCV MODBUS Dust : ") + dump,
                                  QStringLiteral("윈도우 메시지 전송.")}));
    EXPECT_FALSE(Probe(f).cs2().Connected());
}

// ---- against scripted peers ----

TEST_F(ModbusSourceTest, StartAddressOutsideTheRegisterSpaceFailsWithoutConnecting)
{
    ASSERT_TRUE(NobodyListens(kListenHost, kModbusPort));
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress(kListenHost), kModbusPort)) << listener.errorString().toStdString();

    struct Case {
        bool autoChk;
        QString box;
        Station index;
        QString name;
    };
    const Case cases[] = {
        {true, "1", S_FAR, "먼동"},        // (21846 * 3) - 3 = 65535
        {false, "65534", S1, "101동"},     // the three registers would pass 65535
        {false, "-1", S4, "104동"},
    };
    TForm1& f = MakeWindow(kListenHost, kFaultTimeoutMs);
    for (const Case& c : cases) {
        SCOPED_TRACE((c.name + " / " + c.box).toStdString());
        Automatic(f, c.autoChk);
        Probe(f).Type(Probe(f).miseAddress(), c.box);

        const QStringList lines = Read(f, c.index);

        ExpectFailed(f, lines, c.name, {"out of range"});
        // Accepted connections queue in the kernel even while nobody calls accept().
        EXPECT_FALSE(listener.waitForNewConnection(100)) << "a connection was made";
    }
}

TEST_F(ModbusSourceTest, RequestCarriesTheWholeSixteenBitAddress)
{
    ModbusPeer peer;
    ASSERT_TRUE(peer.StartFault(kWireHost, kModbusPort, QStringLiteral("normal")));
    TForm1& f = MakeWindow(kWireHost, kFaultTimeoutMs);

    Automatic(f, true);
    for (Station index : {S1, S4, S87})
        EXPECT_TRUE(Read(f, index).isEmpty());
    Automatic(f, false);
    Probe(f).Type(Probe(f).miseAddress(), QStringLiteral("65533"));
    EXPECT_TRUE(Read(f, S1).isEmpty());

    EXPECT_EQ(peer.RecordedRequests(),
              (QList<QByteArray>{Request(0), Request(9), Request(258), Request(65533)}));
    EXPECT_EQ(Request(0), QByteArray::fromHex("000100000006010300000003"));
}

TEST_F(ModbusSourceTest, EachWayTheCollectorAnswersEndsAsItShould)
{
    struct Case {
        QString mode;
        QStringList args;
        std::vector<std::string> failure;  // empty: the read succeeds
    };
    const Case cases[] = {
        {"silent", {}, {"Read timed out"}},
        {"short", {}, {"Read timed out"}},
        // The peer may close before or after the request is written.
        {"close", {}, {"Connection closed by peer", "reset by peer", "Broken pipe"}},
        {"exception", {}, {"exception code 2"}},
        {"wrong-function", {}, {"function code 0x04"}},
        {"wrong-count", {}, {"byte count 4"}},
        {"reset", {}, {"reset by peer", "Connection closed by peer"}},
        {"split", {"--pause-ms", "100"}, {}},
        {"long", {}, {}},
        {"wrong-transaction", {}, {}},  // identifiers are not checked
    };
    TForm1& f = MakeWindow(kFaultHost, kFaultTimeoutMs);
    Automatic(f, true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode.toStdString());
        ModbusPeer peer;
        ASSERT_TRUE(peer.StartFault(kFaultHost, kModbusPort, c.mode, c.args));
        ResetPanel(f);

        const QStringList lines = Read(f, S4);

        if (c.failure.empty()) {
            EXPECT_TRUE(lines.isEmpty()) << lines.join('\n').toStdString();
            EXPECT_EQ(Probe(f).Text(Probe(f).nPm10Value()), QStringLiteral("25"));  // the peer's registers 7, 15, 25
            EXPECT_EQ(Probe(f).Text(Probe(f).nPm25Value()), QStringLiteral("15"));
            EXPECT_EQ(Probe(f).Text(Probe(f).nArea()), QStringLiteral("4"));
            EXPECT_EQ(Probe(f).Text(Probe(f).szStationName()), QStringLiteral("104동"));
            EXPECT_TRUE(Registered());
            EXPECT_FALSE(Probe(f).cs2().Connected());
        } else {
            ExpectFailed(f, lines, QStringLiteral("104동"), c.failure);
        }
        if (c.mode != QLatin1String("close")) {
            EXPECT_EQ(peer.RecordedRequests(), QList<QByteArray>{Request(9)});
        }
    }
}

// A read that timed out has closed its connection: an answer that comes later never reaches
// the next read, which asks on a connection of its own.
TEST_F(ModbusSourceTest, ALateAnswerIsNeverTakenForTheNextRead)
{
    ModbusPeer peer;
    ASSERT_TRUE(peer.StartFault(kFaultHost, kModbusPort, QStringLiteral("late-first"),
                                {QStringLiteral("--pause-ms"), QString::number(kFaultTimeoutMs + 300)}));
    TForm1& f = MakeWindow(kFaultHost, kFaultTimeoutMs);
    Automatic(f, true);

    ExpectFailed(f, Read(f, S1), QStringLiteral("101동"), {"Read timed out"});
    ResetPanel(f);
    const QStringList lines = Read(f, S4);

    EXPECT_TRUE(lines.isEmpty()) << lines.join('\n').toStdString();
    EXPECT_TRUE(Registered());
    EXPECT_EQ(Probe(f).Text(Probe(f).nPm10Value()), QStringLiteral("25")) << "not the late answer's 99";
    EXPECT_EQ(Probe(f).Text(Probe(f).nArea()), QStringLiteral("4"));
    SpinFor(400);  // the late answer has come and gone
    EXPECT_EQ(fx.notifier.posts.size(), 1u);
}

// A stop while the collector keeps a read waiting: the read is abandoned at once, its
// connection closed, nothing registered.
TEST_F(ModbusSourceTest, AStopWhileTheCollectorKeepsTheReadWaitingClosesItsConnectionAtOnce)
{
    for (const char* mode : {"silent", "short", "late-first"}) {
        SCOPED_TRACE(mode);
        ModbusPeer peer;
        ASSERT_TRUE(peer.StartFault(kFaultHost, kModbusPort, QString::fromLatin1(mode),
                                    {QStringLiteral("--pause-ms"), QStringLiteral("1500")}));
        FormFixture own;
        TForm1& f = own.Create({.stations = kStations}, [&](TForm1Env& env) {
            env.ModbusHost = kFaultHost;
            env.ModbusTimeoutMs = 5000;
            env.ServerPort = 70000;
        });
        WaitUntil([&] { return !Probe(f).tmrInit().Enabled(); });
        f.readBtnClick();
        ASSERT_TRUE(WaitUntil([&] { return peer.RecordedRequests().size() == 1; }, 5000));
        ASSERT_TRUE(Probe(f).Reading());
        ASSERT_TRUE(Probe(f).cs2().Connected());

        f.ExitBtnClick();

        EXPECT_FALSE(Probe(f).Reading());
        EXPECT_FALSE(Probe(f).cs2().Connected());
        SpinFor(1800);
        EXPECT_TRUE(own.notifier.posts.empty()) << "nothing registered after the stop";
        EXPECT_TRUE(own.ViewLinesWith(kFail).isEmpty());
    }
}

TEST_F(ModbusSourceTest, RefusedConnectFailsTheRead)
{
    ASSERT_TRUE(NobodyListens(kNobodyHost, kModbusPort));
    TForm1& f = MakeWindow(kNobodyHost, kFaultTimeoutMs);
    Automatic(f, true);
    Probe(f).SetCheck(Probe(f).DebugCheck(), true);

    const QStringList lines = Read(f, S1);

    // Not even the connect line: the connect itself failed.
    ExpectFailed(f, lines, QStringLiteral("101동"), {"Connection refused"});
}

// ---- the registration that follows ----

TEST_F(RealServerTest, GoodReadReachesTheServerAsOneRegistrationWithTheCollectorsValues)
{
    SimProcess sim(kSimHost, 15010, {QStringLiteral("--quiet")});
    ASSERT_TRUE(sim.Start()) << sim.Output().toStdString();
    TForm1& f = fx.Create({.ip = kSimHost, .stations = kStations}, [&](TForm1Env& env) {
        env.ServerPort = sim.Port();
        env.ModbusHost = kRealHost;
    });
    ResetPanel(f);
    f.csConnectBtnClick();
    ASSERT_TRUE(WaitUntil([&] { return Probe(f).FIsBound(); })) << fx.ViewMessages().join('\n').toStdString();
    Automatic(f, true);

    const QStringList lines = Read(f, S4);

    EXPECT_EQ(lines, QStringList{QStringLiteral("[서버1] 정보 등록 패킷 전송 완료 : 104동")});
    ASSERT_EQ(fx.notifier.posts.size(), 1u);
    EXPECT_EQ(fx.notifier.posts[0].msg, TForm1::WM_REGISTRATION_SENT);
    ASSERT_TRUE(sim.WaitForRecords([](const QList<QJsonObject>& records) {
        return std::any_of(records.begin(), records.end(),
                           [](const QJsonObject& r) { return r.value("type").toString() == "MSG_ADD"; });
    })) << sim.Output().toStdString();
    QList<QJsonObject> adds;
    for (const QJsonObject& r : sim.Requests())
        if (r.value("type").toString() == QLatin1String("MSG_ADD"))
            adds << r.value("fields").toObject();
    ASSERT_EQ(adds.size(), 1);
    EXPECT_EQ(adds[0].value("nPm10Value").toInt(), 44);
    EXPECT_EQ(adds[0].value("nPm25Value").toInt(), 20);
    EXPECT_EQ(adds[0].value("nArea").toInt(), 4);
    EXPECT_EQ(adds[0].value("szStationName").toString(), QStringLiteral("104동"));
    EXPECT_DOUBLE_EQ(adds[0].value("fCtValue").toDouble(), 21.5);
    EXPECT_DOUBLE_EQ(adds[0].value("fRhValue").toDouble(), 40.0);
    EXPECT_FALSE(Probe(f).cs2().Connected());
}

}  // namespace
