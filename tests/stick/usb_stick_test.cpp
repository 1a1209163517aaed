// The stick as the program runs it: opened, set up and heard over the USB
// transport, on the fake libusb and a loop the test runs.
#include "stick/usb_stick.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "stick/opener.h"
#include "support/ant_frames.h"
#include "support/child_process.h"
#include "support/output_capture.h"
#include "usb/transport_fixture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using usbtest::FakeDevice;
using usbtest::FakeLibusb;

class RecordingSink : public stick::ReadingSink {
  public:
    void reading(const stick::Event& e) override { events.push_back(e); }
    std::vector<stick::Event> events;
};

struct OpenCase {
    const char* name;
    std::vector<FakeDevice> devices;
    std::vector<std::string> log;
    std::string error;  // empty: opened
};

void PrintTo(const OpenCase& c, std::ostream* os) {
    *os << c.name;
}

class OpenStick : public testing::TestWithParam<OpenCase> {};

TEST_P(OpenStick, LogsTheAttemptWhateverItsOutcomeThenTheDevice) {
    const OpenCase& c = GetParam();
    auto loop = usbtest::newLoop();
    auto fake = std::make_shared<FakeLibusb>(c.devices);
    testsupport::StdoutCapture capture;
    auto opened = stick::openStick(loop.get(), fake, 0x0FCF, 0x1008);
    EXPECT_EQ(testsupport::logMessages(capture.finish()), c.log);
    if (c.error.empty()) {
        EXPECT_TRUE(opened) << opened.error().text();
    } else {
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().text(), c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenStick,
    testing::Values(OpenCase{"Opened", {FakeDevice{}}, {"XXX 4047 4104", "ant: device opened"}, ""},
                    OpenCase{"NotThere", {}, {"XXX 4047 4104"}, "device not found"}),
    [](const auto& p) { return std::string(p.param.name); });

// A stick that takes and answers everything, opened and started on a loop.
class RunningStick : public testing::Test {
  protected:
    void SetUp() override {
        fake_->answerOut([](const Bytes& written) {
            return usbtest::completed(testsupport::stickAnswers(written));
        });
        capture_.emplace();
        auto opened = stick::openStick(loop_.get(), fake_, 0x0FCF, 0x1008, options_);
        ASSERT_TRUE(opened) << opened.error().text();
        stick_ = std::make_unique<stick::UsbStick>(
            loop_.get(), std::move(*opened), 0, sink_,
            stick::Session::Hooks{[this](const common::Error& e) { failure_ = e; }});
        stick_->start();
        ASSERT_TRUE(runUntil(
            [&] { return stick_->session().phase() == stick::Session::Phase::Listening; }));
    }
    void TearDown() override {
        stick_.reset();
        EXPECT_EQ(fake_->leftovers(), std::vector<std::string>{});
    }

    bool runUntil(const std::function<bool()>& done) {
        return usbtest::runUntil(loop_.get(), done);
    }
    std::vector<std::string> log() { return testsupport::logMessages(capture_->finish()); }

    common::EventLoopPtr loop_ = usbtest::newLoop();
    std::shared_ptr<FakeLibusb> fake_ = std::make_shared<FakeLibusb>();
    usb::Transport::Options options_ = usbtest::quick();
    std::optional<testsupport::StdoutCapture> capture_;
    RecordingSink sink_;
    std::optional<common::Error> failure_;
    std::unique_ptr<stick::UsbStick> stick_;
};

TEST_F(RunningStick, SetsUpHearsEachPageAndStopsWhenTheStickIsLost) {
    std::vector<Bytes> written;
    for (const auto& s : fake_->submissions()) {
        if (s.endpoint == 0x01) {
            written.push_back(s.data);
        }
    }
    ASSERT_EQ(written.size(), 7u);
    EXPECT_EQ(written[0], (Bytes{0xA4, 0x01, 0x4A, 0x00, 0xEF}));
    EXPECT_EQ(written[6], (Bytes{0xA4, 0x01, 0x5B, 0x00, 0xFE}));

    fake_->respond({testsupport::bytesOf(testsupport::powerPage(12345, 250, 90))});
    ASSERT_TRUE(runUntil([&] { return !sink_.events.empty(); }));
    fake_->respond({{}, LIBUSB_TRANSFER_NO_DEVICE});
    ASSERT_TRUE(runUntil([&] { return failure_.has_value(); }));
    EXPECT_EQ(failure_->text(), "ant: lost the stick: device was disconnected");
    EXPECT_EQ(sink_.events.size(), 1u);
    EXPECT_EQ(sink_.events[0].Power, 250);
    EXPECT_EQ(log(), (std::vector<std::string>{
                         "XXX 4047 4104", "ant: device opened", "ant: scan mode started",
                         "ant: listening...",
                         "ant: following power sensor 12345, the first one heard; choose one "
                         "with --device",
                         "ant: 12345: power: 250W  cadence: 90 rpm"}));
}

TEST_F(RunningStick, CloseGivesTheStickBackAndNothingIsHeardAfter) {
    stick_->close();
    auto calls = fake_->calls();
    ASSERT_GE(calls.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(calls.end() - 5, calls.end()),
              (std::vector<std::string>{"cancel", "release_interface 0", "close 0",
                                        "clear_pollfd_notifiers", "exit"}));
    EXPECT_EQ(failure_, std::nullopt);
}

class SilentStick : public RunningStick {
  protected:
    void SetUp() override {
        // A clock that jumps 15 s each time the transport asks it.
        options_.now = [t = std::make_shared<common::Clock::time_point>()] {
            *t += std::chrono::seconds(15);
            return *t;
        };
        RunningStick::SetUp();
    }
};

TEST_F(SilentStick, ReadsFailingWithoutDataForThirtySecondsStopIt) {
    for (int i = 0; i < 3; ++i) {
        fake_->respond({{}, LIBUSB_TRANSFER_STALL});
    }
    ASSERT_TRUE(runUntil([&] { return failure_.has_value(); }));
    EXPECT_EQ(failure_->text(),
              "ant: no data from the stick for 30s: halt condition detected (endpoint stalled) or "
              "control request not supported");
    EXPECT_EQ(failure_->kind(), common::Error::Kind::TimedOut);
}

}  // namespace
