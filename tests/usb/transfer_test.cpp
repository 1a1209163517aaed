/*
 * These tests drive usb::Driver against a scripted FakeLibusb, checking both what callers get back
 * and which libusb calls were made to produce it. The usual path is to queue replies or failures
 * on the fake, call the driver, then compare results with the fake's log of submissions and calls.
 * The fixture opens the stick before each test and closes it afterwards, requiring that the fake
 * reports no leftovers. Replies have to be queued before a plain read, since that read blocks the
 * test's own thread; tests of a waiting read run it in a second thread and act only once the fake
 * holds its transfer.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <future>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "driver/usb/driver.h"
#include "fake_libusb.h"

namespace {

using Kind = common::Error::Kind;
using usbtest::FakeLibusb;
using Bytes = std::vector<std::uint8_t>;

// Gives the bytes 1, 2, ... n, so a value also tells its position: after two bytes are read from
// counting(5), the next must be 3. Values wrap past 255.
Bytes counting(std::size_t n) {
    Bytes b(n);
    std::iota(b.begin(), b.end(), std::uint8_t{1});
    return b;
}

// An opened stick over the fake; the test ends with nothing left behind.
class UsbStick : public testing::Test {
  protected:
    // A failed assertion here skips the test body but not TearDown, which then closes a
    // default-constructed driver_; that is allowed and does nothing.
    void SetUp() override {
        auto opened = usb::GetDevice(fake_, 0x0fcf, 0x1008);
        ASSERT_TRUE(opened) << opened.error().text();
        driver_ = *opened;
    }
    // Close has to come first, as the leftovers are what remains after release. Tests that have
    // already closed the stick rely on a second Close being harmless.
    void TearDown() override {
        driver_.Close();
        EXPECT_EQ(fake_->leftovers(), std::vector<std::string>{});
    }

    // Counts submissions to endpoint 0x81 only. The top bit of a USB endpoint address marks the
    // device-to-host direction, so writes, which go to 0x01, are left out.
    std::size_t inTransfers() const {
        std::size_t n = 0;
        for (const auto& s : fake_->submissions()) {
            n += (s.endpoint == 0x81) ? 1 : 0;
        }
        return n;
    }

    // Reads in a thread of its own, after the fake holds the transfer.
    std::future<common::IoResult> readWhilePending(std::span<std::uint8_t> buf) {
        // The span is copied but its bytes are not, so the caller's buffer must outlive the
        // future. A future from std::async also blocks in its destructor, so a read that never
        // ends would hang the test instead of failing it.
        auto result = std::async(std::launch::async, [this, buf] { return driver_.Read(buf); });
        // Without this wait the test could reply, close or throw before the read had submitted
        // anything, and would then exercise a different path.
        EXPECT_TRUE(fake_->waitForPendingIn());
        return result;
    }

    std::shared_ptr<FakeLibusb> fake_ = std::make_shared<FakeLibusb>();
    usb::Driver driver_;
};

TEST_F(UsbStick, OneTransferServesManySmallReads) {
    // The first one-byte read submits a 4096-byte transfer that brings all 20 bytes; the other 19
    // reads are served from what it left over, hence a single submission.
    fake_->respond({counting(20)});
    Bytes got;
    for (int i = 0; i < 20; ++i) {
        std::uint8_t b = 0;
        auto r = driver_.Read({&b, 1});
        ASSERT_EQ(r.count, 1u);
        ASSERT_FALSE(r.error);
        got.push_back(b);
    }
    EXPECT_EQ(got, counting(20));
    ASSERT_EQ(fake_->submissions().size(), 1u);
    EXPECT_EQ(fake_->submissions()[0].length, 4096);
    EXPECT_EQ(fake_->submissions()[0].timeout, 0u);
    EXPECT_EQ(fake_->submissions()[0].type, LIBUSB_TRANSFER_TYPE_BULK);
}

TEST_F(UsbStick, ReadGivesNoMoreThanIsBufferedAndNothingForAnEmptyBuffer) {
    fake_->respond({counting(5)});
    std::array<std::uint8_t, 50> buf{};
    // Takes bytes 1 and 2 of the five and leaves three, so the 50-byte read below returns 3 and
    // starts with the value 3. It does not submit again to fill the rest of the buffer.
    EXPECT_EQ(driver_.Read(std::span(buf).first(2)).count, 2u);
    EXPECT_EQ(driver_.Read({}).count, 0u);
    auto r = driver_.Read(buf);
    EXPECT_EQ(r.count, 3u);
    EXPECT_EQ(buf[0], 3);
    EXPECT_EQ(driver_.Read({}).count, 0u);
    EXPECT_EQ(inTransfers(), 1u);
}

TEST_F(UsbStick, ZeroLengthPacketReadsAsNothingAndTheNextReadTransfersAgain) {
    // A count of 0 without an error is a valid result, not an end of stream. Read does not retry
    // by itself, so callers must be ready to call again.
    fake_->respond({{}});
    fake_->respond({{0xA4}});
    std::uint8_t b = 0;
    auto empty = driver_.Read({&b, 1});
    EXPECT_EQ(empty.count, 0u);
    EXPECT_FALSE(empty.error);
    auto next = driver_.Read({&b, 1});
    EXPECT_EQ(next.count, 1u);
    EXPECT_EQ(b, 0xA4);
    EXPECT_EQ(inTransfers(), 2u);
}

TEST_F(UsbStick, ErrorAfterDataIsReportedOnceAfterTheData) {
    // One transfer carries both data and a failure. The data is handed out first and the error is
    // held for the next read, which reports it without submitting; the read after that starts a
    // new transfer and gets the 9.
    fake_->respond({counting(3), LIBUSB_TRANSFER_STALL});
    fake_->respond({{9}});
    std::array<std::uint8_t, 8> buf{};
    auto data = driver_.Read(buf);
    EXPECT_EQ(data.count, 3u);
    EXPECT_FALSE(data.error);
    auto failed = driver_.Read(buf);
    EXPECT_EQ(failed.count, 0u);
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->text(),
              "halt condition detected (endpoint stalled) or control request not supported");
    EXPECT_EQ(inTransfers(), 1u);
    auto after = driver_.Read(buf);
    EXPECT_EQ(after.count, 1u);
    EXPECT_FALSE(after.error);
    EXPECT_EQ(inTransfers(), 2u);
}

TEST_F(UsbStick, StallRunClearsTheHaltEachTimeAndDataResumes) {
    // The fake keeps the endpoint halted, as a device does, until the halt is cleared.
    for (int i = 0; i < 40; ++i) {
        fake_->respond({{}, LIBUSB_TRANSFER_STALL});
    }
    fake_->respond({{0xA4}});
    std::uint8_t b = 0;
    for (int i = 0; i < 40; ++i) {
        auto stalled = driver_.Read({&b, 1});
        ASSERT_TRUE(stalled.error) << "read " << i;
        ASSERT_EQ(stalled.error->text(),
                  "halt condition detected (endpoint stalled) or control request not supported");
    }
    auto data = driver_.Read({&b, 1});
    EXPECT_FALSE(data.error);
    ASSERT_EQ(data.count, 1u);
    EXPECT_EQ(b, 0xA4);
    auto calls = fake_->calls();
    // One clearing per stalled read: 40 stalls give 40 calls, with no limit reached in between.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "clear_halt 0x81"), 40);
}

TEST_F(UsbStick, HaltThatCannotBeClearedIsReportedWithTheReason) {
    // Both causes end up in the text, while the kind is DeviceGone, matching the failed clearing.
    fake_->clearHaltError = LIBUSB_ERROR_NO_DEVICE;
    fake_->respond({{}, LIBUSB_TRANSFER_STALL});
    std::uint8_t b = 0;
    auto r = driver_.Read({&b, 1});
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->text(),
              "halt condition detected (endpoint stalled) or control request not supported, then "
              "clearing the halt failed: libusb: no device [code -4]");
    EXPECT_EQ(r.error->kind(), Kind::DeviceGone);
}

TEST_F(UsbStick, EmptyReadReportsAHeldError) {
    fake_->respond({counting(1), LIBUSB_TRANSFER_OVERFLOW});
    std::uint8_t b = 0;
    // The one-byte read uses up the data, leaving just the overflow error. The empty read then
    // takes that error, so the second empty read finds nothing, and neither one submits a
    // transfer.
    ASSERT_EQ(driver_.Read({&b, 1}).count, 1u);
    auto held = driver_.Read({});
    ASSERT_TRUE(held.error);
    EXPECT_EQ(held.error->text(), "device sent more data than requested");
    EXPECT_FALSE(driver_.Read({}).error);
    EXPECT_EQ(inTransfers(), 1u);
}

TEST_F(UsbStick, LargeReadsGoStraightIntoTheCallersBuffer) {
    // 4096 is the smallest size tested for the direct path and equals the length submitted for
    // small reads, so only 5000 shows by its length that the caller's size is used.
    for (std::size_t size : {std::size_t{4096}, std::size_t{5000}}) {
        fake_->respond({counting(10)});
        Bytes buf(size);
        auto r = driver_.Read(buf);
        EXPECT_EQ(r.count, 10u);
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 10), counting(10));
        EXPECT_EQ(fake_->submissions().back().length, static_cast<int>(size));
    }
    // Nothing was kept back: the next small read needs a transfer of its own.
    fake_->respond({{7}});
    std::uint8_t b = 0;
    EXPECT_EQ(driver_.Read({&b, 1}).count, 1u);
    EXPECT_EQ(b, 7);
    EXPECT_EQ(inTransfers(), 3u);
}

// One way for a waiting transfer to end, with the text and kind the read must report for it.
struct Unplug {
    const char* name;
    libusb_transfer_status status;
    std::string text;
    Kind kind;
};

// Found by GoogleTest through argument-dependent lookup, so a failing case prints its name and not
// the raw bytes of the struct.
void PrintTo(const Unplug& c, std::ostream* os) {
    *os << c.name;
}

class UnplugMidRead : public UsbStick, public testing::WithParamInterface<Unplug> {};

TEST_P(UnplugMidRead, WaitingReadGetsTheStatusThenEveryReadFailsAtSubmission) {
    std::array<std::uint8_t, 1> buf{};
    auto waiting = readWhilePending(buf);
    // The waiting read has already been submitted, so these two failures are left for the two
    // reads in the loop below, one each.
    fake_->failNextSubmit(LIBUSB_ERROR_NO_DEVICE);
    fake_->failNextSubmit(LIBUSB_ERROR_NO_DEVICE);
    fake_->respond({{}, GetParam().status});

    auto first = waiting.get();
    EXPECT_EQ(first.count, 0u);
    ASSERT_TRUE(first.error);
    EXPECT_EQ(first.error->text(), GetParam().text);
    EXPECT_EQ(first.error->kind(), GetParam().kind);
    for (int i = 0; i < 2; ++i) {
        auto gone = driver_.Read(buf);
        ASSERT_TRUE(gone.error);
        EXPECT_EQ(gone.error->text(), "libusb: no device [code -4]");
        EXPECT_EQ(gone.error->kind(), Kind::DeviceGone);
    }
}

// The rows differ in kind: a plain transfer error is Other, and DeviceGone only shows once a later
// submission fails. The names become part of the test names, so they must be alphanumeric.
INSTANTIATE_TEST_SUITE_P(Statuses, UnplugMidRead,
                         testing::Values(Unplug{"Disconnected", LIBUSB_TRANSFER_NO_DEVICE,
                                                "device was disconnected", Kind::DeviceGone},
                                         Unplug{"IoError", LIBUSB_TRANSFER_ERROR, "transfer failed",
                                                Kind::Other}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(UsbStick, ReadWithinGivesTheTransferATimeLimitAndReportsTimedOut) {
    fake_->respond({{}, LIBUSB_TRANSFER_TIMED_OUT});
    // Two bytes arrive together with the timeout, so the second call returns the data and the
    // third gets the held TimedOut. That is why three calls make only two submissions.
    fake_->respond({counting(2), LIBUSB_TRANSFER_TIMED_OUT});
    std::array<std::uint8_t, 4> buf{};

    auto nothing = driver_.ReadWithin(buf, std::chrono::milliseconds(250));
    EXPECT_EQ(nothing.count, 0u);
    ASSERT_TRUE(nothing.error);
    EXPECT_EQ(nothing.error->text(), "transfer timed out");
    EXPECT_EQ(nothing.error->kind(), Kind::TimedOut);

    auto some = driver_.ReadWithin(buf, std::chrono::milliseconds(0));
    EXPECT_EQ(some.count, 2u);
    EXPECT_FALSE(some.error);
    auto late = driver_.ReadWithin(buf, std::chrono::milliseconds(250));
    ASSERT_TRUE(late.error);
    EXPECT_EQ(late.error->kind(), Kind::TimedOut);

    auto s = fake_->submissions();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].timeout, 250u);
    EXPECT_EQ(s[1].timeout, 1u);  // never 0, which libusb takes as no limit
}

TEST_F(UsbStick, WriteIsOneOutTransferOfTheWholeBuffer) {
    const Bytes reset = {0xA4, 0x01, 0x4A, 0x00, 0xEF};
    auto r = driver_.Write(reset);
    EXPECT_EQ(r.count, 5u);
    EXPECT_FALSE(r.error);
    ASSERT_EQ(fake_->submissions().size(), 1u);
    EXPECT_EQ(fake_->submissions()[0].endpoint, 0x01);
    EXPECT_EQ(fake_->submissions()[0].data, reset);
}

TEST_F(UsbStick, WriteWithinGivesTheOutTransferATimeLimitAndReportsTimedOut) {
    const Bytes msg = {0xA4, 0x01, 0x4A, 0x00, 0xEF};
    // Applies to one transfer only; the two writes after it succeed. The last, a plain Write, must
    // show timeout 0, proving that the 2000 ms limit does not stick to the reused transfer.
    fake_->endNextOut(LIBUSB_TRANSFER_TIMED_OUT);
    auto expired = driver_.WriteWithin(msg, std::chrono::milliseconds(2000));
    EXPECT_EQ(expired.count, 0u);
    ASSERT_TRUE(expired.error);
    EXPECT_EQ(expired.error->kind(), Kind::TimedOut);
    EXPECT_EQ(driver_.WriteWithin(msg, std::chrono::milliseconds(2000)).count, 5u);
    EXPECT_EQ(driver_.Write(msg).count, 5u);
    auto s = fake_->submissions();
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].timeout, 2000u);
    EXPECT_EQ(s[1].timeout, 2000u);
    EXPECT_EQ(s[2].timeout, 0u);
}

TEST_F(UsbStick, FailedSubmissionOrAllocationMovesNothingAndLeavesTheStickUsable) {
    const Bytes msg = {0xA4, 0x01, 0x4A, 0x00, 0xEF};
    // Each way allocates its transfer on first use, and again after a failure.
    fake_->allocFailures = 2;
    // Takes the first of the two allocation failures, and the read below takes the second. The
    // final write then shows that neither these nor a refused submission leave lasting damage.
    ASSERT_TRUE(driver_.Write(msg).error);
    std::uint8_t b = 0;
    ASSERT_TRUE(driver_.Read({&b, 1}).error);
    EXPECT_TRUE(fake_->submissions().empty());

    fake_->failNextSubmit(LIBUSB_ERROR_IO);
    auto failed = driver_.Write(msg);
    EXPECT_EQ(failed.count, 0u);
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->text(), "libusb: i/o error [code -1]");
    EXPECT_TRUE(fake_->submissions().empty());

    EXPECT_EQ(driver_.Write(msg).count, 5u);
}

TEST_F(UsbStick, EveryTransferReusesTheLibusbTransferOfItsWay) {
    const Bytes msg = {0xA4, 0x01, 0x4A, 0x00, 0xEF};
    for (int i = 0; i < 50; ++i) {
        fake_->respond({{static_cast<std::uint8_t>(i)}});
        // Starts at a value the loop never sends (0 to 49), so an untouched byte cannot pass for a
        // received one.
        std::uint8_t b = 0xff;
        ASSERT_EQ(driver_.Read({&b, 1}).count, 1u);
        ASSERT_EQ(b, i);
        ASSERT_EQ(driver_.WriteWithin(msg, std::chrono::milliseconds(100)).count, 5u);
    }
    // 100 transfers from two allocations, one for reads and one for writes.
    EXPECT_EQ(fake_->allocations(), 2u);
}

TEST_F(UsbStick, CloseReleasesInOrderOnceForEveryCopy) {
    usb::Driver copy = driver_;
    // Marks where the log stands after opening, so that only the calls made by Close are compared.
    auto before = fake_->calls().size();
    copy.Close();
    auto calls = fake_->calls();
    EXPECT_EQ(
        std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()),
        (std::vector<std::string>{"release_interface 0", "close 0", "clear_pollfd_notifiers",
                                  "exit"}));
    // Copies share one connection: once any of them has closed it, closing the others adds no
    // calls, and reads through them fail with EndOfStream.
    driver_.Close();
    copy.Close();
    EXPECT_EQ(fake_->calls().size(), calls.size());
    EXPECT_EQ(fake_->leftovers(), std::vector<std::string>{});

    std::uint8_t b = 0;
    auto read = driver_.Read({&b, 1});
    ASSERT_TRUE(read.error);
    EXPECT_EQ(read.error->kind(), Kind::EndOfStream);
    EXPECT_TRUE(driver_.Write({&b, 1}).error);
}

TEST_F(UsbStick, CloseWakesAWaitingReadWithTheCancelledStatus) {
    std::array<std::uint8_t, 1> buf{};
    auto waiting = readWhilePending(buf);
    driver_.Close();
    auto r = waiting.get();
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->text(), "transfer was cancelled");
    auto calls = fake_->calls();
    // The cancel must come before the interface and handle are released, as the transfer still
    // depends on them.
    EXPECT_EQ(std::vector<std::string>(calls.end() - 5, calls.end()),
              (std::vector<std::string>{"cancel", "release_interface 0", "close 0",
                                        "clear_pollfd_notifiers", "exit"}));
}

TEST(UsbDriver, LastCopyGoneReleasesEverythingWithoutClose) {
    auto fake = std::make_shared<FakeLibusb>();
    {
        auto opened = usb::GetDevice(fake, 0x0fcf, 0x1008);
        ASSERT_TRUE(opened);
        // Both the copy and the opened value end with this block, so the check after it sees the
        // release done by the last owner.
        usb::Driver copy = *opened;
    }
    EXPECT_EQ(fake->leftovers(), std::vector<std::string>{});
}

TEST(UsbDriver, EmptyValueFailsReadsAndWritesAndClosesQuietly) {
    usb::Driver empty;
    std::uint8_t b = 0;
    EXPECT_TRUE(empty.Read({&b, 1}).error);
    EXPECT_TRUE(empty.ReadWithin({&b, 1}, std::chrono::milliseconds(5)).error);
    EXPECT_TRUE(empty.Write({&b, 1}).error);
    empty.Close();
}

TEST_F(UsbStick, ExceptionInEventHandlingFailsTheWaitingReadAndEveryLaterTransfer) {
    std::array<std::uint8_t, 1> buf{};
    auto waiting = readWhilePending(buf);
    fake_->throwFromNextEventCall("boom");
    auto r = waiting.get();
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->text(), "usb: USB event handling failed: boom");
    EXPECT_EQ(r.error->kind(), Kind::DeviceGone);
    // Taken after the failure, so the unchanged count at the end shows that neither the later read
    // nor the write reached submission.
    const auto submitted = fake_->submissions().size();
    auto later = driver_.Read(buf);
    ASSERT_TRUE(later.error);
    EXPECT_EQ(later.error->text(), "usb: USB event handling failed: boom");
    ASSERT_TRUE(driver_.Write(buf).error);
    EXPECT_EQ(fake_->submissions().size(), submitted);  // refused before libusb
}

TEST(UsbEventHandling, LogsHandlingErrorsButNotInterruptions) {
    auto fake = std::make_shared<FakeLibusb>();
    // Of these three results only the I/O error may be logged; the pattern below has to match the
    // whole captured text, so a line for either of the others would fail it.
    fake->scriptEventResults({LIBUSB_ERROR_INTERRUPTED, LIBUSB_ERROR_IO, 3});
    testing::internal::CaptureStderr();
    auto opened = usb::GetDevice(fake, 0x0fcf, 0x1008);
    // The write completes in the handling call after the three scripted ones.
    const Bytes msg = {0xA4, 0x01, 0x4A, 0x00, 0xEF};
    // The result is kept and asserted later, because an early return from an assertion would leave
    // stderr captured for the tests that follow.
    bool written = opened && opened->Write(msg).count == msg.size();
    if (opened) {
        opened->Close();
    }
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(opened);
    ASSERT_TRUE(written);
    EXPECT_GE(fake->eventCalls(), 4u);
    EXPECT_THAT(err,
                testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                      "handle_events: error: libusb: i/o error \\[code -1\\]\n"));
}

}  // namespace
