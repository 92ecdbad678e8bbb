#include "vellble/platform/run_loop.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "vellble/platform/run_loop.hpp"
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

// A connected pair of non-blocking stream sockets, closed at the end of the test.
class SocketPair {
  public:
    SocketPair() {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds_) != 0)
            throw std::system_error(errno, std::generic_category(), "socketpair");
    }
    ~SocketPair() {
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;

    int watched() const { return fds_[0]; }
    void send(const std::string& text) const {
        ASSERT_EQ(::write(fds_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void closePeer() {
        ::close(fds_[1]);
        fds_[1] = -1;
    }
    // Reads what is waiting on the watched end until it would block; "<eof>" for
    // a hang-up.
    std::string drain() const {
        std::string text;
        char buffer[256];
        for (;;) {
            const ssize_t n = ::read(fds_[0], buffer, sizeof buffer);
            if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
            if (n == 0) return text + "<eof>";
            if (n < 0) return text;
        }
    }
    bool watchedIsOpen() const { return ::fcntl(fds_[0], F_GETFD) != -1; }

  private:
    int fds_[2] = {-1, -1};
};

TEST_F(AsioRunLoopTest, ReadableWatchReportsWaitingAndNewDataUntilCancelled) {
    SocketPair pair;
    pair.send("early");  // waiting before the watch starts
    std::string received;
    int calls = 0;
    bool sentLater = false;
    FdWatch watch;
    FdWatch second;
    watch = loop.watchReadable(pair.watched(), [&] {
        ++calls;
        received += pair.drain();
        if (received == "early" && !sentLater) {
            sentLater = true;
            pair.send(" later");  // from the loop's thread: reported by a next call
        } else if (received == "early later") {
            watch.cancel();
            pair.send(" unseen");
            // A new watch of the same descriptor starts at once and sees the data the
            // cancelled one no longer reports.
            second = loop.watchReadable(pair.watched(), [&] {
                received += "|" + pair.drain();
                loop.stop();
            });
        }
    });
    EXPECT_TRUE(watch.isActive());
    runOnThread();

    EXPECT_EQ(received, "early later| unseen");
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(watch.isActive());
    second.cancel();
    EXPECT_TRUE(pair.watchedIsOpen());  // the loop never closes what it watches
}

TEST_F(AsioRunLoopTest, ReadableWatchReportsHangUpAndWritableWatchAFreeBuffer) {
    SocketPair pair;
    std::string received;
    bool writable = false;
    FdWatch readable = loop.watchReadable(pair.watched(), [&] {
        received += pair.drain();
        if (received.ends_with("<eof>")) loop.stop();
    });
    // One descriptor, one watch at a time.
    EXPECT_THROW(static_cast<void>(loop.watchWritable(pair.watched(), [] {})), std::system_error);
    int other[2];
    ASSERT_EQ(::pipe2(other, O_NONBLOCK | O_CLOEXEC), 0);
    FdWatch out = loop.watchWritable(other[1], [&] {
        writable = true;
        out.cancel();
        pair.send("bye");
        pair.closePeer();
    });
    runOnThread();

    EXPECT_TRUE(writable);
    EXPECT_EQ(received, "bye<eof>");
    out.cancel();
    readable.cancel();
    ::close(other[0]);
    ::close(other[1]);
}

TEST(AsioRunLoop, WatchHandlesMayOutliveTheLoopAndLeaveTheDescriptorOpen) {
    SocketPair pair;
    FdWatch watch;
    {
        AsioRunLoop loop;
        watch = loop.watchReadable(pair.watched(), [] {});
        EXPECT_TRUE(watch.isActive());
    }
    EXPECT_FALSE(watch.isActive());
    watch.cancel();
    EXPECT_TRUE(pair.watchedIsOpen());
}

TEST(VirtualRunLoop, WatchesNoDescriptor) {
    VirtualRunLoop loop;
    SocketPair pair;
    EXPECT_THROW(static_cast<void>(loop.watchReadable(pair.watched(), [] {})), std::logic_error);
    EXPECT_THROW(static_cast<void>(loop.watchWritable(pair.watched(), [] {})), std::logic_error);
    EXPECT_EQ(loop.pendingCount(), 0u);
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
