// The gpsd location source's cost per fix, side by side with the bare reading of the
// same report: reading a batch of TPV reports from the socket on the run
// loop, decoding each and handing it to the delegate.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "allocation_counter.hpp"
#include "vellble/platform/console.hpp"
#include "vellble/platform/gpsd_location_source.hpp"
#include "vellble/platform/gpsd_report.hpp"
#include "vellble/platform/run_loop.hpp"

namespace {

using namespace std::chrono_literals;

// A report as gpsd 3.22 writes it for an RMC and GGA fix.
const std::string kReport =
    R"({"class":"TPV","device":"udp://127.0.0.1:5000","mode":3,"time":"2024-05-01T10:00:00.000Z",)"
    R"("ept":0.005,"lat":25.000000000,"lon":121.500000000,"altHAE":10.0000,"altMSL":10.0000,)"
    R"("alt":10.0000,"track":90.0000,"magtrack":85.4010,"magvar":-4.6,"speed":5.144,)"
    R"("geoidSep":0.000,"eph":17.100})"
    "\n";

constexpr int kBatch = 32;  // reports per write, well inside a loopback socket's buffer

class CountingDelegate final : public vellble::LocationSourceDelegate {
  public:
    explicit CountingDelegate(vellble::AsioRunLoop& loop) : loop_(loop) {}
    void didUpdateLocations(vellble::LocationSource&,
                            const std::vector<vellble::Location>& list) override {
        received += static_cast<int>(list.size());
        benchmark::DoNotOptimize(list.front().coordinate.latitude);
        if (received >= target) loop_.stop();
    }
    int received = 0;
    int target = 0;

  private:
    vellble::AsioRunLoop& loop_;
};

int check(int result, const char* what) {
    if (result < 0) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
    return result;
}

// The source connected to a server end played by the benchmark, all on this thread.
void BM_GpsdFix(benchmark::State& state) {
    vellble::AsioRunLoop loop;
    vellble::Console console([](std::string_view) {});
    const int listener =
        check(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0), "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    check(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), "bind");
    check(::listen(listener, 1), "listen");
    check(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), "getsockname");

    auto delegate = std::make_shared<CountingDelegate>(loop);
    auto source = std::make_unique<vellble::GpsdLocationSource>(
        loop, console, vellble::GpsdServer{"127.0.0.1", ntohs(address.sin_port)});
    source->setDelegate(delegate);
    source->startUpdatingLocation();

    // Runs the loop until the source's connection is accepted.
    int server = -1;
    vellble::Timer accepting = loop.repeatingTimer(1ms, [&] {
        server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (server >= 0) loop.stop();
    });
    loop.run();
    accepting.cancel();

    std::string batch = R"({"class":"WATCH","enable":true,"json":true})"
                        "\n";
    for (int i = 0; i < kBatch; ++i) batch += kReport;
    const std::string later = [] {
        std::string text;
        for (int i = 0; i < kBatch; ++i) text += kReport;
        return text;
    }();

    const std::size_t before = vellble::bench::allocationCount();
    for (auto _ : state) {
        check(static_cast<int>(::send(server, batch.data(), batch.size(), MSG_NOSIGNAL)), "send");
        delegate->target += kBatch;
        loop.run();
        batch = later;  // the watch confirmation only once
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.counters["allocs_per_fix"] =
        benchmark::Counter(static_cast<double>(vellble::bench::allocationCount() - before) / kBatch,
                           benchmark::Counter::kAvgIterations);

    source.reset();
    ::close(server);
    ::close(listener);
}
BENCHMARK(BM_GpsdFix);

// The reading of the same report alone: the floor of the per-fix cost.
void BM_ReadGpsdReport(benchmark::State& state) {
    const std::string_view line(kReport.data(), kReport.size() - 1);
    for (auto _ : state) {
        const auto report = vellble::readGpsdReport(line);
        benchmark::DoNotOptimize(report.latitude);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadGpsdReport);

}  // namespace

BENCHMARK_MAIN();
