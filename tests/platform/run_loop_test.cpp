#include "vellble/platform/run_loop.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "vellble/platform/virtual_run_loop.hpp"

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

// A pipe whose two ends close with the object.
struct Pipe {
    Pipe() { EXPECT_EQ(::pipe2(fds, O_NONBLOCK), 0); }
    ~Pipe() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    void write(char c) const { EXPECT_EQ(::write(fds[1], &c, 1), 1); }
    // Everything waiting to be read.
    std::string drain() const {
        std::string text;
        char c;
        while (::read(fds[0], &c, 1) == 1) text += c;
        return text;
    }
    int fds[2] = {-1, -1};
};

TEST_F(AsioRunLoopTest, WatchCallsWhileReadableUntilCancelledAndLeavesTheDescriptorOpen) {
    Pipe pipe;
    Watch watch = loop.watchReadable(pipe.fds[0], [&] {
        log.push_back("read " + pipe.drain());
        if (log.size() == 1) {
            pipe.write('b');  // readable again: called again
        } else {
            watch.cancel();
            pipe.write('c');  // not called any more
            loop.postAfter(30ms, [this] { loop.stop(); });
        }
    });
    pipe.write('a');
    runOnThread();
    EXPECT_EQ(log, (std::vector<std::string>{"read a", "read b"}));
    EXPECT_FALSE(watch.isActive());
    EXPECT_EQ(pipe.drain(), "c");  // still open, still ours
}

TEST_F(AsioRunLoopTest, WatchEndsWithItsHandleAndReportsTheEndOfTheStream) {
    Pipe pipe;
    {
        Watch gone = loop.watchReadable(pipe.fds[0], [&] { log.push_back("gone"); });
    }
    Pipe closing;
    ::close(closing.fds[1]);
    closing.fds[1] =
        ::open("/dev/null", O_WRONLY);  // the pipe's end is closed: readable at its end
    int calls = 0;
    Watch end = loop.watchReadable(closing.fds[0], [&] {
        if (++calls == 1) loop.postAfter(30ms, [this] { loop.stop(); });
        end.cancel();
    });
    pipe.write('x');
    runOnThread();
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(calls, 1);
}

TEST(VirtualRunLoop, CannotWatchDescriptors) {
    VirtualRunLoop loop;
    EXPECT_THROW((void)loop.watchReadable(0, [] {}), std::logic_error);
}

TEST(AsioRunLoop, DefaultIsOneProcessWideLoop) {
    EXPECT_EQ(&RunLoop::default_(), &RunLoop::default_());
}

}  // namespace
}  // namespace vellble
