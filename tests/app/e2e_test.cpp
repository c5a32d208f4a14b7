// The real relay program end to end: copied into a folder of its own with a settings
// file, started headless, it logs in to the simulator, registers every station of the
// test database or of the MODBUS collector on each tick, keeps its login alive, comes
// back by itself after the server restarts, and ends cleanly on SIGTERM with its start
// and end lines in the hour file.

#include "support/ChildProcess.h"
#include "support/ModbusPeers.h"
#include "support/RelayProgram.h"
#include "support/SimProcess.h"
#include "support/TestDb.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>

static void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

// The relay's server port is fixed; each test's simulator has an address of its own.
const QString kDbSimHost = QStringLiteral("127.0.0.156");
const QString kModbusSimHost = QStringLiteral("127.0.0.157");
constexpr quint16 kServerPort = 15010;
const QStringList kSimArgs{QStringLiteral("--id"), QStringLiteral("relay01"), QStringLiteral("--pw"),
                           QStringLiteral("0A0B"), QStringLiteral("--quiet")};

// The relay program in a temp folder of its own: settings file, defaults file, log
// folders and the single-instance lock all stay inside it.
class RelayProcess {
public:
    ::testing::AssertionResult Install(const SiteSettings& settings)
    {
        if (!dir_.isValid())
            return ::testing::AssertionFailure() << "no temp folder";
        const auto env = PrepareRelayFolder(dir_.path(), settings);
        if (!env)
            return ::testing::AssertionFailure() << "cannot put the relay program and its settings into "
                                                 << dir_.path().toStdString();
        env_ = *env;
        return ::testing::AssertionSuccess();
    }

    void Start()
    {
        QProcessEnvironment env = env_;
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.remove(QStringLiteral("DISPLAY"));  // no real companion window to notify
        ChildOptions options;
        options.env = env;
        options.workingDirectory = dir_.path();
        options.channels = QProcess::MergedChannels;
        process_ = std::make_unique<ChildProcess>(ExePath(), QStringList{}, options);
    }

    bool Running() const { return process_ && process_->Process().state() == QProcess::Running; }

    // SIGTERM, then the exit code (-1 when it crashed or would not end).
    int Terminate()
    {
        QProcess& p = process_->Process();
        p.terminate();
        if (!SimProcess::SpinUntil([&] { return p.state() == QProcess::NotRunning; }, 10000)) {
            process_->Kill();
            return -1;
        }
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }

    QString Output() { return process_ ? QString::fromUtf8(process_->Output()) : QString(); }

    // Every hour file, oldest first (a run may cross an hour).
    QList<QByteArray> HourFiles() const
    {
        QList<QByteArray> out;
        const QDir root(dir_.path());
        for (const QString& day : root.entryList({QStringLiteral("Log????????")}, QDir::Dirs, QDir::Name)) {
            const QDir d(root.filePath(day));
            for (const QString& hour : d.entryList({QStringLiteral("Log(*).LOG")}, QDir::Files, QDir::Name)) {
                QFile f(d.filePath(hour));
                if (f.open(QIODevice::ReadOnly))
                    out << f.readAll();
            }
        }
        return out;
    }

private:
    QString ExePath() const { return dir_.filePath(QStringLiteral("norva-dudazur")); }
    QTemporaryDir dir_;
    QProcessEnvironment env_;
    std::unique_ptr<ChildProcess> process_;
};

// A site that saves its logs and runs by itself, a tick every second.
SiteSettings Site(int mode, const QString& serverIp, std::vector<std::pair<int, QString>> stations)
{
    return {.saveCheck = true,
            .autoCheck = true,
            .interval = QStringLiteral("1"),
            .id = QStringLiteral("relay01"),
            .ip = serverIp,
            .mode = mode,
            .stations = std::move(stations)};
}

QString Type(const QJsonObject& r) { return r.value("type").toString(); }
QJsonObject Fields(const QJsonObject& r) { return r.value("fields").toObject(); }

qsizetype IndexOf(const QList<QJsonObject>& requests, const QString& type, qsizetype from = 0)
{
    for (qsizetype i = from; i < requests.size(); ++i)
        if (Type(requests[i]) == type)
            return i;
    return -1;
}

qsizetype CountFrom(const QList<QJsonObject>& requests, const QString& type, qsizetype from)
{
    return std::count_if(requests.begin() + std::min(from, requests.size()), requests.end(),
                         [&](const QJsonObject& r) { return Type(r) == type; });
}

QDateTime RecordTime(const QJsonObject& r)
{
    return QDateTime::fromString(r.value("time").toString(), Qt::ISODateWithMs);
}

struct Expected {
    int area;
    QString name;
    int pm10, pm25;
    double ct, rh;
};

// The login was accepted before anything else, and the registrations run through the
// stations in table order with each station's values.
void ExpectLoginThenRegistrations(const QList<QJsonObject>& requests, const QList<Expected>& stations)
{
    ASSERT_FALSE(requests.isEmpty());
    EXPECT_EQ(Type(requests[0]), QStringLiteral("MSG_BIND"));
    EXPECT_EQ(requests[0].value("answer").toString(), QStringLiteral("MSG_BIND_ACK"));
    EXPECT_EQ(Fields(requests[0]).value("loginId").toString(), QStringLiteral("relay01"));
    QList<QJsonObject> adds;
    for (const QJsonObject& r : requests) {
        EXPECT_TRUE(r.value("valid").toBool()) << r.value("problem").toString().toStdString();
        if (Type(r) == QLatin1String("MSG_ADD"))
            adds << r;
    }
    ASSERT_GE(adds.size(), 2 * stations.size());
    for (qsizetype i = 0; i < adds.size(); ++i) {
        SCOPED_TRACE(i);
        const Expected& e = stations[i % stations.size()];
        const QJsonObject f = Fields(adds[i]);
        EXPECT_EQ(adds[i].value("answer").toString(), QStringLiteral("MSG_ADD_ACK"));
        EXPECT_EQ(f.value("nArea").toInt(), e.area);
        EXPECT_EQ(f.value("szStationName").toString(), e.name);
        EXPECT_EQ(f.value("nPm10Value").toInt(), e.pm10);
        EXPECT_EQ(f.value("nPm25Value").toInt(), e.pm25);
        EXPECT_DOUBLE_EQ(f.value("fCtValue").toDouble(), e.ct);
        EXPECT_DOUBLE_EQ(f.value("fRhValue").toDouble(), e.rh);
        EXPECT_EQ(f.value("szMangName").toString(), QStringLiteral("0"));
        EXPECT_EQ(f.value("szDataTerm").toString(), QStringLiteral("0"));
        EXPECT_TRUE(QDateTime::fromString(f.value("szDataTime").toString(), QStringLiteral("yyyy-MM-dd hh:mm:ss"))
                        .isValid())
            << f.value("szDataTime").toString().toStdString();
    }
}

// The server restarts: the relay notices the drop, reconnects on a later tick, logs in
// again and goes on registering.
void ExpectRecoveryAfterRestart(SimProcess& sim, int stations)
{
    const qsizetype before = sim.Requests().size();
    ASSERT_TRUE(sim.Restart()) << sim.Output().toStdString();
    ASSERT_TRUE(sim.WaitForRecords(
        [&](const QList<QJsonObject>&) {
            const QList<QJsonObject> r = sim.Requests();
            const qsizetype bind = IndexOf(r, QStringLiteral("MSG_BIND"), before);
            return bind >= 0 && CountFrom(r, QStringLiteral("MSG_ADD"), bind) >= 2 * stations;
        },
        15000))
        << sim.Output().toStdString();
    const QList<QJsonObject> after = sim.Requests().mid(before);
    EXPECT_EQ(Type(after[0]), QStringLiteral("MSG_BIND")) << "the first request after the restart is the login";
    EXPECT_EQ(after[0].value("answer").toString(), QStringLiteral("MSG_BIND_ACK"));
}

void ExpectCleanEnd(RelayProcess& relay)
{
    EXPECT_EQ(relay.Terminate(), 0) << relay.Output().toStdString();
    const QList<QByteArray> files = relay.HourFiles();
    ASSERT_FALSE(files.isEmpty());
    const QByteArray all = files.join();
    EXPECT_TRUE(files.first().contains("] Make New File\r\n")) << files.first().left(200).toStdString();
    EXPECT_TRUE(files.first().contains("\r\nProgram START : ")) << files.first().left(200).toStdString();
    EXPECT_TRUE(files.last().contains("\r\nProgram END : ")) << files.last().right(200).toStdString();
    EXPECT_TRUE(files.last().endsWith("\r\n"));
    EXPECT_EQ(all.count('\n'), all.count("\r\n")) << "every line ends with CR LF";
}

// ---- database mode ----

class E2eDbTest : public TestDbFixture {};

TEST_F(E2eDbTest, RelayRegistersEveryDatabaseStationKeepsItsLoginAliveAndComesBackAfterAServerRestart)
{
    Db().CreateRealTime();
    Db().InsertRealTime("101동", "26/12/21.5/40/0/0");
    Db().InsertRealTime("102동", "27/13/22.5/41/0/0");
    Db().InsertRealTime("103동", "28/14/-3.5/42/0/0");
    const QList<Expected> stations{{1, "101동", 26, 12, 21.5, 40}, {2, "102동", 27, 13, 22.5, 41},
                                   {3, "103동", 28, 14, -3.5, 42}};
    SimProcess sim(kDbSimHost, kServerPort, kSimArgs);
    ASSERT_TRUE(sim.Start()) << sim.Output().toStdString();
    RelayProcess relay;
    SiteSettings site = Site(1, kDbSimHost, {{9, QStringLiteral("설정동")}});
    site.db = Db().Params();
    ASSERT_TRUE(relay.Install(site));
    relay.Start();

    ASSERT_TRUE(sim.WaitForRecords(
        [&](const QList<QJsonObject>&) { return CountFrom(sim.Requests(), QStringLiteral("MSG_ADD"), 0) >= 6; },
        15000))
        << relay.Output().toStdString();
    ExpectLoginThenRegistrations(sim.Requests(), stations);

    // The keep-alive period is 30 s and the program has no way to shorten it: this one
    // test waits for the first keep-alive of its login.
    ASSERT_TRUE(sim.WaitForRecords(
        [&](const QList<QJsonObject>&) { return IndexOf(sim.Requests(), QStringLiteral("MSG_ALIVE")) >= 0; }, 40000))
        << relay.Output().toStdString();
    {
        const QList<QJsonObject> r = sim.Requests();
        const QJsonObject& alive = r[IndexOf(r, QStringLiteral("MSG_ALIVE"))];
        EXPECT_EQ(alive.value("answer").toString(), QStringLiteral("MSG_ALIVE_ACK"));
        EXPECT_GE(RecordTime(r[0]).msecsTo(RecordTime(alive)), 29000) << "keep-alive before its period";
        // Registrations went on all the while.
        EXPECT_GE(CountFrom(r, QStringLiteral("MSG_ADD"), 0), 3 * 20);
        ExpectLoginThenRegistrations(r, stations);
    }

    ExpectRecoveryAfterRestart(sim, 3);
    ASSERT_TRUE(relay.Running()) << relay.Output().toStdString();
    ExpectCleanEnd(relay);
}

// ---- MODBUS mode ----

TEST(E2eModbusTest, RelayRegistersEveryCollectorStationAndComesBackAfterAServerRestart)
{
    // Station n: PM2.5 in the register at 3n - 2, PM10 at 3n - 1.
    ModbusPeer collector;
    ASSERT_TRUE(collector.StartServer(QStringLiteral("127.0.0.1"), 502,
                                      {{1, 11}, {2, 21}, {4, 12}, {5, 22}, {7, 13}, {8, 23}}, 30));
    SimProcess sim(kModbusSimHost, kServerPort, kSimArgs);
    ASSERT_TRUE(sim.Start()) << sim.Output().toStdString();
    RelayProcess relay;
    ASSERT_TRUE(relay.Install(Site(0, kModbusSimHost,
                                   {{1, QStringLiteral("101동")}, {2, QStringLiteral("102동")}, {3, QStringLiteral("103동")}})));
    relay.Start();

    ASSERT_TRUE(sim.WaitForRecords(
        [&](const QList<QJsonObject>&) { return CountFrom(sim.Requests(), QStringLiteral("MSG_ADD"), 0) >= 6; },
        15000))
        << relay.Output().toStdString() << collector.Output().toStdString();
    // The temperature and humidity boxes keep their "0": the collector gives only dust.
    ExpectLoginThenRegistrations(sim.Requests(), {{1, "101동", 21, 11, 0, 0}, {2, "102동", 22, 12, 0, 0},
                                                  {3, "103동", 23, 13, 0, 0}});

    ExpectRecoveryAfterRestart(sim, 3);
    ASSERT_TRUE(relay.Running()) << relay.Output().toStdString();
    ExpectCleanEnd(relay);
}

} // namespace
