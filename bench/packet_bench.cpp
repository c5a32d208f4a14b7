/*
 * Times three packet operations on their own: building a registration, dumping one as hex and
 * classifying a reply. Each benchmark prepares its input before the timed loop, so the loop holds
 * just the call under test and the guard that keeps its result from being optimized away.
 */
#include "dudazur/packet/Packet.h"

#include <benchmark/benchmark.h>

// Registrations are built once per station and interval; these figures show the headroom
// of the builder and of the dump that goes with it in debug mode.

namespace {

AddFields Sample()
{
    AddFields f;
    f.nArea = QStringLiteral("1");
    f.szDataTime = QStringLiteral("2023-06-15 17:09:09");
    f.szMangName = QStringLiteral("0");
    f.szDataTerm = QStringLiteral("0");
    f.szStationName = QStringLiteral("202동 측정소");
    f.nPm10Value = QStringLiteral("26");
    f.nPm25Value = QStringLiteral("12");
    f.fCtValue = QStringLiteral("21.5");
    f.fRhValue = QStringLiteral("40.2");
    f.fO3Value = QStringLiteral("0.031");
    f.fNo2Value = QStringLiteral("0.012");
    f.fUvValue = QStringLiteral("3");
    return f;
}

void BM_BuildAdd(benchmark::State& state)
{
    const AddFields f = Sample();
    for (auto _ : state) {
        AddPacket p = BuildAdd(f);
        benchmark::DoNotOptimize(p);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildAdd);

void BM_HexDumpAdd(benchmark::State& state)
{
    // Built once outside the loop, so the time of BuildAdd stays out of the dump's figure.
    const AddPacket p = BuildAdd(Sample());
    for (auto _ : state) {
        QString dump = HexDump(p);
        benchmark::DoNotOptimize(dump);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HexDumpAdd);

void BM_ClassifyReply(benchmark::State& state)
{
    // Eight bytes are given and the other 88 are zero; sizeof passes all 96 on every pass.
    std::uint8_t chunk[96] = {0x78, 0x56, 0x34, 0x12, 0xBD, 0x00, 0x00, 0x39};
    for (auto _ : state) {
        ReplyInfo r = ClassifyReply(chunk, sizeof chunk, true);
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClassifyReply);

} // namespace

BENCHMARK_MAIN();
