/*
 * Ends child processes through the program's fatal stop and its normal exit, then checks the exit
 * status and, in nearly every case, the exact text on standard error. Clean-up guards write a line
 * through the raw helper, so the order of the lines shows the order in which guards, text and hint
 * came out. Where two ends compete, promises hold one thread back until the other has arrived. The
 * cases with a blocked descriptor or a hanging clean-up run in a child with a ten-second limit
 * instead of a death test, and compare its exit code.
 */
#include "program/fatal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "log/log.h"
#include "support/child_process.h"

namespace {

// Goes straight to the descriptor, past the stdio buffers, so the line is out even if the process
// ends without flushing them.
void say(const char* text) {
    // The result lands in a variable because GCC can still warn about an ignored write when the
    // call is merely cast to void.
    ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
    (void)ignored;
}

class FatalStop : public testing::Test {
  protected:
    // In this style gtest starts the test binary afresh for the child instead of just forking, so
    // threads of the parent can't disturb it. Code ahead of an EXPECT_EXIT therefore runs again in
    // the child.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(FatalStop, RunsTheThreadsCleanUpsLastFirstThenWritesTheTextAndExitsTwo) {
    // A death test accepts a match anywhere in the output, so the anchors are what rule out extra
    // or repeated lines.
    EXPECT_EXIT(
        {
            program::CleanupGuard first([] { say("close events\n"); });
            program::CleanupGuard second([] { say("close transport\n"); });
            program::fatalStop(common::Error("ant: stick not found"));
        },
        testing::ExitedWithCode(2), "^close transport\nclose events\nant: stick not found\n$");
}

TEST_F(FatalStop, WritesTheHintOnALineOfItsOwnAfterTheText) {
    EXPECT_EXIT(
        {
            program::CleanupGuard close([] { say("close transport\n"); });
            program::fatalStop(common::Error("device not found"), "hint: plug it in");
        },
        testing::ExitedWithCode(2), "^close transport\ndevice not found\nhint: plug it in\n$");
    // An empty hint must add nothing, not even a blank line.
    EXPECT_EXIT(program::fatalStop(common::Error("boom"), ""), testing::ExitedWithCode(2),
                "^boom\n$");
}

// The first guard runs in its destructor and must be forgotten by then; a second run would repeat
// its line and break the anchored match.
TEST_F(FatalStop, RunsAGuardOnlyOnceWhenItLeftItsScopeBefore) {
    EXPECT_EXIT(
        {
            {
                program::CleanupGuard done([] { say("ran at scope end\n"); });
            }
            program::CleanupGuard live([] { say("ran in the stop\n"); });
            program::fatalStop(common::Error("boom"));
        },
        testing::ExitedWithCode(2), "^ran at scope end\nran in the stop\nboom\n$");
}

// The stop runs the guards of the calling thread alone. The main thread still holds its own guard
// and stays blocked on a promise that is never fulfilled, so nothing but the side thread's stop
// can end the process.
TEST_F(FatalStop, FromAnotherThreadEndsTheProcessWithoutTheMainThreadsCleanUps) {
    EXPECT_EXIT(
        {
            program::CleanupGuard mainGuard([] { say("main clean-up\n"); });
            std::promise<void> never;
            std::thread side([] {
                program::CleanupGuard sideGuard([] { say("side clean-up\n"); });
                program::fatalStop(common::Error("bt: register application: refused"));
            });
            never.get_future().wait();  // main is busy for ever
        },
        testing::ExitedWithCode(2), "^side clean-up\nbt: register application: refused\n$");
}

TEST_F(FatalStop, WinsOverANormalEndReachedDuringIt) {
    // The listener's clean-up closes events, which lets the main thread reach
    // the normal end while the stop is still under way.
    EXPECT_EXIT(
        {
            std::promise<void> eventsClosed;
            std::promise<void> mainEnding;
            std::thread listener([&] {
                // The guard runs inside the stop and holds it there until the main thread is about
                // to call exitProcess(0). Whichever thread goes on first after that, the status
                // has to be 2, not 0.
                program::CleanupGuard closeEvents([&] {
                    eventsClosed.set_value();
                    mainEnding.get_future().wait();
                });
                program::fatalStop(common::Error("ant: reset failed"));
            });
            eventsClosed.get_future().wait();
            mainEnding.set_value();
            program::exitProcess(0);
        },
        testing::ExitedWithCode(2), "^ant: reset failed\n$");
}

TEST_F(FatalStop, SecondStopWaitsForTheFirst) {
    EXPECT_EXIT(
        {
            std::promise<void> firstUnderWay;
            std::promise<void> secondStarted;
            std::thread first([&] {
                // Keeps the first stop unfinished until the main thread is about to make its own.
                // The second call must neither print its text nor end the process ahead of the
                // first.
                program::CleanupGuard hold([&] {
                    firstUnderWay.set_value();
                    secondStarted.get_future().wait();
                });
                program::fatalStop(common::Error("first"));
            });
            firstUnderWay.get_future().wait();
            secondStarted.set_value();
            program::fatalStop(common::Error("second"));
        },
        testing::ExitedWithCode(2), "^first\n$");
}

TEST_F(FatalStop, ExitProcessEndsWithTheGivenStatusWhenNoStopIsUnderWay) {
    EXPECT_EXIT(program::exitProcess(0), testing::ExitedWithCode(0), "^$");
    EXPECT_EXIT(program::exitProcess(1), testing::ExitedWithCode(1), "^$");
}

// Makes fd a pipe that nobody reads and that holds no more; the read end
// stays open, so writes block instead of failing.
bool makeFullPipe(int fd) {
    int p[2];
    if (::pipe(p) != 0) {
        return false;
    }
    (void)::fcntl(p[1], F_SETFL, O_NONBLOCK);  // a pipe of our own: no one else shares it
    char block[4096] = {};
    // Non-blocking mode ends this loop: once the pipe is full, write fails instead of hanging.
    // Blocking mode is put back afterwards, and fd shares it because dup2 refers to the same open
    // pipe end.
    while (::write(p[1], block, sizeof block) > 0) {
    }
    (void)::fcntl(p[1], F_SETFL, 0);
    ::dup2(p[1], fd);
    ::close(p[1]);
    return true;  // p[0] is left open for good
}

TEST(FatalStopWithStuckOutput, EndsWithItsTextWhileStandardOutputIsNotRead) {
    testsupport::ChildOutcome r = testsupport::runInChild(
        [] {
            logging::startLogWriter();
            // On failure no stop happens, so the comparison of the text below fails as well.
            if (!makeFullPipe(STDOUT_FILENO)) {
                return;
            }
            // Over 70,000 characters of log for a pipe that takes none. Logging must not wait for
            // the output, or the child would not reach the stop.
            for (int i = 0; i < 2000; ++i) {
                logging::logMsgf("ant: %d: power: 250W  cadence: 90 rpm", i);
            }
            program::fatalStop(common::Error("ant: lost the stick: gone"));
        },
        std::chrono::seconds(10));
    EXPECT_EQ(r.exitCode, 2) << r.signal;
    EXPECT_EQ(r.err, "ant: lost the stick: gone\n");
}

TEST(FatalStopWithStuckOutput, EndsAllTheSameWhenStandardErrorTakesNothing) {
    testsupport::ChildOutcome r = testsupport::runInChild(
        [] {
            // With standard error blocked the text has nowhere to go, so the exit code is the one
            // thing left to compare.
            if (makeFullPipe(STDERR_FILENO)) {
                program::fatalStop(common::Error("bt: bus lost"));
            }
        },
        std::chrono::seconds(10));
    EXPECT_EQ(r.exitCode, 2) << r.signal;
}

TEST(FatalStopWithStuckOutput, EndsWithItsTextWhenACleanUpStepHangs) {
    testsupport::ChildOutcome r = testsupport::runInChild(
        [] {
            program::CleanupGuard hangs([] {
                say("closing\n");
                // The temporary promise lives until the end of the full expression, so the wait
                // blocks for good rather than ending with a broken promise.
                std::promise<void>().get_future().wait();
            });
            program::fatalStop(common::Error("ant: reset failed"));
        },
        std::chrono::seconds(10));
    EXPECT_EQ(r.exitCode, 2) << r.signal;
    EXPECT_EQ(r.err, "closing\nant: reset failed\n");
}

TEST_F(FatalStop, IsWhatAnExceptionLeavingAThreadBodyBecomes) {
    struct Case {
        std::function<void()> body;
        // Goes into the regex unescaped, so a new text must not hold characters special to it.
        std::string text;
    };
    const Case cases[] = {
        {[] { throw std::system_error(EAGAIN, std::generic_category(), "thread"); },
         "trainer listener: unexpected error: thread: Resource temporarily unavailable\n"},
        {[] { throw std::runtime_error("boom"); }, "trainer listener: unexpected error: boom\n"},
        {[] { throw 7; }, "trainer listener: unexpected error: not a standard exception\n"},
    };
    for (const Case& c : cases) {
        // If the exception got out of the thread body, std::terminate would abort the child by
        // signal instead of giving status 2. The thrown 7 has no what(), hence its fixed wording.
        EXPECT_EXIT(
            {
                std::thread side([&] { program::runThreadBody("trainer listener", c.body); });
                side.join();
            },
            testing::ExitedWithCode(2), "^" + c.text + "$")
            << c.text;
    }
}

TEST(Must, PassesSuccessAndValuesThrough) {
    program::must(common::Status());
    EXPECT_EQ(program::must(common::Result<int>(7)), 7);
    EXPECT_EQ(program::must(common::Result<std::string>(std::string("kept"))), "kept");
}

TEST_F(FatalStop, IsWhatMustDoesWithAnError) {
    EXPECT_EXIT(program::must(common::Status(common::Error("bt: set alias: denied"))),
                testing::ExitedWithCode(2), "^bt: set alias: denied\n$");
    // The outer text goes in front of the inner one, joined by a colon; the cast drops the value
    // that must would return on success.
    EXPECT_EXIT((void)program::must(common::Result<int>(common::Error("inner").wrap("outer"))),
                testing::ExitedWithCode(2), "^outer: inner\n$");
}

}  // namespace
