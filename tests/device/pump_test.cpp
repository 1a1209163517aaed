#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <vector>

#include "device/device.h"
#include "support/ant_frames.h"
#include "support/scripted_stick.h"

namespace {

using namespace std::chrono_literals;
using testsupport::powerPage;
using testsupport::ScriptedStick;
using testsupport::StickItem;

// An upper bound for waits that should end at once; it is reached only when something hangs.
constexpr auto generous = 10s;

// The kind decides what the pump does: DeviceGone ends it at once, while a plain error leads to a
// pause and another read.
const common::Error gone("device was disconnected", common::Error::Kind::DeviceGone);
const common::Error ioError("transfer failed");

// Records every pause instead of waiting.
struct PauseLog {
    std::vector<std::chrono::milliseconds> pauses;
    // The returned function points back to this log, which must outlive the pump call.
    device::Pause fn() {
        return [this](std::stop_token, std::chrono::milliseconds d) { pauses.push_back(d); };
    }
};

// Stops only when the queue is closed and empty, so it also proves that the pump closed it; on an
// open queue it would block.
std::vector<std::uint32_t> drainDeviceNumbers(device::BroadcastQueue& msgs) {
    std::vector<std::uint32_t> numbers;
    while (auto msg = msgs.receive()) {
        numbers.push_back(msg->DeviceNumber());
    }
    return numbers;
}

TEST(DumpBroadcastMessages, ForwardsOnlyBroadcastsAndSkipsFramingErrors) {
    auto stick = std::make_shared<ScriptedStick>();
    // Of these only broadcasts 1 and 3 arrive. The second fails its checksum, the channel response
    // and startup message are of other classes, and none of them counts as a stream error, so no
    // pause is logged.
    stick->play({
        StickItem::message(testsupport::channelResponse(0x5B)),
        StickItem::message(powerPage(1, 100, 80)),
        StickItem::message(testsupport::withBadChecksum(powerPage(2, 100, 80))),
        StickItem::bytesOf({0x55}),  // a stray byte between two broadcasts costs neither
        StickItem::message(powerPage(3, 100, 80)),
        StickItem::message(testsupport::startupMessage()),
        StickItem::failure(gone),
    });
    device::BroadcastQueue msgs(device::broadcastQueueCapacity);
    PauseLog log;
    // An empty stop token can never be signalled, so only the stream can end this run.
    common::Status end = device::DumpBroadcastMessages({}, stick, msgs, log.fn());
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().kind(), common::Error::Kind::DeviceGone);
    EXPECT_EQ(drainDeviceNumbers(msgs), (std::vector<std::uint32_t>{1, 3}));
    EXPECT_TRUE(log.pauses.empty());
}

TEST(DumpBroadcastMessages, AStraySyncAndLengthByteCostsNoBroadcast) {
    auto stick = std::make_shared<ScriptedStick>();
    stick->play(StickItem::bytesOf({0xA4, 0xFF}));  // claims the next 257 bytes
    std::vector<std::uint32_t> sent;
    for (std::uint32_t n = 1; n <= 20; ++n) {
        stick->play(StickItem::message(powerPage(n, 100, 80)));
        sent.push_back(n);
    }
    stick->play(StickItem::failure(gone));
    device::BroadcastQueue msgs(device::broadcastQueueCapacity);
    PauseLog log;
    common::Status end = device::DumpBroadcastMessages({}, stick, msgs, log.fn());
    EXPECT_EQ(end.error().kind(), common::Error::Kind::DeviceGone);
    EXPECT_EQ(drainDeviceNumbers(msgs), sent);
    EXPECT_TRUE(log.pauses.empty());
}

TEST(DumpBroadcastMessages, EndsWhenTheStreamHasEnded) {
    auto stick = std::make_shared<ScriptedStick>();
    stick->play(StickItem::failure(common::Error("EOF", common::Error::Kind::EndOfStream)));
    device::BroadcastQueue msgs(device::broadcastQueueCapacity);
    common::Status end = device::DumpBroadcastMessages({}, stick, msgs);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().kind(), common::Error::Kind::EndOfStream);
    // No value and no blocking: the queue is closed.
    EXPECT_EQ(msgs.receive(), std::nullopt);
}

TEST(DumpBroadcastMessages, CancelledBeforeTheStartReadsNothing) {
    auto stick = std::make_shared<ScriptedStick>();
    stick->play(StickItem::message(powerPage(1, 100, 80)));
    device::BroadcastQueue msgs(device::broadcastQueueCapacity);
    std::stop_source stop;
    stop.request_stop();
    // Cancellation counts as success, unlike the end of the stream.
    EXPECT_TRUE(device::DumpBroadcastMessages(stop.get_token(), stick, msgs));
    EXPECT_EQ(stick->readCalls(), 0u);
    EXPECT_EQ(msgs.receive(), std::nullopt);
}

TEST(DumpBroadcastMessages, BacksOffOnConsecutiveStreamErrorsOnly) {
    auto stick = std::make_shared<ScriptedStick>();
    for (int i = 0; i < 9; ++i) {
        stick->play(StickItem::failure(ioError));
    }
    stick->play(StickItem::bytesOf({0x55}));  // bytes arrive: the stream works again
    stick->play({StickItem::failure(ioError), StickItem::failure(ioError)});
    stick->play(StickItem::message(powerPage(7, 100, 80)));
    stick->play({StickItem::failure(ioError), StickItem::failure(gone)});
    device::BroadcastQueue msgs(device::broadcastQueueCapacity);
    PauseLog log;
    common::Status end = device::DumpBroadcastMessages({}, stick, msgs, log.fn());
    EXPECT_FALSE(end);
    using ms = std::chrono::milliseconds;
    // The pause doubles from 10 ms and is capped: 640 would become 1280 but is held at 1000. The
    // stray byte and the broadcast each bring it back to 10. There are twelve pauses for the 9 + 2
    // + 1 plain errors and none for the final disconnect.
    EXPECT_EQ(log.pauses, (std::vector<ms>{ms(10), ms(20), ms(40), ms(80), ms(160), ms(320),
                                           ms(640), ms(1000), ms(1000), ms(10), ms(20), ms(10)}));
    EXPECT_EQ(drainDeviceNumbers(msgs), (std::vector<std::uint32_t>{7}));
}

// A clock that moves only by the pauses the pump takes.
struct PausedClock {
    // Both returned functions work on this one time value, so pausing is what makes the pump's
    // time pass. The clock must outlive the call.
    std::chrono::steady_clock::time_point t{};
    std::size_t pauses = 0;
    device::Pause pause() {
        return [this](std::stop_token, std::chrono::milliseconds d) {
            t += d;
            ++pauses;
        };
    }
    device::Now now() {
        return [this] { return t; };
    }
};

const common::Error stall(
    "halt condition detected (endpoint stalled) or control request not supported");

TEST(DumpBroadcastMessages, ReadsFailingWithNoDataForTheLimitEndItNamingTheLastError) {
    auto stick = std::make_shared<ScriptedStick>();
    // More failures than the pump will read: it ends at the 37th, so the different hundredth is
    // never reached and the reported error must be the stall.
    for (int i = 0; i < 100; ++i) {
        stick->play(StickItem::failure(i < 99 ? stall : ioError));
    }
    device::BroadcastQueue msgs(device::broadcastQueueCapacity);
    PausedClock clock;
    common::Status end = device::DumpBroadcastMessages({}, stick, msgs, clock.pause(), clock.now());
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().text(),
              "no data from the stick for 30s: halt condition detected (endpoint stalled) or "
              "control request not supported");
    EXPECT_EQ(end.error().kind(), common::Error::Kind::TimedOut);
    // 10 ms doubling to 1 s: 30 s are spent after 7 + 29 pauses, and the
    // failure after them ends it.
    EXPECT_EQ(clock.pauses, 36u);
    // The first seven pauses add up to 1270 ms. With 28 full seconds after them the total is 29270
    // ms, still short; the 29th brings 30270 ms.
    EXPECT_EQ(clock.t - std::chrono::steady_clock::time_point{}, 30270ms);
    EXPECT_EQ(stick->readCalls(), 37u);
    EXPECT_EQ(msgs.receive(), std::nullopt);
}

TEST(DumpBroadcastMessages, ABroadcastBetweenFailuresStartsTheNoDataTimeAgain) {
    auto stick = std::make_shared<ScriptedStick>();
    for (int run = 0; run < 3; ++run) {
        // Thirty pauses come to 1270 ms + 23 s = 24.27 s, under the 30 s limit. Three such runs
        // together are well over it, so the test passes only if each broadcast starts the count
        // again.
        for (int i = 0; i < 30; ++i) {
            stick->play(StickItem::failure(stall));  // 8.3 s and more: short of the limit
        }
        stick->play(StickItem::message(powerPage(static_cast<std::uint32_t>(run + 1), 100, 80)));
    }
    stick->play(StickItem::failure(gone));
    device::BroadcastQueue msgs(device::broadcastQueueCapacity);
    PausedClock clock;
    common::Status end = device::DumpBroadcastMessages({}, stick, msgs, clock.pause(), clock.now());
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().kind(), common::Error::Kind::DeviceGone);
    EXPECT_EQ(drainDeviceNumbers(msgs), (std::vector<std::uint32_t>{1, 2, 3}));
}

// A stream whose reads throw.
class ThrowingStream : public ScriptedStick {
  public:
    // Stands for an unexpected exception from below, which must come back as a status instead of
    // leaving the pump.
    common::IoResult Read(std::span<std::uint8_t>) override { throw std::runtime_error("boom"); }
};

TEST(DumpBroadcastMessages, AnExceptionInsideEndsItWithAnErrorNamingIt) {
    auto stick = std::make_shared<ThrowingStream>();
    device::BroadcastQueue msgs(device::broadcastQueueCapacity);
    common::Status end = device::DumpBroadcastMessages({}, stick, msgs);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().text(), "the broadcast pump failed: boom");
    EXPECT_EQ(msgs.receive(), std::nullopt);  // closed
}

TEST(DumpBroadcastMessages, HoldsThe101stBroadcastAndReadsNothingMoreWhileTheQueueIsFull) {
    auto stick = std::make_shared<ScriptedStick>();
    // One more than the queue's 100 places, so the last message has to wait inside the pump.
    for (std::uint32_t n = 1; n <= 101; ++n) {
        stick->play(StickItem::message(powerPage(n, 100, 80)));
    }
    device::BroadcastQueue msgs(device::broadcastQueueCapacity);
    std::stop_source stop;
    // Needs its own thread because the pump blocks while the queue is full.
    auto pump = std::async(std::launch::async, [&] {
        return device::DumpBroadcastMessages(stop.get_token(), stick, msgs);
    });
    // The 101st is read in whole and waits to be placed.
    ASSERT_TRUE(stick->waitUntilDrained(generous));
    // The pump reads the 101st only after placing the first hundred, so this size is certain once
    // the script is used up.
    EXPECT_EQ(msgs.size(), 100u);
    stick->play(StickItem::message(powerPage(102, 100, 80)));
    EXPECT_FALSE(stick->waitUntilDrained(50ms)) << "read while the queue was full";

    // Taking one out lets the 101st in, and only then does the pump read the 102nd, which now
    // waits in its place.
    EXPECT_EQ(msgs.receive()->DeviceNumber(), 1u);
    ASSERT_TRUE(stick->waitUntilDrained(generous));  // room again: the 102nd is read
    // Raised while the pump may still be holding the 102nd. The loop below expects that message
    // too: a stop must not drop what has already been read.
    stop.request_stop();
    std::vector<std::uint32_t> numbers{1};
    for (std::uint32_t n = 2; n <= 102; ++n) {
        numbers.push_back(msgs.receive()->DeviceNumber());
    }
    // The signal is seen once the read under way ends.
    stick->play(StickItem::failure(ioError));
    ASSERT_EQ(pump.wait_for(generous), std::future_status::ready);
    // The stop outweighs the read error that ended the last read, so the result is success.
    EXPECT_TRUE(pump.get());
    EXPECT_EQ(msgs.receive(), std::nullopt);
    for (std::uint32_t n = 1; n <= 102; ++n) {
        ASSERT_EQ(numbers[n - 1], n);
    }
}

TEST(PauseFor, EndsEarlyWhenTheSignalIsRaised) {
    std::stop_source stop;
    // A stop raised before the pause begins must end it just as one raised during it.
    auto paused = std::async(std::launch::async,
                             [&] { device::pauseFor(stop.get_token(), std::chrono::hours(1)); });
    stop.request_stop();
    EXPECT_EQ(paused.wait_for(generous), std::future_status::ready);
}

}  // namespace
