#include "app/StationStatusView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTableView>
#include <benchmark/benchmark.h>

#include <memory>

// The station view must open fast with a large complex's table and refresh once per walk
// for a small share of the walk. A walk of N stations at the cycle's 50 ms pause lasts at
// least N × 50 ms; "walk_pct" is the refresh's share of that.

namespace {

const QDateTime kT0(QDate(2024, 3, 5), QTime(14, 0, 0));

void Walk(RelayStatus& st, int n, int round)
{
    const QDateTime at = kT0.addSecs(round * 200);
    st.BeginWalk(at);
    for (int i = 0; i < n; ++i) {
        const int id = i + 1;
        switch ((id + round) % 5) {
        case 0: st.StationReadFailed(id, QStringLiteral("수집 실패"), at); break;
        case 1: st.RegistrationSent(id, kServer1, at); break;
        default:
            st.StationRead(id, QString::number((id + round) % 90), QString::number((id + round) % 40), at);
            st.RegistrationSent(id, kServer1 | kServer2, at);
        }
    }
    st.EndWalk(at.addSecs(150));
}

std::unique_ptr<RelayStatus> Site(int n)
{
    auto st = std::make_unique<RelayStatus>();
    st->SetServerConfigured(2, true);
    StationTable table;
    for (int i = 0; i < n; ++i)
        table.push_back(TStationName{n - i, QStringLiteral("%1동 측정소").arg(n - i)});
    st->SetStations(table);
    st->ServerLoggedIn(1);
    st->ServerDown(2, QStringLiteral("오류 111"), kT0);
    Walk(*st, n, 0);
    return st;
}

// Creation, show and the first full paint of the window.
void BM_OpenView(benchmark::State& state)
{
    const auto st = Site(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto view = std::make_unique<StationStatusView>(*st);
        view->show();
        QCoreApplication::processEvents();
        view->repaint();
        benchmark::DoNotOptimize(view.get());
        state.PauseTiming();
        view.reset();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_OpenView)->Arg(50)->Arg(3000)->Unit(benchmark::kMillisecond);

// The status events of one whole walk: what the collection code adds to every station.
void BM_WalkEvents(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const auto st = Site(n);
    int round = 1;
    for (auto _ : state)
        Walk(*st, n, round++);
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_WalkEvents)->Arg(3000)->Unit(benchmark::kMillisecond);

// The once-per-walk refresh of the open window, with the repaint it causes.
void BM_RefreshView(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const auto st = Site(n);
    StationStatusView view(*st);
    view.show();
    QCoreApplication::processEvents();
    int round = 1;
    qint64 ns = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Walk(*st, n, round++);
        state.ResumeTiming();
        QElapsedTimer t;
        t.start();
        view.Refresh();
        view.repaint();
        ns += t.nsecsElapsed();
    }
    const double walkNs = n * 50e6;
    state.counters["walk_pct"] = 100.0 * static_cast<double>(ns) / static_cast<double>(state.iterations()) / walkNs;
}
BENCHMARK(BM_RefreshView)->Arg(3000)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::benchmark::Initialize(&argc, argv);
    ::benchmark::RunSpecifiedBenchmarks();
    ::benchmark::Shutdown();
    return 0;
}
