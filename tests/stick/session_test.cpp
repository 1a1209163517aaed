// The stick session fed its inputs one by one: the stick taking or refusing
// a write, its bytes, a deadline passing, the transport's end. The session's
// timer sits on a real sd-event loop, which these tests do not run: they
// feed its expiry themselves, once the session has armed it.
#include "stick/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "ble/measurement.h"
#include "common/clock.h"
#include "support/ant_frames.h"
#include "support/child_process.h"
#include "support/output_capture.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Kind = common::Error::Kind;
using Phase = stick::Session::Phase;
using testsupport::bytesOf;
using testsupport::channelResponse;
using testsupport::powerPage;
using testsupport::startupMessage;

// The checksum is the XOR of all bytes before it, the sync byte included. For the reset that is A4
// ^ 01 ^ 4A ^ 00 = EF, the last byte of kReset. b is taken by value, so the caller's bytes stay as
// they were.
Bytes withChecksum(Bytes b) {
    std::uint8_t sum = 0;
    for (auto x : b) {
        sum ^= x;
    }
    b.push_back(sum);
    return b;
}

// Written out with its checksum instead of built by the production code, so a mistake in how
// messages are built there can't hide in the expected bytes too.
const Bytes kReset = {0xA4, 0x01, 0x4A, 0x00, 0xEF};

// The six scan-mode messages as the stick gets them.
std::vector<Bytes> scanModeOnTheWire() {
    // The length byte 09 counts the 00 and the key bytes that the macro puts in. The key comes
    // from the build, so its checksum can't be a literal like those of the five messages below and
    // is worked out here.
    Bytes key{0xA4, 0x09, 0x46, 0x00, BRIDGE_ANT_NETWORK_KEY_BYTES};
    return {
        withChecksum(key),
        {0xA4, 0x03, 0x42, 0x00, 0x40, 0x00, 0xA5},
        {0xA4, 0x05, 0x51, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0},
        {0xA4, 0x02, 0x45, 0x00, 0x39, 0xDA},
        {0xA4, 0x01, 0x66, 0x01, 0xC2},
        {0xA4, 0x01, 0x5B, 0x00, 0xFE},
    };
}

// The message classes, the third byte, of the six messages in scanModeOnTheWire(), in the same
// order. acknowledged() takes the answer to message i from index i, so a change to the order or
// number of messages there has to be made here too.
const std::uint8_t configIds[] = {0x46, 0x42, 0x51, 0x45, 0x66, 0x5B};

// A message of that class with a few bytes of content.
ant::Packet otherMessage(std::uint8_t messageClass) {
    const std::uint8_t content[] = {0x00, 0x01, 0x02};
    return ant::MakeAntPacket(messageClass, content);
}

// The same message under another class.
ant::Packet asClass(const ant::Packet& p, std::uint8_t messageClass) {
    // The class is byte 2, after sync and length. The checksum covers it, so the old one is
    // dropped and a new one worked out; the length byte still fits because the content doesn't
    // change.
    Bytes b = bytesOf(p);
    b[2] = messageClass;
    b.pop_back();
    return ant::Packet(withChecksum(std::move(b)));
}

// The data messages of a sensor: broadcast, acknowledged and burst, in the
// flagged extended form and in the legacy one.
std::vector<ant::Packet> dataMessages() {
    const std::uint8_t legacy[] = {0x00, 0x39, 0x30, 0x0B, 0x05, 0x10, 0x01,
                                   0xFF, 0x5A, 0x00, 0x00, 0x2C, 0x01};
    const ant::Packet page = powerPage(12345, 100, 80);
    // Built as a broadcast first, so that the two other legacy forms below differ from it in class
    // and checksum alone.
    const ant::Packet legacyPage = ant::MakeAntPacket(ant::MESSAGE_EXT_BROADCAST_DATA, legacy);
    return {page,
            asClass(page, ant::MESSAGE_CHANNEL_ACK),
            asClass(page, ant::MESSAGE_BURST_DATA),
            legacyPage,
            asClass(legacyPage, ant::MESSAGE_EXT_ACKNOWLEDGED_DATA),
            asClass(legacyPage, ant::MESSAGE_EXT_BURST_DATA)};
}

// Together with lastBytes() and the same number this splits a message in two without losing or
// repeating a byte. n must not exceed the message's size, which nothing here checks.
Bytes firstBytes(const ant::Packet& p, std::size_t n) {
    return Bytes(p.bytes().begin(), p.bytes().begin() + static_cast<long>(n));
}
Bytes lastBytes(const ant::Packet& p, std::size_t from) {
    return Bytes(p.bytes().begin() + static_cast<long>(from), p.bytes().end());
}

// One input of the session's.
struct Input {
    // The kind decides which other fields count: bytes for Arrive, error for Refuse and Lost, wait
    // for Wait. Take and Deadline need none of them.
    enum class Kind { Take, Refuse, Arrive, Deadline, Lost, Wait };
    Kind kind = Kind::Take;
    Bytes bytes;
    std::optional<common::Error> error;
    std::chrono::milliseconds wait{0};
};

// The stick takes the write under way.
Input take() {
    return {Input::Kind::Take, {}, std::nullopt};
}
// The write under way ends with error.
Input refuse(common::Error error) {
    // The session gets this error through the write's callback, unlike that of lost(), which
    // reaches it through transportFailed().
    return {Input::Kind::Refuse, {}, std::move(error)};
}
Input bytes(Bytes b) {
    return {Input::Kind::Arrive, std::move(b), std::nullopt};
}
Input message(const ant::Packet& p) {
    return bytes(bytesOf(p));
}
// The deadline the session armed passes.
Input deadline() {
    return {Input::Kind::Deadline, {}, std::nullopt};
}
// The transport ends with error.
Input lost(common::Error error) {
    // The error has to be there: SessionRun::run() dereferences it for this kind without a check.
    return {Input::Kind::Lost, {}, std::move(error)};
}
// The clock moves on.
Input wait(std::chrono::milliseconds d) {
    // This moves the time the session reads but makes no deadline pass. A script that wants both
    // has to add deadline() as well.
    return {Input::Kind::Wait, {}, std::nullopt, d};
}

using Script = std::vector<Input>;

Script cat(std::initializer_list<Script> parts) {
    Script all;
    for (const Script& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

// The reset taken and answered with the start-up message.
const Script kStartedUp = {take(), message(startupMessage())};

// Set-up messages from to before to taken and acknowledged with code 0.
Script acknowledged(std::size_t from, std::size_t to) {
    // The range is half open and to may be at most 6, the size of configIds. acknowledged(1, 6),
    // for example, gives five pairs of a take and an answer, from 0x42 to 0x5B, for a script that
    // has dealt with the network key itself.
    Script s;
    for (std::size_t i = from; i < to; ++i) {
        s.push_back(take());
        s.push_back(message(channelResponse(configIds[i])));
    }
    return s;
}

// The first n of them.
Script acknowledged(std::size_t n) {
    return acknowledged(0, n);
}

// Constants at namespace scope are initialised from top to bottom, so this has to stay below
// kStartedUp and configIds, from which it is put together.
const Script kListening = cat({kStartedUp, acknowledged(6)});

// The log of a set-up without complaints. Tests put further lines before it with lines() when
// something was reported during the set-up, and after it for what is logged while listening.
const std::vector<std::string> kListeningLines = {"ant: scan mode started", "ant: listening..."};

std::vector<std::string> lines(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

// Stands in for the transport: it notes what the session writes and leaves the write under way
// until a test ends it through finish(). No callback runs from inside write(), so a script decides
// whether the stick's answer or the end of the write comes first.
class RecordingIo : public stick::StickIo {
  public:
    void write(std::span<const std::uint8_t> b, std::chrono::milliseconds timeout,
               usb::Transport::WriteDone done) override {
        // The span is a view of the session's bytes, so they are copied here to be compared after
        // the run.
        writes.emplace_back(b.begin(), b.end());
        timeouts.push_back(timeout);
        pending.push_back(std::move(done));
    }
    // Tells the oldest write under way how it ended.
    bool finish(std::optional<common::Error> result) {
        // With no write under way the script and the session are out of step. The false makes the
        // expectation in run() fail at that input.
        if (pending.empty()) {
            return false;
        }
        // The callback is taken out of the queue before it is called, because the session may send
        // its next message from inside it. That calls write(), which appends to this same deque.
        auto done = std::move(pending.front());
        pending.pop_front();
        done(std::move(result));
        return true;
    }

    std::vector<Bytes> writes;
    std::vector<std::chrono::milliseconds> timeouts;
    std::deque<usb::Transport::WriteDone> pending;
};

// Keeps the readings handed on, with events[i] and times[i] belonging together. Without a clock
// the times are all the clock's zero point, which will do for a test that doesn't look at them.
class RecordingSink : public stick::ReadingSink {
  public:
    void reading(const stick::Event& e) override {
        events.push_back(e);
        times.push_back(clock != nullptr ? *clock : common::Clock::time_point{});
    }
    std::vector<stick::Event> events;
    std::vector<common::Clock::time_point> times;  // when each came, on clock
    const common::Clock::time_point* clock = nullptr;
};

// What a run left behind, copied out so that a test can compare it as plain values. What isn't in
// here, such as the step or an armed deadline, is asked of run.session() afterwards.
struct Outcome {
    std::vector<std::string> log;
    std::vector<Bytes> writes;
    std::optional<common::Error> failure;
    std::vector<std::pair<int, int>> events;  // power, cadence
    std::vector<common::Clock::time_point> times;
    Phase phase = Phase::Resetting;
};

// A session on a loop that nobody runs, fed a script; the clock moves only
// by wait().
class SessionRun {
  public:
    explicit SessionRun(std::uint32_t deviceNumber = 0) {
        sd_event* raw = nullptr;
        EXPECT_GE(sd_event_new(&raw), 0);
        loop_.reset(raw);
        stick::SessionTiming timing;
        // The session reads the time through this object, and the sink below points at the same
        // now_. A SessionRun must therefore stay where it was built. Sharing one clock gives
        // readings the same time that the session sees.
        timing.now = [this] { return now_; };
        sink_.clock = &now_;
        // The session is built here and not in the initialiser list because it needs the loop made
        // above. Of the timing only the clock is replaced, so the waits keep their defaults, the
        // 2s named in the expected messages.
        session_.emplace(loop_.get(), io_, deviceNumber, sink_,
                         stick::Session::Hooks{[this](const common::Error& e) {
                             // A session may report its end once. A second report fails the test
                             // even where the script goes on feeding inputs after the failure.
                             EXPECT_FALSE(failure_) << "failed twice: " << e.text();
                             failure_ = e;
                         }},
                         timing);
    }

    Outcome run(const Script& script) {
        // The capture starts before the session does, so a line logged by start() would be in the
        // log as well. run() starts the session and is meant to be called once for each
        // SessionRun.
        testsupport::StdoutCapture capture;
        session_->start();
        for (std::size_t i = 0; i < script.size(); ++i) {
            const Input& in = script[i];
            // Names the input by its index in the script, counted from 0, when an expectation
            // fails below. With scripts joined by cat() the index runs over the whole: in
            // kListening, input 2 is the taking of the network key message.
            SCOPED_TRACE("input " + std::to_string(i));
            switch (in.kind) {
                case Input::Kind::Take:
                    EXPECT_TRUE(io_.finish(std::nullopt)) << "no write to take";
                    break;
                case Input::Kind::Refuse:
                    EXPECT_TRUE(io_.finish(in.error)) << "no write to refuse";
                    break;
                case Input::Kind::Arrive:
                    // The bytes go in as one piece, like one transfer. They may hold part of a
                    // message, or several.
                    session_->received(in.bytes);
                    break;
                case Input::Kind::Deadline:
                    // The real timer can't fire because nobody runs the loop, so the expiry is fed
                    // by hand. The check keeps a script from expiring a wait that the session
                    // isn't in.
                    EXPECT_TRUE(session_->deadlineArmed()) << "no deadline armed";
                    session_->deadlinePassed();
                    break;
                case Input::Kind::Lost:
                    session_->transportFailed(*in.error);
                    break;
                case Input::Kind::Wait:
                    now_ += in.wait;
                    break;
            }
        }
        Outcome out;
        // finish() ends the capture, so what the session logs after run() has returned is not part
        // of the outcome.
        out.log = testsupport::logMessages(capture.finish());
        out.writes = io_.writes;
        out.failure = failure_;
        for (const stick::Event& e : sink_.events) {
            out.events.emplace_back(e.Power, e.Cadence);
        }
        out.times = sink_.times;
        out.phase = session_->phase();
        return out;
    }

    stick::Session& session() { return *session_; }
    RecordingIo& io() { return io_; }

  private:
    // The order of the members matters: they are destroyed from the last to the first, so the
    // session goes while the loop, the io, the sink and the clock it was given still exist.
    common::EventLoopPtr loop_;
    RecordingIo io_;
    RecordingSink sink_;
    common::Clock::time_point now_{};
    std::optional<common::Error> failure_;
    std::optional<stick::Session> session_;
};

// The reset comes on top of the number asked for: wire(0) is the reset alone and wire(6) all seven
// writes. More than 6 would run past the end of the list.
std::vector<Bytes> wire(std::size_t setUpMessages) {
    std::vector<Bytes> w{kReset};
    const auto all = scanModeOnTheWire();
    w.insert(w.end(), all.begin(), all.begin() + static_cast<long>(setUpMessages));
    return w;
}

TEST(Session, ResetsThenSendsTheSixMessagesEachAfterItsAcknowledgementThenListens) {
    SessionRun run;
    Outcome out = run.run(kListening);
    EXPECT_EQ(out.writes, wire(6));
    // Seven writes, the reset and six messages, and the same limit of 2s for all of them.
    EXPECT_EQ(run.io().timeouts, std::vector<std::chrono::milliseconds>(7, 2000ms));
    EXPECT_EQ(out.log, kListeningLines);
    EXPECT_EQ(out.failure, std::nullopt);
    EXPECT_EQ(out.phase, Phase::Listening);
    EXPECT_FALSE(run.session().deadlineArmed());
}

TEST(Session, EachMessageWaitsForTheAnswerToTheOneBefore) {
    SessionRun run;
    Outcome out = run.run(cat({kStartedUp, acknowledged(2), {take()}}));
    // Two messages are answered and the third is taken but not answered, so the writes are the
    // reset and three messages. The fourth may not be among them yet.
    EXPECT_EQ(out.writes, wire(3));
    // The step counts from 0, so 2 is the third message, the one whose answer is awaited.
    EXPECT_EQ(run.session().step(), 2u);
    EXPECT_TRUE(run.session().deadlineArmed());
}

// A script and what comes of it.
struct Case {
    const char* name;
    Script script;
    std::vector<std::string> log;  // without timestamps
    std::string error;             // empty: no failure
    Kind kind = Kind::Other;
    // The test compares against wire(writes - 1), so the reset is part of this number: 1 means
    // that nothing followed the reset, 7 that the whole set-up went out. It must not be 0, which
    // would wrap around.
    std::size_t writes = 7;  // the reset and this many set-up messages, on the wire
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name where it would
// otherwise dump the bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class SessionScript : public testing::TestWithParam<Case> {};

TEST_P(SessionScript, LogsSendsAndEndsAsExpected) {
    const Case& c = GetParam();
    SessionRun run;
    Outcome out = run.run(c.script);
    EXPECT_EQ(out.log, c.log);
    if (c.error.empty()) {
        // The text behind << is evaluated only when the expectation fails, and then there is a
        // failure to dereference.
        EXPECT_EQ(out.failure, std::nullopt) << out.failure->text();
    } else {
        // This has to be an ASSERT: it leaves the test before the lines below dereference a
        // failure that isn't there.
        ASSERT_TRUE(out.failure);
        EXPECT_EQ(out.failure->text(), c.error);
        EXPECT_EQ(out.failure->kind(), c.kind);
        EXPECT_EQ(out.phase, Phase::Failed);
        // A failed session must not leave its timer armed, or the expiry would reach it after its
        // end.
        EXPECT_FALSE(run.session().deadlineArmed());
    }
    // Nothing after a failing message is sent.
    EXPECT_EQ(out.writes, wire(c.writes - 1));
}

const common::Error unplugged("device was disconnected", Kind::DeviceGone);
// A write that ends with this error is reported in the error's own words, as ResetRefused and
// WriteFailsAtTheSecondMessage expect.
const common::Error busError("libusb: no device [code -4]", Kind::DeviceGone);
// On a write this text is not passed on. The session names the message that got no answer, for
// example "no answer from the stick to system reset within 2s", and keeps the kind TimedOut.
const common::Error timedOut("transfer timed out", Kind::TimedOut);
// Silence after the reset is not an error: the session logs this and goes on with the network key.
// Silence after a set-up message, by contrast, ends it with a failure.
const std::string noStartup = "ant: no start-up message from the stick within 2s, going on";
const std::string stallText =
    "halt condition detected (endpoint stalled) or control request not supported";

// While waiting for the start-up message the session passes over whole messages of other kinds,
// which may be left from before the reset, even a channel response. A byte that is no sync byte or
// a wrong checksum ends it at once, and a good start-up message after that no longer helps. Where
// the start-up message came or the wait ran out, the second write is the network key.
INSTANTIATE_TEST_SUITE_P(
    Reset, SessionScript,
    testing::Values(Case{"StartupAfterStaleMessages",
                         {take(), message(powerPage(1, 100, 80)), message(channelResponse(0x5B)),
                          bytes({0xA4, 0x01, 0x6F, 0x20, 0xEA})},
                         {},
                         "",
                         Kind::Other,
                         2},
                    Case{
                        "StartupBeforeTheResetIsToldTaken",
                        {message(startupMessage()), take(), take(), message(channelResponse(0x46))},
                        {},
                        "",
                        Kind::Other,
                        3},
                    Case{"StrayByteBeforeTheStartup",
                         {take(), bytes({0x55}), message(startupMessage())},
                         {},
                         "expected TX SYNC, got 55",
                         Kind::Other,
                         1},
                    Case{"SyncErrorPrintsTwoUpperCaseDigits",
                         {take(), bytes({0x0B})},
                         {},
                         "expected TX SYNC, got 0B",
                         Kind::Other,
                         1},
                    Case{"BadChecksum",
                         {take(), message(testsupport::withBadChecksum(startupMessage()))},
                         {},
                         "invalid checksum",
                         Kind::Other,
                         1},
                    Case{"NoStartupMessageGoesOn", cat({{take(), deadline()}, acknowledged(6)}),
                         lines({{noStartup}, kListeningLines}), ""},
                    Case{"StaleBroadcastsThenSilence",
                         {take(), message(powerPage(1, 100, 80)), deadline()},
                         {noStartup},
                         "",
                         Kind::Other,
                         2},
                    Case{"StickLostDuringTheReset",
                         {take(), lost(unplugged)},
                         {},
                         "device was disconnected",
                         Kind::DeviceGone,
                         1},
                    Case{"ResetNeverTaken",
                         {refuse(timedOut)},
                         {},
                         "no answer from the stick to system reset within 2s",
                         Kind::TimedOut,
                         1},
                    Case{"ResetRefused",
                         {refuse(busError)},
                         {},
                         "libusb: no device [code -4]",
                         Kind::DeviceGone,
                         1}),
    [](const auto& p) { return std::string(p.param.name); });

// Here the session is stricter than after the reset. Messages of sensors are passed over, but
// another class than 0x40 ends the set-up with "expected 40, got" and the class in hex. A response
// code other than 0 is logged and the set-up goes on. An RF event, also of class 0x40, ends the
// wait too, without its code being logged. In the failing cases the last write is the message
// whose answer was awaited.
INSTANTIATE_TEST_SUITE_P(
    SetUp, SessionScript,
    testing::Values(
        Case{"ErrorResponseCodeStillAccepted",
             cat({kStartedUp,
                  acknowledged(2),
                  {take(), message(channelResponse(0x51, 0x28)), take(),
                   message(channelResponse(0x45)), take(), message(channelResponse(0x66)), take(),
                   message(channelResponse(0x5B))}}),
             lines({{"ant: the stick answered set channel id with response code 0x28, going on"},
                    kListeningLines}),
             ""},
        Case{"RfEventCodeIsNoResponseCode",
             cat({kStartedUp,
                  acknowledged(5),
                  {take(), message(channelResponse(ant::MESSAGE_RF, 0x08))}}),
             kListeningLines, ""},
        // A sensor's message is no answer: the wait for one goes on.
        Case{"BroadcastInPlaceOfTheThirdAcknowledgement",
             cat({kStartedUp,
                  acknowledged(2),
                  {take(), message(powerPage(1, 100, 80)), wait(1s), message(powerPage(1, 100, 80)),
                   deadline()}}),
             {},
             "no answer from the stick to set channel id within 2s",
             Kind::TimedOut,
             4},
        Case{"StartupInPlaceOfTheFirstAcknowledgement",
             cat({kStartedUp, {take(), message(startupMessage())}}),
             {},
             "expected 40, got 6F",
             Kind::Other,
             2},
        Case{"ChannelStatusInPlaceOfTheSecondAcknowledgement",
             cat({kStartedUp,
                  acknowledged(1),
                  {take(), message(powerPage(1, 100, 80)), message(otherMessage(0x52))}}),
             {},
             "expected 40, got 52",
             Kind::Other,
             3},
        Case{"CapabilitiesInPlaceOfTheLastAcknowledgement",
             cat({kStartedUp, acknowledged(5), {take(), message(otherMessage(0x54))}}),
             {},
             "expected 40, got 54",
             Kind::Other,
             7},
        Case{"SerialErrorInPlaceOfTheFourthAcknowledgement",
             cat({kStartedUp, acknowledged(3), {take(), message(otherMessage(0xAE))}}),
             {},
             "expected 40, got AE",
             Kind::Other,
             5},
        Case{"NoAnswerToTheFrequency",
             cat({kStartedUp, acknowledged(3), {take(), deadline()}}),
             {},
             "no answer from the stick to set channel frequency within 2s",
             Kind::TimedOut,
             5},
        Case{"NoAnswerToTheNetworkKey",
             cat({kStartedUp, {take(), deadline()}}),
             {},
             "no answer from the stick to set network key within 2s",
             Kind::TimedOut,
             2},
        Case{"ScanOpenNeverTaken",
             cat({kStartedUp, acknowledged(5), {refuse(timedOut)}}),
             {},
             "no answer from the stick to open rx scan mode within 2s",
             Kind::TimedOut,
             7},
        Case{"WriteFailsAtTheSecondMessage",
             cat({kStartedUp, acknowledged(1), {refuse(busError)}}),
             {},
             "libusb: no device [code -4]",
             Kind::DeviceGone,
             3},
        Case{"BadChecksumOfAnAcknowledgement",
             cat({kStartedUp,
                  acknowledged(4),
                  {take(), message(testsupport::withBadChecksum(channelResponse(0x66)))}}),
             {},
             "invalid checksum",
             Kind::Other,
             6},
        Case{"StrayByteBeforeTheLastAcknowledgement",
             cat({kStartedUp,
                  acknowledged(5),
                  {take(), bytes({0x55}), message(channelResponse(0x5B))}}),
             {},
             "expected TX SYNC, got 55",
             Kind::Other,
             7},
        Case{"StickLostDuringTheSetUp",
             cat({kStartedUp, acknowledged(3), {lost(unplugged)}}),
             {},
             "device was disconnected",
             Kind::DeviceGone,
             5},
        // The stick answers before the write is told done: the next message
        // waits for that, and goes out once it is.
        Case{"AnswerBeforeTheWriteIsToldDone",
             cat({kStartedUp, {message(channelResponse(0x46)), take()}, acknowledged(1, 6)}),
             kListeningLines, "", Kind::Other, 7}),
    [](const auto& p) { return std::string(p.param.name); });

// A message begun before a deadline is read to its end, however late; one
// that stops inside is a broken message, not silence.
INSTANTIATE_TEST_SUITE_P(
    BegunMessages, SessionScript,
    testing::Values(
        Case{"AnAcknowledgementBegunInTimeIsReadToItsEndPastTheDeadline",
             cat({kStartedUp,
                  {take(), bytes({0xA4, 0x03}), wait(3s), bytes({0x40, 0x00, 0x46, 0x00, 0xA1})},
                  acknowledged(1, 6)}),
             kListeningLines, "", Kind::Other, 7},
        Case{"AStaleMessageReadPastTheDeadlineEndsTheStartUpWaitAtOnce",
             cat({{take(), bytes({0xA4, 0x03}), wait(3s), bytes({0x40, 0x00, 0x46, 0x00, 0xA1})},
                  acknowledged(6)}),
             lines({{noStartup}, kListeningLines}), ""},
        Case{"ABroadcastReadPastTheAnswerWaitEndsTheWaitAtOnce",
             cat({kStartedUp,
                  {take(), bytes(firstBytes(powerPage(1, 100, 80), 5)), wait(3s),
                   bytes(lastBytes(powerPage(1, 100, 80), 5))}}),
             {},
             "no answer from the stick to set network key within 2s",
             Kind::TimedOut,
             2},
        Case{"StickStoppingInsideAnAcknowledgement",
             cat({kStartedUp, {take(), bytes({0xA4, 0x01}), deadline()}}),
             {},
             "message cut short: nothing more from the stick within 2s",
             Kind::Other,
             2},
        Case{"StickStoppingInsideTheStartupMessage",
             {take(), bytes({0xA4, 0x01, 0x6F}), deadline()},
             {},
             "message cut short: nothing more from the stick within 2s",
             Kind::Other,
             1}),
    [](const auto& p) { return std::string(p.param.name); });

// Sensors are on air while the stick is set up: their messages come before
// the start-up message and before any acknowledgement, also before the
// write they follow is told done.
TEST(Session, PassesOverTheMessagesOfSensorsWhileSettingUp) {
    // Six forms of data message, each with the answers coming after and before the end of the
    // write, make twelve sessions. Each starts afresh, so one form can't profit from the state
    // another has left.
    for (const ant::Packet& data : dataMessages()) {
        SCOPED_TRACE(testing::Message() << "class 0x" << std::hex << int{data.Class()});
        for (bool beforeTheWriteIsDone : {false, true}) {
            SCOPED_TRACE(beforeTheWriteIsDone ? "before the write is told done" : "after it");
            // The first data message comes while the reset is still under way, the second between
            // its end and the start-up message.
            Script script{message(data), take(), message(data), message(startupMessage())};
            for (std::uint8_t id : configIds) {
                const Script answer{message(data), message(data), message(channelResponse(id))};
                if (!beforeTheWriteIsDone) {
                    script.push_back(take());
                }
                script.insert(script.end(), answer.begin(), answer.end());
                // In this order the answer is there before the write has ended, and the session
                // has to hold on to it. The next message goes out from this take(), so the one in
                // the next round finds a write to end.
                if (beforeTheWriteIsDone) {
                    script.push_back(take());
                }
            }
            SessionRun run;
            Outcome out = run.run(script);
            EXPECT_EQ(out.failure, std::nullopt) << out.failure->text();
            EXPECT_EQ(out.writes, wire(6));
            EXPECT_EQ(out.log, kListeningLines);
            EXPECT_EQ(out.phase, Phase::Listening);
            // Pages heard during the set-up are dropped, not kept and delivered later.
            EXPECT_TRUE(out.events.empty()) << "a reading was handed on before listening";
        }
    }
}

TEST(Session, LogsEveryNonZeroResponseCodeInOrderOnceTheSetUpIsDone) {
    Script script = kStartedUp;
    for (std::uint8_t id : configIds) {
        script.push_back(take());
        // The last message gets a code of its own, so a log that tied a code to the wrong message,
        // or repeated one code for all, would not match.
        script.push_back(message(channelResponse(id, id == ant::OPEN_RX_SCAN_MODE ? 0x15 : 0x28)));
    }
    SessionRun run;
    Outcome out = run.run(script);
    EXPECT_EQ(out.log,
              lines({{"ant: the stick answered set network key with response code 0x28, going on",
                      "ant: the stick answered assign channel with response code 0x28, going on",
                      "ant: the stick answered set channel id with response code 0x28, going on",
                      "ant: the stick answered set channel frequency with response code 0x28, "
                      "going on",
                      "ant: the stick answered enable extended messages with response code 0x28, "
                      "going on",
                      "ant: the stick answered open rx scan mode with response code 0x15, going "
                      "on"},
                     kListeningLines}));
    EXPECT_EQ(out.writes, wire(6));
}

// A message of a sensor that is no power meter. Without a chosen device it leaves no line in the
// log and isn't the sensor that gets followed, though it may be heard first. With a chosen device
// it is logged as ignored.
ant::Packet heartRate(std::uint32_t deviceNumber) {
    return testsupport::extendedBroadcast(deviceNumber, 120, {0x04, 0, 0, 0, 0, 0, 0, 0x48});
}

// A broadcast that ends after its payload, with nothing to tell which sensor sent it. The log
// counts the whole message: sync, length and class, nine bytes of content and the checksum make
// the 13 bytes.
ant::Packet shortBroadcast() {
    const std::uint8_t payload[] = {0x00, 0x10, 0x01, 0xFF, 0x5A, 0x00, 0x00, 0x2C, 0x01};
    return ant::MakeAntPacket(ant::MESSAGE_TYPE_BROADCAST, payload);
}

TEST(SessionListening, HandlesEveryBroadcastAndPassesOverTheRest) {
    SessionRun run;
    // Among the good pages are things that would end a set-up but not the listening: a wrong
    // checksum, a stray byte, a start-up message. The pages after them must still come through.
    // 332340 is more than 16 bits can hold, so the test also shows that longer device numbers
    // arrive whole.
    Outcome out =
        run.run(cat({kListening,
                     {message(powerPage(332340, 300, 90)), message(heartRate(999)),
                      message(channelResponse(0x01, 0x01)), message(powerPage(332340, 150, 0xFF)),
                      message(testsupport::withBadChecksum(powerPage(332340, 999, 99))),
                      bytes({0x00}), message(powerPage(332340, 160, 80, 0x90)),
                      message(startupMessage()), message(shortBroadcast())}}));
    EXPECT_EQ(out.log, lines({kListeningLines,
                              {"ant: following power sensor 332340, the first one heard; choose "
                               "one with --device",
                               "ant: 332340: power: 300W  cadence: 90 rpm",
                               "ant: 332340: power: 150W  cadence: 255 rpm",
                               "ant: 332340: power: 160W  cadence: 80 rpm",
                               "ant: skipped short broadcast of 13 bytes"}}));
    // The cadence 0xFF of the second page is logged as 255 but handed on as 0. The page of 999 W
    // with the wrong checksum is missing here.
    EXPECT_EQ(out.events, (std::vector<std::pair<int, int>>{{300, 90}, {150, 0}, {160, 80}}));
    EXPECT_EQ(out.failure, std::nullopt);
    EXPECT_FALSE(run.session().deadlineArmed()) << "listening has no deadline";
}

TEST(SessionListening, FollowsTheChosenDeviceOnly) {
    SessionRun run(12345);
    Outcome out = run.run(cat({kListening,
                               {message(heartRate(999)), message(powerPage(332340, 300, 90)),
                                message(powerPage(12345, 150, 70))}}));
    // With a chosen device there is no line about following the first sensor heard. Messages from
    // others are logged with their number, whatever kind of sensor they come from, and give no
    // reading.
    EXPECT_EQ(out.log, lines({kListeningLines,
                              {"ant: received msg from ignored device 999",
                               "ant: received msg from ignored device 332340",
                               "ant: 12345: power: 150W  cadence: 70 rpm"}}));
    EXPECT_EQ(out.events, (std::vector<std::pair<int, int>>{{150, 70}}));
}

// The crank revolutions that an app gets are integrated from the readings
// handed on: without a chosen device they come from one sensor, and across a
// switch the count and the event time go on, so that the cadence an app works
// out from two crank events is always the one ridden.
TEST(SessionListening, TheCrankGoesOnAcrossASwitchOfSensor) {
    // Four pages a second of 12345 at 90 rpm for 20 s and of 54321 at 60 rpm
    // for 80 s: 54321 is followed 30 s after the last page of 12345.
    constexpr int perSecond = 4;
    Script script = kListening;
    for (int tick = 0; tick < 80 * perSecond; ++tick) {
        if (tick < 20 * perSecond) {
            // In each tick 12345 comes before 54321. That makes it the first sensor heard, and so
            // the one followed while both are on air.
            script.push_back(message(powerPage(12345, 200, 90)));
        }
        script.push_back(message(powerPage(54321, 150, 60)));
        // The clock moves 250 ms after the pages of a tick, so those of tick n come at n x 250 ms.
        // The last page of 12345, in tick 79, comes at 19.75 s.
        script.push_back(wait(1000ms / perSecond));
    }
    SessionRun run;
    Outcome out = run.run(script);
    const std::string switched = "ant: power sensor 12345 silent for 30s, following 54321";
    ASSERT_EQ(std::count(out.log.begin(), out.log.end(), switched), 1);
    // 12345 gives 80 readings, ticks 0 to 79. The switch comes 30 s after its last page, at 49.75
    // s or tick 199, and from there to tick 319 there are 121 pages of 54321. Together that is
    // 201, or (20 + 30) x 4 + 1: the page that brings the switch is itself handed on.
    ASSERT_EQ(out.events.size(), std::size_t{(20 + 30) * perSecond + 1});

    // What an app gets: the 16-bit count and event time (1/1024 s).
    ble::CrankIntegrator crank(common::Clock::time_point{});
    std::optional<std::pair<int, int>> last;     // count, event time
    std::vector<std::pair<int, long>> cadences;  // the cadence ridden, the app's rpm x 100
    for (std::size_t i = 0; i < out.events.size(); ++i) {
        const auto [power, cadence] = out.events[i];
        const auto m = crank.add(static_cast<std::uint16_t>(power),
                                 static_cast<std::uint8_t>(cadence), out.times[i]);
        // Both values are stored low byte first, the count in bytes 4 and 5 and the event time in
        // bytes 6 and 7.
        const int revs = m.payload[4] | m.payload[5] << 8;
        const int time = m.payload[6] | m.payload[7] << 8;
        // Several readings can come within one turn of the crank. Those that leave the count as it
        // was say nothing new about the cadence and are passed over.
        if (last && revs != last->first) {
            // Both values wrap at 65536: from 65530 to 3 is 3 - 65530 + 65536 = 9 turns. The event
            // time wraps after 65536 / 1024 = 64 s, which is less than the 80 s of the script.
            const int dRevs = (revs - last->first + 65536) % 65536;
            const int dTime = (time - last->second + 65536) % 65536;
            // A count that went back by one would come out of the modulo as 65535, so a difference
            // in the upper half is taken as a step back.
            ASSERT_LT(dRevs, 32768) << "the count went back at reading " << i;
            ASSERT_GT(dTime, 0) << "the event time stood or went back at reading " << i;
            // 61440 is 60 s x 1024, which turns revolutions per time unit into rpm. One turn in
            // 683 units gives 61440 x 100 / 683 = 8996, that is 89.96 rpm for 90 ridden. The
            // hundredths keep such rounding visible in an integer.
            cadences.emplace_back(cadence, std::lround(dRevs * 61440.0 * 100 / dTime));
        }
        if (!last || revs != last->first) {
            // This moves on with the count and not with each reading, so the next difference spans
            // the time between two crank events.
            last = {revs, time};
        }
    }
    bool sawBoth[2] = {false, false};
    for (const auto& [ridden, rpm100] : cadences) {
        // The pair of events on either side of the 30 s gap has to meet this as well: a pause
        // counted as slow pedalling would show as a cadence far below 60.
        EXPECT_NEAR(static_cast<double>(rpm100) / 100, ridden, 1.0);
        sawBoth[ridden == 60 ? 1 : 0] = true;
    }
    // Without this the loop above would also pass if there were no crank events, or those of one
    // sensor alone.
    EXPECT_TRUE(sawBoth[0] && sawBoth[1]) << cadences.size() << " crank events";
}

TEST(SessionListening, PagesThatComeInOneTransferAreEachHandedOn) {
    Bytes burst;
    // The three wattages differ, so a page that was lost, repeated or out of order would show in
    // the events.
    for (int watts : {100, 110, 120}) {
        const Bytes page = bytesOf(powerPage(7, static_cast<std::uint16_t>(watts), 60));
        burst.insert(burst.end(), page.begin(), page.end());
    }
    SessionRun run;
    Outcome out = run.run(cat({kListening, {bytes(burst)}}));
    EXPECT_EQ(out.events, (std::vector<std::pair<int, int>>{{100, 60}, {110, 60}, {120, 60}}));
}

TEST(SessionListening, AStraySyncAndLengthByteCostsNoPageAfterThem) {
    // A4 FF claims the next 257 bytes: 14 pages and a piece of the 15th.
    Bytes stream{0xA4, 0xFF};
    // The power is the page's number, from 1 to 20, so the check below can tell which page is
    // missing or out of place.
    for (std::uint16_t n = 1; n <= 20; ++n) {
        const Bytes page = bytesOf(powerPage(7, n, 80));
        stream.insert(stream.end(), page.begin(), page.end());
    }
    // The stream goes in as a whole, byte by byte, and in pieces of 7 and 64 bytes that cut
    // through pages. The result must not depend on where a transfer ends, also while the false
    // message is still being collected.
    for (std::size_t piece : {stream.size(), std::size_t{1}, std::size_t{7}, std::size_t{64}}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        Script script = kListening;
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            script.push_back(bytes(
                Bytes(stream.begin() + static_cast<long>(at),
                      stream.begin() + static_cast<long>(std::min(stream.size(), at + piece)))));
        }
        SessionRun run;
        Outcome out = run.run(script);
        // The number is checked first, and exactly: going back over the bytes that the false
        // message claimed must not hand a page on twice either.
        ASSERT_EQ(out.events.size(), 20u);
        for (std::size_t i = 0; i < out.events.size(); ++i) {
            EXPECT_EQ(out.events[i].first, static_cast<int>(i + 1));
        }
    }
}

// How the transport ends and the text the session makes of it. The kind is expected to stay that
// of the error, so it has no field here.
struct Ending {
    const char* name;
    common::Error error;
    std::string text;
};

void PrintTo(const Ending& c, std::ostream* os) {
    *os << c.name;
}

class SessionEnd : public testing::TestWithParam<Ending> {};

TEST_P(SessionEnd, ATransportEndWhileListeningIsNamedForTheStick) {
    SessionRun run;
    // The page before the end shows that the session was handing on readings. The one after it is
    // fed to an ended session and must have no effect.
    Outcome out = run.run(cat({kListening,
                               {message(powerPage(1, 100, 80)), lost(GetParam().error),
                                message(powerPage(1, 100, 80))}}));
    ASSERT_TRUE(out.failure);
    EXPECT_EQ(out.failure->text(), GetParam().text);
    EXPECT_EQ(out.failure->kind(), GetParam().error.kind());
    EXPECT_EQ(out.events.size(), 1u) << "a page after the end was handed on";
}

// The session puts "ant: lost the stick: " before the transport's own words. The error about
// missing data already names the stick and gets just "ant: ".
INSTANTIATE_TEST_SUITE_P(
    Ends, SessionEnd,
    testing::Values(
        Ending{"Unplugged", unplugged, "ant: lost the stick: device was disconnected"},
        Ending{"Closed", common::Error("usb: device is closed", Kind::EndOfStream),
               "ant: lost the stick: usb: device is closed"},
        // A stick that stays silent on failing reads is restarted, and so reset, as well.
        Ending{"NoData",
               common::Error("no data from the stick for 30s: " + stallText, Kind::TimedOut),
               "ant: no data from the stick for 30s: " + stallText}),
    [](const auto& p) { return std::string(p.param.name); });

// The deadlines on the loop itself: a wait of 10 ms that passes as the loop runs.
TEST(SessionOnTheLoop, TheStartUpWaitEndsOnTheLoopsTimer) {
    sd_event* raw = nullptr;
    ASSERT_GE(sd_event_new(&raw), 0);
    common::EventLoopPtr loop(raw);
    // The loop, the io and the sink are declared before the session, so they outlive it when the
    // test ends.
    RecordingIo io;
    RecordingSink sink;
    stick::SessionTiming timing;
    // Only the start-up wait is shortened. The clock is left at its default too, since here real
    // time has to pass.
    timing.startUp = 10ms;
    stick::Session session(loop.get(), io, 0, sink,
                           {[](const common::Error& e) { ADD_FAILURE() << e.text(); }}, timing);
    testsupport::StdoutCapture capture;
    session.start();
    // The reset's write is ended, but no start-up message is fed, so the timer is what moves the
    // session on.
    ASSERT_TRUE(io.finish(std::nullopt));
    // A bound in real time: if the timer never fired, the test would fail after 10 s instead of
    // hanging.
    const auto limit = common::Clock::now() + 10s;
    while (io.writes.size() < 2 && common::Clock::now() < limit) {
        // The limit is in microseconds, so a round waits 100 ms at most. A round without an event
        // returns 0, which is fine; a negative result is an error of the loop.
        ASSERT_GE(sd_event_run(loop.get(), 100000), 0);
    }
    EXPECT_EQ(
        testsupport::logMessages(capture.finish()),
        std::vector<std::string>{"ant: no start-up message from the stick within 10ms, going on"});
    // The network key has been written, but nobody has ended that write or answered it, so the
    // session stays at this step.
    EXPECT_EQ(session.phase(), Phase::SettingUp);
    ASSERT_EQ(io.writes.size(), 2u);
    EXPECT_EQ(io.writes[1], scanModeOnTheWire()[0]);
}

}  // namespace
