// The fake stick driven the way an event loop drives libusb: through the one
// descriptor of libusb_get_pollfds, never by a thread that polls on a period.
#include <gtest/gtest.h>
#include <libusb.h>
#include <poll.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

// Bounds one wait on the descriptor, not a whole transfer: runUntil starts it afresh on each turn.
constexpr int kLimitMs = 2000;

// Result of one transfer as its callback saw it. Zero calls means still pending, and the object
// must stay in place until the callback has run because the transfer's user_data points at it.
struct Done {
    int calls = 0;
    libusb_transfer_status status = LIBUSB_TRANSFER_ERROR;
    std::vector<std::uint8_t> data;
};

// Runs inside libusb_handle_events_timeout, so on the test's own thread. Copying only
// actual_length bytes leaves out the unused rest of a 4096-byte read buffer.
void LIBUSB_CALL onDone(libusb_transfer* t) {
    auto* done = static_cast<Done*>(t->user_data);
    ++done->calls;
    done->status = t->status;
    done->data.assign(t->buffer, t->buffer + t->actual_length);
}

class FakeStick : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(libusb_init(&ctx_), 0);
        const libusb_pollfd** fds = libusb_get_pollfds(ctx_);
        ASSERT_NE(fds, nullptr);
        ASSERT_NE(fds[0], nullptr);
        EXPECT_EQ(fds[1], nullptr) << "one descriptor";
        fd_ = fds[0]->fd;
        libusb_free_pollfds(fds);
        // 1 means libusb signals its timeouts through its own descriptors, so the waits here need
        // not ask for the next timeout.
        EXPECT_EQ(libusb_pollfds_handle_timeouts(ctx_), 1);
        libusb_device** list = nullptr;
        ASSERT_EQ(libusb_get_device_list(ctx_, &list), 1);
        libusb_device_descriptor desc{};
        ASSERT_EQ(libusb_get_device_descriptor(list[0], &desc), 0);
        EXPECT_EQ(desc.idVendor, 0x0fcf);
        EXPECT_EQ(desc.idProduct, 0x1008);
        ASSERT_EQ(libusb_open(list[0], &handle_), 0);
        // The 1 drops the list's device references; the open handle holds its own.
        libusb_free_device_list(list, 1);
    }
    void TearDown() override {
        libusb_close(handle_);
        libusb_exit(ctx_);
    }

    bool readable(int ms) {
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, ms) == 1;
    }
    // Waits on the descriptor and lets libusb run what is due, until done.
    void runUntil(const Done& done) {
        // A wake need not finish this transfer, hence the loop; the 100 turns stop a descriptor
        // that stays readable without progress. Giving up reports nothing, so callers look at
        // done.
        for (int spins = 0; done.calls == 0 && spins < 100; ++spins) {
            if (!readable(kLimitMs)) {
                return;
            }
            timeval zero{0, 0};
            ASSERT_EQ(libusb_handle_events_timeout(ctx_, &zero), 0);
        }
    }
    // The buffer and done must outlive the callback, and the caller frees the returned transfer. A
    // timeoutMs of 0 means no limit.
    libusb_transfer* submit(unsigned char endpoint, std::vector<std::uint8_t>& buffer, Done& done,
                            unsigned timeoutMs = 0) {
        libusb_transfer* t = libusb_alloc_transfer(0);
        libusb_fill_bulk_transfer(t, handle_, endpoint, buffer.data(),
                                  static_cast<int>(buffer.size()), onDone, &done, timeoutMs);
        EXPECT_EQ(libusb_submit_transfer(t), 0);
        return t;
    }
    // Writes one frame and reads the stick's answer.
    std::vector<std::uint8_t> exchange(std::uint8_t id, std::vector<std::uint8_t> payload) {
        std::vector<std::uint8_t> out{0xA4, static_cast<std::uint8_t>(payload.size()), id};
        out.insert(out.end(), payload.begin(), payload.end());
        std::uint8_t sum = 0;
        for (std::uint8_t b : out) {
            sum ^= b;
        }
        // XOR over all earlier bytes, so a whole frame XORs to 0: id 0x4A with payload 00 gives A4
        // 01 4A 00 and the sum EF.
        out.push_back(sum);
        Done wrote;
        libusb_transfer* w = submit(0x01, out, wrote);
        runUntil(wrote);
        libusb_free_transfer(w);
        EXPECT_EQ(wrote.status, LIBUSB_TRANSFER_COMPLETED);
        return read();
    }
    std::vector<std::uint8_t> read(unsigned timeoutMs = 0) {
        std::vector<std::uint8_t> in(4096);
        Done got;
        libusb_transfer* r = submit(0x81, in, got, timeoutMs);
        runUntil(got);
        // The transfer still points at in and got, so it is cancelled and its callback awaited
        // before they go out of scope.
        if (got.calls == 0) {
            libusb_cancel_transfer(r);
            runUntil(got);
        }
        libusb_free_transfer(r);
        lastStatus_ = got.status;
        return got.data;
    }

    libusb_context* ctx_ = nullptr;
    libusb_device_handle* handle_ = nullptr;
    int fd_ = -1;
    libusb_transfer_status lastStatus_ = LIBUSB_TRANSFER_ERROR;
};

TEST_F(FakeStick, AnswersTheScanModeSetUpThenBroadcastsPowerPages) {
    EXPECT_EQ(exchange(0x4A, {0x00}), (std::vector<std::uint8_t>{0xA4, 0x01, 0x6F, 0x20, 0xEA}));
    for (int id : {0x46, 0x42, 0x51, 0x45, 0x66, 0x5B}) {
        std::vector<std::uint8_t> answer = exchange(static_cast<std::uint8_t>(id), {0x00, 0x00});
        ASSERT_EQ(answer.size(), 7u) << "answer to " << int(id);
        EXPECT_EQ(answer[2], 0x40);
        EXPECT_EQ(answer[4], id);
        EXPECT_EQ(answer[5], 0x00);
    }
    for (int count : {1, 2}) {
        std::vector<std::uint8_t> page = read();
        ASSERT_EQ(page.size(), 18u);
        EXPECT_EQ(page[2], 0x4E);
        EXPECT_EQ(page[4], 0x10);
        EXPECT_EQ(page[5], count) << "event count";
        // Low byte first: the second page must hold F4 01, which is 0x01F4 = 500 = 250 * 2.
        EXPECT_EQ(page[8] | page[9] << 8, 250 * count) << "accumulated power";
        EXPECT_EQ(page[10] | page[11] << 8, 250) << "watts";
        EXPECT_EQ(page[12], 0x80) << "channel ID follows";
        EXPECT_EQ(page[13] | page[14] << 8, 12345) << "device number";
        EXPECT_EQ(page[15], 11) << "bike power";
        std::uint8_t sum = 0;
        for (std::uint8_t b : page) {
            sum ^= b;
        }
        EXPECT_EQ(sum, 0) << "checksum";
    }
}

TEST_F(FakeStick, IsSilentWithAReadPendingUntilScanModeOpens) {
    EXPECT_EQ(exchange(0x4A, {0x00}).size(), 5u);
    std::vector<std::uint8_t> in(4096);
    Done got;
    libusb_transfer* r = submit(0x81, in, got);
    EXPECT_FALSE(readable(300)) << "a silent stick wakes nobody";
    ASSERT_EQ(libusb_cancel_transfer(r), 0);
    // The first cancel only asks; the callback comes later from runUntil, and a repeated request
    // finds nothing left to cancel.
    EXPECT_EQ(libusb_cancel_transfer(r), LIBUSB_ERROR_NOT_FOUND);
    runUntil(got);
    EXPECT_EQ(got.status, LIBUSB_TRANSFER_CANCELLED);
    EXPECT_EQ(got.calls, 1);
    libusb_free_transfer(r);
    EXPECT_FALSE(readable(0));
}

TEST_F(FakeStick, EndsAReadAtItsOwnTimeout) {
    EXPECT_EQ(exchange(0x4A, {0x00}).size(), 5u);
    // 20 ms is far below kLimitMs, so the timeout ends the read before read() would cancel it, and
    // the status tells the two apart.
    EXPECT_TRUE(read(20).empty());
    EXPECT_EQ(lastStatus_, LIBUSB_TRANSFER_TIMED_OUT);
    EXPECT_FALSE(readable(0));
}

TEST_F(FakeStick, WakesAHandlerBlockedOnTheDescriptorWhenInterrupted) {
    // The interrupt comes before the wait and is remembered, so the call returns at once instead
    // of after an hour. That uses it up, and the descriptor is quiet again.
    libusb_interrupt_event_handler(ctx_);
    timeval forever{3600, 0};
    EXPECT_EQ(libusb_handle_events_timeout_completed(ctx_, &forever, nullptr), 0);
    EXPECT_FALSE(readable(0));
}

}  // namespace
