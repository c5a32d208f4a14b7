// The window's collection cycle: the start-up tick, the interval tick with its reconnects,
// the walk over the station table in both collection modes, and the three operator
// switches (automatic operation, interval, collection mode) with the keys they write.
// Ticks are driven by calling the handlers; real timer ticks only where the timer itself
// is the point.

#include "support/FormFixture.h"
#include "support/Form1Probe.h"
#include "support/ModbusPeers.h"
#include "support/SimProcess.h"
#include "support/Loopback.h"
#include "support/TestDb.h"

#include "config/IniFile.h"
#include "log/LogFile.h"

#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QJsonObject>
#include <QLineEdit>
#include <QPushButton>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <optional>
#include <ostream>

// Readable failure messages for the log lines compared below.
static void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

// Each server and peer of this file has a loopback address of its own.
const QString kSim1Host = QStringLiteral("127.0.0.151");
const QString kSim2Host = QStringLiteral("127.0.0.152");
const QString kNobodyHost = QStringLiteral("127.0.0.153");
const QString kDbNobodyHost = QStringLiteral("127.0.0.154");
const QString kCollectorHost = QStringLiteral("127.0.0.155");
constexpr quint16 kSimPort = 15010;
constexpr quint16 kCollectorPort = 15502;

// The collector's registers: station n (address 3n - 3) has PM2.5 10 + n at 3n - 2 and
// PM10 20 + n at 3n - 1.
const QMap<int, int> kRegisters{{1, 11}, {2, 21}, {4, 12}, {5, 22}, {7, 13}, {8, 23}};
constexpr int kRegisterBlock = 30;

const std::vector<std::pair<int, QString>> kThreeStations{
    {1, QStringLiteral("101동")}, {2, QStringLiteral("102동")}, {3, QStringLiteral("103동")}};

const QString kReconnect1 = QStringLiteral("서버1 미연결 - 재연결 시도");
const QString kReconnect2 = QStringLiteral("서버2 미연결 - 재연결 시도");
const QString kWaiting = QStringLiteral("BIND 대기 중 (인증 완료된 서버 없음)");

// The site of every window here: automatic operation on, a long interval (ticks come from
// the test), no stations unless the test names them; a second server has an account of
// its own.
SiteSettings CycleSite(const QString& ip2 = QString())
{
    SiteSettings s{.autoCheck = true, .interval = QStringLiteral("600"), .ip2 = ip2, .stations = {}};
    if (!ip2.isEmpty()) {
        s.id2 = QStringLiteral("gwuser2");
        s.pw2 = QStringLiteral("0C0D");
    }
    return s;
}

QList<int> Areas(const QList<QJsonObject>& adds)
{
    QList<int> out;
    for (const QJsonObject& a : adds)
        out << a.value("nArea").toInt();
    return out;
}

QString KeyValue(const QString& path, const QString& section, const QString& key)
{
    return IniFile(path).ReadString(section, key, QStringLiteral("<none>"));
}

class CycleTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        collector_ = new ModbusPeer;
        collectorUp_ = new ::testing::AssertionResult(
            collector_->StartServer(kCollectorHost, kCollectorPort, kRegisters, kRegisterBlock));
    }
    static void TearDownTestSuite()
    {
        delete collector_;
        delete collectorUp_;
        collector_ = nullptr;
        collectorUp_ = nullptr;
    }

    // The window with the given settings; the collector and the server port point at the
    // test's peers. The start-up tick has not run yet.
    TForm1& Make(const SiteSettings& c, quint16 serverPort = kSimPort)
    {
        return fx.Create(c, [&](TForm1Env& env) {
            env.ServerPort = serverPort;
            env.ModbusHost = kCollectorHost;
            env.ModbusPort = kCollectorPort;
            env.ModbusTimeoutMs = 1000;
        });
    }

    // Runs the start-up tick and waits until every configured server took the login.
    ::testing::AssertionResult StartAndBind(TForm1& f)
    {
        f.tmrInitTimer();
        if (WaitUntil([&] { return Probe(f).FIsBound() && (!Probe(f).FUseServer2() || Probe(f).FIsBound2()); }, 10000))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << fx.ViewMessages().join('\n').toStdString();
    }

    // Runs one interval tick with its walk and returns the messages it logged (without
    // time prefix). The servers' answers are handled between stations now; they are
    // left out here, so the walk's own lines can be compared in their order.
    QStringList Tick(TForm1& f)
    {
        const qsizetype from = fx.ViewMessages().size();
        Probe(f).RunTick();
        QStringList lines = fx.ViewMessages().mid(from);
        lines.removeIf([](const QString& l) { return l.contains(QStringLiteral("정보 등록(ADD)")); });
        return lines;
    }

    // Messages from `from` on, once the events that a tick left behind have been handled.
    QStringList SettleFrom(qsizetype from, int ms = 300)
    {
        SpinFor(ms);
        return fx.ViewMessages().mid(from);
    }

    static void RequireCollector() { ASSERT_TRUE(*collectorUp_) << collector_->Output().toStdString(); }

    FormFixture fx;
    static ModbusPeer* collector_;
    static ::testing::AssertionResult* collectorUp_;
};

ModbusPeer* CycleTest::collector_ = nullptr;
::testing::AssertionResult* CycleTest::collectorUp_ = nullptr;

QStringList Registered(const QStringList& names, const QString& label = QStringLiteral("서버1"))
{
    QStringList out;
    for (const QString& n : names)
        out << QStringLiteral("[%1] 정보 등록 패킷 전송 완료 : %2").arg(label, n);
    return out;
}

// ---- the start-up tick and automatic operation off ----

TEST_F(CycleTest, StartUpTickStartsTheIntervalTimerOnceAndConnectsOnlyWithAutomaticOperation)
{
    for (bool autoOn : {false, true}) {
        SCOPED_TRACE(autoOn ? "automatic operation on" : "automatic operation off");
        SimProcess sim(kSim1Host, kSimPort, {QStringLiteral("--quiet")});
        ASSERT_TRUE(sim.Start()) << sim.Output().toStdString();
        SiteSettings c = CycleSite();
        c.autoCheck = autoOn;
        c.ip = kSim1Host;
        TForm1& f = Make(c);
        ASSERT_TRUE(Probe(f).tmrInit().Enabled());

        f.tmrInitTimer();

        EXPECT_FALSE(Probe(f).tmrInit().Enabled());
        EXPECT_TRUE(Probe(f).tmrUpInterval().Enabled());
        EXPECT_EQ(Probe(f).tmrUpInterval().Interval(), 600000);
        EXPECT_FALSE(Probe(f).aliveTimer().Enabled());
        EXPECT_EQ(Probe(f).aliveTimer().Interval(), 30000);
        EXPECT_EQ(Probe(f).FIsConnecting(), autoOn);
        if (autoOn) {
            EXPECT_TRUE(WaitUntil([&] { return Probe(f).FIsBound(); }, 10000)) << fx.ViewMessages().join('\n').toStdString();
        } else {
            SpinFor(300);
            EXPECT_FALSE(Probe(f).cs().Active());
            EXPECT_TRUE(sim.Records().isEmpty());
        }
        fx.Destroy();
    }
}

TEST_F(CycleTest, StartUpTickStopsTheKeepAlivesOfALoginAcceptedBeforeIt)
{
    SimProcess sim(kSim1Host, kSimPort, {QStringLiteral("--quiet")});
    ASSERT_TRUE(sim.Start()) << sim.Output().toStdString();
    SiteSettings c = CycleSite();
    c.autoCheck = false;
    c.ip = kSim1Host;
    TForm1& f = Make(c);
    // The operator connects at once, before the start-up tick.
    f.csConnectBtnClick();
    ASSERT_TRUE(WaitUntil([&] { return Probe(f).FIsBound(); }, 10000)) << fx.ViewMessages().join('\n').toStdString();
    ASSERT_TRUE(Probe(f).tmrInit().Enabled()) << "the start-up tick ran before the login was accepted";
    ASSERT_TRUE(Probe(f).aliveTimer().Enabled());

    f.tmrInitTimer();

    EXPECT_FALSE(Probe(f).aliveTimer().Enabled());
    EXPECT_EQ(Probe(f).aliveTimer().Interval(), 30000);
    EXPECT_TRUE(Probe(f).FIsBound());
}

TEST_F(CycleTest, TicksWithAutomaticOperationOffDoNothingAtAllEvenWithABoundServer)
{
    RequireCollector();
    SimProcess sim(kSim1Host, kSimPort, {QStringLiteral("--quiet")});
    ASSERT_TRUE(sim.Start()) << sim.Output().toStdString();
    SiteSettings c = CycleSite();
    c.autoCheck = false;
    c.ip = kSim1Host;
    c.stations = kThreeStations;
    TForm1& f = Make(c);
    f.tmrInitTimer();
    {
        SCOPED_TRACE("no server");
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(Tick(f), QStringList());
        EXPECT_FALSE(Probe(f).cs().Active());
        EXPECT_FALSE(Probe(f).FIsConnecting());
    }
    {
        SCOPED_TRACE("server connected by the operator");
        f.csConnectBtnClick();
        ASSERT_TRUE(WaitUntil([&] { return Probe(f).FIsBound(); }, 10000));
        const qsizetype from = fx.ViewMessages().size();
        Probe(f).RunTick();
        EXPECT_EQ(SettleFrom(from), QStringList());
        EXPECT_TRUE(Adds(sim).isEmpty());
    }
}

// ---- reconnects and the waiting line ----

TEST_F(CycleTest, UnreachableServerIsRetriedOnEveryTickWithItsErrorAndTheWaitingLine)
{
    const quint16 closed = ClosedPort(kNobodyHost);
    ASSERT_NE(closed, 0);
    SiteSettings c = CycleSite();
    c.ip = kNobodyHost;
    c.stations = kThreeStations;
    TForm1& f = Make(c, closed);
    const qsizetype start = fx.ViewMessages().size();
    f.tmrInitTimer();
    ASSERT_TRUE(WaitUntil([&] { return !Probe(f).FIsConnecting(); }));
    EXPECT_EQ(fx.ViewMessages().mid(start), QStringList{QStringLiteral("서버1 Socket Error>> 111")});

    for (int tick = 1; tick <= 3; ++tick) {
        SCOPED_TRACE(tick);
        const qsizetype from = fx.ViewMessages().size();
        Probe(f).RunTick();
        // The refusal comes inside the connect call or as a socket event after the tick,
        // as the kernel has it: the error line is before or after the waiting line.
        QStringList lines = SettleFrom(from, 100);
        ASSERT_EQ(lines.size(), 3) << lines.join('\n').toStdString();
        EXPECT_EQ(lines[0], kReconnect1);
        EXPECT_EQ(lines.mid(1).count(kWaiting), 1);
        EXPECT_EQ(lines.mid(1).count(QStringLiteral("서버1 Socket Error>> 111")), 1);
        EXPECT_FALSE(Probe(f).FIsConnecting());
        EXPECT_TRUE(Probe(f).csConnectBtn()->isEnabled());
    }
}

TEST_F(CycleTest, TickWhileTheConnectIsUnderWayStartsNoSecondAttempt)
{
    SimProcess sim(kSim1Host, kSimPort, {QStringLiteral("--quiet")});
    ASSERT_TRUE(sim.Start()) << sim.Output().toStdString();
    SiteSettings c = CycleSite();
    c.ip = kSim1Host;
    TForm1& f = Make(c);
    f.tmrInitTimer();
    ASSERT_TRUE(Probe(f).FIsConnecting());

    // The connect event has not been handled yet: the tick only waits.
    EXPECT_EQ(Tick(f), QStringList{kWaiting});

    ASSERT_TRUE(WaitUntil([&] { return Probe(f).FIsBound(); }, 10000)) << fx.ViewMessages().join('\n').toStdString();
    const QList<QJsonObject> records = sim.Records();
    int connects = 0;
    for (const QJsonObject& r : records)
        connects += r.value("event").toString() == QLatin1String("connect");
    EXPECT_EQ(connects, 1);
}

TEST_F(CycleTest, SecondServerDownIsRetriedOnEveryTickWhileTheFirstIsServed)
{
    RequireCollector();
    SimProcess sim(kSim1Host, kSimPort, {QStringLiteral("--quiet")});
    ASSERT_TRUE(sim.Start()) << sim.Output().toStdString();
    SiteSettings c = CycleSite(kNobodyHost);  // nothing listens on the server port there
    c.ip = kSim1Host;
    c.stations = kThreeStations;
    TForm1& f = Make(c);
    ASSERT_TRUE(Probe(f).FUseServer2());
    f.tmrInitTimer();
    ASSERT_TRUE(WaitUntil([&] { return Probe(f).FIsBound(); }, 10000)) << fx.ViewMessages().join('\n').toStdString();
    SpinFor(100);

    for (int tick = 1; tick <= 2; ++tick) {
        SCOPED_TRACE(tick);
        const qsizetype from = fx.ViewMessages().size();
        Probe(f).RunTick();
        QStringList lines = SettleFrom(from, 100);
        // Server 2's refusal may be logged inside the tick or after it.
        EXPECT_EQ(lines.removeAll(QStringLiteral("서버2 Socket Error>> 111")), 1);
        // Server 1's answers to the registrations come after the tick.
        lines.removeIf([](const QString& l) { return l.startsWith(QStringLiteral("[서버1] 정보 등록(ADD) ")); });
        EXPECT_EQ(lines, (QStringList{kReconnect2} + Registered({"101동", "102동", "103동"})));
        ASSERT_TRUE(sim.WaitForRecords([&](const QList<QJsonObject>&) { return Adds(sim).size() == 3 * tick; }))
            << sim.Output().toStdString();
        EXPECT_TRUE(Probe(f).FIsBound());
        EXPECT_TRUE(Probe(f).aliveTimer().Enabled());  // server 2's failure leaves server 1's keep-alive alone
        SpinFor(100);
    }
    EXPECT_EQ(Areas(Adds(sim)), (QList<int>{1, 2, 3, 1, 2, 3}));
}

// ---- the walk over the station table ----

TEST_F(CycleTest, WalkReadsOnlyStationsAboveZeroInTableOrderAndLeavesAddCountAtTheLast)
{
    RequireCollector();
    SimProcess sim(kSim1Host, kSimPort, {QStringLiteral("--quiet")});
    ASSERT_TRUE(sim.Start()) << sim.Output().toStdString();
    SiteSettings c = CycleSite();
    c.ip = kSim1Host;
    c.stations = {{1, QStringLiteral("101동")}, {0, QStringLiteral("빈자리")}, {3, QStringLiteral("103동")}};
    TForm1& f = Make(c);
    ASSERT_EQ(Probe(f).StName().size(), 3u);
    ASSERT_TRUE(StartAndBind(f));
    SpinFor(100);

    const QStringList lines = Tick(f);

    EXPECT_EQ(lines, Registered({"101동", "103동"}));
    EXPECT_EQ(Probe(f).AddCount(), 2);
    ASSERT_TRUE(sim.WaitForRecords([&](const QList<QJsonObject>&) { return Adds(sim).size() == 2; }));
    const QList<QJsonObject> adds = Adds(sim);
    EXPECT_EQ(Areas(adds), (QList<int>{1, 3}));
    // Each registration carries its own station's registers.
    EXPECT_EQ(adds[0].value("nPm10Value").toInt(), 21);
    EXPECT_EQ(adds[0].value("nPm25Value").toInt(), 11);
    EXPECT_EQ(adds[1].value("szStationName").toString(), QStringLiteral("103동"));
    EXPECT_EQ(adds[1].value("nPm10Value").toInt(), 23);
    EXPECT_EQ(adds[1].value("nPm25Value").toInt(), 13);

    // The read button reads the walk's last station again.
    const qsizetype from = fx.ViewMessages().size();
    Probe(f).RunRead();
    EXPECT_EQ(fx.ViewMessages().mid(from), Registered({"103동"}));
}

TEST_F(CycleTest, BoundTickWithAnEmptyTableLogsNothing)
{
    SimProcess sim(kSim1Host, kSimPort, {QStringLiteral("--quiet")});
    ASSERT_TRUE(sim.Start()) << sim.Output().toStdString();
    SiteSettings c = CycleSite();
    c.ip = kSim1Host;
    TForm1& f = Make(c);
    ASSERT_TRUE(Probe(f).StName().empty());
    ASSERT_TRUE(StartAndBind(f));
    SpinFor(100);
    const qsizetype from = fx.ViewMessages().size();

    Probe(f).RunTick();
    Probe(f).RunTick();

    EXPECT_EQ(SettleFrom(from), QStringList());
    EXPECT_TRUE(Adds(sim).isEmpty());
}

class CycleDbTest : public CycleTest {
protected:
    void SetUp() override
    {
        DUDAZUR_REQUIRE_TEST_DB();
        db_ = std::make_unique<TestDatabase>();
    }
    void TearDown() override
    {
        fx.Destroy();
        db_.reset();
    }
    TestDatabase& Db() { return *db_; }
    std::unique_ptr<TestDatabase> db_;
};

TEST_F(CycleDbTest, DatabaseModeReloadsTheStationsFirstInEveryBoundTick)
{
    Db().CreateRealTime();
    Db().InsertRealTime("201동", "30/15/21.5/40/0/0");
    Db().InsertRealTime("202동", "31/16/22.5/41/0/0");
    SimProcess sim(kSim1Host, kSimPort, {QStringLiteral("--quiet")});
    ASSERT_TRUE(sim.Start()) << sim.Output().toStdString();
    SiteSettings c = CycleSite();
    c.ip = kSim1Host;
    c.mode = 1;
    c.db = Db().Params();
    TForm1& f = Make(c);
    ASSERT_EQ(Probe(f).StName().size(), 2u);
    ASSERT_TRUE(StartAndBind(f));
    SpinFor(100);

    EXPECT_EQ(Tick(f), (QStringList{QStringLiteral("MariaDB 실시간 관측소 로드 완료: 2개")} +
                        Registered({"201동", "202동"})));

    // A station that appears between ticks is served from the next tick on.
    Db().InsertRealTime("203동", "32/17/23.5/42/0/0");
    SpinFor(100);
    EXPECT_EQ(Tick(f), (QStringList{QStringLiteral("MariaDB 실시간 관측소 로드 완료: 3개")} +
                        Registered({"201동", "202동", "203동"})));
    ASSERT_TRUE(sim.WaitForRecords([&](const QList<QJsonObject>&) { return Adds(sim).size() == 5; }));
    const QList<QJsonObject> adds = Adds(sim);
    EXPECT_EQ(Areas(adds), (QList<int>{1, 2, 1, 2, 3}));
    EXPECT_EQ(adds[4].value("szStationName").toString(), QStringLiteral("203동"));
    EXPECT_EQ(adds[4].value("nPm10Value").toInt(), 32);
    EXPECT_DOUBLE_EQ(adds[4].value("fRhValue").toDouble(), 42.0);

    // Without a bound server the table is not reloaded.
    f.LogoutBtnClick();
    SpinFor(50);
    const QStringList unbound = Tick(f);
    EXPECT_EQ(unbound.first(), kReconnect1);
    EXPECT_EQ(unbound.last(), kWaiting);
    EXPECT_FALSE(unbound.join('\n').contains(QStringLiteral("관측소 로드")));
}

// ---- the interval ----

TEST_F(CycleTest, UnusableIntervalsMeanNoTicksButTheTimerStaysOnUntilAUsableOneComes)
{
    const quint16 closed = ClosedPort(kNobodyHost);
    SiteSettings c = CycleSite();
    c.ip = kNobodyHost;
    c.interval = QStringLiteral("0");
    TForm1& f = Make(c, closed);
    f.tmrInitTimer();
    EXPECT_TRUE(Probe(f).tmrUpInterval().Enabled());
    EXPECT_FALSE(Probe(f).tmrUpInterval().Running());
    ASSERT_TRUE(WaitUntil([&] { return !Probe(f).FIsConnecting(); }));

    // Real time passes: a tick would log the reconnect line.
    const qsizetype from = fx.ViewMessages().size();
    SpinFor(1300);
    EXPECT_EQ(fx.ViewMessages().mid(from), QStringList());

    struct Case {
        const char* text;
        int written;      // what the key receives
        bool ticks;
    };
    const Case cases[] = {
        {"10", 10, true},  {"0", 0, false},   {"-5", -5, false}, {"2147484", 2147484, false},  // past 2^31 - 1 ms
        {"abc", 10, true}, {"", 10, true},    {"2147483", 2147483, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        Probe(f).Type(Probe(f).SetInterval(), QString::fromUtf8(k.text));
        f.SetIntervalBtnClick();
        EXPECT_EQ(Probe(f).tmrUpInterval().Running(), k.ticks);
        EXPECT_TRUE(Probe(f).tmrUpInterval().Enabled());
        EXPECT_EQ(KeyValue(fx.SettingsPath(), QStringLiteral("Interval"), QStringLiteral("Interval")),
                  QString::number(k.written));
        EXPECT_EQ(Probe(f).Text(Probe(f).SetInterval()), QString::fromUtf8(k.text));  // kept as typed
    }

    // "설정" with 0, then a usable period again: real ticks come back.
    Probe(f).Type(Probe(f).SetInterval(), QStringLiteral("0"));
    f.SetIntervalBtnClick();
    Probe(f).Type(Probe(f).SetInterval(), QStringLiteral("1"));
    f.SetIntervalBtnClick();
    const qsizetype before = fx.ViewMessages().size();
    EXPECT_TRUE(WaitUntil([&] { return fx.ViewMessages().mid(before).contains(kWaiting); }, 3000));
    EXPECT_TRUE(fx.ViewMessages().mid(before).contains(kReconnect1));
}

TEST_F(CycleTest, IntervalFromTheFileThatIsNegativeOrTooLargeGivesNoTicks)
{
    for (const char* text : {"-1", "3000000"}) {
        SCOPED_TRACE(text);
        SiteSettings c = CycleSite();
        c.autoCheck = false;
        c.interval = QString::fromLatin1(text);
        TForm1& f = Make(c);
        f.tmrInitTimer();
        EXPECT_TRUE(Probe(f).tmrUpInterval().Enabled());
        EXPECT_FALSE(Probe(f).tmrUpInterval().Running());
        fx.Destroy();
    }
}

TEST_F(CycleTest, SettingTheSameIntervalKeepsTheCountdownAndAChangedOneRestartsIt)
{
    const quint16 closed = ClosedPort(kNobodyHost);
    ASSERT_NE(closed, 0);
    SiteSettings c = CycleSite();
    c.ip = kNobodyHost;  // automatic operation on, no server: each tick logs its reconnect line
    c.interval = QStringLiteral("2");
    TForm1& f = Make(c, closed);
    QElapsedTimer clock;
    f.tmrInitTimer();
    clock.start();
    ASSERT_TRUE(WaitUntil([&] { return !Probe(f).FIsConnecting(); }));
    // The time of the next tick, as its reconnect line shows it (the wait looks every few ms).
    qsizetype seen = 0;
    auto nextTick = [&](qint64& at) {
        const bool ok = WaitUntil([&] { return fx.ViewLinesWith(kReconnect1).size() > seen; }, 5000);
        at = clock.elapsed();
        seen = fx.ViewLinesWith(kReconnect1).size();
        return ok;
    };

    SpinFor(1200);
    Probe(f).Type(Probe(f).SetInterval(), QStringLiteral("2"));
    f.SetIntervalBtnClick();
    qint64 tick = 0;
    ASSERT_TRUE(nextTick(tick));
    // Kept, the tick comes at 2000 ms; restarted by the press, at 3200 ms.
    EXPECT_LT(tick, 2700) << "the same period restarted the countdown";

    // 600 ms into the next countdown the period changes to 3 s: the countdown starts anew
    // (kept, the tick would come 1400 ms or 2400 ms after the press).
    SpinFor(600);
    const qint64 pressed = clock.elapsed();
    Probe(f).Type(Probe(f).SetInterval(), QStringLiteral("3"));
    f.SetIntervalBtnClick();
    ASSERT_TRUE(nextTick(tick));
    // Coarse timers may fire up to 5 % early.
    EXPECT_GE(tick - pressed, 2700) << "tick at " << tick << " after a press at " << pressed;
    EXPECT_EQ(Probe(f).tmrUpInterval().Interval(), 3000);
}

// ---- automatic operation on and off ----

TEST_F(CycleTest, UncheckingAutomaticOperationClosesBothServersAndWritesTheKey)
{
    SimProcess sim1(kSim1Host, kSimPort, {QStringLiteral("--quiet")});
    SimProcess sim2(kSim2Host, kSimPort, {QStringLiteral("--quiet")});
    ASSERT_TRUE(sim1.Start()) << sim1.Output().toStdString();
    ASSERT_TRUE(sim2.Start()) << sim2.Output().toStdString();
    SiteSettings c = CycleSite(kSim2Host);
    c.ip = kSim1Host;
    TForm1& f = Make(c);
    ASSERT_TRUE(StartAndBind(f));
    ASSERT_TRUE(Probe(f).aliveTimer().Enabled());
    SpinFor(100);
    const qsizetype from = fx.ViewMessages().size();

    Probe(f).SetCheck(Probe(f).AutoCheck(), false);

    EXPECT_EQ(fx.ViewMessages().mid(from), (QStringList{QStringLiteral("Sys>> cs.DisConnected - vo 서버1 연결 해제"),
                                                        QStringLiteral("Sys>> csHome2.DisConnected - vo 서버2 연결 해제")}));
    EXPECT_FALSE(Probe(f).AutoChk());
    EXPECT_FALSE(Probe(f).aliveTimer().Enabled());
    EXPECT_FALSE(Probe(f).cs().Active());
    EXPECT_FALSE(Probe(f).csHome2().Active());
    EXPECT_FALSE(Probe(f).FIsBound() || Probe(f).FIsBound2() || Probe(f).FIsConnecting() || Probe(f).FIsConnecting2());
    EXPECT_TRUE(Probe(f).csConnectBtn()->isEnabled());
    EXPECT_EQ(KeyValue(fx.SettingsPath(), "Check", "AutoCheck"), QStringLiteral("0"));
    EXPECT_TRUE(Tick(f).isEmpty());

    // Checking it again connects both at once (the handler logs nothing of its own) and
    // writes the key back.
    const qsizetype again = fx.ViewMessages().size();
    Probe(f).SetCheck(Probe(f).AutoCheck(), true);
    EXPECT_TRUE(Probe(f).AutoChk());
    EXPECT_TRUE(Probe(f).FIsConnecting() && Probe(f).FIsConnecting2());
    EXPECT_EQ(fx.ViewMessages().mid(again), QStringList());
    EXPECT_EQ(KeyValue(fx.SettingsPath(), "Check", "AutoCheck"), QStringLiteral("1"));
    EXPECT_TRUE(WaitUntil([&] { return Probe(f).FIsBound() && Probe(f).FIsBound2(); }, 10000));
}

TEST_F(CycleTest, UncheckingDuringAConnectAttemptClearsTheFlagAndTheLaterConnectStillLogsIn)
{
    SimProcess sim(kSim1Host, kSimPort, {QStringLiteral("--quiet")});
    ASSERT_TRUE(sim.Start()) << sim.Output().toStdString();
    SiteSettings c = CycleSite();
    c.ip = kSim1Host;
    TForm1& f = Make(c);
    f.tmrInitTimer();
    ASSERT_TRUE(Probe(f).FIsConnecting());

    Probe(f).SetCheck(Probe(f).AutoCheck(), false);
    EXPECT_FALSE(Probe(f).FIsConnecting());

    EXPECT_TRUE(WaitUntil([&] { return Probe(f).FIsBound(); }, 10000)) << fx.ViewMessages().join('\n').toStdString();
    EXPECT_TRUE(Tick(f).isEmpty());
}

// ---- the collection mode ----

TEST_F(CycleDbTest, SwitchingTheCollectionModeLoadsTheOtherSourcesStationsAndWritesTheKey)
{
    Db().CreateRealTime();
    Db().InsertRealTime("301동", "1/2/3/4/5/6");
    Db().InsertRealTime("302동", "1/2/3/4/5/6");
    Db().InsertRealTime("303동", "1/2/3/4/5/6");
    SiteSettings c = CycleSite();
    c.autoCheck = false;
    c.mode = 0;
    c.stations = {{7, QStringLiteral("설정동")}, {8, QStringLiteral("설정동2")}};
    c.db = Db().Params();
    TForm1& f = Make(c);
    ASSERT_EQ(Probe(f).StName().size(), 2u);
    ASSERT_EQ(Probe(f).cboCollectMode()->currentIndex(), 1);

    qsizetype from = fx.ViewMessages().size();
    Probe(f).ChooseCollectMode(0);
    EXPECT_EQ(fx.ViewMessages().mid(from),
              (QStringList{QStringLiteral("수집 방식 전환: MariaDB (실시간 DB)"),
                           QStringLiteral("MariaDB 연결 성공 (%1:%2/%3)")
                               .arg(Db().Params().Host)
                               .arg(Db().Params().Port)
                               .arg(Db().Params().Database),
                           QStringLiteral("MariaDB 실시간 관측소 로드 완료: 3개")}));
    EXPECT_EQ(Probe(f).FCollectMode(), 1);
    EXPECT_EQ(Probe(f).StName().size(), 3u);
    EXPECT_EQ(KeyValue(fx.SettingsPath(), "CollectMode", "Mode"), QStringLiteral("1"));

    from = fx.ViewMessages().size();
    Probe(f).ChooseCollectMode(1);
    EXPECT_EQ(fx.ViewMessages().mid(from), (QStringList{QStringLiteral("수집 방식 전환: MODBUS TCP (포트 502)"),
                                                        QStringLiteral("INI 관측소 로드 완료: 2개")}));
    EXPECT_EQ(Probe(f).FCollectMode(), 0);
    ASSERT_EQ(Probe(f).StName().size(), 2u);
    EXPECT_EQ(Probe(f).StName()[0].name, QStringLiteral("설정동"));
    EXPECT_TRUE(Probe(f).FDCon().IsOpen());  // left open
    EXPECT_EQ(KeyValue(fx.SettingsPath(), "CollectMode", "Mode"), QStringLiteral("0"));
}

TEST_F(CycleTest, SwitchingToTheDatabaseWhileItIsDownKeepsTheFileStations)
{
    const quint16 closed = ClosedPort(kDbNobodyHost);
    SiteSettings c = CycleSite();
    c.autoCheck = false;
    c.stations = {{7, QStringLiteral("설정동")}};
    c.db = DbParams{};
    c.db->Host = kDbNobodyHost;
    c.db->Port = closed;
    c.db->User = QStringLiteral("root");
    c.db->Password = QStringLiteral("x");
    c.db->Database = QStringLiteral("dust");
    TForm1& f = Make(c);
    const qsizetype from = fx.ViewMessages().size();

    Probe(f).ChooseCollectMode(0);

    const QStringList lines = fx.ViewMessages().mid(from);
    ASSERT_EQ(lines.size(), 2) << lines.join('\n').toStdString();
    EXPECT_EQ(lines[0], QStringLiteral("수집 방식 전환: MariaDB (실시간 DB)"));
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("MariaDB 연결 실패: "))) << lines[1].toStdString();
    EXPECT_GT(lines[1].size(), QStringLiteral("MariaDB 연결 실패: ").size());
    EXPECT_FALSE(lines[1].contains(QStringLiteral("x@"))) << "no password in the log";
    EXPECT_EQ(Probe(f).FCollectMode(), 1);
    ASSERT_EQ(Probe(f).StName().size(), 1u);
    EXPECT_EQ(Probe(f).StName()[0].id, 7);
    EXPECT_EQ(KeyValue(fx.SettingsPath(), "CollectMode", "Mode"), QStringLiteral("1"));
}

// ---- the cycle goes on while the log file cannot be written ----

TEST_F(CycleTest, UnwritableLogFolderNeverStopsRegistrationsAndTheLinesReachTheFileOnceItIsBack)
{
    RequireCollector();
    SimProcess sim(kSim1Host, kSimPort, {QStringLiteral("--quiet")});
    ASSERT_TRUE(sim.Start()) << sim.Output().toStdString();
    SiteSettings c = CycleSite();
    c.ip = kSim1Host;
    c.saveCheck = true;
    c.stations = kThreeStations;
    TForm1& f = Make(c);
    ASSERT_TRUE(Probe(f).LogCheck()->isChecked());
    ASSERT_TRUE(StartAndBind(f));
    SpinFor(100);

    // A plain file where the next day's folder must go.
    fx.clock.Set(QDateTime(QDate(2026, 12, 16), QTime(9, 0, 0)));
    const LogPaths paths = LogPathsFor(fx.Dir(), fx.clock.Now());
    {
        QFile plain(paths.LogPath);
        ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    }
    constexpr int kTicks = 3;
    for (int tick = 1; tick <= kTicks; ++tick) {
        SCOPED_TRACE(tick);
        const QStringList lines = Tick(f);
        // The failure line follows the first line that found the folder missing.
        EXPECT_EQ(lines.filter(QStringLiteral("정보 등록 패킷 전송 완료")), Registered({"101동", "102동", "103동"}))
            << lines.join('\n').toStdString();
        ASSERT_TRUE(sim.WaitForRecords([&](const QList<QJsonObject>&) { return Adds(sim).size() == 3 * tick; }))
            << sim.Output().toStdString();
        SpinFor(50);  // the server's answers are logged too
    }
    EXPECT_EQ(Areas(Adds(sim)), (QList<int>{1, 2, 3, 1, 2, 3, 1, 2, 3}));
    EXPECT_EQ(fx.ViewLinesWith(QStringLiteral("로그 파일 기록 실패: ")).size(), 1);
    EXPECT_EQ(Probe(f).ErrorBoxTexts().size(), 1);
    EXPECT_TRUE(Probe(f).ErrorBoxTexts().value(0).contains(paths.LogPath)) << Probe(f).ErrorBoxTexts().value(0).toStdString();
    EXPECT_EQ(fx.ViewLinesWith(QStringLiteral("정보 등록 패킷 전송 완료 : ")).size(), 3 * kTicks);

    // A long failure: more lines than the view holds before it is cleared.
    for (int i = 1; i <= 1000; ++i)
        f.AddLog(Probe(f).Prefix() + QStringLiteral("meanwhile %1").arg(i));
    EXPECT_EQ(Probe(f).ErrorBoxTexts().size(), 1);

    ASSERT_TRUE(QFile::remove(paths.LogPath));
    fx.clock.AdvanceSecs(1);
    Probe(f).RunTick();  // its first line finds the folder writable again
    ASSERT_TRUE(sim.WaitForRecords([&](const QList<QJsonObject>&) { return Adds(sim).size() == 3 * (kTicks + 1); }));
    SpinFor(50);
    fx.clock.AdvanceSecs(1);
    f.AddLog(Probe(f).Prefix() + QStringLiteral("last"));

    const QByteArray file = fx.ReadFile(paths.FileName);
    EXPECT_EQ(file.count("로그 파일 기록 재개: "), 1) << file.left(400).toStdString();
    EXPECT_EQ(file.count("로그 파일 기록 실패: "), 1);
    EXPECT_EQ(file.count("정보 등록 패킷 전송 완료 : "), 3 * (kTicks + 1));
    EXPECT_TRUE(file.contains("meanwhile 1000\r\n"));
    EXPECT_TRUE(file.endsWith("last\r\n"));
    EXPECT_EQ(Probe(f).ErrorBoxTexts().size(), 1);
}

} // namespace
