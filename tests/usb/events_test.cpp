// The transport on its loop: libusb's timeouts, and the blocking calls that
// run on the helper thread while the loop goes on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "usb/transport_fixture.h"

namespace {

using namespace std::chrono_literals;
using usbtest::Bytes;
using usbtest::FakeLibusb;

const Bytes kMessage = {0xA4, 0x01, 0x4A, 0x00, 0xEF};
const std::string kStall =
    "halt condition detected (endpoint stalled) or control request not supported";

// libusb's timeouts on its own descriptors (1) or left to the loop's timer (0).
class UsbTimeouts : public usbtest::OpenedStick, public testing::WithParamInterface<int> {
  protected:
    void SetUp() override {
        OpenedStick::SetUp();
        fake_->handlesTimeouts = GetParam();
        openAndStart();
    }
};

TEST_P(UsbTimeouts, IdleCostsNoEventHandling) {
    // Transfers with time limits that end in time: nothing of them may stay armed.
    fake_->respond({{7}});
    ASSERT_TRUE(receivedCount(1));
    ASSERT_EQ(writeAndWait(kMessage, 100ms), std::nullopt);
    const std::size_t before = fake_->eventCalls();
    // A window beyond every time limit given: the loop has nothing to do in it.
    EXPECT_EQ(sd_event_run(loop_.get(), 300000), 0);
    EXPECT_EQ(fake_->eventCalls() - before, 0u);
}

TEST_P(UsbTimeouts, AWriteTheStickDoesNotTakeEndsAtItsTimeLimit) {
    fake_->holdNextOut();
    auto r = writeAndWait(kMessage, 50ms);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text(), "transfer timed out");
    EXPECT_EQ(r->kind(), common::Error::Kind::TimedOut);
    // The stick still works.
    EXPECT_EQ(writeAndWait(kMessage, 1000ms), std::nullopt);
    fake_->respond({{9}});
    EXPECT_TRUE(receivedCount(1));
}

INSTANTIATE_TEST_SUITE_P(Timeouts, UsbTimeouts, testing::Values(1, 0), [](const auto& row) {
    return std::string(row.param != 0 ? "OnLibusbDescriptors" : "OnTheLoopTimer");
});

// A job the loop runs when another thread asks for it through a pipe: it
// runs only if the loop goes on serving.
class LoopJob {
  public:
    explicit LoopJob(sd_event* loop) {
        if (::pipe(fds_) != 0) {
            ADD_FAILURE() << "no pipe";
            return;
        }
        sd_event_source* raw = nullptr;
        if (sd_event_add_io(loop, &raw, fds_[0], EPOLLIN, &LoopJob::onReady, this) < 0) {
            ADD_FAILURE() << "cannot watch the pipe";
        }
        source_.reset(raw);
    }
    ~LoopJob() {
        source_.reset();
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    LoopJob(const LoopJob&) = delete;
    LoopJob& operator=(const LoopJob&) = delete;

    // Any thread: job runs on the loop.
    void request(std::function<void()> job) {
        job_ = std::move(job);
        const char c = 1;
        EXPECT_EQ(::write(fds_[1], &c, 1), 1);
    }
    bool ran() const { return ran_; }

  private:
    static int onReady(sd_event_source*, int fd, std::uint32_t, void* userData) {
        auto* self = static_cast<LoopJob*>(userData);
        char c = 0;
        (void)::read(fd, &c, 1);
        self->ran_ = true;
        if (self->job_) {
            self->job_();
        }
        return 0;
    }

    int fds_[2] = {-1, -1};
    common::EventSourcePtr source_;
    std::function<void()> job_;
    bool ran_ = false;
};

using WhileAHaltIsCleared = usbtest::OpenedStick;

TEST_F(WhileAHaltIsCleared, TheLoopGoesOnServingAndTheReadResumesAfter) {
    openAndStart();
    LoopJob job(loop_.get());
    std::string seen;  // the call under way as the job ran
    fake_->holdCall("clear_halt 0x81", [&] {
        job.request([&] {
            seen = fake_->callInProgress();
            fake_->releaseHeldCall();
        });
    });
    fake_->respond({{}, LIBUSB_TRANSFER_STALL});
    fake_->respond({{7}});
    ASSERT_TRUE(receivedCount(1));
    EXPECT_EQ(seen, "clear_halt 0x81");
    EXPECT_EQ(received_, std::vector<Bytes>{{7}});
    EXPECT_TRUE(failures_.empty());
}

TEST_F(WhileAHaltIsCleared, AWriteWaitsForTheClearOfAReadAndGoesOutAfter) {
    openAndStart();
    LoopJob job(loop_.get());
    bool ended = false;
    std::optional<common::Error> result;
    fake_->holdCall("clear_halt 0x81", [&] {
        job.request([&] {
            // The kernel holds the stick: the write must not be submitted yet.
            transport_->write(kMessage, 1000ms, [&](std::optional<common::Error> r) {
                ended = true;
                result = std::move(r);
            });
            fake_->releaseHeldCall();
        });
    });
    fake_->respond({{}, LIBUSB_TRANSFER_STALL});
    ASSERT_TRUE(runUntil([&] { return ended; }));
    EXPECT_EQ(result, std::nullopt);
    EXPECT_EQ(fake_->submissions().back().data, kMessage);
    // Nothing was handled or submitted while the halt was being cleared: TearDown checks.
}

TEST_F(WhileAHaltIsCleared, AReadsAnswerWaitsForTheClearOfAWriteAndComesAfter) {
    openAndStart();
    ASSERT_TRUE(fake_->waitForPendingIn());
    LoopJob job(loop_.get());
    fake_->holdCall("clear_halt 0x01", [&] {
        job.request([&] {
            fake_->respond({{7}});  // not to be reaped while the stick is held
            fake_->releaseHeldCall();
        });
    });
    fake_->endNextOut(LIBUSB_TRANSFER_STALL);
    auto stalled = writeAndWait(kMessage, 1000ms);
    ASSERT_TRUE(stalled);
    EXPECT_EQ(stalled->text(), kStall);
    ASSERT_TRUE(receivedCount(1));
    EXPECT_EQ(received_, std::vector<Bytes>{{7}});
}

TEST_F(WhileAHaltIsCleared, CloseWaitsForItAndAsksNothingOfTheStickMeanwhile) {
    openAndStart();
    ASSERT_TRUE(fake_->waitForPendingIn());
    LoopJob job(loop_.get());
    std::thread releaser;
    bool closed = false;
    fake_->holdCall("clear_halt 0x01", [&] {
        job.request([&] {
            // The call goes on by another hand while close waits for it.
            releaser = std::thread([&] { fake_->releaseHeldCall(); });
            transport_->close();
            closed = true;
        });
    });
    fake_->endNextOut(LIBUSB_TRANSFER_STALL);
    bool ended = false;
    transport_->write(kMessage, 1000ms, [&](std::optional<common::Error>) { ended = true; });
    ASSERT_TRUE(runUntil([&] { return closed; }));
    releaser.join();
    // Closed before the stall was told: nothing is told after a close.
    EXPECT_FALSE(ended);
    auto calls = fake_->calls();
    ASSERT_GE(calls.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(calls.end() - 6, calls.end()),
              (std::vector<std::string>{"clear_halt 0x01", "cancel", "release_interface 0",
                                        "close 0", "clear_pollfd_notifiers", "exit"}));
    // Nothing was handled, cancelled, released or closed during the clear: TearDown checks.
}

}  // namespace
