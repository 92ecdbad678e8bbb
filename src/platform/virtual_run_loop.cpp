#include "vellble/platform/virtual_run_loop.hpp"

#include <algorithm>
#include <stdexcept>

namespace vellble {

// One piece of scheduled work or one timer. The queue owns it while it waits; a
// Timer handle refers to it weakly.
class VirtualRunLoop::Entry final : public Timer::Control {
  public:
    Entry(VirtualRunLoop& loop, Duration interval, Action action, std::function<bool()> idle)
        : loop_(loop), interval_(interval), action_(std::move(action)), idle_(std::move(idle)) {}

    void cancel() override {
        std::lock_guard lock(loop_.mutex_);
        if (finished_) return;
        finished_ = true;
        loop_.queue_.erase(key_);
    }

    bool isActive() const override {
        std::lock_guard lock(loop_.mutex_);
        return !finished_;
    }

  private:
    friend class VirtualRunLoop;

    VirtualRunLoop& loop_;
    const Duration interval_;  // zero for one-shot work
    const Action action_;
    const std::function<bool()> idle_;  // empty: never idle
    Key key_{};                         // guarded by the loop's mutex, as is finished_
    bool finished_ = false;
};

VirtualRunLoop::VirtualRunLoop(TimePoint start) : now_(start) {}

VirtualRunLoop::~VirtualRunLoop() {
    // The actions are destroyed outside the lock: they may hold timers of this
    // loop, whose handles cancel them on the way out.
    std::map<Key, std::shared_ptr<Entry>> rest;
    {
        std::lock_guard lock(mutex_);
        rest.swap(queue_);
        for (auto& [key, entry] : rest) entry->finished_ = true;
    }
}

void VirtualRunLoop::enqueue(const std::shared_ptr<Entry>& entry, TimePoint due) {
    entry->key_ = Key{due, nextSequence_++};
    queue_.emplace(entry->key_, entry);
}

std::shared_ptr<VirtualRunLoop::Entry> VirtualRunLoop::schedule(Duration delay, Duration interval,
                                                                Action action,
                                                                std::function<bool()> idle) {
    auto entry = std::make_shared<Entry>(*this, interval, std::move(action), std::move(idle));
    {
        std::lock_guard lock(mutex_);
        enqueue(entry, now_.load() + (delay < Duration::zero() ? Duration::zero() : delay));
    }
    posted_.notify_all();
    return entry;
}

bool VirtualRunLoop::skipIdle(const std::shared_ptr<Entry>& entry, TimePoint limit) {
    // Asked outside the lock: the predicate may read the loop.
    if (!entry->idle_()) return false;
    std::lock_guard lock(mutex_);
    // Nothing else runs in between, so the timer stays idle over every firing
    // before the next other entry; one due at the same time as another entry may
    // come after it and is fired as usual.
    if (queue_.empty() || queue_.begin()->second != entry) return false;
    const TimePoint due = queue_.begin()->first.first;
    if (due > limit) return false;
    const Duration interval = entry->interval_;
    const auto other = std::next(queue_.begin());
    std::int64_t count = 0;  // firings jumped over: due + k * interval for k < count
    if (other != queue_.end() && other->first.first <= limit) {
        count = ((other->first.first - due) + interval - Duration(1)) / interval;
    } else {
        count = (limit - due) / interval + 1;
    }
    if (count <= 0) return false;
    queue_.erase(queue_.begin());
    const TimePoint last = due + (count - 1) * interval;
    if (last > now_.load()) now_.store(last);
    enqueue(entry, last + interval);
    return true;
}

bool VirtualRunLoop::runNext(TimePoint limit) {
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard lock(mutex_);
        if (queue_.empty() || queue_.begin()->first.first > limit) return false;
        entry = queue_.begin()->second;
    }
    if (entry->idle_ && entry->interval_ > Duration::zero() && skipIdle(entry, limit)) return true;
    {
        std::lock_guard lock(mutex_);
        if (queue_.empty() || queue_.begin()->first.first > limit) return false;
        auto first = queue_.begin();
        entry = first->second;
        const TimePoint due = first->first.first;
        queue_.erase(first);
        if (due > now_.load()) now_.store(due);
        if (entry->interval_ > Duration::zero()) {
            // Re-armed before the action runs, so an action that cancels its own
            // timer also cancels this next firing.
            enqueue(entry, due + entry->interval_);
        } else {
            entry->finished_ = true;
        }
    }
    entry->action_();
    return true;
}

void VirtualRunLoop::advance(TimePoint to) {
    while (runNext(std::max(to, now()))) {
    }
    std::lock_guard lock(mutex_);
    if (to > now_.load()) now_.store(to);
}

void VirtualRunLoop::advanceBy(Duration delta) {
    advance(now() + delta);
}

void VirtualRunLoop::runUntilIdle() {
    while (runNext(now())) {
    }
}

bool VirtualRunLoop::runUntil(const std::function<bool()>& done,
                              std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        runUntilIdle();
        if (done()) return true;
        std::unique_lock lock(mutex_);
        const bool work = posted_.wait_until(lock, deadline, [this] {
            return !queue_.empty() && queue_.begin()->first.first <= now_.load();
        });
        if (!work) return false;
    }
}

std::size_t VirtualRunLoop::pendingCount() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

std::optional<RunLoop::TimePoint> VirtualRunLoop::nextDueTime() const {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    return queue_.begin()->first.first;
}

void VirtualRunLoop::post(Action action) {
    schedule(Duration::zero(), Duration::zero(), std::move(action));
}

void VirtualRunLoop::postAfter(Duration delay, Action action) {
    schedule(delay, Duration::zero(), std::move(action));
}

Timer VirtualRunLoop::oneShotTimer(Duration delay, Action action) {
    return Timer(schedule(delay, Duration::zero(), std::move(action)));
}

Timer VirtualRunLoop::repeatingTimer(Duration interval, Action action) {
    return repeatingTimer(interval, std::move(action), {});
}

Timer VirtualRunLoop::repeatingTimer(Duration interval, Action action, std::function<bool()> idle) {
    if (interval <= Duration::zero())
        throw std::invalid_argument("repeating timer needs a positive interval");
    return Timer(schedule(interval, interval, std::move(action), std::move(idle)));
}

FdWatch VirtualRunLoop::watchReadable(int, Action) {
    throw std::logic_error(
        "VirtualRunLoop cannot watch file descriptors: run sockets on an AsioRunLoop");
}

FdWatch VirtualRunLoop::watchWritable(int, Action) {
    throw std::logic_error(
        "VirtualRunLoop cannot watch file descriptors: run sockets on an AsioRunLoop");
}

RunLoop::TimePoint VirtualRunLoop::now() const {
    return now_.load();
}

}  // namespace vellble
