// Reading and writing recorded drives: a replay reads every line of its capture,
// so the reader must keep up with a million lines a second. Beside it, the floor
// of any reader built on nlohmann's SAX interface (the same lines parsed with a
// handler that does nothing), measured in the same run.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "allocation_counter.hpp"
#include "vellble/replay/capture.hpp"

namespace {

using namespace vellble;
using namespace std::chrono;

// A drive's mix: mostly advertisements of twenty bytes, a location a second,
// a line with two services now and then.
std::string typicalCapture(std::size_t lines) {
    std::ostringstream out;
    CaptureWriter writer(out);
    writer.start(*CaptureStart::parse("2026-05-01T08:00:00+08:00"));
    writer.state(microseconds(0), Central::State::poweredOn);
    Bytes data(20);
    for (std::size_t i = 0; i < lines; ++i) {
        const microseconds t(static_cast<std::int64_t>(i) * 3125);
        for (std::size_t b = 0; b < data.size(); ++b)
            data[b] = static_cast<std::uint8_t>(i * 7 + b);
        data[0] = static_cast<std::uint8_t>(1 + i % 10);
        if (i % 320 == 0) {
            Location location;
            location.coordinate = {24.5 + static_cast<double>(i) * 1e-6, 121.75};
            location.speed = 25.0;
            writer.location(t, location);
        } else if (i % 97 == 0) {
            writer.advertisement(t,
                                 {{{ServiceUUID{0xFF01}, data}, {ServiceUUID{0xFF03}, data}}, -70});
        } else {
            const auto id = static_cast<std::uint16_t>(0xFF01 + i % 3);
            writer.advertisement(t, {{{ServiceUUID{id}, data}}, -60 - static_cast<int>(i % 30)});
        }
    }
    return out.str();
}

constexpr std::size_t kLines = 100000;

void BM_CaptureReader(benchmark::State& state) {
    const std::string capture = typicalCapture(kLines);
    std::size_t lines = 0;
    std::size_t allocations = 0;
    for (auto _ : state) {
        std::istringstream in(capture);
        CaptureReader reader(in, "bench.jsonl");
        CaptureEvent event;
        reader.next(event);  // the first line fills the event's storage
        const std::size_t before = bench::allocationCount();
        while (reader.next(event)) ++lines;
        allocations += bench::allocationCount() - before;
        benchmark::DoNotOptimize(event);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(lines));
    state.counters["allocs/line"] = static_cast<double>(allocations) / static_cast<double>(lines);
}
BENCHMARK(BM_CaptureReader)->Unit(benchmark::kMillisecond);

// Does nothing with what the parser reports.
struct NullHandler : nlohmann::json_sax<nlohmann::json> {
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }
};

void BM_CaptureLinesNlohmannSaxFloor(benchmark::State& state) {
    const std::string capture = typicalCapture(kLines);
    std::vector<std::string_view> lines;
    for (std::size_t from = 0; from < capture.size();) {
        const auto end = capture.find('\n', from);
        lines.emplace_back(capture.data() + from, end - from);
        from = end + 1;
    }
    NullHandler handler;
    for (auto _ : state)
        for (const auto line : lines)
            benchmark::DoNotOptimize(nlohmann::json::sax_parse(line.begin(), line.end(), &handler));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));
}
BENCHMARK(BM_CaptureLinesNlohmannSaxFloor)->Unit(benchmark::kMillisecond);

void BM_CaptureWriter(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(typicalCapture(kLines));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kLines));
}
BENCHMARK(BM_CaptureWriter)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
