#include "vellble/platform/run_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace vellble {
namespace {

using namespace std::chrono_literals;

// The real loop, run on a thread of its own for the length of one test. Every
// piece of work records the thread it ran on.
class AsioRunLoopTest : public ::testing::Test {
  protected:
    AsioRunLoop loop;
    std::vector<std::string> log;  // touched on the loop's thread only
    std::vector<std::thread::id> threads;

    RunLoop::Action record(std::string name) {
        return [this, name] {
            log.push_back(name);
            threads.push_back(std::this_thread::get_id());
        };
    }

    // Runs the loop on its own thread until some work calls loop.stop().
    std::thread::id runOnThread() {
        std::thread runner([this] { loop.run(); });
        const auto id = runner.get_id();
        runner.join();
        return id;
    }
};

TEST_F(AsioRunLoopTest, RunsPostedWorkAndTimersInOrderOnItsThread) {
    loop.post(record("post1"));
    Timer later = loop.oneShotTimer(20ms, [this] {
        record("timer20")();
        loop.stop();
    });
    Timer soon = loop.oneShotTimer(1ms, record("timer1"));
    loop.postAfter(5ms, record("after5"));
    loop.post(record("post2"));

    const auto loopThread = runOnThread();

    EXPECT_EQ(log, (std::vector<std::string>{"post1", "post2", "timer1", "after5", "timer20"}));
    for (auto id : threads) EXPECT_EQ(id, loopThread);
    EXPECT_NE(loopThread, std::this_thread::get_id());
    EXPECT_FALSE(soon.isActive());
}

TEST_F(AsioRunLoopTest, RepeatingTimerFiresUntilCancelledAndCancelledTimersStayQuiet) {
    int firings = 0;
    Timer quiet = loop.oneShotTimer(1ms, record("quiet"));
    quiet.cancel();
    { Timer dropped = loop.oneShotTimer(1ms, record("dropped")); }
    Timer every;
    every = loop.repeatingTimer(1ms, [&] {
        if (++firings < 5) return;
        every.cancel();
        // Runs after any firing that was already due.
        loop.postAfter(10ms, [this] { loop.stop(); });
    });
    runOnThread();
    EXPECT_EQ(firings, 5);
    EXPECT_TRUE(log.empty());
    EXPECT_FALSE(every.isActive());
}

TEST_F(AsioRunLoopTest, AcceptsWorkFromOtherThreadsInEachThreadsOrder) {
    constexpr int kThreads = 4;
    constexpr int kEach = 500;
    std::vector<std::vector<int>> received(kThreads);
    int total = 0;
    std::thread runner([this] { loop.run(); });
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                loop.post([&, t, i] {
                    received[t].push_back(i);
                    if (++total == kThreads * kEach) loop.stop();
                });
            }
        });
    }
    for (auto& poster : posters) poster.join();
    runner.join();
    for (const auto& list : received) {
        ASSERT_EQ(list.size(), static_cast<std::size_t>(kEach));
        for (int i = 0; i < kEach; ++i) EXPECT_EQ(list[i], i);
    }
}

TEST_F(AsioRunLoopTest, StopBeforeRunReturnsAtOnceAndTheLoopRunsAgainLater) {
    loop.post(record("first"));
    loop.stop();
    loop.run();
    EXPECT_TRUE(log.empty());

    loop.post([this] { loop.stop(); });
    loop.run();
    EXPECT_EQ(log, (std::vector<std::string>{"first"}));
}

TEST(AsioRunLoop, ClockIsTheWallClock) {
    AsioRunLoop loop;
    const auto before = std::chrono::system_clock::now();
    const auto now = loop.now();
    EXPECT_LE(before, now);
    EXPECT_LE(now, std::chrono::system_clock::now());
}

TEST(AsioRunLoop, TimerHandlesMayOutliveTheLoop) {
    Timer timer;
    {
        AsioRunLoop loop;
        timer = loop.repeatingTimer(1h, [] {});
        loop.postAfter(1h, [] {});
        EXPECT_TRUE(timer.isActive());
    }
    EXPECT_FALSE(timer.isActive());
    timer.cancel();
}

TEST(AsioRunLoop, DefaultIsOneProcessWideLoop) {
    EXPECT_EQ(&RunLoop::default_(), &RunLoop::default_());
}

// The shared HTTP session's thread and the data updater's post to the shared
// loop whenever their work ends, also while the process exits: the loop is
// still there for them, and what they post is dropped unrun.
TEST(SharedRunLoopDeathTest, TakesPostsWhileTheProcessExits) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atomic<bool> posting{false};
            std::thread([&posting] {
                for (;;) {
                    RunLoop::default_().post([] {});
                    posting = true;
                }
            }).detach();
            while (!posting) std::this_thread::yield();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vellble
