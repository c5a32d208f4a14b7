// Cost of the collection cycle per station, next to the bare work it cannot avoid.
//
// The relay's window runs its real interval tick over 200 stations against the test
// MariaDB (database mode) or a pymodbus collector (MODBUS mode), registering each
// reading with a logged-in simulator. The baseline, measured in the same run against the
// same peers, does only what no relay can skip:
//   database mode: one prepared query by station name through DbClient, plus one
//                  140-byte send on an already connected socket to the simulator;
//   MODBUS mode:   connect, 12-byte request, 15-byte answer, close (BlockingTcpClient),
//                  plus the same 140-byte send.
// The pause between stations is set to 0: it is a fixed wait, not work, and would only
// add 200 x 50 ms to both sides of the comparison.
//
// Needs the test MariaDB (DUDAZUR_TEST_DB_* variables) and /usr/bin/python3 with
// pymodbus; bench/run.sh provides both and runs this program.

#include "support/FormFixture.h"
#include "support/Form1Probe.h"
#include "support/ModbusPeers.h"
#include "support/SimProcess.h"
#include "support/TestDb.h"

#include "collect/ModbusFrame.h"
#include "dudazur/packet/Packet.h"
#include "platform/BlockingTcpClient.h"
#include "platform/Error.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QLineEdit>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

constexpr int kStations = 200;
constexpr int kRounds = 15;
const QString SIM_HOST = QStringLiteral("127.0.0.159");
const QString COLLECTOR_HOST = QStringLiteral("127.0.0.160");
constexpr quint16 SIM_PORT = 15010;
constexpr quint16 COLLECTOR_PORT = 15502;
const QString kReadingQuery = QStringLiteral("SELECT * FROM real_time WHERE BlinkerName = ?");

QStringList breakdown_;

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

long PeakRssKiB()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

QString StationName(int i) { return QStringLiteral("%1동").arg(100 + i); }

// A plain blocking socket to the simulator for the baseline's sends; the simulator's
// answers are drained without waiting so its buffers never fill.
class RawSender {
public:
    bool Connect(const QString& host, quint16 port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        ::inet_pton(AF_INET, host.toLatin1().constData(), &sa.sin_addr);
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    }
    ~RawSender()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    void Send(const AddPacket& p) { (void)!::send(fd_, p.data(), p.size(), MSG_NOSIGNAL); }
    void Drain()
    {
        char buf[4096];
        while (::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
    }

private:
    int fd_ = -1;
};

struct Result {
    const char* mode;
    std::vector<double> relayMsPerStation, baseMsPerStation;
};

// The window in a temp folder, logged in to the simulator, with log saving on as on site.
TForm1& MakeRelay(FormFixture& fx, int mode, const DbParams* db)
{
    QString ini = QStringLiteral("[Check]\nDebugCheck=0\nSaveCheck=1\nAutoCheck=1\n"
                                 "[Interval]\nInterval=600\n"
                                 "[Login]\nID=gwuser\nPW=0A0B\n"
                                 "[IP]\nIP=%1\n"
                                 "[CollectMode]\nMode=%2\n[SYSTEM]\n")
                      .arg(SIM_HOST)
                      .arg(mode);
    if (db)
        ini += QStringLiteral("[DB]\nIP=%1\nPort=%2\nID=%3\nPW=%4\nDataBase=%5\n")
                   .arg(db->Host)
                   .arg(db->Port)
                   .arg(db->User, db->Password, db->Database);
    fx.WriteSettings(ini);
    TForm1& f = fx.Create([](TForm1Env& env) {
        env.ServerPort = SIM_PORT;
        env.ModbusHost = COLLECTOR_HOST;
        env.ModbusPort = COLLECTOR_PORT;
        env.StationPauseMs = 0;
    });
    f.tmrInitTimer();
    if (!WaitUntil([&] { return Probe(f).FIsBound(); }, 10000))
        throw Error(QStringLiteral("the relay did not log in to the simulator"));
    return f;
}

// Alternates relay ticks and baseline rounds so that both see the same machine load.
void Measure(Result& r, TForm1& f, const std::function<void()>& baselineRound)
{
    Probe(f).RunTick();  // warm-up
    SpinFor(200);
    baselineRound();
    for (int round = 0; round < kRounds; ++round) {
        QElapsedTimer t;
        t.start();
        Probe(f).RunTick();
        Probe(f).FlushView();  // the view shows the tick's lines once per turn of the event loop
        r.relayMsPerStation.push_back(t.nsecsElapsed() / 1e6 / kStations);
        SpinFor(150);  // the server's answers are handled between ticks, as on site
        t.restart();
        baselineRound();
        r.baseMsPerStation.push_back(t.nsecsElapsed() / 1e6 / kStations);
        SpinFor(50);
    }
}

Result DatabaseMode(const AddPacket& packet)
{
    Result r{"database (MariaDB)", {}, {}};
    TestDatabase db;
    db.CreateRealTime();
    for (int i = 1; i <= kStations; ++i)
        db.InsertRealTime(StationName(i), QStringLiteral("%1/%2/21.5/40/0/0").arg(20 + i % 50).arg(10 + i % 30));
    FormFixture fx;
    const DbParams params = db.Params();
    TForm1& f = MakeRelay(fx, 1, &params);
    if (Probe(f).StName().size() != static_cast<std::size_t>(kStations))
        throw Error(QStringLiteral("the relay loaded %1 stations").arg(Probe(f).StName().size()));

    // Where the relay's time goes, one part at a time, over 200 calls each.
    auto perCall = [&](const std::function<void(int)>& call) {
        QElapsedTimer t;
        t.start();
        for (int i = 1; i <= kStations; ++i)
            call(i);
        return t.nsecsElapsed() / 1e6 / kStations;
    };
    SpinFor(200);
    breakdown_ << QStringLiteral("  one log line (AddLog): %1 ms")
                      .arg(perCall([&](int i) { f.AddLog(Probe(f).Prefix() + QStringLiteral("bench line %1").arg(i)); }), 0, 'f', 3);
    breakdown_ << QStringLiteral("  registration only (addBtnClick): %1 ms").arg(perCall([&](int) { f.addBtnClick(); }), 0, 'f', 3);
    SpinFor(200);
    breakdown_ << QStringLiteral("  send only (window's socket, 140 bytes): %1 ms")
                      .arg(perCall([&](int) { Probe(f).BenchServerSocket().Socket()->SendBuf(packet.data(), static_cast<int>(packet.size())); }), 0, 'f', 3);
    breakdown_ << QStringLiteral("  panel fields (7 SetText, shown at once): %1 ms").arg(perCall([&](int i) {
        Form1Probe p(f);
        for (QLineEdit* e : {p.nArea(), p.szStationName(), p.szDataTime(), p.nPm10Value(), p.nPm25Value(), p.fCtValue(),
                             p.fRhValue()})
            p.BenchSetText(e, QString::number(i));
        p.FlushView();
    }), 0, 'f', 3);
    SpinFor(200);
    breakdown_ << QStringLiteral("  whole read of one station (readBtnClick): %1 ms").arg(perCall([&](int i) {
        Probe(f).BenchSelectStation(i - 1);
        f.readBtnClick();
    }), 0, 'f', 3);
    SpinFor(200);
    breakdown_ << QStringLiteral("  query only (window's DbClient): %1 ms")
                      .arg(perCall([&](int i) { Probe(f).BenchDb().QueryText(kReadingQuery, StationName(i)); }), 0, 'f', 3);
    SpinFor(200);

    DbClient client;
    client.Open(params);
    RawSender sender;
    if (!sender.Connect(SIM_HOST, SIM_PORT))
        throw Error(QStringLiteral("baseline cannot connect to the simulator"));
    Measure(r, f, [&] {
        for (int i = 1; i <= kStations; ++i) {
            const DbResult rows = client.QueryText(kReadingQuery, StationName(i));
            volatile qsizetype keep = rows.Text(0, QStringLiteral("SensorData")).size();
            (void)keep;
            sender.Send(packet);
        }
        sender.Drain();
    });
    return r;
}

Result ModbusMode(const AddPacket& packet)
{
    Result r{"MODBUS TCP (pymodbus)", {}, {}};
    QMap<int, int> registers;
    for (int id = 1; id <= kStations; ++id) {
        registers[3 * id - 2] = 10 + id % 30;
        registers[3 * id - 1] = 20 + id % 50;
    }
    ModbusPeer collector;
    const ::testing::AssertionResult up = collector.StartServer(COLLECTOR_HOST, COLLECTOR_PORT, registers, 3 * kStations);
    if (!up)
        throw Error(QString::fromStdString(up.message()) + collector.Output());

    FormFixture fx;
    TForm1& f = MakeRelay(fx, 0, nullptr);
    // The settings file holds at most ten stations; the table itself has no such bound.
    StationTable table;
    for (int id = 1; id <= kStations; ++id)
        table.push_back({id, StationName(id)});
    Probe(f).BenchUseStations(table);

    RawSender sender;
    if (!sender.Connect(SIM_HOST, SIM_PORT))
        throw Error(QStringLiteral("baseline cannot connect to the simulator"));
    BlockingTcpClient client;
    client.Host = COLLECTOR_HOST;
    client.Port = COLLECTOR_PORT;
    client.ConnectTimeoutMs = 2000;
    client.ReadTimeoutMs = 2000;
    Measure(r, f, [&] {
        for (int id = 1; id <= kStations; ++id) {
            client.Connect();
            client.Write(BuildReadHoldingRequest(3 * id - 3));
            const QByteArray answer = client.ReadExact(MODBUS_ANSWER_SIZE);
            client.Disconnect();
            volatile int keep = answer.size();
            (void)keep;
            sender.Send(packet);
        }
        sender.Drain();
    });
    const QStringList failures = [&] {
        QStringList out;
        for (const QString& l : fx.ViewMessages())
            if (l.contains(QStringLiteral("수집 실패")))
                out << l;
        return out;
    }();
    if (!failures.isEmpty())
        throw Error(QStringLiteral("relay reads failed: ") + failures.first());
    return r;
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    if (!testdb::ServerParams()) {
        std::fprintf(stderr, "%s\n", testdb::MissingMessage().toLocal8Bit().constData());
        return 2;
    }

    AddFields fields;
    fields.nArea = QStringLiteral("1");
    fields.szDataTime = QStringLiteral("2026-12-15 13:00:00");
    fields.szMangName = fields.szDataTerm = QStringLiteral("0");
    fields.szStationName = StationName(1);
    fields.nPm10Value = QStringLiteral("26");
    fields.nPm25Value = QStringLiteral("12");
    fields.fCtValue = QStringLiteral("21.5");
    fields.fRhValue = QStringLiteral("40");
    fields.fO3Value = fields.fNo2Value = fields.fUvValue = QStringLiteral("0");
    const AddPacket packet = BuildAdd(fields);

    SimProcess sim(SIM_HOST, SIM_PORT, {QStringLiteral("--quiet")});
    if (!sim.Start()) {
        std::fprintf(stderr, "simulator: %s\n", sim.Output().toLocal8Bit().constData());
        return 2;
    }

    std::vector<Result> results;
    try {
        results.push_back(DatabaseMode(packet));
        results.push_back(ModbusMode(packet));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cycle_bench: %s\n", ExceptionMessage(e).toLocal8Bit().constData());
        return 1;
    }

    std::printf("Collection cycle, %d stations, %d ticks per mode, pause between stations 0 ms\n", kStations,
                kRounds);
    std::printf("%-24s %16s %16s %8s %6s\n", "mode", "relay ms/station", "base ms/station", "ratio", "goal");
    bool met = true;
    for (const Result& r : results) {
        const double relay = Median(r.relayMsPerStation);
        const double base = Median(r.baseMsPerStation);
        const double ratio = relay / base;
        met = met && ratio <= 1.5;
        std::printf("%-24s %16.3f %16.3f %8.2f %6s\n", r.mode, relay, base, ratio, ratio <= 1.5 ? "<=1.5" : "MISSED");
        std::printf("%-24s tick median %.1f ms (relay min %.3f, max %.3f ms/station)\n", "", relay * kStations,
                    *std::min_element(r.relayMsPerStation.begin(), r.relayMsPerStation.end()),
                    *std::max_element(r.relayMsPerStation.begin(), r.relayMsPerStation.end()));
    }
    std::printf("database mode, the relay's parts per call:\n%s\n", breakdown_.join('\n').toUtf8().constData());
    std::printf("peak memory of the process (VmHWM): %ld KiB\n", PeakRssKiB());
    return met ? 0 : 3;
}
