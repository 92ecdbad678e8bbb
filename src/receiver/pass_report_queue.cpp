/*
 * Keeps pass reports on disk until the server accepts them, so that reports still unsent when the
 * program ends go out on a later run. A new report is written to its own file first, then entered
 * in a map by name and in a list of names ready to send. A pump posts from the front of that list
 * while the poster has room. An accepted answer deletes file and entry; a failed one puts the name
 * back in the list and starts a wait that doubles with repeated failures. Reports not on their way
 * are dropped by age and by count.
 */
#include "vellble/receiver/pass_report_queue.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include "vellble/receiver/pass_report_endpoint.hpp"

namespace vellble::VellBLE {

namespace {

using namespace std::chrono;

// A queued report's file name: when it was queued, in microseconds since the
// epoch, and a number that tells apart reports of the same microsecond:
// "01798761600000000-000001.json". Names sort by the time queued.
constexpr std::size_t kTimeDigits = 20;
constexpr std::size_t kNumberDigits = 6;
constexpr std::string_view kSuffix = ".json";
// 20 time digits, a dash, 6 number digits and the 5 characters of ".json": 32 characters.
constexpr std::size_t kNameLength = kTimeDigits + 1 + kNumberDigits + kSuffix.size();
// A body is a flat object of a few hundred bytes; anything much larger is not one.
constexpr std::uintmax_t kLargestBody = 64 * 1024;

bool allDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The time a queued report's name holds; nothing for any other name.
std::optional<PassReportQueue::TimePoint> queuedTime(std::string_view name) {
    // The length is checked first, so the fixed positions read below exist in the name.
    if (name.size() != kNameLength || !name.ends_with(kSuffix) || name[kTimeDigits] != '-')
        return std::nullopt;
    const auto time = name.substr(0, kTimeDigits);
    if (!allDigits(time) || !allDigits(name.substr(kTimeDigits + 1, kNumberDigits)))
        return std::nullopt;
    // At most 20 digits: below 10^20, beyond what a time point holds only past
    // the year 292,000.
    std::uint64_t value = 0;
    for (const char c : time) {
        // Stops before the next step could overflow: up to 1844674407370955160, ten times the
        // value plus 9 still fits in 64 bits.
        if (value > (UINT64_MAX - 9) / 10) return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return PassReportQueue::TimePoint(
        duration_cast<system_clock::duration>(microseconds(static_cast<std::int64_t>(value))));
}

// Inverse of queuedTime, down to the microsecond. A time before the epoch becomes 0, because a
// minus sign would break both the digits-only form and the sort order. The number is taken modulo
// 1000000 so that it stays six digits wide: 1000000 is written as 000000, and add() looks for a
// clash.
std::string nameFor(PassReportQueue::TimePoint queued, unsigned number) {
    const auto us =
        std::max<std::int64_t>(duration_cast<microseconds>(queued.time_since_epoch()).count(), 0);
    char text[kNameLength + 1];
    std::snprintf(text, sizeof text, "%020lld-%06u.json", static_cast<long long>(us),
                  number % 1000000);
    return text;
}

std::string errnoText(int error) {
    return std::strerror(error);
}

// "30 days", "90 s"
std::string ageText(seconds age) {
    if (age.count() > 0 && age.count() % 86400 == 0) {
        const auto days = age.count() / 86400;
        return std::to_string(days) + (days == 1 ? " day" : " days");
    }
    return std::to_string(age.count()) + " s";
}

// Closes a descriptor it owns.
class Descriptor {
  public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    // The swap hands the old descriptor to the source; when that is a temporary, as in open(), it
    // is closed at the end of the statement.
    Descriptor& operator=(Descriptor&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now, for the error of close() itself.
    int close() { return ::close(std::exchange(fd_, -1)); }

  private:
    int fd_;
};

// The body in the file `path`, or why it is not one.
std::optional<Parameters> readBody(const std::filesystem::path& path, std::string& why) {
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) {
        why = errnoText(errno);
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = errnoText(errno);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        // Checked after each block, so a huge file costs at most one block of 4096 bytes beyond
        // the limit. A file of exactly 65536 bytes still passes.
        if (text.size() > kLargestBody) {
            why = "larger than " + std::to_string(kLargestBody) + " bytes";
            return std::nullopt;
        }
    }
    // With exceptions turned off, a syntax error yields a discarded value, which the next check
    // catches.
    auto body = Parameters::parse(text, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        why = "not a JSON object";
        return std::nullopt;
    }
    // The body is flat: its values are numbers and texts.
    for (const auto& [key, value] : body.items())
        if (value.is_structured()) {
            why = "not a pass report body (\"" + key.substr(0, 32) + "\" is not a plain value)";
            return std::nullopt;
        }
    return body;
}

}  // namespace

struct PassReportQueue::Impl {
    struct Entry {
        TimePoint queued;
        Parameters body;
        // True from the post until its answer. While it is set the name is not in `ready`, and
        // enforceBounds() leaves the entry alone.
        bool inFlight = false;
    };

    // Members are initialised in the order they are declared, so `settings` must stay declared
    // before `poster` and `delay`, which read it.
    Impl(std::filesystem::path in, RunLoop& loop, std::shared_ptr<Session> session,
         std::string base, Console& lines, Settings chosen)
        : folder(std::move(in)),
          runLoop(loop),
          console(lines),
          settings(std::move(chosen)),
          poster(std::move(session), std::move(base), settings.maximumInFlight),
          delay(settings.firstRetry) {}

    std::filesystem::path folder;
    RunLoop& runLoop;
    Console& console;
    Settings settings;
    PassReportPoster poster;
    // Holds the flock on ".lock" for as long as this object lives; closing the descriptor releases
    // it.
    Descriptor lock;
    // Kept open for fsync: a file's new name or removal is made durable by syncing the folder, not
    // the file.
    Descriptor folderFd;
    Counts counts;
    // By name, which is by the time queued: the oldest first.
    std::map<std::string, Entry> entries;
    // The names not on their way, in the order they are to be sent.
    std::deque<std::string> ready;
    // Counts up over the life of the object and starts at 0 again on the next run, so names loaded
    // from disk can clash with new ones.
    unsigned number = 0;
    // The wait that the next back-off will use, not the one that is running.
    milliseconds delay;
    bool backingOff = false;
    Timer retry;
    // True once a stretch of drops has been announced; see saidDropped().
    bool dropSaid = false;

    TimePoint now() const { return settings.clock ? settings.clock() : system_clock::now(); }

    void print(const std::string& line, Console::Priority priority = Console::Priority::info) {
        console.print("Pass report queue: " + line, priority);
    }

    // The lock comes before load(), since load() deletes temporary files that another program
    // holding the queue might still be writing. Bounds are enforced before the first pump, so
    // outdated reports left from an earlier run are not posted. Any failure throws.
    void open() {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec)
            throw std::runtime_error("cannot create the pass-report queue " + folder.string() +
                                     ": " + ec.message());
        lock = Descriptor(
            ::open((folder / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (lock.get() < 0)
            throw std::runtime_error("cannot open the pass-report queue " + folder.string() + ": " +
                                     errnoText(errno));
        // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of blocking the start.
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
            // Saved first, because building the message may change errno.
            const int error = errno;
            throw std::runtime_error("the pass-report queue " + folder.string() +
                                     (error == EWOULDBLOCK
                                          ? std::string(" is in use by another program")
                                          : ": cannot lock it: " + errnoText(error)));
        }
        folderFd = Descriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (folderFd.get() < 0)
            throw std::runtime_error("cannot open the pass-report queue " + folder.string() + ": " +
                                     errnoText(errno));
        load();
        enforceBounds();
        pump();
    }

    // Rebuilds the queue from the folder. Files that are not reports are left on disk and only
    // counted and printed, so one bad file does not stop the start; an error reading the folder
    // itself throws.
    void load() {
        std::error_code ec;
        std::filesystem::directory_iterator it(folder, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            // An error on a single file goes here and not into `ec`, which would end the loop and
            // make the whole load fail.
            std::error_code statError;
            const auto status = it->symlink_status(statError);
            // Covers ".lock" as well as the temporary files of add(), which are named "." + name +
            // ".tmp".
            if (name.starts_with('.')) {
                // A report whose write was cut short never entered the queue.
                if (name.ends_with(".tmp") && std::filesystem::is_regular_file(status))
                    std::filesystem::remove(it->path(), statError);
                continue;
            }
            const auto queued = queuedTime(name);
            if (!queued || !std::filesystem::is_regular_file(status)) {
                skip(name, "not a queued pass report");
                continue;
            }
            std::string why;
            auto body = readBody(it->path(), why);
            if (!body) {
                skip(name, why);
                continue;
            }
            entries.emplace(name, Entry{*queued, std::move(*body)});
            ++counts.loaded;
        }
        if (ec)
            throw std::runtime_error("cannot read the pass-report queue " + folder.string() + ": " +
                                     ec.message());
        // The folder is listed in no particular order; filling `ready` from the sorted map makes
        // the oldest report go first.
        for (const auto& [name, entry] : entries) ready.push_back(name);
    }

    void skip(const std::string& name, const std::string& why) {
        ++counts.skipped;
        print("skipped " + (folder / name).string() + ": " + why);
    }

    void syncFolder() { (void)::fsync(folderFd.get()); }

    // Writes the report durably before it enters the queue in memory. The steps are: write a
    // temporary file, sync it, rename it, sync the folder. If one fails, the caller gets an
    // exception, writeFailures goes up and neither `entries` nor `ready` has changed.
    void add(const Parameters& body) {
        std::string text;
        try {
            // dump() throws on text that is not valid UTF-8; this happens before any file is
            // created.
            text = body.dump();
        } catch (const std::exception& error) {
            ++counts.writeFailures;
            throw std::runtime_error(std::string("cannot queue a pass report: ") + error.what());
        }
        const TimePoint queued = now();
        std::string name;
        std::error_code ec;
        // Two reports of the same microsecond get, say, -000000 and -000001. The disk is checked
        // too, because a skipped file or one that could not be removed has no entry, and rename()
        // would silently replace it.
        do name = nameFor(queued, number++);
        while (entries.contains(name) || std::filesystem::exists(folder / name, ec));
        const auto path = folder / name;
        const auto temporary = folder / ("." + name + ".tmp");
        // Always throws, so the code after a call to it does not run. The error is passed by value
        // because unlink may overwrite errno.
        const auto fail = [&](int error) {
            ::unlink(temporary.c_str());
            ++counts.writeFailures;
            throw std::runtime_error("cannot write the pass-report queue file " + path.string() +
                                     ": " + errnoText(error));
        };
        {
            Descriptor fd(::open(temporary.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
            if (fd.get() < 0) fail(errno);
            const std::string line = text + "\n";
            std::size_t written = 0;
            // write() may take only part of the data, so the loop goes on from where it stopped;
            // an interrupted call is repeated.
            while (written < line.size()) {
                const ssize_t n = ::write(fd.get(), line.data() + written, line.size() - written);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) fail(errno);
                written += static_cast<std::size_t>(n);
            }
            // Must come before the rename: otherwise a crash could leave the final name on a file
            // whose content never reached the disk.
            if (::fsync(fd.get()) != 0) fail(errno);
            if (fd.close() != 0) fail(errno);
        }
        if (::rename(temporary.c_str(), path.c_str()) != 0) fail(errno);
        if (::fsync(folderFd.get()) != 0) {
            const int error = errno;
            ::unlink(path.c_str());
            fail(error);
        }
        entries.emplace(name, Entry{queued, body});
        ready.push_back(name);
        ++counts.queued;
        // The new report itself can be the one dropped: with maximumCount 2 and both older reports
        // in flight, it is the only one that may go.
        enforceBounds();
        pump();
    }

    bool expired(const Entry& entry, TimePoint at) const {
        // Strictly greater, so a report of exactly the maximum age is kept. If the clock was set
        // back, the age is negative and the report stays.
        return at - entry.queued > settings.maximumAge;
    }

    // A file that is already gone counts as removed. If removal fails, the caller still forgets
    // the entry, so the report is not repeated in this run, but the file is loaded again at the
    // next start.
    void removeFile(const std::string& name, const std::string& after) {
        if (::unlink((folder / name).c_str()) != 0 && errno != ENOENT)
            print("cannot remove " + (folder / name).string() + " " + after + ": " +
                      errnoText(errno) + " (it is sent again)",
                  Console::Priority::warning);
        else
            syncFolder();
    }

    // Erasing comes last because the steps before it read the key through `it`, which is invalid
    // afterwards. A name that pump() has already taken from `ready` is simply not found there.
    void drop(std::map<std::string, Entry>::iterator it) {
        removeFile(it->first, "to drop it");
        if (const auto at = std::find(ready.begin(), ready.end(), it->first); at != ready.end())
            ready.erase(at);
        entries.erase(it);
        ++counts.dropped;
    }

    // Drops what is too old, then the oldest beyond the count; reports on their
    // way stay (their answer decides).
    void enforceBounds() {
        const TimePoint at = now();
        std::uint64_t dropped = 0;
        for (auto it = entries.begin(); it != entries.end();) {
            if (it->second.inFlight) {
                ++it;
                continue;
            }
            if (!expired(it->second, at)) break;  // the rest were queued later
            // The iterator moves on before drop() erases the entry it pointed to.
            drop(it++);
            ++dropped;
        }
        for (auto it = entries.begin();
             entries.size() > settings.maximumCount && it != entries.end();) {
            if (it->second.inFlight) {
                ++it;
                continue;
            }
            drop(it++);
            ++dropped;
        }
        saidDropped(dropped);
    }

    // One console line per stretch of drops.
    void saidDropped(std::uint64_t dropped) {
        if (dropped == 0) {
            dropSaid = false;
            return;
        }
        if (dropSaid) return;
        dropSaid = true;
        print("dropped " + std::to_string(dropped) + " of the oldest reports (it keeps at most " +
                  std::to_string(settings.maximumCount) + " reports, for at most " +
                  ageText(settings.maximumAge) + "); further drops are counted",
              Console::Priority::warning);
    }

    // Fills the poster's free places from the front of `ready`. It does nothing during a back-off;
    // the timer calls it again.
    void pump() {
        if (backingOff) return;
        std::uint64_t dropped = 0;
        while (poster.hasRoom() && !ready.empty()) {
            const std::string name = std::move(ready.front());
            ready.pop_front();
            const auto it = entries.find(name);
            if (it == entries.end()) continue;
            // Age is checked again here, since a report may have waited a long time since the last
            // enforceBounds().
            if (expired(it->second, now())) {
                drop(it);
                ++dropped;
                continue;
            }
            it->second.inFlight = true;
            // The callback keeps a copy of the name rather than an iterator, and answered() looks
            // the entry up again.
            poster.post(it->second.body, [this, name](const PassReportPoster::Outcome& outcome) {
                answered(name, outcome);
            });
        }
        if (dropped > 0) saidDropped(dropped);
    }

    void answered(const std::string& name, const PassReportPoster::Outcome& outcome) {
        const auto it = entries.find(name);
        if (outcome.accepted()) {
            ++counts.accepted;
            // One success resets the wait to its first length, but a back-off already running
            // still lasts until its timer fires.
            delay = settings.firstRetry;
            if (it != entries.end()) {
                removeFile(name, "after it was accepted");
                entries.erase(it);
            }
        } else {
            ++counts.failedAttempts;
            ++counts.failures[outcome.failureCause];
            if (it != entries.end()) {
                it->second.inFlight = false;
                // Goes to the back, so a report that keeps failing does not hold up the others.
                // Attempts are not limited: only acceptance, age or count removes it.
                ready.push_back(name);
            }
            // Must precede the pump() below, which would otherwise post again at once.
            backOff();
        }
        pump();
    }

    void backOff() {
        // When several reports in flight fail together, the first failure starts the timer; the
        // others neither restart it nor double the delay again.
        if (backingOff) return;
        backingOff = true;
        retry = runLoop.oneShotTimer(delay, [this] {
            // Cleared first, because pump() returns at once while it is set.
            backingOff = false;
            pump();
        });
        // With a first retry of 10 s and a longest of 60 s, repeated failures wait 10, 20, 40, 60
        // and 60 s.
        delay = std::min(delay * 2, settings.longestRetry);
    }
};

std::filesystem::path PassReportQueue::folderIn(const std::filesystem::path& documents) {
    return documents / "pass-reports";
}

PassReportQueue::PassReportQueue(std::filesystem::path folder, RunLoop& runLoop,
                                 std::shared_ptr<Session> session, std::string base,
                                 Console& console, Settings settings)
    : impl_(std::make_shared<Impl>(std::move(folder), runLoop, std::move(session), std::move(base),
                                   console, std::move(settings))) {
    // Throws when the folder cannot be created, locked or read. Reports left from an earlier run
    // start going out from here.
    impl_->open();
}

PassReportQueue::PassReportQueue(std::filesystem::path folder, RunLoop& runLoop,
                                 std::shared_ptr<Session> session, std::string base,
                                 Console& console)
    : PassReportQueue(std::move(folder), runLoop, std::move(session), std::move(base), console,
                      Settings{}) {}

// Destroying the Impl releases the folder's lock. Files of reports not yet accepted stay on disk
// for the next queue opened there.
PassReportQueue::~PassReportQueue() = default;

void PassReportQueue::send(const CKEntry::Sighting& sighting) {
    add(sighting.parameters(CKEntry::deviceID()));
}

void PassReportQueue::add(const Parameters& body) {
    impl_->add(body);
}

// Includes the reports in flight, since an entry stays until it is accepted or dropped.
std::size_t PassReportQueue::waiting() const {
    return impl_->entries.size();
}

std::size_t PassReportQueue::inFlight() const {
    return impl_->poster.inFlight();
}

bool PassReportQueue::isBackingOff() const {
    return impl_->backingOff;
}

// Idle means that nothing can happen before the retry timer or a new report: a queue that is
// backing off counts as idle even with reports waiting.
bool PassReportQueue::isIdle() const {
    return impl_->poster.inFlight() == 0 && (impl_->ready.empty() || impl_->backingOff);
}

// After a failure this is already the doubled value for the next back-off, not the length of the
// current one.
std::chrono::milliseconds PassReportQueue::nextRetryDelay() const {
    return impl_->delay;
}

// A reference to the live counters, which go on changing; copy it to keep a snapshot.
const PassReportQueue::Counts& PassReportQueue::counts() const {
    return impl_->counts;
}

const std::filesystem::path& PassReportQueue::folder() const {
    return impl_->folder;
}

}  // namespace vellble::VellBLE
