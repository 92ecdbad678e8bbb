#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/scripted_http_server.hpp"
#include "vellble/request/entryable.hpp"

namespace vellble::test {

// Long enough never to matter on a slow machine; only keeps a broken test from hanging.
inline constexpr auto patience = std::chrono::seconds(30);

// A serial delivery thread standing in for the run loop: runs posted functions in order.
class DeliveryLoop {
  public:
    DeliveryLoop() : thread_([this] { run(); }) {}
    ~DeliveryLoop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    Executor executor() {
        return [this](std::function<void()> task) {
            {
                std::lock_guard lock(mutex_);
                tasks_.push_back(std::move(task));
            }
            changed_.notify_all();
        };
    }

    std::thread::id threadId() const { return thread_.get_id(); }

    // Waits until count functions have run; false when that did not happen in time.
    bool waitForExecuted(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, patience, [&] { return executed_ >= count; });
    }

  private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
            if (tasks_.empty()) return;
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
            lock.lock();
            ++executed_;
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> tasks_;
    std::size_t executed_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

// Console items, kept for comparison; thread-safe.
class CapturedLines {
  public:
    LineSink sink() {
        return [this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        };
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A record with one required integer key, like the server's records.
struct Record {
    std::int64_t id = 0;
    static Record decode(const nlohmann::json& json) {
        if (!json.is_object() || !json.contains("id"))
            throw std::runtime_error("key \"id\" not found");
        if (!json["id"].is_number_integer())
            throw std::runtime_error("key \"id\" is not an integer");
        return {json["id"].get<std::int64_t>()};
    }
};

// An endpoint whose every member is set by the test.
template <class R>
struct TestEntry : Entryable<TestEntry<R>> {
    using ResponseType = R;

    std::string base_;
    std::string path_;
    std::shared_ptr<Session> session_;
    HTTPMethod method_ = HTTPMethod::get;
    HTTPHeaders headers_;
    Parameters parameters_ = Parameters::object();
    ParameterType parameterType_ = ParameterType::url;

    std::string base() const { return base_; }
    std::string path() const { return path_; }
    std::shared_ptr<Session> sessionManager() const { return session_; }
    HTTPMethod method() const { return method_; }
    HTTPHeaders headers() const { return headers_; }
    Parameters parameters() const { return parameters_; }
    ParameterType parameterType() const { return parameterType_; }
};

// A scripted server, a delivery loop and a session delivering on it with short time-outs.
class RequestTest : public ::testing::Test {
  protected:
    static SessionConfiguration shortTimeouts(Executor post, LineSink console) {
        SessionConfiguration configuration;
        configuration.timeoutIntervalForRequest = std::chrono::seconds(1);
        configuration.timeoutIntervalForResource = std::chrono::seconds(10);
        configuration.post = std::move(post);
        configuration.console = std::move(console);
        return configuration;
    }

    template <class R = Record>
    TestEntry<R> entry(const std::string& path, HTTPHeaders headers = {}) {
        TestEntry<R> made;
        made.base_ = server.baseURL() + "/api/v1";
        made.path_ = path;
        made.session_ = session;
        made.headers_ = std::move(headers);
        return made;
    }

    ScriptedHTTPServer server;
    CapturedLines console;
    DeliveryLoop loop;
    std::shared_ptr<Session> session =
        std::make_shared<Session>(shortTimeouts(loop.executor(), console.sink()));
};

// A URL on a loopback port where nothing listens.
inline std::string closedPortURL() {
    int port = 0;
    {
        ScriptedHTTPServer probe;
        port = probe.port();
    }
    return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace vellble::test
