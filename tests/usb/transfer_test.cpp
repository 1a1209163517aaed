/*
 * Drives usb::Transport through reads, writes, stalls, unplugging, closing and event handling
 * failures, with a scripted libusb in place of a device. Most tests queue answers in the fake,
 * open and perhaps start the transport through the fixture, then run the sd-event loop until a
 * condition holds. They then compare the recorded bytes and errors, and often the fake's log of
 * submissions and calls. Answers may be queued before or after the start, but a one-shot refusal
 * has to be armed just before the submission it is meant for. Refused writes are checked without
 * running the loop, because their handler must be called inside write() itself.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "usb/transport_fixture.h"

namespace {

using namespace std::chrono_literals;
using Kind = common::Error::Kind;
using usbtest::Bytes;
using usbtest::FakeLibusb;
using usbtest::InResponse;

// Payload of the ordinary writes. Its content matters only where a test compares it with the data
// of the OUT transfer.
const Bytes kReset = {0xA4, 0x01, 0x4A, 0x00, 0xEF};
// Compared character by character as part of the expected errors, alone or with a suffix or prefix
// added, so it must follow the transport's wording exactly.
const std::string kStall =
    "halt condition detected (endpoint stalled) or control request not supported";

// Makes n consecutive byte values beginning at from: counting(3, 6) gives 6, 7, 8. Values wrap to
// 0 after 255.
Bytes counting(std::size_t n, std::uint8_t from = 1) {
    Bytes b(n);
    std::iota(b.begin(), b.end(), from);
    return b;
}

using UsbStick = usbtest::OpenedStick;

TEST_F(UsbStick, HandsOnAnInTransfersBytesOnceTheNextIsSubmitted) {
    openAndStart();
    std::size_t submittedAtHandOn = 0;
    // Setting the handler after the start works because the fixture looks at onReceived_ on every
    // hand-on. Taking the count inside the handler is what shows the order; counted afterwards, it
    // would be 2 either way.
    onReceived_ = [&](std::span<const std::uint8_t>) { submittedAtHandOn = inSubmissions(); };
    fake_->respond({counting(20)});
    ASSERT_TRUE(receivedCount(1));
    EXPECT_EQ(received_, std::vector<Bytes>{counting(20)});
    EXPECT_EQ(submittedAtHandOn, 2u) << "the next IN transfer came after the bytes were handed on";
    const auto s = fake_->submissions();
    // The answered transfer and the one that is still waiting for data.
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].endpoint, 0x81);
    EXPECT_EQ(s[0].length, 4096);
    EXPECT_EQ(s[0].timeout, 0u);
    EXPECT_EQ(s[0].type, LIBUSB_TRANSFER_TYPE_BULK);
}

TEST_F(UsbStick, ZeroLengthPacketHandsNothingOnAndTheTransferGoesOn) {
    openAndStart();
    fake_->respond({{}});
    fake_->respond({{0xA4}});
    ASSERT_TRUE(receivedCount(1));
    EXPECT_EQ(received_, std::vector<Bytes>{{0xA4}});
    // One transfer for the empty packet, one for 0xA4, and one submitted before 0xA4 was handed
    // on.
    EXPECT_EQ(inSubmissions(), 3u);
    EXPECT_TRUE(failures_.empty());
}

TEST_F(UsbStick, EveryCompletionOfABurstIsHandedOnInOrderFromTwoAlternatingBuffers) {
    // Answered as soon as submitted: each completion is handed on while the
    // next transfer fills the other buffer.
    for (std::uint8_t i = 0; i < 50; ++i) {
        // The largest value is 49 * 3 + 2 = 151 - 2 = 149, so nothing wraps and no two completions
        // carry the same bytes.
        fake_->respond({counting(3, static_cast<std::uint8_t>(i * 3))});
    }
    openAndStart();
    std::vector<const std::uint8_t*> where;
    // Keeps the address the bytes were handed on from. The fixture's received_ holds copies, which
    // would not tell the buffers apart.
    onReceived_ = [&](std::span<const std::uint8_t> bytes) { where.push_back(bytes.data()); };
    ASSERT_TRUE(receivedCount(50));
    for (std::uint8_t i = 0; i < 50; ++i) {
        ASSERT_EQ(received_[i], counting(3, static_cast<std::uint8_t>(i * 3)))
            << "completion " << +i;
    }
    // A sorted copy, since std::unique drops only neighbouring duplicates. The order in where is
    // still needed for the check that follows.
    std::vector<const std::uint8_t*> buffers = where;
    std::sort(buffers.begin(), buffers.end());
    buffers.erase(std::unique(buffers.begin(), buffers.end()), buffers.end());
    EXPECT_EQ(buffers.size(), 2u);
    for (std::size_t i = 1; i < where.size(); ++i) {
        ASSERT_NE(where[i], where[i - 1]) << "a buffer was refilled while handed on";
    }
}

TEST_F(UsbStick, EveryTransferReusesTheLibusbTransferOfItsWay) {
    openAndStart();
    for (int i = 0; i < 50; ++i) {
        fake_->respond({{static_cast<std::uint8_t>(i)}});
        ASSERT_TRUE(receivedCount(static_cast<std::size_t>(i) + 1));
        ASSERT_EQ(writeAndWait(kReset, 100ms), std::nullopt);
    }
    // One for the IN way and one for the OUT way, however many of the 50 rounds have run.
    EXPECT_EQ(fake_->allocations(), 2u);
}

// An IN transfer that does not complete: the bytes it brought are handed on,
// its halt is cleared if it stalled, and after a pause the next one reads on.
struct FailingRead {
    // Ends up in the generated test's name, so it has to be unique in the suite and free of spaces
    // and punctuation.
    const char* name;
    InResponse response;
    std::size_t halts;  // clear_halt 0x81 calls
};

// GoogleTest finds this by argument type and prints the row's name in messages instead of the raw
// bytes of the struct.
void PrintTo(const FailingRead& c, std::ostream* os) {
    *os << c.name;
}

class FailingReads : public UsbStick, public testing::WithParamInterface<FailingRead> {};

// The second answer can only arrive if the transport submits again after the failure. For
// StallAfterData the expected hand-ons are {1, 2, 3} and {9}; for IoError, which brought no bytes,
// just {9}.
TEST_P(FailingReads, HandOnTheirBytesAndReadOnAfterAPause) {
    const FailingRead& c = GetParam();
    openAndStart();
    fake_->respond(c.response);
    fake_->respond({{9}});
    std::vector<Bytes> expected;
    if (!c.response.bytes.empty()) {
        expected.push_back(c.response.bytes);
    }
    expected.push_back({9});
    ASSERT_TRUE(receivedCount(expected.size()));
    EXPECT_EQ(received_, expected);
    // Only the stall rows expect a call here; other failures must leave the endpoint alone.
    EXPECT_EQ(count("clear_halt 0x81"), c.halts);
    EXPECT_TRUE(failures_.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, FailingReads,
    testing::Values(FailingRead{"StallAfterData", {counting(3), LIBUSB_TRANSFER_STALL}, 1},
                    FailingRead{"StallWithoutData", {{}, LIBUSB_TRANSFER_STALL}, 1},
                    FailingRead{"OverflowAfterData", {counting(1), LIBUSB_TRANSFER_OVERFLOW}, 0},
                    FailingRead{"IoError", {{}, LIBUSB_TRANSFER_ERROR}, 0},
                    FailingRead{"CancelledByAnother", {{}, LIBUSB_TRANSFER_CANCELLED}, 0}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(UsbStick, StallRunClearsTheHaltEachTimeAndDataResumes) {
    // The fake keeps the endpoint halted, as a device does, until the halt is cleared.
    for (int i = 0; i < 40; ++i) {
        fake_->respond({{}, LIBUSB_TRANSFER_STALL});
    }
    fake_->respond({{0xA4}});
    openAndStart();
    ASSERT_TRUE(receivedCount(1));
    EXPECT_EQ(received_, std::vector<Bytes>{{0xA4}});
    // Exactly one clearing per stall: fewer would leave a halt in place, more would mean clearing
    // without cause.
    EXPECT_EQ(count("clear_halt 0x81"), 40u);
    EXPECT_TRUE(failures_.empty());
}

TEST_F(UsbStick, HaltThatCannotBeClearedEndsItWithTheReason) {
    // Makes the clearing itself fail. The reported text then joins both reasons, while the kind
    // comes from the clearing error, not from the stall.
    fake_->clearHaltError = LIBUSB_ERROR_NO_DEVICE;
    fake_->respond({{}, LIBUSB_TRANSFER_STALL});
    openAndStart();
    ASSERT_TRUE(runUntil([&] { return !failures_.empty(); }));
    EXPECT_EQ(failures_[0].text(),
              kStall + ", then clearing the halt failed: libusb: no device [code -4]");
    EXPECT_EQ(failures_[0].kind(), Kind::DeviceGone);
}

struct Unplug {
    const char* name;
    libusb_transfer_status status;
    std::string text;
};

void PrintTo(const Unplug& c, std::ostream* os) {
    *os << c.name;
}

class UnplugMidRead : public UsbStick, public testing::WithParamInterface<Unplug> {};

TEST_P(UnplugMidRead, EndsItOnceAndNothingComesAfter) {
    openAndStart();
    // The first read must already be submitted, or the refusal armed next would hit that one
    // instead of the read after the failure.
    ASSERT_TRUE(fake_->waitForPendingIn());
    fake_->failNextSubmit(LIBUSB_ERROR_NO_DEVICE);
    fake_->respond({{}, GetParam().status});
    ASSERT_TRUE(runUntil([&] { return !failures_.empty(); }));
    EXPECT_EQ(failures_[0].text(), GetParam().text);
    EXPECT_EQ(failures_[0].kind(), Kind::DeviceGone);
    // A stick that somehow answers again is not heard.
    fake_->respond({{7}});
    // The condition is expected to stay false, so a passing run spends the full 200 ms here.
    EXPECT_FALSE(runUntil([&] { return !received_.empty() || failures_.size() > 1; }, 200ms));
    bool refused = false;
    // The loop is not run between this call and the check, so the refusal must reach the handler
    // before write() returns.
    transport_->write(kReset, 100ms,
                      [&](std::optional<common::Error> r) { refused = r.has_value(); });
    EXPECT_TRUE(refused);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, UnplugMidRead,
    testing::Values(
        // Nothing more can come from a disconnected stick.
        Unplug{"Disconnected", LIBUSB_TRANSFER_NO_DEVICE, "device was disconnected"},
        // A failed read is read again, and the submission finds the stick gone.
        Unplug{"IoErrorThenGone", LIBUSB_TRANSFER_ERROR, "libusb: no device [code -4]"}),
    [](const auto& row) { return std::string(row.param.name); });

// A clock that jumps 15 s each time the transport asks it.
usb::Transport::Options jumpingClock(std::shared_ptr<common::Clock::time_point> t) {
    usb::Transport::Options options = usbtest::quick();
    // The time point is shared so that it outlives this function and is common to all copies of
    // the closure. It moves before it is returned, so the first reading is already 15 s. The tests
    // below count on one reading per failed read; a further call to now would shift their sums.
    options.now = [t] {
        *t += std::chrono::seconds(15);
        return *t;
    };
    return options;
}

TEST_F(UsbStick, ReadsFailingWithNoByteForThirtySecondsEndItNamingTheLastError) {
    fake_->respond({{}, LIBUSB_TRANSFER_ERROR});  // 15 s: the failing begins
    fake_->respond({{}, LIBUSB_TRANSFER_ERROR});  // 30 s: 15 s of failing
    fake_->respond({{}, LIBUSB_TRANSFER_STALL});  // 45 s: 30 s of failing
    openAndStart(jumpingClock(std::make_shared<common::Clock::time_point>()));
    ASSERT_TRUE(runUntil([&] { return !failures_.empty(); }));
    EXPECT_EQ(failures_[0].text(), "no data from the stick for 30s: " + kStall);
    EXPECT_EQ(failures_[0].kind(), Kind::TimedOut);
    // The last stall still has its halt cleared, although the reading ends with it.
    EXPECT_EQ(count("clear_halt 0x81"), 1u);
    EXPECT_EQ(inSubmissions(), 3u);
}

TEST_F(UsbStick, BytesBetweenFailingReadsStartTheNoDataTimeAgain) {
    // Each round fails for 15 s by the jumping clock and then brings a byte. Without a fresh start
    // at that byte, the first failure of the second round would complete 30 s and end the run as
    // TimedOut.
    for (std::uint8_t round = 0; round < 3; ++round) {
        fake_->respond({{}, LIBUSB_TRANSFER_ERROR});
        fake_->respond({{}, LIBUSB_TRANSFER_ERROR});
        fake_->respond({{round}});
    }
    // Gives the run an end of another kind, so DeviceGone below shows that the time limit was
    // never reached.
    fake_->respond({{}, LIBUSB_TRANSFER_NO_DEVICE});
    openAndStart(jumpingClock(std::make_shared<common::Clock::time_point>()));
    ASSERT_TRUE(runUntil([&] { return !failures_.empty(); }));
    EXPECT_EQ(failures_[0].kind(), Kind::DeviceGone);
    // The outer parentheses keep the preprocessor from taking the commas in the braces as
    // separators of macro arguments.
    EXPECT_EQ(received_, (std::vector<Bytes>{{0}, {1}, {2}}));
}

TEST_F(UsbStick, WriteIsOneOutTransferOfTheWholeBuffer) {
    // Opened but not started, so no IN transfer is submitted and the submissions counted below are
    // the writes alone.
    open();
    EXPECT_EQ(writeAndWait(kReset, 2000ms), std::nullopt);
    ASSERT_EQ(fake_->submissions().size(), 1u);
    EXPECT_EQ(fake_->submissions()[0].endpoint, 0x01);
    EXPECT_EQ(fake_->submissions()[0].data, kReset);
}

TEST_F(UsbStick, WriteGivesItsTimeLimitToTheTransferAndReportsTimedOut) {
    open();
    fake_->endNextOut(LIBUSB_TRANSFER_TIMED_OUT);
    auto expired = writeAndWait(kReset, 2000ms);
    ASSERT_TRUE(expired);
    EXPECT_EQ(expired->text(), "transfer timed out");
    EXPECT_EQ(expired->kind(), Kind::TimedOut);
    // The timed-out end was scripted for one transfer only; this write shows that the transport
    // accepts and completes another after it.
    EXPECT_EQ(writeAndWait(kReset, 2000ms), std::nullopt);
    EXPECT_EQ(writeAndWait(kReset, 0ms), std::nullopt);
    auto s = fake_->submissions();
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].timeout, 2000u);
    EXPECT_EQ(s[1].timeout, 2000u);
    EXPECT_EQ(s[2].timeout, 0u);  // as long as it takes
}

TEST_F(UsbStick, WritesThatCannotGoOutEndAtOnceAndLeaveTheStickUsable) {
    open();
    struct Refusal {
        const char* name;
        std::function<void()> arrange;
        Bytes bytes;
        std::string text;
    };
    const Refusal refusals[] = {
        {"submission refused", [&] { fake_->failNextSubmit(LIBUSB_ERROR_IO); }, kReset,
         "libusb: i/o error [code -1]"},
        {"too long for the buffer", [] {}, Bytes(513, 0xA4),
         "usb: a write of 513 bytes is longer than the transport's buffer"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        // Runs right before its own write because the refused submission is a one-shot setting.
        r.arrange();
        std::optional<common::Error> result;
        bool ended = false;
        transport_->write(r.bytes, 100ms, [&](std::optional<common::Error> e) {
            ended = true;
            result = std::move(e);
        });
        ASSERT_TRUE(ended) << "not at once";
        ASSERT_TRUE(result);
        EXPECT_EQ(result->text(), r.text);
    }
    // Neither row leaves a submission on record: one was turned down by the fake, the other was
    // too long to be submitted.
    EXPECT_TRUE(fake_->submissions().empty());
    // Would be refused as a second write if a failed one were still counted as under way.
    EXPECT_EQ(writeAndWait(kReset, 100ms), std::nullopt);
}

TEST_F(UsbStick, ASecondWriteWhileOneIsUnderWayIsRefused) {
    open();
    // Keeps the first write unfinished, so the second is sure to meet it under way.
    fake_->holdNextOut();
    bool firstEnded = false;
    transport_->write(kReset, 50ms, [&](std::optional<common::Error>) { firstEnded = true; });
    std::optional<common::Error> second;
    transport_->write(kReset, 50ms, [&](std::optional<common::Error> e) { second = std::move(e); });
    ASSERT_TRUE(second);
    EXPECT_EQ(second->text(), "usb: a write is already under way");
    // The refusal must not cost the first write its own end, which is told once the loop runs.
    EXPECT_TRUE(runUntil([&] { return firstEnded; }));
}

struct StalledWrite {
    const char* name;
    // What the fake returns from clearing the halt; 0 means success.
    int clearHaltError;
    std::string text;
};

void PrintTo(const StalledWrite& c, std::ostream* os) {
    *os << c.name;
}

class StalledWrites : public UsbStick, public testing::WithParamInterface<StalledWrite> {};

TEST_P(StalledWrites, HaveTheHaltClearedBeforeTheirEndIsTold) {
    open();
    fake_->clearHaltError = GetParam().clearHaltError;
    fake_->endNextOut(LIBUSB_TRANSFER_STALL);
    bool ended = false;
    std::optional<common::Error> result;
    std::size_t clearsAtEnd = 0;
    transport_->write(kReset, 100ms, [&](std::optional<common::Error> r) {
        ended = true;
        // Counted inside the handler to prove the order. A count taken after the loop has run
        // would also accept a halt cleared too late.
        clearsAtEnd = count("clear_halt 0x01");
        result = std::move(r);
    });
    ASSERT_TRUE(runUntil([&] { return ended; }));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->text(), GetParam().text);
    EXPECT_EQ(clearsAtEnd, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Clears, StalledWrites,
    testing::Values(StalledWrite{"Cleared", 0, kStall},
                    StalledWrite{"NotCleared", LIBUSB_ERROR_IO,
                                 kStall + ", then clearing the halt failed: libusb: i/o error "
                                          "[code -1]"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(UsbStick, CloseCancelsAndReapsTheInTransferThenReleasesInOrderOnce) {
    openAndStart();
    // Without a read in flight there would be nothing to cancel, and the sequence below would not
    // begin with "cancel".
    ASSERT_TRUE(fake_->waitForPendingIn());
    transport_->close();
    auto calls = fake_->calls();
    // Guards the iterator arithmetic below, which needs at least five recorded calls.
    ASSERT_GE(calls.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(calls.end() - 5, calls.end()),
              (std::vector<std::string>{"cancel", "release_interface 0", "close 0",
                                        "clear_pollfd_notifiers", "exit"}));
    transport_->close();
    // The second close() must add no call to the log, so nothing is released twice.
    EXPECT_EQ(fake_->calls().size(), calls.size());
    EXPECT_EQ(fake_->leftovers(), std::vector<std::string>{});
    // The cancelled transfer was no failure of the stick's.
    EXPECT_TRUE(failures_.empty());
    std::optional<common::Error> after;
    transport_->write(kReset, 100ms, [&](std::optional<common::Error> e) { after = std::move(e); });
    ASSERT_TRUE(after);
    EXPECT_EQ(after->text(), "usb: device is closed");
    EXPECT_EQ(after->kind(), Kind::EndOfStream);
}

TEST_F(UsbStick, CloseFromAHandlerEndsEverythingAtOnce) {
    openAndStart();
    // Closes the transport while it is in the middle of handing on a completion. The second answer
    // is queued to show that nothing is delivered after that.
    onReceived_ = [&](std::span<const std::uint8_t>) { transport_->close(); };
    fake_->respond({{1}});
    fake_->respond({{2}});
    ASSERT_TRUE(receivedCount(1));
    // The fixture records the bytes before it calls the handler, but the loop condition is looked
    // at again only after the dispatch has returned, so close() has finished by now.
    EXPECT_EQ(fake_->leftovers(), std::vector<std::string>{});
    EXPECT_FALSE(runUntil([&] { return received_.size() > 1; }, 100ms));
    EXPECT_TRUE(failures_.empty());
}

TEST(UsbTransport, DestroyedWithoutCloseReleasesEverything) {
    auto loop = usbtest::newLoop();
    auto fake = std::make_shared<FakeLibusb>();
    {
        // The transport lives only in this block and is destroyed with a read pending. The loop
        // and the fake are declared outside it and outlive it.
        auto opened = usb::Transport::GetDevice(loop.get(), fake, 0x0fcf, 0x1008);
        ASSERT_TRUE(opened);
        (*opened)->start({[](std::span<const std::uint8_t>) {}, [](const common::Error&) {}});
        ASSERT_TRUE(fake->waitForPendingIn());
    }
    EXPECT_EQ(fake->leftovers(), std::vector<std::string>{});
}

TEST_F(UsbStick, ExceptionInEventHandlingEndsItAndEveryLaterWrite) {
    openAndStart();
    ASSERT_TRUE(fake_->waitForPendingIn());
    fake_->throwFromNextEventCall("boom");
    ASSERT_TRUE(runUntil([&] { return !failures_.empty(); }));
    EXPECT_EQ(failures_[0].text(), "usb: USB event handling failed: boom");
    EXPECT_EQ(failures_[0].kind(), Kind::DeviceGone);
    // Taken before the write so that the later comparison shows whether the refused write
    // submitted anything.
    const auto submitted = fake_->submissions().size();
    std::optional<common::Error> later;
    transport_->write(kReset, 100ms, [&](std::optional<common::Error> e) { later = std::move(e); });
    ASSERT_TRUE(later);
    EXPECT_EQ(later->text(), "usb: USB event handling failed: boom");
    EXPECT_EQ(fake_->submissions().size(), submitted);  // refused before libusb
    EXPECT_EQ(failures_.size(), 1u);
}

TEST_F(UsbStick, AnExceptionFromAHandlerIsAFailureOfEventHandling) {
    openAndStart();
    // The exception passes through the transport's callback and must come out as a reported
    // failure, not escape from running the loop.
    onReceived_ = [](std::span<const std::uint8_t>) { throw std::runtime_error("handler"); };
    fake_->respond({{1}});
    ASSERT_TRUE(runUntil([&] { return !failures_.empty(); }));
    EXPECT_EQ(failures_[0].text(), "usb: USB event handling failed: handler");
}

TEST_F(UsbStick, ReadsAndWritesInterleaveOnTheLoopThread) {
    std::uint8_t next = 0;
    // Every OUT transfer triggers one IN answer carrying a running number, so write i is matched
    // by the received byte i, from 0 to 19.
    fake_->answerOut([&](const Bytes&) { return usbtest::completed({{next++}}); });
    openAndStart();
    for (std::size_t i = 0; i < 20; ++i) {
        ASSERT_EQ(writeAndWait(kReset, 100ms), std::nullopt);
        ASSERT_TRUE(receivedCount(i + 1));
    }
    for (std::uint8_t i = 0; i < 20; ++i) {
        EXPECT_EQ(received_[i], Bytes{i});
    }
    // Served by the loop it was opened on, not by a thread of its own.
    EXPECT_EQ(fake_->handlerThread(), std::this_thread::get_id());
}

TEST(UsbEventHandling, LogsHandlingErrorsButNotInterruptions) {
    auto loop = usbtest::newLoop();
    auto fake = std::make_shared<FakeLibusb>();
    // Three results for the handling calls: an interruption, a real error and a positive value.
    // Only the second may leave a line in the log.
    fake->scriptEventResults({LIBUSB_ERROR_INTERRUPTED, LIBUSB_ERROR_IO, 3});
    testing::internal::CaptureStderr();
    bool written = false;
    {
        auto opened = usb::Transport::GetDevice(loop.get(), fake, 0x0fcf, 0x1008);
        // A plain condition instead of an ASSERT, which would return with stderr still captured. A
        // failed opening shows up later, as written stays false.
        if (opened) {
            // The write completes in the handling call after the three scripted ones.
            (*opened)->write(kReset, 1000ms,
                             [&](std::optional<common::Error> e) { written = !e.has_value(); });
            (void)usbtest::runUntil(loop.get(), [&] { return written; });
        }
    }
    // Read after the transport is gone, so anything logged during its destruction is caught too.
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(written);
    EXPECT_GE(fake->eventCalls(), 4u);
    // The pattern has to match the whole output, so a second logged line would fail the test.
    EXPECT_THAT(err,
                testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                      "handle_events: error: libusb: i/o error \\[code -1\\]\n"));
}

}  // namespace
