#include "replay.hpp"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <variant>

#include "receiving.hpp"
#include "vellble/ble/simulated_central.hpp"
#include "vellble/drive/capture.hpp"
#include "vellble/platform/console.hpp"
#include "vellble/platform/location_source.hpp"
#include "vellble/platform/virtual_run_loop.hpp"

namespace vellble::cli {

namespace {

using namespace std::chrono;

// After the last line the drive goes on this long, so that the pass tracker
// (10 s of silence, checked every 2 s) reports the last passes.
constexpr seconds kTail{12};

// Shows how far the replay is, on a terminal, at most five times a second.
class Progress {
  public:
    Progress(bool enabled, std::istream& in, std::ostream& err)
        : enabled_(enabled), in_(in), err_(err) {
        if (!enabled_) return;
        const auto here = in_.tellg();
        in_.seekg(0, std::ios::end);
        size_ = in_.tellg();
        in_.seekg(here);
        if (size_ <= 0 || !in_) {
            enabled_ = false;
            in_.clear();
            in_.seekg(here);
        }
    }

    void update(microseconds t) {
        if (!enabled_ || ++lines_ % 4096 != 0) return;
        const auto now = steady_clock::now();
        if (now - shown_ < milliseconds(200)) return;
        shown_ = now;
        const auto done = static_cast<double>(in_.tellg()) / static_cast<double>(size_);
        char text[96];
        std::snprintf(text, sizeof text, "\rvellble replay: %3.0f%%, %.0f s of the drive",
                      done * 100, static_cast<double>(t.count()) / 1e6);
        err_ << text << std::flush;
        visible_ = true;
    }

    ~Progress() { clear(); }

    // Takes the progress line away, before another line or at the end.
    void clear() {
        if (visible_) err_ << "\r\033[K" << std::flush;
        visible_ = false;
    }

  private:
    bool enabled_;
    std::istream& in_;
    std::ostream& err_;
    std::streamoff size_ = 0;
    std::uint64_t lines_ = 0;
    steady_clock::time_point shown_{};
    bool visible_ = false;
};

void handle(const CaptureEvent& event, VirtualRunLoop& loop, SimulatedCentral& central,
            SimulatedLocationSource& source) {
    std::visit(
        [&](const auto& what) {
            using T = std::decay_t<decltype(what)>;
            if constexpr (std::is_same_v<T, Central::State>) {
                central.setState(what);
            } else if constexpr (std::is_same_v<T, Location>) {
                Location location = what;
                location.timestamp = loop.now();
                source.deliver({location});
            } else {
                central.deliver(what.serviceData, what.rssi);
            }
        },
        event.what);
}

std::string secondsText(microseconds t) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(t.count()) / 1e6);
    return text;
}

}  // namespace

int replay(const ReplaySettings& settings, std::ostream& out, std::ostream& err) {
    const bool fromStdin = settings.capture == "-";
    const std::string name = fromStdin ? "<stdin>" : settings.capture.string();
    std::ifstream file;
    if (!fromStdin) {
        if (std::filesystem::is_directory(settings.capture))
            throw std::runtime_error("cannot read the capture " + name + ": it is a directory");
        file.open(settings.capture, std::ios::binary);
        if (!file) throw std::runtime_error("cannot read the capture " + name);
    }
    std::istream& in = fromStdin ? std::cin : file;
    CaptureReader reader(in, name);
    // One event read into again and again: the lines are read without allocating.
    CaptureEvent event;
    bool more = reader.next(event);

    const auto start = reader.start() ? reader.start()->time : system_clock::now();
    VirtualRunLoop loop(start);
    // The library's console lines go to `err` as they are, each on a line of its
    // own even while the progress is shown.
    Progress progress(settings.progress && !fromStdin, in, err);
    Console console;
    console.setSink([&](std::string_view line) {
        if (settings.quiet) return;
        progress.clear();
        err << line << '\n';
    });

    auto central = std::make_shared<SimulatedCentral>();
    auto source = std::make_shared<SimulatedLocationSource>();
    // t = 0: the receiver (its pass check first fires at t = 2), its delegate,
    // start() while the adapter state is unknown, then poweredOn unless the
    // capture says otherwise at t = 0.
    Receiving receiving(settings.receiving, loop, central, source, console, out,
                        reader.start() ? std::optional(reader.start()->utcOffset) : std::nullopt);
    receiving.receiver().start();
    const bool firstIsStateAtZero =
        more && event.t == microseconds(0) && std::holds_alternative<Central::State>(event.what);
    if (!firstIsStateAtZero) central->setState(Central::State::poweredOn);

    microseconds last{0};
    for (; more; more = reader.next(event)) {
        loop.advance(start + event.t);
        handle(event, loop, *central, *source);
        last = event.t;
        progress.update(last);
    }
    loop.advance(start + last + kTail);

    if (receiving.uploading())
        loop.runUntil([&] { return receiving.answers() >= receiving.reportsSent(); }, seconds(35));
    receiving.finish(out);

    progress.clear();
    err << "replay of " << name << ": " << secondsText(last + kTail) << " of driving from "
        << (reader.start() ? reader.start()->text() : std::string("now")) << "\n"
        << "  advertisements     " << central->deliveredCount() + central->undeliveredCount()
        << " (" << central->undeliveredCount()
        << " not received: adapter off, not scanning or not scanned for)\n";
    receiving.summary(err);
    return 0;
}

}  // namespace vellble::cli
