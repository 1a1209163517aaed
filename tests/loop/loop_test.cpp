/*
 * Tests the event loop and the fibers on it: a fiber that waits gives the thread to others, and is
 * woken by a set from the loop or another thread, or by its deadline. Most tests spawn a fiber,
 * call run() on the test's own thread and check flags after the fiber has called stop(). Locals
 * captured by reference have to outlive the run, and helper threads are joined before those locals
 * go away.
 */
#include "loop/loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stop_token>
#include <thread>

#include "common/channel.h"
#include "loop/condition.h"
#include "loop/fiber.h"
#include "loop/task.h"

namespace loop {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<Loop> newLoop() {
    std::shared_ptr<Loop> loop = Loop::create();
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and can't be used
    // in a function that returns one.
    EXPECT_NE(loop, nullptr);
    return loop;
}

// Values through a channel of one slot: each side waits on the other every
// time, so waits that blocked the thread instead of the fiber would hang.
TEST(Fibers, HandOffThroughAChannelOnTheLoopThread) {
    auto loop = newLoop();
    common::Channel<int> channel(1);
    long sum = 0;
    std::thread::id sender, receiver;
    ASSERT_TRUE(loop->spawn([&] {
        sender = std::this_thread::get_id();
        for (int i = 1; i <= 1000; ++i) {
            ASSERT_TRUE(channel.send(i));
        }
        // Closing lets the receiver take what is left and then get an empty result, which ends its
        // loop and leads to stop().
        channel.close();
    }));
    ASSERT_TRUE(loop->spawn([&] {
        receiver = std::this_thread::get_id();
        while (auto v = channel.receive()) {
            sum += *v;
        }
        loop->stop(7);
    }));
    // run() returns the number given to stop(). The sum of 1 to 1000 is 1000 * 1001 / 2 = 500500.
    EXPECT_EQ(loop->run(), 7);
    EXPECT_EQ(sum, 500500);
    EXPECT_EQ(sender, std::this_thread::get_id());
    EXPECT_EQ(receiver, std::this_thread::get_id());
}

TEST(Fibers, AreWokenFromAnotherThreadAndByTheirDeadline) {
    auto loop = newLoop();
    OneShot never, later;
    bool timedOut = false, woken = false;
    ASSERT_TRUE(loop->spawn([&] {
        const auto start = std::chrono::steady_clock::now();
        // Nothing sets never, so the wait ends at its deadline and returns false.
        timedOut = !never.waitUntil(start + 30ms);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
        // The 60 s are only a bound: true means that the setter thread, after about 100 ms, ended
        // the wait and not the deadline.
        woken = later.waitUntil(std::chrono::steady_clock::now() + 60s);
        loop->stop();
    }));
    std::thread setter([&] {
        std::this_thread::sleep_for(100ms);
        later.set();
    });
    loop->run();
    setter.join();
    EXPECT_TRUE(timedOut);
    EXPECT_TRUE(woken);
}

// A wake-up meant for an earlier wait, or a made-up one, must not end the current one.
TEST(Fibers, PassOverStaleWakeUps) {
    auto loop = newLoop();
    OneShot gate;
    std::atomic<bool> through{false};
    std::atomic<std::uint64_t> id{0};
    ASSERT_TRUE(loop->spawn([&] {
        // Stored before the wait, so the poker thread has the fiber's id once its first pause is
        // over.
        id = Fiber::current()->id();
        gate.wait();
        through = true;
        loop->stop();
    }));
    std::thread poker([&] {
        std::this_thread::sleep_for(50ms);
        for (std::uint64_t ticket = 0; ticket < 8; ++ticket) {
            if (ticket != 1) {  // 1 is the live wait's
                loop->resume(id, ticket);
            }
        }
        // The right ticket but another fiber's id: both have to match for a wake-up to count.
        loop->resume(id + 100, 1);
        // Gives a wrong wake-up time to show itself before through is checked.
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(through.load());
        gate.set();
    });
    loop->run();
    poker.join();
    EXPECT_TRUE(through.load());
}

// A source of the program's own (a transfer done) has the fibers it woke go
// on before its callback returns, not a turn of the loop later.
TEST(Fibers, WokenInACallbackCanGoOnBeforeItReturns) {
    auto loop = newLoop();
    OneShot transferDone;
    bool fiberWent = false;
    bool wentBeforeReturn = false;
    ASSERT_TRUE(loop->spawn([&] {
        // The callback comes once this fiber waits.
        ASSERT_TRUE(loop->post([&] {
            transferDone.set();
            // Runs the fiber that set() has just made ready, inside this callback; without it
            // fiberWent would still be false on the next line.
            loop->runReadyNow();
            wentBeforeReturn = fiberWent;
            loop->stop();
        }));
        transferDone.wait();
        fiberWent = true;
    }));
    loop->run();
    EXPECT_TRUE(wentBeforeReturn);
}

TEST(Tasks, AreFibersOnALoopAndThreadsElsewhere) {
    std::thread::id ran;
    {
        // No loop runs on this thread, so the task gets a thread of its own. The join also makes
        // it safe to read ran.
        Task task = Task::start("thread", [&] { ran = std::this_thread::get_id(); });
        ASSERT_TRUE(task);
        task.join();
    }
    EXPECT_NE(ran, std::this_thread::get_id());

    auto loop = newLoop();
    std::thread::id fiberRan;
    bool joined = false;
    ASSERT_TRUE(loop->spawn([&] {
        Task inner = Task::start("fiber", [&] {
            // The pause makes the outer fiber really wait in join(). If that blocked the thread,
            // the inner fiber could never wake and the test would hang.
            sleepFor(10ms);
            fiberRan = std::this_thread::get_id();
        });
        inner.join();
        joined = true;
        loop->stop();
    }));
    loop->run();
    EXPECT_TRUE(joined);
    EXPECT_EQ(fiberRan, std::this_thread::get_id());
}

TEST(Loops, OfTheirOwnRunPostedWorkUntilLetGo) {
    // The test's thread has no loop, so acquire() supplies one that runs on a thread of its own.
    ASSERT_EQ(Loop::current(), nullptr);
    std::shared_ptr<Loop> loop = Loop::acquire();
    ASSERT_NE(loop, nullptr);
    OneShot ran;
    std::thread::id where;
    ASSERT_TRUE(loop->post([&] {
        where = std::this_thread::get_id();
        EXPECT_EQ(Loop::current(), loop.get());
        ran.set();
    }));
    // Blocks the thread, as there is no fiber here to suspend, and makes sure that where has been
    // written before it is read.
    ran.wait();
    EXPECT_NE(where, std::this_thread::get_id());
    loop.reset();  // joins its thread
}

TEST(Sleep, EndsEarlyWhenStopped) {
    std::stop_source stop;
    const auto start = std::chrono::steady_clock::now();
    std::thread stopper([&] {
        std::this_thread::sleep_for(20ms);
        stop.request_stop();
    });
    sleepFor(60s, stop.get_token());
    stopper.join();
    // Far above the 20 ms to the stop and far below the 60 s asked for, so a slow machine doesn't
    // fail the test.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(LoopDeathTest, ABlockingWaitInsideALoopCallbackAborts) {
    // The statement runs in a child process, so the abort ends only that one, and the text is
    // matched against its stderr. A callback is not a fiber: waiting there would stop the loop
    // that has to go on.
    EXPECT_DEATH(
        {
            auto loop = Loop::create();
            OneShot never;
            loop->post([&] { never.wait(); });
            loop->run();
        },
        "loop: a blocking wait inside a loop callback");
}

}  // namespace
}  // namespace loop
