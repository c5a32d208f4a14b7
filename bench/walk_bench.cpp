// The walk never freezes the relay: with the real 50 ms pause between stations, in
// database mode at 200 and 3,000 stations, this measures
//   - the event loop's worst latency during a walk: a 10 ms repeating timer in the
//     window's own process records how late each of its events comes;
//   - the time one station's read and registration takes (the walk's time per station
//     less the pause), the figure the latency goal is set against;
//   - the keep-alive period actually kept during the walk (the MSG_ALIVE times in the
//     simulator's record file), when the walk lasts long enough for two of them;
//   - the time from SIGTERM to exit of the relay program itself, sent mid-walk.
// Goals: worst latency <= one station's read + 60 ms; keep-alive 30 +- 1 s; exit within
// one station's read + 0.5 s.
//
// Needs the test MariaDB (DUDAZUR_TEST_DB_* variables, scripts/lib/testdb.sh). The walk of
// 3,000 stations is cut after kLongWalkMs by switching automatic operation off (that ends
// it after the current station); 80 s hold two keep-alives after the login.

#include "BenchSite.h"
#include "support/FormFixture.h"
#include "support/Form1Probe.h"
#include "support/RelayProgram.h"
#include "support/SimProcess.h"
#include "support/TestDb.h"

#include "platform/Error.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

const QString kSimHost = QStringLiteral("127.0.0.162");
const QString kProgramSimHost = QStringLiteral("127.0.0.163");
constexpr quint16 kSimPort = 15010;
constexpr qint64 kLongWalkMs = 80000;

QList<QDateTime> TimesOf(const SimProcess& sim, const QString& type)
{
    QList<QDateTime> out;
    for (const QJsonObject& r : sim.Requests())
        if (r.value(QStringLiteral("type")).toString() == type)
            out << QDateTime::fromString(r.value(QStringLiteral("time")).toString(), Qt::ISODateWithMs);
    return out;
}

int Registrations(const SimProcess& sim) { return TimesOf(sim, QStringLiteral("MSG_ADD")).size(); }

struct WalkRun {
    int stations = 0;
    int walked = 0;
    double walkS = 0;
    double readMs = 0;  // per station, without the pause
    double worstLateMs = 0;
    double p99LateMs = 0;
    QList<double> alivePeriodsS;  // login -> first keep-alive, then between keep-alives
};

WalkRun MeasureWalk(int stations)
{
    WalkRun run;
    run.stations = stations;
    TestDatabase db;
    FillRealTime(db, stations);
    SimProcess sim(kSimHost, kSimPort, {QStringLiteral("--quiet")});
    if (!sim.Start())
        throw Error(QStringLiteral("simulator: ") + sim.Output());
    FormFixture fx;
    TForm1& f = fx.Create(BenchWindowSite(kSimHost, 1, db.Params()), [](TForm1Env& env) {
        env.ServerPort = kSimPort;
        env.StationPauseMs = 50;  // the real pause
        env.clock = nullptr;      // and the real clock
    });
    f.tmrInitTimer();
    if (!WaitUntil([&] { return Probe(f).FIsBound(); }, 10000))
        throw Error(QStringLiteral("the relay did not log in"));

    std::vector<double> late;
    QElapsedTimer since;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    probe.setInterval(10);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        if (Probe(f).Walking())
            late.push_back(std::max(0.0, since.nsecsElapsed() / 1e6 - 10.0));
        since.restart();
    });
    const int before = Registrations(sim);
    QElapsedTimer walk;
    walk.start();
    since.start();
    probe.start();
    f.tmrUpIntervalTimer();
    bool cut = false;
    WaitUntil([&] {
        if (!cut && walk.elapsed() > kLongWalkMs) {
            cut = true;
            Probe(f).SetCheck(Probe(f).AutoCheck(), false);
        }
        return !Probe(f).Walking();
    }, 400000);
    run.walkS = walk.elapsed() / 1000.0;
    probe.stop();
    sim.WaitForRecords([&](const QList<QJsonObject>&) { return true; }, 500);
    SpinFor(500);
    run.walked = Registrations(sim) - before;
    run.readMs = run.walkS * 1000.0 / std::max(1, run.walked) - 50.0;
    std::sort(late.begin(), late.end());
    if (!late.empty()) {
        run.worstLateMs = late.back();
        run.p99LateMs = late[late.size() * 99 / 100];
    }
    const QList<QDateTime> binds = TimesOf(sim, QStringLiteral("MSG_BIND"));
    const QList<QDateTime> alives = TimesOf(sim, QStringLiteral("MSG_ALIVE"));
    QDateTime prev = binds.isEmpty() ? QDateTime() : binds.last();
    for (const QDateTime& a : alives) {
        if (prev.isValid())
            run.alivePeriodsS << prev.msecsTo(a) / 1000.0;
        prev = a;
    }
    fx.Destroy();
    return run;
}

// The relay program, database mode, interval 1 s: SIGTERM once it is well into a walk.
double SigtermToExitMs(int stations, int* registered, int* exitCode)
{
    TestDatabase db;
    FillRealTime(db, stations);
    SimProcess sim(kProgramSimHost, kSimPort, {QStringLiteral("--quiet")});
    if (!sim.Start())
        throw Error(QStringLiteral("simulator: ") + sim.Output());
    QTemporaryDir dir;
    auto env = PrepareRelayFolder(dir.path(), SiteSettings::DatabaseSite(db.Params(), kProgramSimHost));
    if (!env)
        throw Error(QStringLiteral("cannot set up the relay program (build the target norva-dudazur)"));
    env->insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env->remove(QStringLiteral("DISPLAY"));
    QProcess relay;
    relay.setProgram(dir.path() + QStringLiteral("/norva-dudazur"));
    relay.setProcessEnvironment(*env);
    relay.setStandardErrorFile(QProcess::nullDevice());
    relay.start();
    if (!relay.waitForStarted(5000))
        throw Error(QStringLiteral("the relay program did not start"));
    if (!WaitUntil([&] { return Registrations(sim) >= std::min(100, stations / 2); }, 60000))
        throw Error(QStringLiteral("the relay program registered too little"));
    QElapsedTimer t;
    t.start();
    relay.terminate();
    if (!relay.waitForFinished(stations * 60 + 10000))
        relay.kill();
    const double ms = t.nsecsElapsed() / 1e6;
    *exitCode = relay.exitStatus() == QProcess::NormalExit ? relay.exitCode() : -1;
    SpinFor(300);
    *registered = Registrations(sim);
    return ms;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (!testdb::ServerParams()) {
        std::fprintf(stderr, "walk_bench: needs the test MariaDB (source scripts/lib/testdb.sh; testdb_start)\n");
        return 2;
    }
    std::vector<int> sizes{200, 3000};
    if (argc > 1)
        sizes = {std::atoi(argv[1])};
    try {
        for (int n : sizes) {
            int registered = 0, code = -2;
            const double exitMs = SigtermToExitMs(n, &registered, &code);
            std::printf("%5d stations, relay program: SIGTERM -> exit %.0f ms (exit code %d, %d registered)\n", n, exitMs, code,
                        registered);
            std::fflush(stdout);
            const WalkRun r = MeasureWalk(n);
            std::printf("%5d stations, in-process walk: %d stations in %.1f s%s; read+registration %.1f ms per station\n", n,
                        r.walked, r.walkS, r.walked < n ? " (cut by switching automatic operation off)" : "", r.readMs);
            std::printf("      event loop lateness of a 10 ms timer during the walk: worst %.1f ms, p99 %.1f ms "
                        "(goal <= %.1f ms)\n",
                        r.worstLateMs, r.p99LateMs, r.readMs + 60);
            QStringList periods;
            for (double p : r.alivePeriodsS)
                periods << QString::number(p, 'f', 2);
            std::printf("      keep-alive periods kept (login -> 1st, then between): %s s\n",
                        periods.isEmpty() ? "(walk too short for one)" : qPrintable(periods.join(QStringLiteral(", "))));
            std::fflush(stdout);
        }
    } catch (const Error& e) {
        std::fprintf(stderr, "walk_bench: %s\n", qPrintable(e.Message()));
        return 1;
    }
    return 0;
}
