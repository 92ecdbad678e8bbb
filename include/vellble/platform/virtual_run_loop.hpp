#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "vellble/export.hpp"
#include "vellble/platform/run_loop.hpp"

namespace vellble {

// A run loop whose time moves only when told, for tests and replays. Nothing runs
// by itself: advance(), advanceBy() and runUntilIdle() run, on the calling thread,
// every piece of work and every timer that is due, in the order of their due
// times and, for equal times, in the order they were scheduled. The firings of
// a repeating timer whose `idle` predicate holds are jumped over up to the next
// other work due, in one step: a run through a long quiet stretch costs as much
// as a short one, and gives the same result as firing each time. Work posted while
// the loop runs is due at the current time and runs in the same call. The same
// calls in the same order always give the same run.
//
// post() is thread-safe, as for every run loop; a test whose worker thread posts
// its result waits for it with runUntil(). Everything else belongs to the thread
// that drives the loop.
class VELLBLE_EXPORT VirtualRunLoop final : public RunLoop {
  public:
    // The clock starts at `start` (a replay starts at the wall-clock time of its
    // recording); by default at the epoch.
    explicit VirtualRunLoop(TimePoint start = TimePoint{});
    ~VirtualRunLoop() override;
    VirtualRunLoop(const VirtualRunLoop&) = delete;
    VirtualRunLoop& operator=(const VirtualRunLoop&) = delete;

    // Runs everything due up to `to`, moving the clock to each due time in turn,
    // and leaves the clock at `to`. A time before now() moves nothing back and
    // only runs the work already due.
    void advance(TimePoint to);
    void advanceBy(Duration delta);

    // Runs everything due at the current time, without moving the clock.
    void runUntilIdle();

    // Waits (in real time) for work posted from other threads and runs everything
    // due at the current time until `done()` holds. The clock does not move.
    // Returns false when `done()` still fails after `limit` of real time, so that
    // a test that never gets its result fails instead of hanging.
    bool runUntil(const std::function<bool()>& done,
                  std::chrono::steady_clock::duration limit = std::chrono::seconds(30));

    // Scheduled work and active timers not yet run, and the due time of the
    // earliest of them.
    std::size_t pendingCount() const;
    std::optional<TimePoint> nextDueTime() const;

    void post(Action action) override;
    void postAfter(Duration delay, Action action) override;
    Timer oneShotTimer(Duration delay, Action action) override;
    Timer repeatingTimer(Duration interval, Action action) override;
    // Not supported: readiness of a real descriptor does not follow virtual time.
    // Both throw std::logic_error.
    FdWatch watchReadable(int fd, Action action) override;
    FdWatch watchWritable(int fd, Action action) override;

    Timer repeatingTimer(Duration interval, Action action, std::function<bool()> idle) override;
    TimePoint now() const override;

  private:
    class Entry;
    using Key = std::pair<TimePoint, std::uint64_t>;  // due time, order of scheduling

    std::shared_ptr<Entry> schedule(Duration delay, Duration interval, Action action,
                                    std::function<bool()> idle = {});
    void enqueue(const std::shared_ptr<Entry>& entry, TimePoint due);  // needs mutex_ held
    // Runs the earliest entry due at or before `limit`; false when there is none.
    bool runNext(TimePoint limit);
    // Jumps over the firings of `entry`, the earliest entry, that are due at or
    // before `limit` and before any other entry, when it is idle; false when it
    // jumped over none.
    bool skipIdle(const std::shared_ptr<Entry>& entry, TimePoint limit);

    mutable std::mutex mutex_;
    std::condition_variable posted_;
    // Written under mutex_, read without it: now() runs for every advertisement.
    std::atomic<TimePoint> now_;
    std::uint64_t nextSequence_ = 0;
    std::map<Key, std::shared_ptr<Entry>> queue_;
};

}  // namespace vellble
