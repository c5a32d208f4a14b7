// What the metrics file costs next to the walk it reports on, at 5,000 stations (or the
// count given as an argument).
//
// The window walks the table in database mode against the test MariaDB, with the site's
// 50 ms pause after every station, registering every station with a logged-in simulator,
// with the metrics file on. The CPU time of that walk (getrusage of this process, which
// is the relay's) is the yardstick; the writes it made are counted from the file's
// changes. Then the window writes its file again and again from the status the walk
// left: the CPU time of one write (the text, and the file replaced through a temporary
// file and a rename), and of the text alone. Goal: the writes of one walk cost at most 2 %
// of the walk's CPU time. A walk of 5,000 stations at the site's pace takes about 255 s.
//
// With --no-pause the walk runs without the pause, in a few seconds, and the writes of a
// walk at the site's pace are reckoned from its length (one at the end, one every 30 s).
// That walk leaves out the wake-ups of the pauses, most of a walk's CPU time on site, so
// the share it gives is an upper bound, not the goal's measure.
//
// Last, promtool check metrics reads the file of the whole table: it must take it without
// a word.
//
// Needs the test MariaDB (DUDAZUR_TEST_DB_* variables, scripts/lib/testdb.sh) and promtool.

#include "BenchSite.h"
#include "support/FormFixture.h"
#include "support/Form1Probe.h"
#include "support/RelayProgram.h"
#include "support/SimProcess.h"
#include "support/TestDb.h"

#include "metrics/MetricsText.h"
#include "platform/Error.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

const QString kSimHost = QStringLiteral("127.0.0.164");
constexpr int kWrites = 30;          // writes measured one after the other
constexpr int kSitePauseMs = 50;
constexpr double kPeriodS = 30.0;    // the file is written at least this often

double CpuMs()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

int Run(int stations, bool sitePace)
{
    TestDatabase db;
    FillRealTime(db, stations);
    SimProcess sim(kSimHost, 15010, {QStringLiteral("--quiet")});
    if (!sim.Start())
        throw Error(QStringLiteral("simulator: ") + sim.Output());

    FormFixture fx;
    const QString folder = fx.Dir() + QStringLiteral("/textfile");
    QDir().mkpath(folder);
    const QString file = folder + QStringLiteral("/norva_dudazur.prom");
    SiteSettings site = BenchWindowSite(kSimHost, 1, db.Params());
    site.metricsDir = folder;
    TForm1& f = fx.Create(site, [sitePace](TForm1Env& env) {
        env.StationPauseMs = sitePace ? kSitePauseMs : 0;
        env.clock = nullptr;
    });
    f.tmrInitTimer();
    if (!WaitUntil([&] { return Probe(f).FIsBound(); }, 10000))
        throw Error(QStringLiteral("the relay did not log in"));

    // The file written for the login is not the walk's.
    SpinFor(1500);
    // The walk, with the file's rewrites counted by its modification times.
    int changes = 0;
    QDateTime lastMtime = QFileInfo(file).lastModified();
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        const QDateTime m = QFileInfo(file).lastModified();
        if (m != lastMtime) {
            ++changes;
            lastMtime = m;
        }
    });
    if (sitePace)
        watch.start(1000);
    const double cpu0 = CpuMs();
    QElapsedTimer wall;
    wall.start();
    Probe(f).RunTick(3600000);
    const double walkCpuMs = CpuMs() - cpu0;
    const double walkS = wall.elapsed() / 1000.0;
    watch.stop();
    if (QFileInfo(file).lastModified() != lastMtime)
        ++changes;  // the walk's end
    // The simulator records what it received a little after the relay sent it.
    sim.WaitForRecords([&](const QList<QJsonObject>&) { return Adds(sim).size() >= stations; }, 60000);
    const int registered = Adds(sim).size();

    // One write, again and again, from the status the walk left.
    const double w0 = CpuMs();
    QElapsedTimer w;
    w.start();
    for (int i = 0; i < kWrites; ++i)
        Probe(f).BenchWriteMetrics();
    const double writeCpuMs = (CpuMs() - w0) / kWrites;
    const double writeWallMs = w.nsecsElapsed() / 1e6 / kWrites;
    const double t0 = CpuMs();
    qsizetype size = 0;
    for (int i = 0; i < kWrites; ++i)
        size = MetricsText(Probe(f).BenchStatus()).size();
    const double textCpuMs = (CpuMs() - t0) / kWrites;
    const QByteArray text = MetricsText(Probe(f).BenchStatus());
    int series = 0;
    for (const QByteArray& l : text.split('\n'))
        series += !l.isEmpty() && !l.startsWith('#');

    // Writes of one walk on site: at its end, and every 30 s while it runs.
    const double siteWalkS = sitePace ? walkS : stations * (kSitePauseMs / 1000.0) + walkS;
    const int siteWrites = 1 + static_cast<int>(std::floor(siteWalkS / kPeriodS));
    const int writes = sitePace ? std::max(changes, 1) : siteWrites;
    const double share = 100.0 * writes * writeCpuMs / walkCpuMs;

    std::printf("%d stations, database mode, %s: %d registered in %.1f s, CPU %.0f ms (%.3f ms per station)\n",
                stations, sitePace ? "the site's 50 ms pause" : "no pause", registered, walkS, walkCpuMs,
                walkCpuMs / std::max(1, registered));
    std::printf("  metrics file: %lld bytes, %d series\n", static_cast<long long>(size), series);
    std::printf("  one write: CPU %.2f ms (the text alone %.2f ms), wall %.2f ms\n", writeCpuMs, textCpuMs,
                writeWallMs);
    if (sitePace)
        std::printf("  writes during the walk (the file's changes, looked at once a second): %d\n", changes);
    else
        std::printf("  writes of one walk at the site's pace (about %.0f s): %d\n", siteWalkS, siteWrites);
    if (sitePace)
        std::printf("  their share of the walk's CPU: %.2f %% (goal <= 2 %%)   %s\n", share, share <= 2.0 ? "met" : "MISSED");
    else
        std::printf("  their share of this walk's CPU: %.2f %% (an upper bound: the goal is measured at the site's pace)\n",
                    share);

    QProcess promtool;
    promtool.setProcessChannelMode(QProcess::MergedChannels);
    promtool.start(QStringLiteral("promtool"), {QStringLiteral("check"), QStringLiteral("metrics")});
    int code = -1;
    QByteArray said;
    if (promtool.waitForStarted(10000)) {
        QFile in(file);
        in.open(QIODevice::ReadOnly);
        promtool.write(in.readAll());
        promtool.closeWriteChannel();
        promtool.waitForFinished(120000);
        code = promtool.exitCode();
        said = promtool.readAll();
    }
    std::printf("  promtool check metrics on the file: exit %d, %s   %s\n", code,
                said.trimmed().isEmpty() ? "no output" : said.trimmed().constData(),
                code == 0 && said.trimmed().isEmpty() ? "met" : "MISSED");
    fx.Destroy();
    return (!sitePace || share <= 2.0) && code == 0 && said.trimmed().isEmpty() ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    int stations = 5000;
    bool sitePace = true;
    for (int i = 1; i < argc; ++i) {
        const QByteArray a = argv[i];
        if (a == "--no-pause")
            sitePace = false;
        else
            stations = std::max(1, a.toInt());
    }
    if (!testdb::ServerParams()) {
        std::fprintf(stderr, "%s\n", testdb::MissingMessage().toUtf8().constData());
        return 2;
    }
    try {
        return Run(stations, sitePace);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "metrics_bench: %s\n", e.what());
        return 2;
    }
}
