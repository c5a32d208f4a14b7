// A source that hangs never holds the relay up. For each of three faults held for at least
// --hold seconds (default 65), at interval 2 s with two stations:
//   - database port that takes the connection and never answers;
//   - a real MariaDB frozen (SIGSTOP) in the middle of its walks;
//   - MODBUS collector at 127.0.0.1:502 that takes the request and never answers;
// it measures on the relay program itself the longest keep-alive gap (login -> first
// keep-alive, then between keep-alives, from the simulator's record) and the time from
// SIGTERM, sent while the fault lasts, to exit; and in the window of this process the
// event loop's worst lateness (a 10 ms timer) while the fault lasts, next to the healthy
// site's. Goals: gap <= 30.6 s, exit <= 0.5 s with code 0, lateness <= 100 ms.
//
//   source_fault_bench [--program PATH] [--hold S] [--window S] [--only NAME]
//
// Needs the test MariaDB scripts (scripts/lib/testdb.sh) and 127.0.0.1:502 free: run it
// in a network namespace of its own (/work/devtools/nsrun, or scripts/test's).

#include "support/FormFixture.h"
#include "support/Form1Probe.h"
#include "support/ModbusPeers.h"
#include "support/RelayProgram.h"
#include "support/SimProcess.h"
#include "support/TestDb.h"

#include "platform/Error.h"

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace {

QString gProgram = QStringLiteral(DUDAZUR_BINARY_DIR "/norva-dudazur");
int gHoldS = 65;
int gWindowS = 20;

const QString kSilentDbHost = QStringLiteral("127.0.0.181");
const QString kProgramSimHost = QStringLiteral("127.0.0.182");
const QString kWindowSimHost = QStringLiteral("127.0.0.183");
const QString kCollectorHost = QStringLiteral("127.0.0.1");
constexpr quint16 kSimPort = 15010;
constexpr quint16 kCollectorPort = 502;

QList<QDateTime> TimesOf(const SimProcess& sim, const QString& type)
{
    QList<QDateTime> out;
    for (const QJsonObject& r : sim.Requests())
        if (r.value(QStringLiteral("type")).toString() == type)
            out << QDateTime::fromString(r.value(QStringLiteral("time")).toString(), Qt::ISODateWithMs);
    return out;
}

// Two stations and a tick every 2 s.
SiteSettings Settings(int mode, const QString& serverIp, const DbParams& db)
{
    SiteSettings s = SiteSettings::DatabaseSite(db, serverIp);
    s.interval = QStringLiteral("2");
    s.mode = mode;
    s.stations = {{1, QStringLiteral("101동")}, {2, QStringLiteral("102동")}};
    return s;
}

// One fault: how to set the site up, and how to break it once the relay works.
struct Fault {
    QString name;
    int mode = 1;
    std::function<DbParams()> setUp;   // the database the settings name
    std::function<void()> breakIt;     // the fault begins
    std::function<void()> mend;        // the fault ends
};

struct ProgramRun {
    double longestGapS = 0;
    int gaps = 0;
    double exitMs = -1;
    int exitCode = -2;
};

ProgramRun RunProgram(const Fault& fault)
{
    ProgramRun run;
    SimProcess sim(kProgramSimHost, kSimPort, {QStringLiteral("--quiet")});
    if (!sim.Start())
        throw Error(QStringLiteral("simulator: ") + sim.Output());
    const DbParams db = fault.setUp();
    QTemporaryDir dir;
    auto env = PrepareRelayFolder(dir.path(), Settings(fault.mode, kProgramSimHost, db));
    if (!env)
        throw Error(QStringLiteral("cannot set up the relay program"));
    QFile::remove(dir.path() + QStringLiteral("/norva-dudazur"));
    QFile::copy(gProgram, dir.path() + QStringLiteral("/norva-dudazur"));
    env->insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env->remove(QStringLiteral("DISPLAY"));
    QProcess relay;
    relay.setProgram(dir.path() + QStringLiteral("/norva-dudazur"));
    relay.setProcessEnvironment(*env);
    relay.setStandardErrorFile(QProcess::nullDevice());
    relay.start();
    if (!relay.waitForStarted(5000))
        throw Error(QStringLiteral("the relay program did not start"));
    if (!WaitUntil([&] { return !TimesOf(sim, QStringLiteral("MSG_BIND")).isEmpty(); }, 30000))
        throw Error(QStringLiteral("the relay program did not log in"));
    SpinFor(3000);  // a walk or two before the fault
    fault.breakIt();
    QElapsedTimer held;
    held.start();
    // The stop comes in the middle of the relay's wait on the source: a moment after a
    // tick, while the fault lasts.
    WaitUntil([&] { return held.elapsed() >= gHoldS * 1000; }, gHoldS * 1000 + 5000);
    SpinFor(500);
    QElapsedTimer t;
    t.start();
    relay.terminate();
    if (!relay.waitForFinished(30000))
        relay.kill();
    run.exitMs = t.nsecsElapsed() / 1e6;
    run.exitCode = relay.exitStatus() == QProcess::NormalExit ? relay.exitCode() : -1;
    fault.mend();
    SpinFor(300);
    const QList<QDateTime> binds = TimesOf(sim, QStringLiteral("MSG_BIND"));
    QDateTime prev = binds.isEmpty() ? QDateTime() : binds.first();
    const QDateTime end = QDateTime::currentDateTime().addMSecs(-static_cast<qint64>(run.exitMs) - 300);
    for (const QDateTime& a : TimesOf(sim, QStringLiteral("MSG_ALIVE"))) {
        run.longestGapS = std::max(run.longestGapS, prev.msecsTo(a) / 1000.0);
        ++run.gaps;
        prev = a;
    }
    // The time since the last keep-alive counts too, up to the stop.
    run.longestGapS = std::max(run.longestGapS, prev.msecsTo(end) / 1000.0);
    return run;
}

// The window in this process at the same site: the worst lateness of a 10 ms timer over
// --window seconds while the fault lasts (or, with `healthy`, without it).
double WindowLateness(const Fault& fault, bool healthy)
{
    SimProcess sim(kWindowSimHost, kSimPort, {QStringLiteral("--quiet")});
    if (!sim.Start())
        throw Error(QStringLiteral("simulator: ") + sim.Output());
    const DbParams db = fault.setUp();
    FormFixture fx;
    TForm1& f = fx.Create(Settings(fault.mode, kWindowSimHost, db), [&](TForm1Env& env) {
        env.ServerPort = kSimPort;
        env.StationPauseMs = 50;
        env.clock = nullptr;
        env.ModbusHost = kCollectorHost;
        env.ModbusPort = kCollectorPort;
    });
    f.tmrInitTimer();
    if (!WaitUntil([&] { return Probe(f).FIsBound(); }, 30000))
        throw Error(QStringLiteral("the window did not log in"));
    SpinFor(3000);
    if (!healthy)
        fault.breakIt();
    double worst = 0;
    QElapsedTimer since;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    probe.setInterval(10);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        worst = std::max(worst, since.nsecsElapsed() / 1e6 - 10.0);
        since.restart();
    });
    since.start();
    probe.start();
    SpinFor(gWindowS * 1000);
    probe.stop();
    if (!healthy)
        fault.mend();
    fx.Destroy();
    return worst;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QString only;
    bool window = true, program = true;
    for (int i = 1; i < argc; ++i) {
        const QString a = QString::fromLocal8Bit(argv[i]);
        if (a == QLatin1String("--program") && i + 1 < argc)
            gProgram = QString::fromLocal8Bit(argv[++i]);
        else if (a == QLatin1String("--hold") && i + 1 < argc)
            gHoldS = std::atoi(argv[++i]);
        else if (a == QLatin1String("--window") && i + 1 < argc)
            gWindowS = std::atoi(argv[++i]);
        else if (a == QLatin1String("--only") && i + 1 < argc)
            only = QString::fromLocal8Bit(argv[++i]);
        else if (a == QLatin1String("--no-window"))
            window = false;
        else if (a == QLatin1String("--no-program"))
            program = false;
    }
    try {
        // The private database server that the frozen fault stops, with two stations.
        TestDbServer server;
        server.Start();
        std::unique_ptr<TestDatabase> db;
        auto healthyDb = [&] {
            if (!db) {
                db = std::make_unique<TestDatabase>(server.Params());
                db->CreateRealTime();
                db->InsertRealTime(QStringLiteral("101동"), QStringLiteral("12/8/21.5/40/0/0"));
                db->InsertRealTime(QStringLiteral("102동"), QStringLiteral("13/9/22.5/41/0/0"));
            }
            return db->Params();
        };
        QTcpServer silent;
        if (!silent.listen(QHostAddress(kSilentDbHost), 0))
            throw Error(QStringLiteral("no silent database port"));
        // Connections queue in the kernel; nobody takes them, nobody answers.
        silent.pauseAccepting();
        std::unique_ptr<ModbusPeer> collector;

        std::vector<Fault> faults;
        faults.push_back({QStringLiteral("db-silent"), 1,
                          [&] {
                              DbParams p = healthyDb();
                              p.Host = kSilentDbHost;
                              p.Port = silent.serverPort();
                              return p;
                          },
                          [] {}, [] {}});
        faults.push_back({QStringLiteral("db-frozen"), 1, healthyDb, [&] { server.Freeze(); }, [&] { server.Thaw(); }});
        faults.push_back({QStringLiteral("modbus-silent"), 0,
                          [&] {
                              collector = std::make_unique<ModbusPeer>();
                              if (!collector->StartServer(kCollectorHost, kCollectorPort, {{1, 15}, {2, 25}, {4, 16}, {5, 26}}, 9))
                                  throw Error(QStringLiteral("no collector: ") + collector->Output());
                              return healthyDb();
                          },
                          [&] {
                              collector = std::make_unique<ModbusPeer>();
                              if (!collector->StartFault(kCollectorHost, kCollectorPort, QStringLiteral("silent")))
                                  throw Error(QStringLiteral("no silent collector: ") + collector->Output());
                          },
                          [&] { collector.reset(); }});

        std::printf("relay program: %s; fault held %d s, window measured %d s\n", qPrintable(gProgram), gHoldS, gWindowS);
        if (window) {
            const double ms = WindowLateness(faults[1], true);
            std::printf("%-14s window: worst lateness of a 10 ms timer %.1f ms\n", "healthy (db)", ms);
            std::fflush(stdout);
        }
        for (const Fault& fault : faults) {
            if (!only.isEmpty() && fault.name != only)
                continue;
            if (program) {
                const ProgramRun r = RunProgram(fault);
                std::printf("%-14s program: longest keep-alive gap %.2f s (%d keep-alives), SIGTERM -> exit %.0f ms (code %d)\n",
                            qPrintable(fault.name), r.longestGapS, r.gaps, r.exitMs, r.exitCode);
                std::fflush(stdout);
            }
            if (window) {
                const double ms = WindowLateness(fault, false);
                std::printf("%-14s window: worst lateness of a 10 ms timer %.1f ms\n", qPrintable(fault.name), ms);
                std::fflush(stdout);
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "source_fault_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
