#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "vellble/export.hpp"

namespace vellble {

namespace detail {

// True while the current thread runs a completion delivered by an HTTP session. A
// pending promise can only settle through such a delivery, so waiting for it there
// would never return.
VELLBLE_EXPORT bool isDeliveringCompletion();

// Marks the current thread as delivering a completion for its lifetime.
class VELLBLE_EXPORT DeliveryScope {
  public:
    DeliveryScope();
    ~DeliveryScope();
    DeliveryScope(const DeliveryScope&) = delete;
    DeliveryScope& operator=(const DeliveryScope&) = delete;

  private:
    bool previous_;
};

}  // namespace detail

// A value that becomes available later, or a reason why it never will. Settles once;
// copies share the same outcome.
//
// await() blocks the calling thread until the promise settles. Requests settle their
// promises on their session's delivery context (the run loop's thread in the library),
// so await() must only be called on another thread: on the delivery thread itself it
// would wait for a delivery that can never run. Calling it from inside a delivered
// completion while the promise is still pending throws std::logic_error instead of
// hanging.
template <class T>
class Promise {
    struct State {
        std::mutex mutex;
        std::condition_variable settled;
        std::optional<T> value;
        std::exception_ptr error;
        bool done = false;
    };

  public:
    // The settling side. The first fulfil or reject wins; later calls are ignored.
    class Resolver {
      public:
        void fulfill(T value) const {
            settle([&](State& s) { s.value.emplace(std::move(value)); });
        }
        void reject(std::exception_ptr error) const {
            settle([&](State& s) { s.error = std::move(error); });
        }

      private:
        friend class Promise;
        explicit Resolver(std::shared_ptr<State> state) : state_(std::move(state)) {}

        template <class F>
        void settle(F&& apply) const {
            {
                std::lock_guard lock(state_->mutex);
                if (state_->done) return;
                apply(*state_);
                state_->done = true;
            }
            state_->settled.notify_all();
        }

        std::shared_ptr<State> state_;
    };

    // Runs body at once with the resolver; an exception escaping body rejects.
    explicit Promise(const std::function<void(Resolver)>& body)
        : state_(std::make_shared<State>()) {
        Resolver resolver(state_);
        try {
            body(resolver);
        } catch (...) {
            resolver.reject(std::current_exception());
        }
    }

    bool isPending() const {
        std::lock_guard lock(state_->mutex);
        return !state_->done;
    }

    // Blocks until settled; returns the value or throws the rejection reason.
    T await() const {
        std::unique_lock lock(state_->mutex);
        if (!state_->done && detail::isDeliveringCompletion()) {
            throw std::logic_error(
                "await() on a pending promise from the thread that delivers HTTP completions "
                "would never return; await on a background thread");
        }
        state_->settled.wait(lock, [&] { return state_->done; });
        if (state_->error) std::rethrow_exception(state_->error);
        return *state_->value;
    }

  private:
    std::shared_ptr<State> state_;
};

}  // namespace vellble
