/*
 * Gives the USB tests an sd-event loop of their own, a bounded way to run it, and a fixture that
 * opens usb::Transport over FakeLibusb. The transport's callbacks append to received_ and
 * failures_, and tests wait on these by running the loop, since nothing here runs it in the
 * background. A test calls open() or openAndStart() before it uses transport_, and the teardown
 * destroys the transport before it checks the fake for leftovers.
 */
#pragma once

#include <gtest/gtest.h>
#include <systemd/sd-event.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/event.h"
#include "driver/usb/transport.h"
#include "usb/fake_libusb.h"

namespace usbtest {

using Bytes = std::vector<std::uint8_t>;

// Creates a separate loop instead of the thread's default one, so tests share no event sources.
// Returns null on failure, which SetUp() checks.
inline common::EventLoopPtr newLoop() {
    sd_event* raw = nullptr;
    if (sd_event_new(&raw) < 0) {
        return nullptr;
    }
    return common::EventLoopPtr(raw);
}

// Runs loop until done() holds; false once limit has passed without it.
inline bool runUntil(sd_event* loop, const std::function<bool()>& done,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = common::Clock::now() + limit;
    // The condition is tested before the deadline, so one that already holds succeeds without
    // running the loop, whatever the limit.
    while (!done()) {
        if (common::Clock::now() >= deadline) {
            return false;
        }
        // The wait is in microseconds: at most 100 ms without an event, so the deadline is looked
        // at regularly even on an idle loop. An idle wait can therefore overrun a limit by up to
        // that much.
        if (sd_event_run(loop, 100000) < 0) {
            return false;
        }
    }
    return true;
}

// Pauses of 1 ms between failing reads.
inline usb::Transport::Options quick() {
    usb::Transport::Options options;
    options.firstPause = std::chrono::milliseconds(1);
    options.longestPause = std::chrono::milliseconds(1);
    return options;
}

// A stick opened over the fake on a loop of the test's own, its callbacks
// recorded; the test ends with nothing left behind.
class OpenedStick : public testing::Test {
  protected:
    void SetUp() override { ASSERT_NE(loop_, nullptr); }
    void TearDown() override {
        // Destroying the transport is what releases its libusb resources, so it has to come before
        // the check.
        transport_.reset();
        EXPECT_EQ(fake_->leftovers(), std::vector<std::string>{});
    }

    void open(usb::Transport::Options options = {}) {
        auto opened =
            usb::Transport::GetDevice(loop_.get(), fake_, 0x0fcf, 0x1008, std::move(options));
        ASSERT_TRUE(opened) << opened.error().text();
        transport_ = std::move(*opened);
    }
    // Opens with pauses of 1 ms between failing reads, and starts.
    void openAndStart(usb::Transport::Options options = quick()) {
        open(std::move(options));
        // A failed ASSERT in open() returns only from open() itself, leaving transport_ null here.
        if (transport_) {
            start();
        }
    }
    void start() {
        transport_->start({[this](std::span<const std::uint8_t> bytes) {
                               // Copies the bytes, because the span points into a transport buffer
                               // that is filled again later. Recording comes first, so the bytes
                               // count even if the handler closes the transport or throws.
                               received_.emplace_back(bytes.begin(), bytes.end());
                               if (onReceived_) {
                                   onReceived_(bytes);
                               }
                           },
                           [this](const common::Error& error) { failures_.push_back(error); }});
    }

    bool runUntil(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        // The qualified name is needed because this member hides the free function.
        return usbtest::runUntil(loop_.get(), done, limit);
    }
    bool receivedCount(std::size_t n) {
        // Also true if more than n have come; tests that need an exact number compare received_ as
        // a whole.
        return runUntil([&] { return received_.size() >= n; });
    }

    // Writes and runs the loop until the write has ended; its result.
    std::optional<common::Error> writeAndWait(const Bytes& bytes,
                                              std::chrono::milliseconds timeout) {
        bool ended = false;
        std::optional<common::Error> result;
        transport_->write(bytes, timeout, [&](std::optional<common::Error> r) {
            ended = true;
            result = std::move(r);
        });
        // A write that never ended would return an empty result, just like a successful one; this
        // check tells them apart.
        EXPECT_TRUE(runUntil([&] { return ended; })) << "the write never ended";
        return result;
    }

    std::size_t inSubmissions() const {
        std::size_t n = 0;
        for (const auto& s : fake_->submissions()) {
            // 0x81 is the IN endpoint. Transfers still pending count as well as completed ones.
            n += (s.endpoint == 0x81) ? 1 : 0;
        }
        return n;
    }
    std::size_t count(const std::string& call) const {
        std::size_t n = 0;
        for (const auto& c : fake_->calls()) {
            // The whole recorded text must match, argument included, as in "clear_halt 0x81".
            n += c == call ? 1 : 0;
        }
        return n;
    }

    // Declared before transport_ and so destroyed after it, as the transport was given only a raw
    // pointer to the loop.
    common::EventLoopPtr loop_ = newLoop();
    std::shared_ptr<FakeLibusb> fake_ = std::make_shared<FakeLibusb>();
    std::unique_ptr<usb::Transport> transport_;
    std::vector<Bytes> received_;
    std::vector<common::Error> failures_;
    // Optional extra step for each hand-on; it may be set or replaced after the start.
    std::function<void(std::span<const std::uint8_t>)> onReceived_;
};

}  // namespace usbtest
