// Cost of one direction prediction: membership tests and at most two
// breadth-first searches over the built-in graphs.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "vellble/graph/builtin_graphs.hpp"
#include "vellble/graph/direction_filter.hpp"
#include "vellble/graph/history_path_filter.hpp"

namespace {

// A northbound drive over units of both graphs, heard one after another.
const std::vector<std::string> northDrive = {"16",  "120", "17",  "119", "18",  "184", "180",
                                             "170", "116", "31",  "187", "183", "114", "44",
                                             "113", "45",  "111", "157", "110", "64"};

void BM_GraphFilter2_PredictDrive(benchmark::State& state) {
    vellble::GraphFilter2 filter = vellble::GraphFilter2::defualt();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(filter.predict(northDrive[i]));
        if (++i == northDrive.size()) {
            i = 0;
            filter.fullPath.clear();  // keep the trail from growing without bound
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GraphFilter2_PredictDrive);

// The worst case: both graphs hold the unit and neither reaches it from its
// anchor, so both searches run over everything the anchors reach.
void BM_GraphFilter2_PredictUnreachable(benchmark::State& state) {
    vellble::GraphFilter2 filter = vellble::GraphFilter2::defualt();
    for (auto _ : state) {
        filter.latest = {"8", "130"};
        benchmark::DoNotOptimize(filter.predict("122"));
        filter.fullPath.clear();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GraphFilter2_PredictUnreachable);

void BM_GraphFilter2_PredictUnknownUnit(benchmark::State& state) {
    vellble::GraphFilter2 filter = vellble::GraphFilter2::defualt();
    for (auto _ : state) {
        benchmark::DoNotOptimize(filter.predict("999"));
        filter.fullPath.clear();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GraphFilter2_PredictUnknownUnit);

// The history filter over the same drive; a fresh filter for every pass.
void BM_GraphFilter_PredictDrive(benchmark::State& state) {
    const vellble::Graph unitGraph = vellble::GraphFilter::graph();
    for (auto _ : state) {
        state.PauseTiming();
        vellble::GraphFilter filter{unitGraph};
        state.ResumeTiming();
        for (const auto& id : northDrive) benchmark::DoNotOptimize(filter.predict(id));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(northDrive.size()));
}
BENCHMARK(BM_GraphFilter_PredictDrive);

void BM_HarcGraphsBuild(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(vellble::harcSouthGraph());
        benchmark::DoNotOptimize(vellble::harcNorthGraph());
    }
}
BENCHMARK(BM_HarcGraphsBuild);

}  // namespace
