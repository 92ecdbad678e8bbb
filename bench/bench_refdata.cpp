// Loading the reference data: the unit list is read at start and after every
// data update. Units generated like the demo data (one stretch each, names in
// Chinese written with \u escapes as the server sends them), 1,000 to 100,000.
// Beside the load, the same list read through a whole parsed document (the way
// the records' decoders read it), in the same run. "peak/JSON" is the most heap
// in use during the load, over the size of the file.
//
// Every size is measured with the heap keeping what it was given: glibc hands
// blocks above its mmap threshold back to the system when they are freed, so
// without this only the large loads would fault in fresh pages at every
// iteration while the small ones reuse theirs, and the sizes would not compare.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include "allocation_counter.hpp"
#include "vellble/refdata/entry.hpp"

namespace {

using namespace vellble;
namespace fs = std::filesystem;

std::string units(std::size_t count) {
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i) {
        const auto id = std::to_string(i + 1);
        const auto km = std::to_string(1000 * (i % 300));
        const auto end = std::to_string(1000 * (i % 300) + 500);
        if (i > 0) text += ", ";
        text +=
            R"({"id": )" + id + R"(, "ip": "10.50.)" + std::to_string(i / 250) + "." +
            std::to_string(i % 250) + R"(", "name": "\u96f2\u5dba\u5317\u4e0a)" + id +
            R"(K", "place": "\u5357\u7063", "uuid": "d9730498-4358-5e94-9525-)" +
            std::string(12 - std::min<std::size_t>(12, id.size()), '0') + id +
            R"(", "type": "bttc", "locationOffsets": [{"id": )" + std::to_string(1000 + i) +
            R"(, "type": {"id": 1, "name": "\u4e3b\u7dda"}, "origin_id": )" +
            std::to_string(50000 + i) +
            R"(, "freeway": {"id": 10050, "name": "\u96f2\u5dba\u9ad8\u901f\u516c\u8def"}, "name": "\u5357\u7063-\u6953\u6a4b", "direction": )" +
            std::to_string(i % 2) + R"(, "fmileAge": )" + km + R"(, "tmileAge": )" + end +
            R"(, "icType": {"id": 2, "name": "\u4e00\u822c\u4ea4\u6d41\u9053"}, "offset": 6200}], "active": true, "judgment": )" +
            (i % 7 == 0 ? "true" : "false") + R"(, "coordinate": {"lat": 24.)" +
            std::to_string(100000 + i) + R"(, "lng": 121.795875}})";
    }
    return text + "]";
}

// A documents directory holding bttcs.json of `count` units.
struct UnitFiles {
    explicit UnitFiles(std::size_t count) {
        std::string pattern = (fs::temp_directory_path() / "vellble-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        dir = pattern;
        const std::string text = units(count);
        std::ofstream(dir / "bttcs.json", std::ios::binary) << text;
        size = text.size();
    }
    ~UnitFiles() { fs::remove_all(dir); }
    fs::path dir;
    std::size_t size = 0;
};

const Console quiet{[](std::string_view) {}};

template <class Load>
void measure(benchmark::State& state, Load load) {
    const auto count = static_cast<std::size_t>(state.range(0));
    UnitFiles files(count);
    const Paths paths(files.dir, files.dir);
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
    std::size_t peak = 0;
    for (auto _ : state) {
        const std::size_t base = bench::resetHeapPeak();
        const auto list = load(paths);
        peak = std::max(peak, bench::heapPeak() - base);
        if (!list || list->size() != count) state.SkipWithError("the units did not load");
        benchmark::DoNotOptimize(list);
    }
    state.counters["JSON MB"] = static_cast<double>(files.size) / 1e6;
    state.counters["peak/JSON"] = static_cast<double>(peak) / static_cast<double>(files.size);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}

void BM_LoadUnits(benchmark::State& state) {
    measure(state, [](const Paths& paths) { return Entry::TC::currentRecords(paths, quiet); });
}
BENCHMARK(BM_LoadUnits)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_LoadUnitsThroughADocument(benchmark::State& state) {
    measure(state, [](const Paths& paths) {
        const auto data = Entry::TC::currentData(paths);
        return std::optional(JSONDecoder<Entry::TC::JSONType>::decode(JSONReader::parse(*data)));
    });
}
BENCHMARK(BM_LoadUnitsThroughADocument)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
