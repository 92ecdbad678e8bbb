#include "vellble/platform/run_loop.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <stdexcept>

namespace vellble {

Timer& Timer::operator=(Timer&& other) noexcept {
    if (this != &other) {
        cancel();
        control_ = std::move(other.control_);
        other.control_.reset();
    }
    return *this;
}

void Timer::cancel() {
    if (auto control = control_.lock()) control->cancel();
    control_.reset();
}

bool Timer::isActive() const {
    auto control = control_.lock();
    return control && control->isActive();
}

Timer RunLoop::repeatingTimer(Duration interval, Action action, std::function<bool()>) {
    return repeatingTimer(interval, std::move(action));
}

AsioRunLoop& RunLoop::default_() {
    // Never destroyed, like every shared instance: threads of the shared HTTP
    // session and of the data updater post to it at any time, also while the
    // process exits. Work posted after run() has returned for good is kept
    // and never run.
    static AsioRunLoop* const instance = new AsioRunLoop;
    return *instance;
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

// One watch of a descriptor the loop does not own. Like a timer, its pending wait
// holds it alive and the handle refers to it weakly. Asio's descriptor would close
// the descriptor when destroyed, so it is always released instead.
class AsioFdWatch final : public Timer::Control, public std::enable_shared_from_this<AsioFdWatch> {
  public:
    AsioFdWatch(asio::io_context& io, int fd, asio::posix::descriptor_base::wait_type type,
                RunLoop::Action action)
        : descriptor_(io), type_(type), action_(std::move(action)) {
        descriptor_.assign(fd);  // std::system_error when the descriptor is watched already
    }
    AsioFdWatch(const AsioFdWatch&) = delete;
    AsioFdWatch& operator=(const AsioFdWatch&) = delete;
    ~AsioFdWatch() override { static_cast<void>(descriptor_.release()); }

    void start() { wait(); }

    void cancel() override {
        if (finished_) return;
        finished_ = true;
        // Takes the descriptor out of the reactor at once, so that a new watch of
        // it may start right away; the pending wait completes as aborted.
        static_cast<void>(descriptor_.release());
    }

    bool isActive() const override { return !finished_; }

  private:
    void wait() {
        descriptor_.async_wait(type_, [self = shared_from_this()](const asio::error_code& error) {
            self->fire(error);
        });
    }

    void fire(const asio::error_code& error) {
        if (finished_) return;
        if (error) {
            // The reactor cannot watch this descriptor (a regular file, a closed one).
            cancel();
            return;
        }
        // Re-armed before the action runs: readiness that arrives while the action
        // reads completes this next wait, so no edge is lost.
        wait();
        action_();
    }

    asio::posix::stream_descriptor descriptor_;
    asio::posix::descriptor_base::wait_type type_;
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

FdWatch AsioRunLoop::watchReadable(int fd, Action action) {
    auto watch = std::make_shared<AsioFdWatch>(
        impl_->io, fd, asio::posix::descriptor_base::wait_read, std::move(action));
    watch->start();
    return FdWatch(watch);
}

FdWatch AsioRunLoop::watchWritable(int fd, Action action) {
    auto watch = std::make_shared<AsioFdWatch>(
        impl_->io, fd, asio::posix::descriptor_base::wait_write, std::move(action));
    watch->start();
    return FdWatch(watch);
}

RunLoop::TimePoint AsioRunLoop::now() const {
    return Clock::now();
}

}  // namespace vellble
