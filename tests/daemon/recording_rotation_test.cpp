/*
 * Exercises the naming, the day change and the pruning of capture files in real temporary folders,
 * with the time passed in as a fixed instant. Asking for a start makes the folder, prunes it and
 * gives out the path of the next capture; the later questions of being due and of pruning are
 * answered relative to that capture. The rotation does not create the capture file, so the tests
 * write it themselves, with .part added while it counts as being written.
 */
#include "recording_rotation.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/time_zone.hpp"

namespace vellble::daemon {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// 2026-12-21 23:30:00 in UTC.
const Clock::time_point kLateEvening = Clock::from_time_t(1'797'895'800);

// The stream is a temporary, so the file is closed and its size is final when the statement ends,
// before a rotation looks at it.
void writeBytes(const fs::path& path, std::size_t bytes) {
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
}

TEST(RecordingRotation, NamesEachCaptureByItsLocalStartAndNeverReusesOne) {
    const test::ScopedTimeZone zone("UTC");
    test::TempDir dir;
    RecordingRotation rotation(dir / "drives", 1 << 20, RecordingPeriod::start);
    const auto first = rotation.start(kLateEvening);
    EXPECT_EQ(first, dir / "drives" / "vellbled-2026-12-21-233000.jsonl");
    // Only the .part name exists now, yet the plain name counts as taken: otherwise the finished
    // capture would later be renamed over another. The next start in the same second therefore
    // gets -2, and the one after it -3.
    writeBytes(first.string() + ".part", 10);  // being written
    const auto second = rotation.start(kLateEvening);
    EXPECT_EQ(second, dir / "drives" / "vellbled-2026-12-21-233000-2.jsonl");
    writeBytes(second, 10);
    EXPECT_EQ(rotation.start(kLateEvening), dir / "drives" / "vellbled-2026-12-21-233000-3.jsonl");
}

TEST(RecordingRotation, IsDueForANewCaptureOnceTheLocalDateChangesWhenPerDay) {
    struct Case {
        const char* zone;
        RecordingPeriod period;
        Clock::duration later;
        bool due;
    };
    // For UTC, 23:30 plus 29 minutes is 23:59 on the same day and plus 31 is 00:01 on the next. In
    // Taipei the start is 07:30 on the 22nd, so 16 hours later is 23:30 that day and 17 hours
    // later is 00:30 on the 23rd.
    const std::vector<Case> cases = {
        {"UTC", RecordingPeriod::day, std::chrono::minutes(29), false},
        {"UTC", RecordingPeriod::day, std::chrono::minutes(31), true},
        // 23:30 UTC is already the 22nd in Taipei (UTC+8): its day ends at 16:00 UTC.
        {"Asia/Taipei", RecordingPeriod::day, std::chrono::hours(16), false},
        {"Asia/Taipei", RecordingPeriod::day, std::chrono::hours(17), true},
        {"UTC", RecordingPeriod::start, std::chrono::hours(48), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(
            std::string(c.zone) + " +" +
            std::to_string(std::chrono::duration_cast<std::chrono::minutes>(c.later).count()));
        const test::ScopedTimeZone zone(c.zone);
        test::TempDir dir;
        RecordingRotation rotation(dir.path(), 1 << 20, c.period);
        EXPECT_TRUE(rotation.due(kLateEvening));  // nothing recorded yet
        // No file is written after this, so the answers below come from the start itself and not
        // from what the folder holds.
        rotation.start(kLateEvening);
        EXPECT_FALSE(rotation.due(kLateEvening));
        EXPECT_EQ(rotation.due(kLateEvening + c.later), c.due);
    }
}

// Beyond the budget the oldest captures go first, the one being written never,
// and nothing else of the folder is counted or removed.
TEST(RecordingRotation, KeepsTheFolderWithinItsBudgetOldestFirst) {
    const test::ScopedTimeZone zone("UTC");
    test::TempDir dir;
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
    const std::vector<std::string> captures = {"vellbled-2026-12-18-080000.jsonl",
                                               "vellbled-2026-12-19-080000.jsonl.part",
                                               "vellbled-2026-12-20-080000.jsonl"};
    for (std::size_t i = 0; i < captures.size(); ++i) {
        writeBytes(dir / captures[i], 400);
        // Sets the ages apart by an hour each, all in the past; files written in quick succession
        // could otherwise share a time and leave the order open.
        fs::last_write_time(dir / captures[i], old + std::chrono::hours(i));
    }
    writeBytes(dir / "notes.txt", 5000);
    writeBytes(dir / "drive.jsonl", 5000);
    // Followed, the link would count as 5000 bytes under a capture's name; it has to be neither
    // counted nor removed.
    fs::create_symlink(dir / "notes.txt", dir / "vellbled-link.jsonl");

    RecordingRotation rotation(dir.path(), 1000, RecordingPeriod::start);
    // The three captures take 1200 bytes against a budget of 1000. Removing the oldest leaves 800,
    // which fits, so the other two stay.
    const auto current = rotation.start(kLateEvening);
    EXPECT_EQ(namesIn(dir.path()),
              (std::set<std::string>{"vellbled-2026-12-19-080000.jsonl.part",
                                     "vellbled-2026-12-20-080000.jsonl", "notes.txt", "drive.jsonl",
                                     "vellbled-link.jsonl"}));

    // The current capture grows past the budget on its own: all the others go,
    // it stays.
    writeBytes(current.string() + ".part", 3000);
    rotation.prune();
    EXPECT_EQ(namesIn(dir.path()),
              (std::set<std::string>{current.filename().string() + ".part", "notes.txt",
                                     "drive.jsonl", "vellbled-link.jsonl"}));
    // Finished under its plain name, the capture is still the current one and is kept, although
    // its 3000 bytes exceed the budget.
    fs::rename(current.string() + ".part", current);
    rotation.prune();
    EXPECT_TRUE(fs::exists(current));
}

TEST(RecordingRotation, AFolderThatCannotBeMadeIsAnError) {
    test::TempDir dir;
    writeBytes(dir / "file", 1);
    // The parent is a regular file, so no folder can be made below it. Construction stands outside
    // the expectation: the error has to come from start.
    RecordingRotation rotation(dir / "file" / "drives", 1000, RecordingPeriod::start);
    EXPECT_THROW(rotation.start(kLateEvening), fs::filesystem_error);
}

}  // namespace
}  // namespace vellble::daemon
