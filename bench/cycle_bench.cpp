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
// The pause between stations is set to 0 for the wall-time comparison: it is a fixed
// wait, not work, and would only add 200 x 50 ms to both sides. A walk without pauses
// refreshes the window less often than one on site, so a second comparison runs both
// sides with the site's 50 ms pause after every station: the wall time beyond the pauses
// (what a server sees between two registrations, less the pause: the relay's is mostly how
// late its timer wakes it, the baseline's how late its sleep ends) and the CPU time.
//
// The relay uses its real companion notifier. Run offscreen (no $DISPLAY: no companion is
// ever found) or on an X display given by $DISPLAY with QT_QPA_PLATFORM=xcb, where
// bench/run.sh puts 200 other windows and the companion's window. Each mode is measured at
// 10, 200 and 5,000 stations; next to the wall time per station stands the CPU time the
// relay's process spent per station (getrusage), which must not grow with the table.
// Last, the relay program itself walks 200 stations with the 50 ms pause, three times: the
// median CPU time per registration and the highest peak resident memory (VmHWM) are read.
// With --program-only that is all it measures. With --site-rounds N it compares only at the
// site's pace, N walks of each side, and shows each relay walk next to the baseline walk
// after it.
//
// Needs the test MariaDB (DUDAZUR_TEST_DB_* variables) and /usr/bin/python3 with
// pymodbus; bench/run.sh provides both and runs this program.

#include "BenchSite.h"
#include "support/FormFixture.h"
#include "support/Form1Probe.h"
#include "support/ModbusPeers.h"
#include "support/RelayProgram.h"
#include "support/SimProcess.h"
#include "support/TestDb.h"

#include "collect/ModbusFrame.h"
#include "dudazur/packet/Packet.h"
#include "platform/BlockingTcpClient.h"
#include "platform/CompanionNotifier.h"
#include "platform/Error.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QThread>
#include <QHostAddress>
#include <QJsonObject>
#include <QLineEdit>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

constexpr int kStations = 200;  // the table of the main comparison and the breakdown
constexpr int kSitePauseMs = 50;  // the pause after each station on site
// Walks at the site's pace, each side: the time beyond the pause is a millisecond or so,
// mostly how late a wait ends, and one walk can differ from the next by a third.
constexpr int kSiteRounds = 5;
const std::vector<std::pair<int, int>> kSizes{{10, 40}, {200, 15}, {5000, 3}};  // stations, ticks
const QString kSimHost = QStringLiteral("127.0.0.159");
const QString kCollectorHost = QStringLiteral("127.0.0.160");
constexpr quint16 kSimPort = 15010;
constexpr quint16 kCollectorPort = 15502;
const QString kReadingQuery = QStringLiteral("SELECT * FROM real_time WHERE BlinkerName = ?");

QStringList breakdown_;

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double CpuMs()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

long PeakRssKiB(const QString& pid = QStringLiteral("self"))
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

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
    int stations;
    int pauseMs = 0;
    std::vector<double> relayMsPerStation, baseMsPerStation, relayCpuMsPerStation, baseCpuMsPerStation;
};

// What the baseline does for one station (the bare read and send), and after a round.
struct Baseline {
    std::function<void(int)> station;
    std::function<void()> afterRound;
};

// The window in a temp folder, logged in to the simulator, with log saving on as on site,
// shown as on a site PC where the operator left it open.
TForm1& MakeRelay(FormFixture& fx, int mode, const DbParams* db, int pauseMs = 0)
{
    const SiteSettings site = BenchWindowSite(kSimHost, mode, db ? std::optional<DbParams>(*db) : std::nullopt);
    TForm1& f = fx.Create(site, [pauseMs](TForm1Env& env) {
        env.notifier = nullptr;  // the real one, on $DISPLAY when there is one
        // The real clock as well: the fixture's settable one holds a local time, which
        // asks the C library (and the zone file on disk) at every log line, where the
        // relay's own clock does so once a second.
        env.clock = nullptr;
        env.ServerPort = kSimPort;
        env.ModbusHost = kCollectorHost;
        env.ModbusPort = kCollectorPort;
        env.StationPauseMs = pauseMs;
    });
    f.show();
    f.tmrInitTimer();
    if (!WaitUntil([&] { return Probe(f).FIsBound(); }, 10000))
        throw Error(QStringLiteral("the relay did not log in to the simulator"));
    return f;
}

// Alternates relay ticks and baseline rounds so that both see the same machine load. With
// a pause, both sides wait it after every station.
void Measure(Result& r, TForm1& f, int rounds, const Baseline& base)
{
    const int n = r.stations;
    auto baselineRound = [&] {
        for (int i = 1; i <= n; ++i) {
            base.station(i);
            if (r.pauseMs > 0)
                QThread::msleep(r.pauseMs);
        }
        base.afterRound();
    };
    if (r.pauseMs == 0) {
        Probe(f).RunTick();  // warm-up
        SpinFor(200);
        baselineRound();
    }
    for (int round = 0; round < rounds; ++round) {
        QElapsedTimer t;
        t.start();
        double cpu = CpuMs();
        Probe(f).RunTick();
        // The widgets follow a few times a second; the tick's last lines and fields are
        // drawn here, within the tick's time.
        Probe(f).FlushView();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest);
        r.relayMsPerStation.push_back(t.nsecsElapsed() / 1e6 / n);
        SpinFor(150);  // the server's answers are handled between ticks, as on site
        r.relayCpuMsPerStation.push_back((CpuMs() - cpu) / n);
        t.restart();
        cpu = CpuMs();
        baselineRound();
        r.baseMsPerStation.push_back(t.nsecsElapsed() / 1e6 / n);
        r.baseCpuMsPerStation.push_back((CpuMs() - cpu) / n);
        SpinFor(50);
    }
}

void Breakdown(TForm1& f, const AddPacket& packet);

Result DatabaseMode(const AddPacket& packet, int stations, int rounds, int pauseMs = 0)
{
    Result r{"database", stations, pauseMs, {}, {}, {}, {}};
    TestDatabase db;
    FillRealTime(db, stations);
    FormFixture fx;
    const DbParams params = db.Params();
    TForm1& f = MakeRelay(fx, 1, &params, pauseMs);
    if (Probe(f).StName().size() != static_cast<std::size_t>(stations))
        throw Error(QStringLiteral("the relay loaded %1 stations").arg(Probe(f).StName().size()));
    if (stations == kStations && pauseMs == 0)
        Breakdown(f, packet);

    DbClient client;
    client.Open(params);
    RawSender sender;
    if (!sender.Connect(kSimHost, kSimPort))
        throw Error(QStringLiteral("baseline cannot connect to the simulator"));
    Measure(r, f, rounds,
            {[&](int i) {
                 const DbResult rows = client.QueryText(kReadingQuery, StationName(i));
                 volatile qsizetype keep = rows.Text(0, QStringLiteral("SensorData")).size();
                 (void)keep;
                 sender.Send(packet);
             },
             [&] { sender.Drain(); }});
    return r;
}

// Where the relay's time goes in database mode, one part at a time, over 200 calls each.
void Breakdown(TForm1& f, const AddPacket& packet)
{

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
            p.SetText(e, QString::number(i));
        p.FlushView();
    }), 0, 'f', 3);
    SpinFor(200);
    breakdown_ << QStringLiteral("  whole read of one station (readBtnClick): %1 ms").arg(perCall([&](int i) {
        Probe(f).BenchSelectStation(i - 1);
        Probe(f).RunRead();
    }), 0, 'f', 3);
    SpinFor(200);
    breakdown_ << QStringLiteral("  query only (window's DbClient): %1 ms")
                      .arg(perCall([&](int i) {
                          bool done = false;
                          Probe(f).BenchDb().QueryText(kReadingQuery, StationName(i),
                                                       [&](const AsyncDbClient::Outcome&) { done = true; });
                          WaitUntil([&] { return done; }, 10000);
                      }), 0, 'f', 3);
    SpinFor(200);
}

Result ModbusMode(const AddPacket& packet, int stations, int rounds, int pauseMs = 0)
{
    const int kStations = stations;
    Result r{"MODBUS", stations, pauseMs, {}, {}, {}, {}};
    QMap<int, int> registers;
    for (int id = 1; id <= kStations; ++id) {
        registers[3 * id - 2] = 10 + id % 30;
        registers[3 * id - 1] = 20 + id % 50;
    }
    ModbusPeer collector;
    const ::testing::AssertionResult up = collector.StartServer(kCollectorHost, kCollectorPort, registers, 3 * kStations);
    if (!up)
        throw Error(QString::fromStdString(up.message()) + collector.Output());

    FormFixture fx;
    TForm1& f = MakeRelay(fx, 0, nullptr, pauseMs);
    // The settings file holds at most ten stations; the table itself has no such bound.
    StationTable table;
    for (int id = 1; id <= kStations; ++id)
        table.push_back({id, StationName(id)});
    Probe(f).BenchUseStations(table);

    RawSender sender;
    if (!sender.Connect(kSimHost, kSimPort))
        throw Error(QStringLiteral("baseline cannot connect to the simulator"));
    BlockingTcpClient client;
    client.Host = kCollectorHost;
    client.Port = kCollectorPort;
    client.ConnectTimeoutMs = 2000;
    client.ReadTimeoutMs = 2000;
    Measure(r, f, rounds,
            {[&](int id) {
                 client.Connect();
                 client.Write(BuildReadHoldingRequest(3 * id - 3));
                 const QByteArray answer = client.ReadExact(kModbusAnswerSize);
                 client.Disconnect();
                 volatile int keep = answer.size();
                 (void)keep;
                 sender.Send(packet);
             },
             [&] { sender.Drain(); }});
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

// The relay program itself, in a folder of its own with its settings file: database mode,
// the given stations, the 50 ms pause, log saving on, logged in to a simulator of its own
// that records each registration. Answers its peak resident memory once it has run a
// while, and its CPU time per registration once it is past start-up.
struct ProgramRun {
    long peakKiB = -1;
    double cpuMsPerStation = -1;
    int registered = 0;
};

// The scheduler's own count of the time each thread ran, in nanoseconds: the clock ticks
// of /proc/PID/stat are 10 ms each, a tenth of what a walk of 200 stations costs.
double ProcessCpuMs(const QString& pid)
{
    double ns = 0;
    QDirIterator tasks(QStringLiteral("/proc/%1/task").arg(pid), QDir::Dirs | QDir::NoDotAndDotDot);
    while (tasks.hasNext()) {
        QFile stat(tasks.next() + QStringLiteral("/schedstat"));
        if (stat.open(QIODevice::ReadOnly))
            ns += stat.readAll().split(' ').value(0).toDouble();
    }
    return ns / 1e6;
}

ProgramRun RunProgram(int stations)
{
    const QString host = QStringLiteral("127.0.0.161");
    SimProcess sim(host, kSimPort, {QStringLiteral("--quiet")});
    if (!sim.Start())
        throw Error(QStringLiteral("simulator for the relay program: ") + sim.Output());
    auto registrations = [&] { return static_cast<int>(Adds(sim).size()); };

    TestDatabase db;
    FillRealTime(db, stations);
    const DbParams p = db.Params();
    QTemporaryDir dir;
    const auto env = PrepareRelayFolder(dir.path(), SiteSettings::DatabaseSite(p, host));
    if (!env)
        throw Error(QStringLiteral("cannot set up the relay program (build the target norva-dudazur)"));
    QProcess relay;
    relay.setProgram(dir.path() + QStringLiteral("/norva-dudazur"));
    relay.setProcessEnvironment(*env);
    relay.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    relay.start();
    if (!relay.waitForStarted(5000))
        throw Error(QStringLiteral("the relay program did not start"));
    const QString pid = QString::number(relay.processId());
    ProgramRun run;
    if (!WaitUntil([&] { return registrations() > 0; }, 15000))
        throw Error(QStringLiteral("the relay program registered nothing"));
    const double cpu0 = ProcessCpuMs(pid);
    const int n0 = registrations();
    // One whole walk and a little more: the view and the hour file have seen 200 lines.
    SpinFor(stations * 50 + 2000);
    run.cpuMsPerStation = (ProcessCpuMs(pid) - cpu0) / std::max(1, registrations() - n0);
    run.peakKiB = PeakRssKiB(pid);
    run.registered = registrations();
    relay.terminate();  // ends after the walk under way
    if (!relay.waitForFinished(stations * 50 + 10000))
        relay.kill();
    relay.waitForFinished(3000);
    return run;
}

// The relay program three times, the median CPU and the highest peak: one run on a shared
// machine can be a fifth off either way. Prints its line; false when it could not be
// measured.
bool ReportProgram()
{
    ProgramRun program;
    try {
        std::vector<ProgramRun> runs;
        for (int i = 0; i < 3; ++i)
            runs.push_back(RunProgram(kStations));
        std::sort(runs.begin(), runs.end(),
                  [](const ProgramRun& a, const ProgramRun& b) { return a.cpuMsPerStation < b.cpuMsPerStation; });
        program = runs[1];
        for (const ProgramRun& r : runs)
            program.peakKiB = std::max(program.peakKiB, r.peakKiB);
    } catch (const std::exception& e) {
        std::printf("the relay program could not be measured: %s\n", ExceptionMessage(e).toUtf8().constData());
        return false;
    }
    std::printf("the relay program, %d stations, database mode, 50 ms pause: peak memory (VmHWM) %ld KiB %s, "
                "CPU %.3f ms per registration (%d registrations)\n",
                kStations, program.peakKiB, program.peakKiB >= 0 && program.peakKiB <= 40 * 1024 ? "(<=40 MB)" : "(MISSED 40 MB)",
                program.cpuMsPerStation, program.registered);
    return true;
}

// One full search of the window tree for a title no window has, as the relay runs it once
// per walk while the companion is not running.
double FullSearchMs()
{
    auto notifier = MakeX11CompanionNotifier(0);
    notifier->FindWindow(QStringLiteral("no such window"));  // connects
    QElapsedTimer t;
    t.start();
    constexpr int kSearches = 20;
    for (int i = 0; i < kSearches; ++i)
        notifier->FindWindow(QStringLiteral("no such window"));
    return t.nsecsElapsed() / 1e6 / kSearches;
}

} // namespace

int main(int argc, char** argv)
{
    // On a display (bench/run.sh sets DISPLAY and QT_QPA_PLATFORM=xcb) the window and the
    // companion notice use it; otherwise everything runs offscreen without one.
    const bool onDisplay = qEnvironmentVariableIsSet("DISPLAY") && qgetenv("QT_QPA_PLATFORM") == "xcb";
    if (!onDisplay) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        qunsetenv("DISPLAY");
    }
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    if (!testdb::ServerParams()) {
        std::fprintf(stderr, "%s\n", testdb::MissingMessage().toLocal8Bit().constData());
        return 2;
    }

    const QByteArray where = onDisplay ? "X display " + qgetenv("DISPLAY") + " (" + qgetenv("DUDAZUR_BENCH_DISPLAY_NOTE") + ")"
                                       : QByteArray("offscreen, no display");
    // Only the relay program, which brings its own simulator: bench/run.sh measures it once
    // more on the display with a window manager and a tray, where it starts hidden as on a desktop.
    if (QCoreApplication::arguments().contains(QStringLiteral("--program-only"))) {
        std::printf("The relay program, %s\n", where.constData());
        return ReportProgram() ? 0 : 1;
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

    SimProcess sim(kSimHost, kSimPort, {QStringLiteral("--quiet")});
    if (!sim.Start()) {
        std::fprintf(stderr, "simulator: %s\n", sim.Output().toLocal8Bit().constData());
        return 2;
    }

    // --site-rounds N: only the comparison at the site's pace, with N walks of each side
    // (each walk of 200 stations takes 10 s): the time beyond the pause moves from one walk
    // to the next by more than the relay's own part of it, and many walks settle it.
    const QStringList args = QCoreApplication::arguments();
    const qsizetype siteRoundsAt = args.indexOf(QStringLiteral("--site-rounds"));
    const bool siteOnly = siteRoundsAt >= 0;
    const int siteRounds = siteOnly ? std::max(1, args.value(siteRoundsAt + 1).toInt()) : kSiteRounds;

    std::vector<Result> results, paced;
    try {
        if (!siteOnly) {
            for (const auto& [stations, rounds] : kSizes)
                results.push_back(DatabaseMode(packet, stations, rounds));
            for (const auto& [stations, rounds] : kSizes)
                results.push_back(ModbusMode(packet, stations, rounds));
        }
        paced.push_back(DatabaseMode(packet, kStations, siteRounds, kSitePauseMs));
        paced.push_back(ModbusMode(packet, kStations, siteRounds, kSitePauseMs));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cycle_bench: %s\n", ExceptionMessage(e).toLocal8Bit().constData());
        return 1;
    }
    std::printf("Collection cycle, %s\n", where.constData());
    bool met = true;
    auto goal = [&met](double ratio) {
        met = met && ratio <= 1.2;
        return ratio <= 1.2 ? "<=1.2" : "MISSED";
    };
    if (!siteOnly) {
        std::printf("pause between stations 0 ms: wall time per station\n");
        std::printf("%-9s %8s %12s %12s %6s %6s %14s %14s\n", "mode", "stations", "relay ms/st", "base ms/st", "ratio",
                    "goal", "relay CPU ms/st", "base CPU ms/st");
    }
    for (const Result& r : results) {
        const double relay = Median(r.relayMsPerStation);
        const double base = Median(r.baseMsPerStation);
        std::printf("%-9s %8d %12.3f %12.3f %6.2f %6s %14.3f %14.3f\n", r.mode, r.stations, relay, base, relay / base,
                    goal(relay / base), Median(r.relayCpuMsPerStation), Median(r.baseCpuMsPerStation));
    }
    // Beyond the pause: what a server sees between two registrations, less the 50 ms; the
    // relay's answers, log and refreshes run inside the pause and count only if they delay
    // the next station. CPU time counts all of it.
    std::printf("pause between stations %d ms, as on site: wall time per station beyond the pause, and CPU time "
                "(median of %d walks of each side)\n",
                kSitePauseMs, siteRounds);
    std::printf("%-9s %8s %12s %12s %6s %6s %14s %14s %6s %6s\n", "mode", "stations", "relay ms/st", "base ms/st",
                "ratio", "goal", "relay CPU ms/st", "base CPU ms/st", "ratio", "goal");
    for (const Result& r : paced) {
        const double relayWall = Median(r.relayMsPerStation) - r.pauseMs;
        const double baseWall = Median(r.baseMsPerStation) - r.pauseMs;
        const double relay = Median(r.relayCpuMsPerStation);
        const double base = Median(r.baseCpuMsPerStation);
        std::printf("%-9s %8d %12.3f %12.3f %6.2f %6s %14.3f %14.3f %6.2f %6s\n", r.mode, r.stations, relayWall,
                    baseWall, relayWall / baseWall, goal(relayWall / baseWall), relay, base, relay / base,
                    goal(relay / base));
    }
    if (siteOnly) {
        // Each relay walk next to the baseline walk that followed it: what the machine did
        // in between moves both.
        for (const Result& r : paced) {
            QStringList ratios;
            for (std::size_t i = 0; i < r.relayMsPerStation.size(); ++i)
                ratios << QString::number((r.relayMsPerStation[i] - r.pauseMs) / (r.baseMsPerStation[i] - r.pauseMs), 'f', 2);
            std::printf("%s, walk by walk (relay / the baseline walk after it): %s\n", r.mode,
                        ratios.join(QStringLiteral(" ")).toUtf8().constData());
        }
        return met ? 0 : 3;
    }
    if (onDisplay)
        std::printf("one full search of the display for a missing companion (once per walk): %.2f ms\n", FullSearchMs());
    std::printf("database mode, 200 stations, the relay's parts per call:\n%s\n", breakdown_.join('\n').toUtf8().constData());
    std::printf("peak memory of this benchmark process (VmHWM): %ld KiB\n", PeakRssKiB());
    if (!ReportProgram())
        return 1;
    return met ? 0 : 3;
}
