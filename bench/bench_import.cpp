// The importer's speed on a btsnoop log as Android writes it (H4): mostly LE
// Advertising Reports of roadside units, some of other devices, and other HCI
// traffic (argument 2 is 0), or nothing but roadside units' reports, every one
// kept (1). Bytes per second are the log's size; the whole import should keep
// at least 200 MB/s with everything kept.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vellble/interop/recording.hpp"

namespace {

using namespace vellble;

void put32(std::string& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
}

// About `megabytes` of log: per round ten frames of a unit (17 bytes of service
// data each), then, unless `unitsOnly`, a phone's beacon and a command complete
// event.
std::string makeLog(std::size_t megabytes, bool unitsOnly) {
    std::string log("btsnoop\0", 8);
    put32(log, 1);
    put32(log, 1002);
    std::uint64_t stamp = 0x00dcddb30f2f8000 + 1'777'593'600'000'000ull;
    const auto record = [&](const std::vector<std::uint8_t>& packet) {
        put32(log, static_cast<std::uint32_t>(packet.size()));
        put32(log, static_cast<std::uint32_t>(packet.size()));
        put32(log, 3);
        put32(log, 0);
        put32(log, static_cast<std::uint32_t>(stamp >> 32));
        put32(log, static_cast<std::uint32_t>(stamp));
        log.append(packet.begin(), packet.end());
        stamp += 10'000;
    };
    const auto report = [](const std::vector<std::uint8_t>& data, std::uint8_t address) {
        std::vector<std::uint8_t> event{0x04,
                                        0x3E,
                                        static_cast<std::uint8_t>(12 + data.size()),
                                        0x02,
                                        0x01,
                                        0x03,
                                        0x01,
                                        address,
                                        0,
                                        0,
                                        0,
                                        0x1B,
                                        0xC6,
                                        static_cast<std::uint8_t>(data.size())};
        event.insert(event.end(), data.begin(), data.end());
        event.push_back(0xB0);
        return event;
    };
    std::uint8_t unit = 0;
    while (log.size() < megabytes << 20) {
        ++unit;
        for (std::uint8_t frame = 1; frame <= 10; ++frame) {
            std::vector<std::uint8_t> ad{21, 0x16, 0x01, 0xFF, frame};
            for (std::uint8_t i = 0; i < 17; ++i) ad.push_back(static_cast<std::uint8_t>(unit + i));
            record(report(ad, unit));
        }
        if (unitsOnly) continue;
        record(report({2, 0x01, 0x06, 5, 0x09, 'p', 'h', 'o', 'n'}, 0xEE));
        record({0x04, 0x0E, 0x04, 0x01, 0x0C, 0x20, 0x00});
    }
    return log;
}

// Reads the log where it is (an istringstream would copy it first).
class LogBuffer : public std::streambuf {
  public:
    explicit LogBuffer(const std::string& log) {
        char* data = const_cast<char*>(log.data());
        setg(data, data, data + log.size());
    }
};

void BM_ReadBtsnoop(benchmark::State& state) {
    const std::string log = makeLog(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
    std::uint64_t kept = 0;
    for (auto _ : state) {
        LogBuffer buffer(log);
        std::istream in(&buffer);
        RecordingCounts counts;
        readBtsnoop(in, "bench.btsnoop", counts, [&](RecordedAdvertisement&& a) {
            benchmark::DoNotOptimize(a);
            ++kept;
        });
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log.size()));
    state.counters["advertisements/s"] =
        benchmark::Counter(static_cast<double>(kept), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadBtsnoop)->Args({16, 0})->Args({16, 1})->Unit(benchmark::kMillisecond);

// The whole import: read, sort and write the capture, to a file as `vellble
// import -o` does (/dev/null: the kernel's copy, no disk).
void BM_ImportBtsnoopToCapture(benchmark::State& state) {
    const std::string log = makeLog(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
    for (auto _ : state) {
        LogBuffer buffer(log);
        std::istream in(&buffer);
        RecordingCounts counts;
        std::vector<RecordedAdvertisement> found;
        readBtsnoop(in, "bench.btsnoop", counts,
                    [&](RecordedAdvertisement&& a) { found.push_back(std::move(a)); });
        std::ofstream out("/dev/null", std::ios::binary);
        writeImportedCapture(std::move(found), {}, *counts.first, std::chrono::minutes(0), out);
        out.flush();
        if (!out) state.SkipWithError("cannot write /dev/null");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log.size()));
}
BENCHMARK(BM_ImportBtsnoopToCapture)->Args({16, 0})->Args({16, 1})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
