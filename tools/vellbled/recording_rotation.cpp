/*
 * Chooses the name of each new capture from the local time and deletes old captures once the
 * folder exceeds its byte budget. The code never opens a capture: start() returns a path for the
 * caller to write to and remembers it with its start time. due() compares that time with the
 * present to say when start() should be called again, and prune() uses the remembered path to
 * spare the capture in use.
 */
#include "recording_rotation.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <system_error>
#include <vector>

namespace vellble::daemon {

namespace fs = std::filesystem;

namespace {

// The daemon's captures: vellbled-YYYY-MM-DD-HHMMSS[-N].jsonl, and the
// .jsonl.part a capture is written to until it ends (or a power cut left).
constexpr std::string_view kPrefix = "vellbled-";
constexpr std::string_view kSuffix = ".jsonl";
constexpr std::string_view kPartSuffix = ".jsonl.part";

std::tm localTime(std::chrono::system_clock::time_point at) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    return local;
}

// Checks only the two ends of the name, not the stamp between them, so "vellbled-old.jsonl" counts
// as a capture too. Both endings are needed because ".jsonl.part" does not end in ".jsonl".
bool isCapture(const std::string& name) {
    return name.starts_with(kPrefix) && (name.ends_with(kSuffix) || name.ends_with(kPartSuffix));
}

struct Capture {
    fs::path path;
    fs::file_time_type written;
    std::uint64_t bytes;
};

}  // namespace

RecordingRotation::RecordingRotation(fs::path folder, std::uint64_t budgetBytes,
                                     RecordingPeriod period)
    : folder_(std::move(folder)), budget_(budgetBytes), period_(period) {}

fs::path RecordingRotation::start(std::chrono::system_clock::time_point now) {
    fs::create_directories(folder_);
    const std::tm local = localTime(now);
    // Large enough for six ints at their widest, 11 characters each, with three dashes and the
    // terminator: 70 bytes.
    char stamp[80];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d-%02d%02d%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    // Two starts within a second (or a clock set back) never share a file.
    const std::string base = std::string(kPrefix) + stamp;
    fs::path candidate;
    // The first try has no number and the next ones get -2, -3 and so on. The .part name is tested
    // as well, and links are not followed, so even a dangling link makes a name taken.
    for (int n = 1;; ++n) {
        const std::string name = n == 1 ? base : base + "-" + std::to_string(n);
        candidate = folder_ / (name + std::string(kSuffix));
        std::error_code error;
        if (!fs::exists(fs::symlink_status(candidate, error)) &&
            !fs::exists(fs::symlink_status(candidate.string() + ".part", error)))
            break;
    }
    // Set before prune(), which has to know the new current file to spare it.
    current_ = candidate;
    started_ = now;
    prune();
    return current_;
}

bool RecordingRotation::due(std::chrono::system_clock::time_point now) const {
    if (current_.empty()) return true;
    if (period_ == RecordingPeriod::start) return false;
    const std::tm then = localTime(started_);
    const std::tm today = localTime(now);
    // The year is compared too, since tm_yday alone repeats each year. Any difference counts, so a
    // clock set back to the previous day also asks for a new file.
    return then.tm_year != today.tm_year || then.tm_yday != today.tm_yday;
}

void RecordingRotation::prune() {
    std::vector<Capture> captures;
    std::uint64_t total = 0;
    std::error_code error;
    // A failed step ends the scan, and pruning goes on with what was found. An error on a single
    // file only skips it, because increment() overwrites the code.
    for (fs::directory_iterator it(folder_, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        // Only the daemon's own regular files: whatever else is in the folder
        // (a link included) is neither counted nor removed.
        if (!isCapture(name) || !it->is_regular_file(error) || it->is_symlink(error)) continue;
        const auto bytes = it->file_size(error);
        if (error) continue;
        const auto written = it->last_write_time(error);
        if (error) continue;
        // The current capture counts towards the total but is never a candidate, so it can keep
        // the folder over budget by itself.
        total += bytes;
        const bool current =
            !current_.empty() &&
            (it->path() == current_ || it->path() == fs::path(current_.string() + ".part"));
        if (!current) captures.push_back({it->path(), written, bytes});
    }
    std::sort(captures.begin(), captures.end(), [](const Capture& a, const Capture& b) {
        // Equal write times are ordered by path, which keeps the removal order predictable.
        return a.written != b.written ? a.written < b.written : a.path < b.path;
    });
    for (const auto& capture : captures) {
        // With a budget of 100, a current file of 60 and older ones of 30 and 40, the total is
        // 130; removing the 30 gives 100, which fits, and the 40 stays.
        if (total <= budget_) break;
        // A capture that cannot be removed stays counted; the next goes instead.
        if (fs::remove(capture.path, error) && !error) total -= capture.bytes;
    }
}

}  // namespace vellble::daemon
