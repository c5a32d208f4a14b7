// The walk runs as steps on the event loop: between stations the window answers replies,
// keep-alives and restore requests; ticks that come during a walk give one more walk;
// switching automatic operation off ends the walk at once, a read under way abandoned. A very
// long text leaves the window usable: the view shows it cut, the hour file keeps it.

#include "support/FormFixture.h"
#include "support/Form1Probe.h"
#include "support/ModbusPeers.h"
#include "support/SimProcess.h"

#include "log/LogFile.h"
#include "platform/Error.h"

#include <QCheckBox>
#include <QJsonObject>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

const QString kSimHost = QStringLiteral("127.0.0.171");
const QString kCollectorHost = QStringLiteral("127.0.0.172");
constexpr quint16 kSimPort = 15010;
constexpr quint16 kCollectorPort = 15502;
const QString kSent = QStringLiteral("정보 등록 패킷 전송 완료");

// Station n (address 3n - 3) has PM2.5 at 3n - 2 and PM10 at 3n - 1.
QMap<int, int> Registers(int stations)
{
    QMap<int, int> r;
    for (int n = 1; n <= stations; ++n) {
        r[3 * n - 2] = 10 + n;
        r[3 * n - 1] = 20 + n;
    }
    return r;
}

std::vector<std::pair<int, QString>> Stations(int count)
{
    std::vector<std::pair<int, QString>> t;
    for (int n = 1; n <= count; ++n)
        t.emplace_back(n, QStringLiteral("%1동").arg(100 + n));
    return t;
}

class WalkTest : public ::testing::Test {
protected:
    static constexpr int kStations = 6;

    static void SetUpTestSuite()
    {
        collector_ = new ModbusPeer;
        collectorUp_ = new ::testing::AssertionResult(
            collector_->StartServer(kCollectorHost, kCollectorPort, Registers(kStations), 3 * kStations + 3));
    }
    static void TearDownTestSuite()
    {
        delete collector_;
        delete collectorUp_;
    }

    void SetUp() override
    {
        ASSERT_TRUE(*collectorUp_) << collector_->Output().toStdString();
        ASSERT_TRUE(sim.Start()) << sim.Output().toStdString();
    }

    // A logged-in window over the collector's stations, with the pause and keep-alive
    // period given; ticks come from the test.
    TForm1& MakeBound(int pauseMs, int alivePeriodMs = 30000)
    {
        const SiteSettings site{
            .autoCheck = true, .interval = QStringLiteral("600"), .ip = kSimHost, .stations = Stations(kStations)};
        TForm1& f = fx.Create(site, [&](TForm1Env& env) {
            env.ServerPort = kSimPort;
            env.ModbusHost = kCollectorHost;
            env.ModbusPort = kCollectorPort;
            env.ModbusTimeoutMs = 1000;
            env.StationPauseMs = pauseMs;
            env.AlivePeriodMs = alivePeriodMs;
        });
        f.tmrInitTimer();
        EXPECT_TRUE(WaitUntil([&] { return Probe(f).FIsBound(); }, 10000)) << fx.ViewMessages().join('\n').toStdString();
        SpinFor(100);
        return f;
    }

    int Adds() const { return static_cast<int>(::Adds(sim).size()); }

    SimProcess sim{kSimHost, kSimPort, {QStringLiteral("--quiet")}};
    FormFixture fx;
    static ModbusPeer* collector_;
    static ::testing::AssertionResult* collectorUp_;
};

ModbusPeer* WalkTest::collector_ = nullptr;
::testing::AssertionResult* WalkTest::collectorUp_ = nullptr;

TEST_F(WalkTest, RepliesKeepAlivesAndARestoreRequestAreHandledBetweenStations)
{
    TForm1& f = MakeBound(150, 100);
    f.hide();
    bool restoredWhileWalking = false;
    QTimer::singleShot(200, &f, [&] {
        f.RestoreMainWindow();
        restoredWhileWalking = f.isVisible() && Probe(f).Walking();
    });
    const qsizetype from = fx.ViewMessages().size();

    Probe(f).RunTick();

    EXPECT_TRUE(restoredWhileWalking) << "the restore request was answered during the walk";
    // A server's reply to a registration is logged before the walk's last station.
    const QStringList lines = fx.ViewMessages().mid(from);
    qsizetype lastSent = -1, firstReply = -1;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (lines[i].contains(kSent))
            lastSent = i;
        if (firstReply < 0 && lines[i].contains(QStringLiteral("정보 등록(ADD)")))
            firstReply = i;
    }
    EXPECT_EQ(lines.count(QStringLiteral("[서버1] %1 : 10%2동").arg(kSent).arg(kStations)), 1) << lines.join('\n').toStdString();
    ASSERT_GE(firstReply, 0) << lines.join('\n').toStdString();
    EXPECT_LT(firstReply, lastSent) << lines.join('\n').toStdString();
    // Keep-alives went out between the walk's first and last registration.
    ASSERT_TRUE(sim.WaitForRecords([&](const QList<QJsonObject>&) { return Adds() == kStations; }));
    const QList<QJsonObject> requests = sim.Requests();
    qsizetype firstAdd = -1, lastAdd = -1;
    int alivesBetween = 0;
    for (qsizetype i = 0; i < requests.size(); ++i)
        if (requests[i].value("type").toString() == QLatin1String("MSG_ADD")) {
            if (firstAdd < 0)
                firstAdd = i;
            lastAdd = i;
        }
    for (qsizetype i = firstAdd; i < lastAdd; ++i)
        alivesBetween += requests[i].value("type").toString() == QLatin1String("MSG_ALIVE");
    EXPECT_GE(alivesBetween, 1);
}

TEST_F(WalkTest, TicksThatPileUpDuringAWalkGiveExactlyOneMoreWalk)
{
    TForm1& f = MakeBound(100);
    f.tmrUpIntervalTimer();
    ASSERT_TRUE(Probe(f).Walking());
    for (int i = 0; i < 4; ++i) {
        SpinFor(60);
        f.tmrUpIntervalTimer();
    }
    ASSERT_TRUE(Probe(f).Walking()) << "the ticks came during the first walk";
    // The first walk, then the one the missed ticks gave, and no third.
    ASSERT_TRUE(WaitUntil([&] { return !Probe(f).Walking() && Adds() >= 2 * kStations; }, 20000)) << Adds();
    SpinFor(600);
    EXPECT_FALSE(Probe(f).Walking());
    EXPECT_EQ(Adds(), 2 * kStations);
}

TEST_F(WalkTest, SwitchingAutomaticOperationOffMidWalkEndsItWithNoFurtherStation)
{
    TForm1& f = MakeBound(150);
    const qsizetype from = fx.ViewMessages().size();
    f.tmrUpIntervalTimer();
    ASSERT_TRUE(WaitUntil([&] { return fx.ViewMessages().mid(from).filter(kSent).size() >= 2; }, 10000));
    const int sentWhenSwitched = fx.ViewMessages().mid(from).filter(kSent).size();
    Probe(f).SetCheck(Probe(f).AutoCheck(), false);
    ASSERT_TRUE(WaitUntil([&] { return !Probe(f).Walking(); }, 5000));
    SpinFor(400);
    EXPECT_EQ(fx.ViewMessages().mid(from).filter(kSent).size(), sentWhenSwitched) << "no station after the switch";
    EXPECT_LT(sentWhenSwitched, kStations);
}

// A step of the walk that throws past every handler (no path does so today) must still end
// the walk: one left marked as running would never read again. The faults come from the
// companion notifier: at the walk's start, and in a registration's notice and again in
// its failure notice, which escapes the registration.
TEST_F(WalkTest, AStepThatThrowsEndsTheWalkAndTheNextTickReadsEveryStationOnce)
{
    struct Case {
        const char* where;
        int fromCall, toCall;  // the calls of that operation that throw, counted from 1
    };
    const Case cases[] = {{"BeginWalk", 1, 1}, {"FindWindow", 3, 4}};
    TForm1& f = MakeBound(20);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        int calls = 0;
        fx.notifier.fault = [&](const char* op) {
            if (QByteArray(op) != c.where)
                return;
            ++calls;
            if (calls >= c.fromCall && calls <= c.toCall)
                throw Error(QStringLiteral("test fault in ") + QString::fromLatin1(op));
        };
        Probe(f).Guard([&] { f.tmrUpIntervalTimer(); });
        ASSERT_TRUE(WaitUntil([&] { return !Probe(f).Walking(); }, 20000)) << "the walk ended";
        EXPECT_TRUE(Probe(f).ErrorBoxTexts().join('\n').contains(QStringLiteral("test fault")) ||
                    !fx.ViewLinesWith(QStringLiteral("test fault")).isEmpty());
        fx.notifier.fault = nullptr;

        const int before = Adds();
        const qsizetype from = fx.ViewMessages().size();
        Probe(f).RunTick();
        EXPECT_FALSE(Probe(f).Walking());
        ASSERT_TRUE(sim.WaitForRecords([&](const QList<QJsonObject>&) { return Adds() >= before + kStations; }))
            << fx.ViewMessages().mid(from).join('\n').toStdString();
        SpinFor(200);
        EXPECT_EQ(Adds(), before + kStations) << "each station once";
        EXPECT_EQ(fx.ViewMessages().mid(from).filter(kSent).size(), kStations);
    }
}

// The pause after a station is a floor, as a sleep is: the next station is never read
// sooner (a coarse timer may fire up to 5 % of its period early).
TEST_F(WalkTest, ThePauseAfterEachStationIsNeverCutShort)
{
    constexpr int kPauseMs = 200;
    TForm1& f = MakeBound(kPauseMs);
    for (int walk = 0; walk < 2; ++walk) {
        fx.notifier.lookups.clear();
        Probe(f).RunTick();
        const auto& at = fx.notifier.lookups;
        ASSERT_EQ(at.size(), std::size_t(kStations)) << "one lookup per registration";
        for (std::size_t i = 1; i < at.size(); ++i)
            EXPECT_GE(at[i] - at[i - 1], std::chrono::milliseconds(kPauseMs)) << "before station " << i + 1;
    }
}

// The servers' answers wait in the kernel during the pause after a station, and are handled
// before the pause ends: not in the next station's step, where they would delay its read.
TEST_F(WalkTest, AStationsAnswerIsLoggedBeforeItsPauseEnds)
{
    TForm1& f = MakeBound(100);
    const qsizetype from = fx.ViewMessages().size();
    f.tmrUpIntervalTimer();
    // Seen between two turns of the event loop: the walk's last registration already answered
    // and the next station not read yet.
    int answeredWithinPause = 0;
    ASSERT_TRUE(WaitUntil([&] {
        const QStringList lines = fx.ViewMessages().mid(from);
        const qsizetype sent = lines.filter(kSent).size();
        if (Probe(f).Walking() && sent > 0 && lines.filter(QStringLiteral("정보 등록(ADD)")).size() == sent)
            ++answeredWithinPause;
        return !Probe(f).Walking();
    }, 10000));
    EXPECT_GT(answeredWithinPause, 0) << fx.ViewMessages().mid(from).join('\n').toStdString();
    EXPECT_EQ(fx.ViewMessages().mid(from).filter(kSent).size(), kStations);
}

// A settings value of megabytes: the window comes up and stays responsive, the view shows
// its line cut, and the hour file keeps it whole. (A line larger than the log writer's
// 4 MB buffer gives way to newer lines while it waits to be written, so the file check
// uses a value below that bound.)
TEST(LongTextTest, MegabyteSettingsValueIsCutInTheViewAndWholeInTheHourFile)
{
    for (const qsizetype size : {qsizetype(5 * 1024 * 1024), qsizetype(3 * 1024 * 1024)}) {
        SCOPED_TRACE(size);
        FormFixture fx;
        const QString id(size, QLatin1Char('w'));
        TForm1& f = fx.Create({.saveCheck = true, .id = id, .stations = {}});
        ASSERT_EQ(Probe(f).LoginId().size(), id.size());

        const QStringList loaded = fx.ViewLinesWith(QStringLiteral("환경설정 로드 완료"));
        ASSERT_EQ(loaded.size(), 1);
        EXPECT_LT(loaded[0].size(), 10000);
        EXPECT_TRUE(loaded[0].contains(QStringLiteral("[wwww"))) << loaded[0].left(200).toStdString();
        // The window still handles its own events.
        bool handled = false;
        QTimer::singleShot(0, &f, [&] { handled = true; });
        EXPECT_TRUE(WaitUntil([&] { return handled; }, 5000));

        fx.Destroy();
        if (size >= 4 * 1024 * 1024)
            continue;
        const QString file = QString::fromUtf8(fx.ReadFile(fx.HourFile(fx.clock.Now())));
        qsizetype line = -1;
        for (const QString& l : file.split(QStringLiteral("\r\n")))
            if (l.contains(QStringLiteral("환경설정 로드 완료")))
                line = l.size();
        EXPECT_GT(line, id.size()) << "the hour file holds the whole line";
    }
}

} // namespace
