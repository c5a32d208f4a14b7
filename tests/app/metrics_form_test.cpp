// The window's metrics file against real peers: what a walk leaves in it, when it is
// rewritten, the last file of a clean end, skipped stations, requests that are no
// registrations, and a folder that is not there. Loopback addresses 127.0.35.1..3 are
// this file's.

#include "support/Form1Probe.h"
#include "support/LinkSupport.h"
#include "support/ModbusPeers.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace {

// The tests spell this address out again in the expected server labels, so a change here must be
// made there too.
const QString kSimHost = QStringLiteral("127.0.35.1");
const QString kCollectorHost = QStringLiteral("127.0.35.2");
// Above 1023, so the peer can listen without special rights; Make hands the same port to the
// window.
constexpr quint16 kCollectorPort = 15502;
// Station n (address 3n - 3) has PM2.5 10 + n at 3n - 2 and PM10 20 + n at 3n - 1.
const QMap<int, int> kRegisters{{1, 11}, {2, 21}, {4, 12}, {5, 22}, {7, 13}, {8, 23}};

// Holds no copy of the file's contents: each check reads it from disk again, so it can be used
// inside a wait, and two checks in a row may see two different writes.
class MetricsFormTest : public ::testing::Test {
protected:
    // The folder must exist before this call if the start-up write is to succeed. The default
    // period of 30 s keeps the timer out of tests that look only at what an event writes.
    TForm1& Make(const QString& folder, int periodMs = 30000)
    {
        // With no second address set, the file must not name a server 2.
        const SiteSettings site{
            .ip = kSimHost,
            .stations = {{1, QStringLiteral("202동")}, {2, QStringLiteral("205동")}, {3, QStringLiteral("관리동")}},
            .metricsDir = folder,
        };
        TForm1& f = fx.Create(site, [periodMs](TForm1Env& env) {
            env.ModbusHost = kCollectorHost;
            env.ModbusPort = kCollectorPort;
            env.ModbusTimeoutMs = 1000;
            env.MetricsPeriodMs = periodMs;
        });
        // EXPECT, because ASSERT returns without a value and so cannot be used in a function that
        // returns a reference.
        EXPECT_TRUE(SettleStartup(f));
        return f;
    }
    QString Folder() const { return fx.Dir() + QStringLiteral("/textfile"); }
    QString File() const { return Folder() + QStringLiteral("/norva_dudazur.prom"); }
    // A file that is missing or cannot be opened gives an empty list, not a failure, so waiting on
    // Has simply goes on until the file is there.
    QList<QByteArray> Lines() const
    {
        QFile f(File());
        return f.open(QIODevice::ReadOnly) ? f.readAll().split('\n') : QList<QByteArray>();
    }
    // Compares whole lines, value included: "walks_total 1" does not pass for "walks_total 10".
    bool Has(const QByteArray& line) const { return Lines().contains(line); }
    std::string Text() const { return Lines().join('\n').toStdString(); }

    FormFixture fx;
};

TEST_F(MetricsFormTest, AWalkLeavesTheSiteInTheFileAndTheCleanEndWritesUpZero)
{
    ModbusPeer collector;
    // The block of 12 registers covers addresses 0 to 11, enough for station 3, which asks at 6
    // and needs 6 to 8.
    ASSERT_TRUE(collector.StartServer(kCollectorHost, kCollectorPort, kRegisters, 12));
    auto sim = StartSim(kSimHost, {"--id", "gwuser", "--pw", "0A0B"});
    ASSERT_TRUE(QDir().mkpath(Folder()));
    TForm1& f = Make(Folder(), 200);
    EXPECT_EQ(fx.ViewLinesWith(QStringLiteral("메트릭 파일: ") + File()).size(), 1);
    // Written at the start already.
    EXPECT_TRUE(Has("norva_dudazur_up 1")) << Text();
    EXPECT_TRUE(Has("norva_dudazur_walks_total 0")) << Text();
    bool version = false;
    // The fixed text before the version is 34 characters and after it 4, so a size over 40 asks
    // for a version of at least 3 characters.
    for (const QByteArray& l : Lines())
        version = version || (l.startsWith("norva_dudazur_build_info{version=\"") && l.endsWith("\"} 1") && l.size() > 40);
    EXPECT_TRUE(version) << Text();

    ASSERT_TRUE(ConnectAndBind(f));
    Probe(f).SetCheck(Probe(f).AutoCheck(), true);
    Probe(f).RunTick();
    // Written when the walk ended, not a period later.
    const QByteArray server = "{server=\"1\",address=\"127.0.35.1\"}";
    // Read without waiting, so this relies on the walk being over when RunTick returns.
    EXPECT_TRUE(Has("norva_dudazur_walks_total 1")) << Text();
    // Station 2 asks at 3 * 2 - 3 = 3: register 4 gives PM2.5 12 and register 5 gives PM10 22. The
    // three registrations are one per station. The explicit QByteArray gives the list a single
    // element type.
    for (const QByteArray& line :
         {"norva_dudazur_server_bound" + server + " 1", "norva_dudazur_server_connected" + server + " 1",
          "norva_dudazur_registrations_total" + server + " 3", "norva_dudazur_logins_total" + server + " 1",
          QByteArray("norva_dudazur_station_up{station=\"1\",name=\"202동\"} 1"),
          QByteArray("norva_dudazur_station_up{station=\"3\",name=\"관리동\"} 1"),
          QByteArray("norva_dudazur_station_pm10{station=\"2\",name=\"205동\"} 22"),
          QByteArray("norva_dudazur_station_pm25{station=\"2\",name=\"205동\"} 12"),
          QByteArray("norva_dudazur_source_up{mode=\"modbus\"} 1"), QByteArray("norva_dudazur_interval_seconds 10")})
        EXPECT_TRUE(Has(line)) << line.constData() << "\n" << Text();
    EXPECT_FALSE(Lines().join('\n').contains("temperature")) << "the collector gives no temperature";
    EXPECT_FALSE(Lines().join('\n').contains("server=\"2\"")) << "no server 2 configured";
    // The server's answer arrives on the event loop after the walk, hence the wait; its time is
    // not known beforehand, so only the name and labels are matched.
    ASSERT_TRUE(WaitUntil([&] {
        return Lines().join('\n').contains("norva_dudazur_server_last_answer_timestamp_seconds" + server);
    })) << Text();

    f.ExitBtnClick();
    EXPECT_TRUE(Has("norva_dudazur_up 0")) << Text();
    EXPECT_TRUE(Has("norva_dudazur_walks_total 1")) << Text();
    // Nothing says it is up again afterwards.
    ASSERT_TRUE(QFile::remove(File()));
    // Three periods of 200 ms: a timer still running after the exit would have put the file back.
    SpinFor(600);
    EXPECT_FALSE(QFile::exists(File()));
}

TEST_F(MetricsFormTest, ALinkChangeIsWrittenAtOnceAndTheFileAtLeastEveryPeriod)
{
    auto sim = StartSim(kSimHost, {"--id", "gwuser", "--pw", "0A0B"});
    ASSERT_TRUE(QDir().mkpath(Folder()));
    TForm1& f = Make(Folder(), 3000);
    // Ends in a space so that each check appends just the value.
    const QByteArray bound = "norva_dudazur_server_bound{server=\"1\",address=\"127.0.35.1\"} ";
    EXPECT_TRUE(Has(bound + "0")) << Text();

    // No walk and a period of 3 s: the login and the server's loss show well within it.
    ASSERT_TRUE(ConnectAndBind(f));
    // A change left to the timer could take up to 3 s to show; 1.4 s is less than half of that.
    EXPECT_TRUE(WaitUntil([&] { return Has(bound + "1"); }, 1400)) << Text();
    sim->Stop();
    EXPECT_TRUE(WaitUntil([&] { return Has(bound + "0"); }, 1400)) << Text();

    // With nothing happening the period writes it.
    ASSERT_TRUE(QFile::remove(File()));
    // The file may be removed anywhere within a period, so the wait is one whole period plus half
    // a second.
    EXPECT_TRUE(WaitUntil([&] { return QFile::exists(File()); }, 3500));
}

TEST_F(MetricsFormTest, StationsSkippedWhenTheCollectorIsGoneAreDown)
{
    // Held by pointer so that the test can end the collector between two walks.
    auto collector = std::make_unique<ModbusPeer>();
    ASSERT_TRUE(collector->StartServer(kCollectorHost, kCollectorPort, kRegisters, 12));
    auto sim = StartSim(kSimHost, {"--id", "gwuser", "--pw", "0A0B"});
    ASSERT_TRUE(QDir().mkpath(Folder()));
    TForm1& f = Make(Folder());
    ASSERT_TRUE(ConnectAndBind(f));
    Probe(f).SetCheck(Probe(f).AutoCheck(), true);
    Probe(f).RunTick();
    ASSERT_TRUE(Has("norva_dudazur_station_up{station=\"3\",name=\"관리동\"} 1")) << Text();

    // The first station's connect is refused; the other two are passed over.
    collector.reset();
    Probe(f).RunTick();
    // Being down and having failed are separate: station 1 was tried and counts a failure, while
    // station 3 was passed over and stays at 0. The PM10 of 23 is still the first walk's reading.
    for (const char* line : {"norva_dudazur_walks_total 2", "norva_dudazur_station_up{station=\"1\",name=\"202동\"} 0",
                             "norva_dudazur_station_up{station=\"2\",name=\"205동\"} 0",
                             "norva_dudazur_station_up{station=\"3\",name=\"관리동\"} 0",
                             "norva_dudazur_station_read_failures_total{station=\"1\",name=\"202동\"} 1",
                             "norva_dudazur_station_read_failures_total{station=\"3\",name=\"관리동\"} 0",
                             "norva_dudazur_source_up{mode=\"modbus\"} 0",
                             "norva_dudazur_station_pm10{station=\"3\",name=\"관리동\"} 23"})
        EXPECT_TRUE(Has(line)) << line << "\n" << Text();
}

TEST_F(MetricsFormTest, AnInformationRequestIsNoRegistration)
{
    auto sim = StartSim(kSimHost, {"--id", "gwuser", "--pw", "0A0B"});
    ASSERT_TRUE(QDir().mkpath(Folder()));
    TForm1& f = Make(Folder(), 300);
    ASSERT_TRUE(ConnectAndBind(f));
    f.reqBtnClick();
    ASSERT_TRUE(sim->WaitForRequests(2));
    sim->Stop();
    // The click below must find the relay already aware of the loss, or it could still try to send
    // to the server.
    ASSERT_TRUE(WaitUntil([&] { return !Probe(f).FIsBound(); }));

    // A registration by hand that no server can take.
    f.addBtnClick();
    const QByteArray server = "{server=\"1\",address=\"127.0.35.1\"}";
    // The old file would also show these zeros; only one written after the click proves that the
    // click counted nothing.
    ASSERT_TRUE(QFile::remove(File()));
    ASSERT_TRUE(WaitUntil([&] { return QFile::exists(File()); }));
    EXPECT_TRUE(Has("norva_dudazur_registrations_total" + server + " 0")) << Text();
    EXPECT_TRUE(Has("norva_dudazur_station_up{station=\"1\",name=\"202동\"} 0")) << Text();
}

TEST_F(MetricsFormTest, AFolderThatIsNotThereIsOneLineAndOneBoxUntilItIs)
{
    TForm1& f = Make(Folder(), 200);
    // Stops before the reason, which the test leaves open.
    const QString failed = QStringLiteral("메트릭 파일 기록 실패: ") + File() + QStringLiteral(": ");
    EXPECT_EQ(fx.ViewLinesWith(failed).size(), 1);
    // Long enough for three more periods of 200 ms, each meeting the same missing folder.
    SpinFor(700);
    EXPECT_EQ(fx.ViewLinesWith(failed).size(), 1) << "one line per episode";
    // ASSERT, since the next line indexes the first text.
    ASSERT_EQ(Probe(f).ErrorBoxTexts().size(), 1);
    EXPECT_TRUE(Probe(f).ErrorBoxTexts()[0].startsWith(failed));

    ASSERT_TRUE(QDir().mkpath(Folder()));
    ASSERT_TRUE(WaitUntil([&] { return QFile::exists(File()); }));
    // Further writes succeed meanwhile, and must not repeat the line about resuming.
    SpinFor(500);
    EXPECT_EQ(fx.ViewLinesWith(QStringLiteral("메트릭 파일 기록 재개: ") + File()).size(), 1);
    EXPECT_EQ(Probe(f).ErrorBoxTexts().size(), 1);
    EXPECT_TRUE(Has("norva_dudazur_up 1")) << Text();
}

TEST_F(MetricsFormTest, NoSettingNoFile)
{
    // A folder name of blanks alone counts as no setting.
    TForm1& f = fx.Create({.ip = kSimHost, .metricsDir = QStringLiteral("  ")});
    ASSERT_TRUE(SettleStartup(f));
    EXPECT_TRUE(fx.ViewLinesWith(QStringLiteral("메트릭")).isEmpty());
    // QDir::Hidden is needed for the second pattern, since names that begin with a dot are
    // otherwise left out of the listing.
    EXPECT_EQ(QDir(fx.Dir()).entryList({"*.prom", ".*.tmp"}, QDir::Files | QDir::Hidden), QStringList());
}

} // namespace
