#include "vellble/platform/run_loop.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <stdexcept>

namespace vellble {

RunLoopHandle& RunLoopHandle::operator=(RunLoopHandle&& other) noexcept {
    if (this != &other) {
        cancel();
        control_ = std::move(other.control_);
        other.control_.reset();
    }
    return *this;
}

void RunLoopHandle::cancel() {
    if (auto control = control_.lock()) control->cancel();
    control_.reset();
}

bool RunLoopHandle::isActive() const {
    auto control = control_.lock();
    return control && control->isActive();
}

Watch RunLoop::watchReadable(int, Action) {
    throw std::logic_error("this run loop cannot watch file descriptors");
}

AsioRunLoop& RunLoop::default_() {
    static AsioRunLoop instance;
    return instance;
}

namespace {

// One Asio timer. Its pending wait holds it alive; the handle only refers to it
// weakly, so the timer goes away when it has fired for the last time, when its
// cancelled wait completes, or when the io_context drops its pending work.
class AsioTimer final : public Timer::Control, public std::enable_shared_from_this<AsioTimer> {
  public:
    AsioTimer(asio::io_context& io, RunLoop::Duration interval, RunLoop::Action action)
        : timer_(io), interval_(interval), action_(std::move(action)) {}

    void start(RunLoop::Duration delay) {
        timer_.expires_after(delay < RunLoop::Duration::zero() ? RunLoop::Duration::zero() : delay);
        wait();
    }

    void cancel() override {
        if (finished_) return;
        finished_ = true;
        timer_.cancel();
    }

    bool isActive() const override { return !finished_; }

  private:
    void wait() {
        timer_.async_wait(
            [self = shared_from_this()](const asio::error_code& error) { self->fire(error); });
    }

    void fire(const asio::error_code& error) {
        if (error || finished_) return;
        if (interval_ > RunLoop::Duration::zero()) {
            // Re-armed before the action runs, so an action that cancels its own
            // timer also cancels this next wait.
            timer_.expires_at(timer_.expiry() + interval_);
            wait();
        } else {
            finished_ = true;
        }
        action_();
    }

    asio::steady_timer timer_;
    RunLoop::Duration interval_;  // zero for a one-shot timer
    RunLoop::Action action_;
    bool finished_ = false;
};

// One watched descriptor. Like a timer, its pending wait holds it alive and the
// handle refers to it weakly. The descriptor is released, never closed: it
// belongs to whoever asked for the watch.
class AsioWatch final : public Watch::Control, public std::enable_shared_from_this<AsioWatch> {
  public:
    AsioWatch(asio::io_context& io, int fd, RunLoop::Action action)
        : descriptor_(io, fd), action_(std::move(action)) {}
    ~AsioWatch() override { release(); }

    void wait() {
        descriptor_.async_wait(
            asio::posix::stream_descriptor::wait_read,
            [self = shared_from_this()](const asio::error_code& error) { self->fire(error); });
    }

    void cancel() override {
        if (finished_) return;
        finished_ = true;
        release();  // also completes the pending wait, as aborted
    }

    bool isActive() const override { return !finished_; }

  private:
    void release() {
        if (descriptor_.is_open()) (void)descriptor_.release();
    }

    void fire(const asio::error_code& error) {
        if (finished_ || error == asio::error::operation_aborted) return;
        if (error) {
            finished_ = true;
            release();
        } else {
            wait();  // re-armed first, so an action that cancels the watch also ends this wait
        }
        action_();
    }

    asio::posix::stream_descriptor descriptor_;
    RunLoop::Action action_;
    bool finished_ = false;
};

}  // namespace

struct AsioRunLoop::Impl {
    asio::io_context io;
    // Keeps run() waiting while there is nothing to do, until stop().
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);

    std::shared_ptr<AsioTimer> makeTimer(Duration delay, Duration interval, Action action) {
        auto timer = std::make_shared<AsioTimer>(io, interval, std::move(action));
        timer->start(delay);
        return timer;
    }
};

AsioRunLoop::AsioRunLoop() : impl_(std::make_unique<Impl>()) {}

AsioRunLoop::~AsioRunLoop() = default;

void AsioRunLoop::run() {
    impl_->io.run();
    impl_->io.restart();
}

void AsioRunLoop::stop() {
    impl_->io.stop();
}

void AsioRunLoop::post(Action action) {
    asio::post(impl_->io, std::move(action));
}

void AsioRunLoop::postAfter(Duration delay, Action action) {
    impl_->makeTimer(delay, Duration::zero(), std::move(action));
}

Timer AsioRunLoop::oneShotTimer(Duration delay, Action action) {
    return Timer(impl_->makeTimer(delay, Duration::zero(), std::move(action)));
}

Timer AsioRunLoop::repeatingTimer(Duration interval, Action action) {
    if (interval <= Duration::zero())
        throw std::invalid_argument("repeating timer needs a positive interval");
    return Timer(impl_->makeTimer(interval, interval, std::move(action)));
}

RunLoop::TimePoint AsioRunLoop::now() const {
    return Clock::now();
}

Watch AsioRunLoop::watchReadable(int fd, Action onReadable) {
    auto watch = std::make_shared<AsioWatch>(impl_->io, fd, std::move(onReadable));
    watch->wait();
    return Watch(watch);
}

}  // namespace vellble
