#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "vellble/export.hpp"

namespace vellble {

class AsioRunLoop;

// A scheduled timer, returned by RunLoop::oneShotTimer and RunLoop::repeatingTimer;
// also the handle of a watch of a file descriptor (FdWatch).
//
// The handle owns the timer: destroying it, assigning another timer to it or
// calling cancel() stops the timer, so an object that keeps its timers as members
// is never called back after it is gone. The handle only refers to the timer
// weakly, so it may also outlive its run loop: cancel() and isActive() are then
// harmless. Use it on the run loop's thread only.
// (Exported by the standard attribute form: the export macro cannot follow [[nodiscard]].)
class [[nodiscard]] [[gnu::visibility("default")]] Timer {
  public:
    // What a run loop implements for each of its timers.
    class Control {
      public:
        virtual ~Control() = default;
        // Stops the timer; see Timer::cancel().
        virtual void cancel() = 0;
        // See Timer::isActive().
        virtual bool isActive() const = 0;
    };

    Timer() = default;  // no timer
    // The handle of the timer `control`; for run loops.
    explicit Timer(std::weak_ptr<Control> control) : control_(std::move(control)) {}
    // Takes over the timer of `other`, which is left without one.
    Timer(Timer && other) noexcept = default;
    Timer& operator=(Timer&& other) noexcept;  // cancels the timer held so far
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    ~Timer() {
        cancel();
    }

    // Stops the timer; its action is not called again. Safe to call from the
    // timer's own action, more than once, or after the run loop is gone.
    void cancel();

    // True while the timer is scheduled: not cancelled, and for a one-shot timer
    // not yet fired.
    bool isActive() const;

  private:
    std::weak_ptr<Control> control_;
};

// The handle of a watch of a file descriptor, returned by RunLoop::watchReadable and
// RunLoop::watchWritable. It owns the watch as a Timer owns its timer: destroying
// it, assigning to it or calling cancel() ends the watch.
using FdWatch = Timer;

// The library's main queue and clock. All library state lives on the thread that
// runs the loop; every timer and every reading of the time in the library comes
// from the run loop it was given, so tests and replays control time completely.
//
// Work and timers with the same due time run in the order they were scheduled.
// Actions must not throw: an exception leaves the call that runs the loop.
//
// Thread safety: post() may be called from any thread (that is how HTTP
// completions and the data update's worker hand results back). Everything else
// belongs to the loop's thread.
class VELLBLE_EXPORT RunLoop {
  public:
    // Work for the loop.
    using Action = std::function<void()>;
    // The clock of the loop's times.
    using Clock = std::chrono::system_clock;
    // A point in the loop's time.
    using TimePoint = Clock::time_point;
    // A span of the loop's time.
    using Duration = std::chrono::nanoseconds;

    virtual ~RunLoop() = default;

    // Runs `action` on the loop's thread as soon as possible, after the work
    // already due. Thread-safe.
    virtual void post(Action action) = 0;

    // Runs `action` once after `delay` (a negative delay counts as none). It
    // cannot be cancelled; an action that may outlive what it refers to should
    // use oneShotTimer() instead.
    virtual void postAfter(Duration delay, Action action) = 0;

    // Calls `action` once after `delay`, unless the returned timer is stopped first.
    virtual Timer oneShotTimer(Duration delay, Action action) = 0;

    // Calls `action` every `interval`, the first time one interval from now, until
    // the returned timer is stopped. Firings do not drift: each is due one
    // interval after the previous one was due. `interval` must be positive
    // (std::invalid_argument otherwise).
    virtual Timer repeatingTimer(Duration interval, Action action) = 0;

    // Calls `action` on the loop's thread whenever `fd` becomes readable (or reports
    // an error or hang-up, which the next read then returns), until the returned
    // watch is stopped. The watch is edge-triggered: the action must read until the
    // descriptor would block, or data already waiting may not call it again. Data
    // waiting when the watch starts counts as becoming readable. The loop never
    // closes `fd`; stop the watch before closing it. One watch per descriptor at a
    // time: a second one throws std::system_error. VirtualRunLoop, whose time is
    // not real, watches nothing and throws std::logic_error.
    virtual FdWatch watchReadable(int fd, Action action) = 0;

    // The same for `fd` becoming writable (a non-blocking connect completing, a
    // full send buffer draining).
    virtual FdWatch watchWritable(int fd, Action action) = 0;

    // The same, for a timer whose firings mostly find nothing to do: while
    // `idle()` holds, a firing would change nothing, and the loop may leave it
    // out (the virtual loop jumps over such firings, so that a quiet stretch of
    // virtual time costs nothing; the real loop fires as usual). `idle` must
    // change nothing itself. By default the same as repeatingTimer(interval, action).
    virtual Timer repeatingTimer(Duration interval, Action action, std::function<bool()> idle);

    // The current wall-clock time.
    virtual TimePoint now() const = 0;

    // The process-wide loop behind the shared instances: the real one, run by the
    // host program on its main thread with run(). It lives until the process
    // ends (it is never destroyed), so other threads may post to it at any time.
    static AsioRunLoop& default_();
};

// The real run loop, on an Asio io_context. Timers use the steady clock; now() is
// the system clock.
class VELLBLE_EXPORT AsioRunLoop final : public RunLoop {
  public:
    AsioRunLoop();
    ~AsioRunLoop() override;
    AsioRunLoop(const AsioRunLoop&) = delete;
    AsioRunLoop& operator=(const AsioRunLoop&) = delete;

    // Runs posted work and timers on the calling thread, which becomes the loop's
    // thread, until stop() is called; waits while there is nothing to do. If
    // stop() was called before, returns at once; a later run() runs again.
    void run();

    // Makes run() return as soon as the action in progress is done. Thread-safe.
    void stop();

    void post(Action action) override;
    void postAfter(Duration delay, Action action) override;
    Timer oneShotTimer(Duration delay, Action action) override;
    Timer repeatingTimer(Duration interval, Action action) override;
    FdWatch watchReadable(int fd, Action action) override;
    FdWatch watchWritable(int fd, Action action) override;

    using RunLoop::repeatingTimer;
    TimePoint now() const override;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vellble
