#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "vellble/export.hpp"

namespace vellble {

class AsioRunLoop;

// The handle of something a run loop goes on doing until it is stopped: a timer
// or a watched descriptor.
//
// The handle owns it: destroying the handle, assigning another one to it or
// calling cancel() stops it, so an object that keeps its handles as members is
// never called back after it is gone. The handle only refers to it weakly, so
// it may also outlive its run loop: cancel() and isActive() are then harmless.
// Use it on the run loop's thread only.
// (Exported by the standard attribute form: the export macro cannot follow [[nodiscard]].)
class [[gnu::visibility("default")]] RunLoopHandle {
  public:
    // What a run loop implements for each timer or watch.
    class Control {
      public:
        virtual ~Control() = default;
        virtual void cancel() = 0;
        virtual bool isActive() const = 0;
    };

    RunLoopHandle() = default;  // nothing
    explicit RunLoopHandle(std::weak_ptr<Control> control) : control_(std::move(control)) {}
    RunLoopHandle(RunLoopHandle && other) noexcept = default;
    RunLoopHandle& operator=(RunLoopHandle&& other) noexcept;  // stops what it held so far
    RunLoopHandle(const RunLoopHandle&) = delete;
    RunLoopHandle& operator=(const RunLoopHandle&) = delete;
    ~RunLoopHandle() {
        cancel();
    }

    // Stops it; its action is not called again. Safe to call from the action
    // itself, more than once, or after the run loop is gone.
    void cancel();

    // For a timer: while it is scheduled (not cancelled, and for a one-shot
    // timer not yet fired). For a watch: until cancelled, or until the
    // descriptor reported an error.
    bool isActive() const;

  private:
    std::weak_ptr<Control> control_;
};

// A scheduled timer, returned by RunLoop::oneShotTimer and RunLoop::repeatingTimer.
class [[nodiscard]] [[gnu::visibility("default")]] Timer final : public RunLoopHandle {
  public:
    using RunLoopHandle::RunLoopHandle;
};

// A watched file descriptor, returned by RunLoop::watchReadable. The descriptor
// itself stays open and belongs to its owner; end the watch before closing it.
class [[nodiscard]] [[gnu::visibility("default")]] Watch final : public RunLoopHandle {
  public:
    using RunLoopHandle::RunLoopHandle;
};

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
    using Action = std::function<void()>;
    using Clock = std::chrono::system_clock;
    using TimePoint = Clock::time_point;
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

    // The current wall-clock time.
    virtual TimePoint now() const = 0;

    // Calls `onReadable` on the loop's thread whenever `fd` has data to read (or
    // is at its end), until the returned watch ends. An error of the descriptor
    // calls it once more and ends the watch, so its owner finds the error when it
    // reads. The loop does not read, and never closes `fd`. Run loops that cannot
    // watch descriptors (the virtual one) throw std::logic_error.
    virtual Watch watchReadable(int fd, Action onReadable);

    // The process-wide loop behind the shared instances: the real one, run by the
    // host program on its main thread with run().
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
    TimePoint now() const override;
    Watch watchReadable(int fd, Action onReadable) override;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vellble
