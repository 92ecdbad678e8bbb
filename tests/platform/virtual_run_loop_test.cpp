/*
 * Checks a loop whose clock moves only when a test tells it to: what runs, in which order and at
 * what virtual time. Work is scheduled with post, postAfter or timers and waits there until
 * advance, advanceBy, runUntilIdle or runUntil runs what is due on the calling thread. In the
 * fixture tests each action logs its name and the virtual time, so one list comparison covers both
 * order and timing. The remaining tests cover handle lifetime, rejected intervals and posts from a
 * second thread.
 */
#include "vellble/platform/virtual_run_loop.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vellble {
namespace {

using namespace std::chrono_literals;

// A loop starting at a fixed wall-clock time and a log of what ran when, as
// "name@milliseconds since the start".
class VirtualRunLoopTest : public ::testing::Test {
  protected:
    // Has to stay above loop: members are initialised in declaration order, and loop is
    // constructed from this value.
    const RunLoop::TimePoint start = RunLoop::TimePoint{} + 1'600'000'000s;
    VirtualRunLoop loop{start};
    std::vector<std::string> log;

    // The clock is read when the action runs, not when record() is called, so the log shows the
    // firing time.
    RunLoop::Action record(std::string name) {
        return [this, name] {
            const auto at =
                std::chrono::duration_cast<std::chrono::milliseconds>(loop.now() - start);
            log.push_back(name + "@" + std::to_string(at.count()));
        };
    }
};

// A check every 2 s that has work only while something is pending, as the pass
// tracker's: jumping over its idle firings gives the same run as firing each
// time (ties with other work included), at a cost set by the work, not by the
// time that passes.
TEST_F(VirtualRunLoopTest, IdleFiringsAreJumpedOverWithTheSameResult) {
    const auto runWith = [&](bool sayIdle, long& firings) {
        log.clear();
        VirtualRunLoop quiet{start};
        int pending = 0;
        const auto note = [&](const std::string& name) {
            const auto at =
                std::chrono::duration_cast<std::chrono::milliseconds>(quiet.now() - start);
            log.push_back(name + "@" + std::to_string(at.count()));
        };
        const auto check = [&] {
            ++firings;
            if (pending > 0) {
                --pending;
                note("check");
            }
        };
        // With pending at 0 a check only counts itself, so skipping it may change the firing count
        // but never the log.
        Timer every = sayIdle ? quiet.repeatingTimer(2s, check, [&] { return pending == 0; })
                              : quiet.repeatingTimer(2s, check);
        quiet.postAfter(1001s, [&] {
            pending = 2;
            note("two");
        });
        quiet.postAfter(200'000s, [&] {  // due together with a firing, scheduled before it
            pending = 1;
            note("one");
        });
        quiet.advance(start + 100'001s);
        quiet.post([&] { note("posted"); });
        quiet.advanceBy(300'000s);
        // The clock stands at 400,001 s and the next firing is due at 400,002 s. A jump that had
        // moved the timer further ahead because pending was 0 would miss this work.
        pending = 1;  // set between runs: seen by the next firing
        quiet.advanceBy(3s);
        EXPECT_EQ(quiet.now(), start + 400'004s);
        return log;
    };
    long everyTime = 0;
    long jumping = 0;
    const auto expected = runWith(false, everyTime);
    EXPECT_EQ(runWith(true, jumping), expected);
    EXPECT_EQ(expected, (std::vector<std::string>{"two@1001000", "check@1002000", "check@1004000",
                                                  "posted@100001000", "one@200000000",
                                                  "check@200000000", "check@400002000"}));
    // One firing every 2 s over 400,004 s makes 200,002.
    EXPECT_EQ(everyTime, 200'002);
    EXPECT_LE(jumping, 10);
}

TEST_F(VirtualRunLoopTest, RunsWorkAndTimersInTimeOrderTiesInSchedulingOrder) {
    loop.postAfter(3s, record("after3"));
    Timer once = loop.oneShotTimer(1s, record("once1"));
    loop.post(record("post"));
    loop.postAfter(1s, record("after1"));
    Timer every = loop.repeatingTimer(2s, record("every2"));

    EXPECT_EQ(loop.now(), start);
    EXPECT_EQ(loop.nextDueTime(), start);
    loop.advanceBy(5s);

    // once1 and after1 are both due at 1 s and run in the order they were scheduled. The repeating
    // timer fires at 2 s and 4 s, which leaves its firing at 6 s as the one pending entry.
    EXPECT_EQ(log, (std::vector<std::string>{"post@0", "once1@1000", "after1@1000", "every2@2000",
                                             "after3@3000", "every2@4000"}));
    EXPECT_EQ(loop.now(), start + 5s);
    EXPECT_FALSE(once.isActive());
    EXPECT_TRUE(every.isActive());
    EXPECT_EQ(loop.nextDueTime(), start + 6s);
    EXPECT_EQ(loop.pendingCount(), 1u);
}

TEST_F(VirtualRunLoopTest, NothingRunsUntilTold) {
    loop.post(record("post"));
    Timer timer = loop.oneShotTimer(0s, record("timer"));
    EXPECT_TRUE(log.empty());
    loop.runUntilIdle();
    EXPECT_EQ(log, (std::vector<std::string>{"post@0", "timer@0"}));

    loop.postAfter(1s, record("later"));
    // Runs only what is due at the current time; it does not move the clock on to the action
    // waiting at 1 s.
    loop.runUntilIdle();
    EXPECT_EQ(log.size(), 2u);
    EXPECT_EQ(loop.now(), start);
}

TEST_F(VirtualRunLoopTest, WorkPostedWhileAdvancingRunsAtTheCurrentTime) {
    Timer first = loop.oneShotTimer(1s, [this] {
        record("timer")();
        loop.post(record("posted"));
        // A negative delay counts as due now: it runs at 1000 ms, after the work posted just
        // before it, and not at an earlier time.
        loop.postAfter(-5s, record("negativeDelay"));
        loop.postAfter(500ms, record("halfLater"));
    });
    loop.postAfter(2s, record("two"));
    loop.advanceBy(3s);
    EXPECT_EQ(log, (std::vector<std::string>{"timer@1000", "posted@1000", "negativeDelay@1000",
                                             "halfLater@1500", "two@2000"}));
}

TEST_F(VirtualRunLoopTest, TimeNeverMovesBack) {
    loop.advanceBy(10s);
    loop.post(record("post"));
    // A target in the past still runs the work that is due, at the unchanged time of 10 s.
    loop.advance(start + 2s);
    EXPECT_EQ(loop.now(), start + 10s);
    EXPECT_EQ(log, (std::vector<std::string>{"post@10000"}));
}

TEST_F(VirtualRunLoopTest, StoppedTimersNeverFire) {
    Timer cancelled = loop.oneShotTimer(1s, record("cancelled"));
    cancelled.cancel();
    cancelled.cancel();  // harmless twice
    { Timer dropped = loop.oneShotTimer(1s, record("dropped")); }
    Timer replaced = loop.oneShotTimer(1s, record("replaced"));
    // Assigning over an active handle stops the timer it held, so only the replacement fires.
    replaced = loop.oneShotTimer(1s, record("replacement"));

    int firings = 0;
    Timer selfStopping;
    selfStopping = loop.repeatingTimer(1s, [&] {
        if (++firings == 3) selfStopping.cancel();
    });

    EXPECT_FALSE(cancelled.isActive());
    EXPECT_TRUE(replaced.isActive());
    // The two entries are the replacement and selfStopping; cancelled and dropped timers leave
    // nothing behind in the queue.
    EXPECT_EQ(loop.pendingCount(), 2u);
    loop.advanceBy(10s);
    EXPECT_EQ(log, (std::vector<std::string>{"replacement@1000"}));
    EXPECT_EQ(firings, 3);
    EXPECT_FALSE(selfStopping.isActive());
    EXPECT_EQ(loop.pendingCount(), 0u);
}

TEST(VirtualRunLoop, TimerHandlesMayOutliveTheLoop) {
    Timer timer;
    Timer held;
    {
        VirtualRunLoop loop;
        timer = loop.repeatingTimer(1s, [] {});
        // A pending action that owns another timer of the same loop.
        loop.postAfter(5s, [t = std::make_shared<Timer>(loop.oneShotTimer(9s, [] {}))] {});
        // Never cancelled by hand, so its destructor runs when the loop is already gone.
        held = loop.oneShotTimer(1s, [] {});
    }
    EXPECT_FALSE(timer.isActive());
    timer.cancel();
}

TEST(VirtualRunLoop, RepeatingTimerNeedsAPositiveInterval) {
    VirtualRunLoop loop;
    // A zero interval would make the timer due again at the same instant, so time could never
    // advance past it.
    EXPECT_THROW((void)loop.repeatingTimer(0s, [] {}), std::invalid_argument);
    EXPECT_THROW((void)loop.repeatingTimer(-1s, [] {}), std::invalid_argument);
}

TEST(VirtualRunLoop, RunUntilRunsWorkPostedFromAnotherThread) {
    VirtualRunLoop loop;
    std::vector<int> received;
    std::thread worker([&] {
        for (int i = 0; i < 100; ++i) loop.post([&received, i] { received.push_back(i); });
    });
    // The actions run on this thread, inside runUntil, so received needs no lock although the
    // posts come from the worker.
    EXPECT_TRUE(loop.runUntil([&] { return received.size() == 100; }));
    worker.join();
    for (int i = 0; i < 100; ++i) EXPECT_EQ(received[i], i);
    EXPECT_EQ(loop.now(), RunLoop::TimePoint{});
}

}  // namespace
}  // namespace vellble
