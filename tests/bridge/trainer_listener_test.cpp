/*
 * Drives the listener with a scripted stick in a child process and compares the exit code, the log
 * and standard error. Each script queues what the stick answers to the set-up writes and what
 * later reads return, and in most cases ends with a failure that forces the fatal stop. The table
 * cases have no receiver on the event queue, so it fills up and drops become visible. The two
 * tests at the end add a receiving fiber on the same loop and look at how pages are handed over
 * between the two.
 */
#include "bridge/trainer_listener.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "bridge/fatal.h"
#include "bridge/log.h"
#include "loop/loop.h"
#include "support/ant_frames.h"
#include "support/child_process.h"
#include "support/scripted_stick.h"

namespace {

using testsupport::channelResponse;
using testsupport::powerPage;
using testsupport::ScriptedStick;
using testsupport::StickItem;

// Writes straight to the descriptor, so no text is left in a buffer when a fatal stop ends the
// child and the lines keep their order. write may take only part of the text, hence the loop. An
// error or a count of zero ends it quietly, and the comparison of standard error then shows the
// gap.
void writeStderr(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

// The DeviceGone kind makes the listener stop at once with "lost the stick". A read error without
// it is tried again for a while, as the case ReadsFailingWithNoDataForThirtySeconds shows. Most
// scripts end with this error to bring the listener to its end.
const common::Error unplugged("device was disconnected", common::Error::Kind::DeviceGone);

// One run of the listener. The name becomes part of the test's name, so it may hold only letters
// and digits. Both outputs are compared whole, so an additional line fails a case just as a
// missing one does.
struct ListenerCase {
    const char* name;
    std::uint32_t deviceNumber;
    std::function<void(ScriptedStick&)> script;  // unset: the stick cannot be opened
    std::vector<std::string> log;                // standard output, without timestamps
    std::string err;                             // standard error, whole
    bool pausedClock = false;                    // time moves only by the pump's pauses
};

// googletest finds this overload by argument lookup and prints the name in its messages instead of
// the raw bytes of the struct.
void PrintTo(const ListenerCase& c, std::ostream* os) {
    *os << c.name;
}

class ListenForTrainer : public testing::TestWithParam<ListenerCase> {};

// Runs the listener in a child process, since every way out of it is a fatal
// stop. The stick's close and a clean-up step registered before the listener
// (so it runs after the listener's own) report on standard error whether
// events was still open at that moment.
TEST_P(ListenForTrainer, LogsAndStopsAsExpected) {
    // What standard error must show is the order of the shutdown: the stick closes first, then the
    // queue, then the guard below runs, and the error text comes last.
    const ListenerCase& c = GetParam();
    auto outcome = testsupport::runInChild([&] {
        auto events = std::make_shared<bridge::EventQueue>(bridge::eventQueueCapacity);
        // Asks by offering an empty event: whatever the answer, only Closed counts as closed, so a
        // full queue is still reported as open. The offer can leave an event in the queue, which
        // is why it is used only during the shutdown, when nothing counts the events any more.
        auto isOpen = [events] {
            return events->trySend(bridge::Event{}) != bridge::EventQueue::Offer::Closed;
        };
        bridge::CleanupGuard afterListener(
            [&] { writeStderr(isOpen() ? "events open\n" : "events closed\n"); });
        auto stick = std::make_shared<ScriptedStick>();
        stick->onClose([&] {
            writeStderr(isOpen() ? "stick closed, events open\n" : "stick closed, events closed\n");
        });
        // The script is run when the listener opens the stick, not before. A case without a script
        // makes opening fail, so there is no stick to close and its standard error has no "stick
        // closed" line.
        bridge::StickOpener open =
            [&](std::uint16_t, std::uint16_t) -> common::Result<std::shared_ptr<common::Stream>> {
            if (!c.script) {
                return common::Error("device not found");
            }
            c.script(*stick);
            return std::shared_ptr<common::Stream>(stick);
        };
        std::chrono::steady_clock::time_point t{};
        device::Pause pause = device::pauseFor;
        device::Now now = std::chrono::steady_clock::now;
        if (c.pausedClock) {
            pause = [&t](std::stop_token, std::chrono::milliseconds d) { t += d; };
            now = [&t] { return t; };
        }
        bridge::listenForTrainer(open, 0x0FCF, 0x1008, c.deviceNumber, events, pause, now);
        // No case expects this line, so a listener that returns instead of stopping is noticed by
        // its text as well as by the exit code.
        writeStderr("listener returned\n");
    });
    EXPECT_EQ(outcome.exitCode, 2) << outcome.err;
    EXPECT_EQ(testsupport::logMessages(outcome.out), c.log);
    EXPECT_EQ(outcome.err, c.err);
}

// The log of a set-up without trouble. The first line shows the USB numbers passed by the test in
// decimal: 0x0FCF is 4047 and 0x1008 is 4104.
const std::vector<std::string> setUp{"XXX 4047 4104", "ant: device opened",
                                     "ant: scan mode started", "ant: listening..."};

// Puts the set-up lines in front of the lines a case adds. The vector is taken by value, so it can
// be extended and handed back.
std::vector<std::string> afterSetUp(std::vector<std::string> lines) {
    lines.insert(lines.begin(), setUp.begin(), setUp.end());
    return lines;
}

// The stick has to be closed while the queue is still open, and the queue before the guard of the
// test runs. The reason for the stop is written after all clean-up.
const std::string lostStick =
    "stick closed, events open\nevents closed\nant: lost the stick: device was disconnected\n";

// A stop during set-up goes through the same clean-up order as a lost stick; only the last line
// differs. It fits only cases in which the stick was opened.
std::string setUpFailure(const std::string& text) {
    return "stick closed, events open\nevents closed\n" + text + "\n";
}

// A broadcast that is not a power page. Without a chosen device it leaves no trace in the log, but
// with one it is reported as coming from an ignored device, so the device number is checked before
// the kind of page.
ant::Packet heartRate(std::uint32_t deviceNumber) {
    return testsupport::extendedBroadcast(deviceNumber, 120, {0x04, 0, 0, 0, 0, 0, 0, 0x48});
}

// A broadcast without the device number that an extended one carries. Nine payload bytes and four
// of framing (sync, length, message type, checksum) make the 13 bytes named in the log line.
ant::Packet shortBroadcast() {
    const std::uint8_t payload[] = {0x00, 0x10, 0x01, 0xFF, 0x5A, 0x00, 0x00, 0x2C, 0x01};
    return ant::MakeAntPacket(ant::MESSAGE_TYPE_BROADCAST, payload);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListenForTrainer,
    testing::Values(
        ListenerCase{
            "AnyPowerSensorUntilTheStickIsLost", 0,
            [](ScriptedStick& s) {
                // Nothing receives here, so the first power page takes the only place in the queue
                // and the two later good ones are logged and then dropped. The advice to use
                // --device comes once, when a second sensor is heard. The number 332340 needs more
                // than 16 bits (0x51234), so the whole extended number must be put together. The
                // channel response, the page with a bad checksum and the stray byte leave no line,
                // and reading goes on after each.
                testsupport::scriptScanMode(
                    s, {StickItem::message(powerPage(332340, 300, 90)),
                        StickItem::message(heartRate(999)),
                        StickItem::message(channelResponse(0x01, 0x01)),
                        StickItem::message(powerPage(12345, 150, 0xFF)),
                        StickItem::message(testsupport::withBadChecksum(powerPage(12345, 999, 99))),
                        StickItem::bytesOf({0x00}),
                        StickItem::message(powerPage(12345, 160, 80, 0x90)),
                        StickItem::message(shortBroadcast()), StickItem::failure(unplugged)});
            },
            afterSetUp(
                {"ant: 332340: power: 300W  cadence: 90 rpm",
                 "ant: 12345: power: 150W  cadence: 255 rpm", "ant: dropped event, buffer full",
                 "ant: several power sensors heard: 332340, 12345; follow one with --device",
                 "ant: 12345: power: 160W  cadence: 80 rpm", "ant: dropped event, buffer full",
                 "ant: skipped short broadcast of 13 bytes"}),
            lostStick},
        ListenerCase{"ChosenDeviceOnly", 12345,
                     [](ScriptedStick& s) {
                         // Pages from other devices are logged as ignored and do not reach the
                         // queue. The one matching page therefore finds it empty, and no drop is
                         // logged.
                         testsupport::scriptScanMode(
                             s, {StickItem::message(heartRate(999)),
                                 StickItem::message(powerPage(332340, 300, 90)),
                                 StickItem::message(powerPage(12345, 150, 70)),
                                 StickItem::failure(unplugged)});
                     },
                     afterSetUp({"ant: received msg from ignored device 999",
                                 "ant: received msg from ignored device 332340",
                                 "ant: 12345: power: 150W  cadence: 70 rpm"}),
                     lostStick},
        ListenerCase{"ReadsFailingWithNoDataForThirtySeconds", 0,
                     [](ScriptedStick& s) {
                         // These errors are made without the DeviceGone kind, so the listener
                         // tries again instead of stopping at the first. Only the pauses between
                         // tries move the clock of this case, and the stop quotes the read error
                         // after thirty seconds without data.
                         std::vector<StickItem> failures(
                             40, StickItem::failure(common::Error(
                                     "halt condition detected (endpoint stalled) or control "
                                     "request not supported")));
                         testsupport::scriptScanMode(s, failures);
                     },
                     setUp,
                     "stick closed, events open\nevents closed\nant: no data from the stick for "
                     "30s: halt condition detected (endpoint stalled) or control request not "
                     "supported\n",
                     true},
        ListenerCase{"StickCannotBeOpened",
                     0,
                     nullptr,
                     {"XXX 4047 4104"},
                     "events closed\ndevice not found\n"},
        ListenerCase{"StrayByteBeforeTheStartupMessage",
                     0,
                     [](ScriptedStick& s) {
                         // During set-up a byte that is not the sync byte is fatal, even though a
                         // good start-up message follows it. This is stricter than the listening
                         // phase, where a stray byte is passed over.
                         s.answerNextWrite({StickItem::bytesOf({0x55}),
                                            StickItem::message(testsupport::startupMessage())});
                     },
                     {"XXX 4047 4104", "ant: device opened"},
                     setUpFailure("expected TX SYNC, got 55")},
        ListenerCase{"NoStartupMessageGoesOn",
                     0,
                     [](ScriptedStick& s) {
                         // The reset is taken but nothing comes back. That is logged after 2
                         // seconds and set-up goes on, whereas a reset write that is never taken
                         // stops the listener, as in ResetNeverTaken.
                         s.answerNextWrite({});
                         // Each write takes the next scripted answer, so the ids must stand in the
                         // order in which the listener sends its set-up messages. Each response
                         // names the message it acknowledges.
                         for (int id : {0x46, 0x42, 0x51, 0x45, 0x66}) {
                             s.answerNextWrite({StickItem::message(
                                 channelResponse(static_cast<std::uint8_t>(id)))});
                         }
                         // The failure is queued behind the last acknowledgement, so it is met
                         // only once the listener is reading for pages.
                         s.answerNextWrite({StickItem::message(channelResponse(0x5B)),
                                            StickItem::failure(unplugged)});
                     },
                     {"XXX 4047 4104", "ant: device opened",
                      "ant: no start-up message from the stick within 2s, going on",
                      "ant: scan mode started", "ant: listening..."},
                     lostStick},
        ListenerCase{"RefusedScanOpenIsLoggedAndSetUpGoesOn",
                     0,
                     [](ScriptedStick& s) {
                         s.answerNextWrite({StickItem::message(testsupport::startupMessage())});
                         for (int id : {0x46, 0x42, 0x51, 0x45, 0x66}) {
                             s.answerNextWrite({StickItem::message(
                                 channelResponse(static_cast<std::uint8_t>(id)))});
                         }
                         // The last set-up step is refused with code 0x15. The refusal is only
                         // logged, so the usual "scan mode started" line follows it.
                         s.answerNextWrite({StickItem::message(channelResponse(0x5B, 0x15)),
                                            StickItem::failure(unplugged)});
                     },
                     {"XXX 4047 4104", "ant: device opened",
                      "ant: the stick answered open rx scan mode with response code 0x15, going on",
                      "ant: scan mode started", "ant: listening..."},
                     lostStick},
        ListenerCase{"ResetNeverTaken",
                     0,
                     [](ScriptedStick& s) { s.hangNextWrite(); },
                     {"XXX 4047 4104", "ant: device opened"},
                     setUpFailure("no answer from the stick to system reset within 2s")},
        ListenerCase{"SetUpWriteNeverTaken",
                     0,
                     [](ScriptedStick& s) {
                         // The reset and the first set-up message are answered and the write after
                         // them hangs, so the error has to name the step that was under way,
                         // "assign channel".
                         s.answerNextWrite({StickItem::message(testsupport::startupMessage())});
                         s.answerNextWrite({StickItem::message(channelResponse(0x46))});
                         s.hangNextWrite();
                     },
                     {"XXX 4047 4104", "ant: device opened"},
                     setUpFailure("no answer from the stick to assign channel within 2s")},
        ListenerCase{"NoAcknowledgement",
                     0,
                     [](ScriptedStick& s) {
                         s.answerNextWrite({StickItem::message(testsupport::startupMessage())});
                         s.answerNextWrite({StickItem::message(channelResponse(0x46))});
                         // Here the write is taken but no acknowledgement follows. The text is the
                         // same as for a write that hangs, since both are measured as no answer
                         // within 2 seconds.
                         s.answerNextWrite({StickItem::silence()});
                     },
                     {"XXX 4047 4104", "ant: device opened"},
                     setUpFailure("no answer from the stick to assign channel within 2s")},
        ListenerCase{"WrongClassAtTheThirdAcknowledgement",
                     0,
                     [](ScriptedStick& s) {
                         s.answerNextWrite({StickItem::message(testsupport::startupMessage())});
                         s.answerNextWrite({StickItem::message(channelResponse(0x46))});
                         s.answerNextWrite({StickItem::message(channelResponse(0x42))});
                         // A power page arrives where an acknowledgement is due. Set-up does not
                         // skip it: the error gives the message type it wanted, 40, and the one it
                         // got, 4E, both in hex.
                         s.answerNextWrite({StickItem::message(powerPage(1, 1, 1))});
                     },
                     {"XXX 4047 4104", "ant: device opened"},
                     setUpFailure("expected 40, got 4E")}),
    [](const auto& p) { return std::string(p.param.name); });

// On the program's loop the listener and the Bluetooth side share a thread.
// Pages that come in one read must still each reach the Bluetooth side, as
// they would a side on a thread of its own that keeps up: none is dropped.
TEST(ListenForTrainerOnTheLoop, HandsEachPageOfOneReadToABluetoothSideThatKeepsUp) {
    // The queue has room for one event and both sides share a thread, so the listener must let the
    // other fiber run after each page. If it worked through the whole read first, the pages for
    // 110 and 120 watts would find the queue full. The expected log therefore alternates between a
    // page and its receipt.
    auto outcome = testsupport::runInChild([] {
        auto mainLoop = loop::Loop::create();
        auto events = std::make_shared<bridge::EventQueue>(bridge::eventQueueCapacity);
        auto stick = std::make_shared<ScriptedStick>();
        std::vector<std::uint8_t> burst;
        for (int watts : {100, 110, 120}) {
            // The packet is held in a variable so that both iterators below come from the same
            // object.
            const ant::Packet page = powerPage(7, static_cast<std::uint16_t>(watts), 60);
            burst.insert(burst.end(), page.bytes().begin(), page.bytes().end());
        }
        // All three pages are one item of the script and so arrive in a single read; the next read
        // fails and ends the run.
        testsupport::scriptScanMode(
            *stick, {StickItem::bytesOf(std::move(burst)), StickItem::failure(unplugged)});
        bridge::StickOpener open = [&](std::uint16_t, std::uint16_t) {
            return common::Result<std::shared_ptr<common::Stream>>(
                std::shared_ptr<common::Stream>(stick));
        };
        mainLoop->spawn([&] { bridge::listenForTrainer(open, 0x0FCF, 0x1008, 0, events); });
        mainLoop->spawn([&] {
            while (auto event = events->receive()) {
                bridge::logMsgf("bt: got %u", static_cast<unsigned>(event->Power));
            }
        });
        // The fatal stop in the listener's fiber ends the child from within run, which gives the
        // exit code 2 checked below.
        mainLoop->run();
    });
    EXPECT_EQ(outcome.exitCode, 2) << outcome.err;
    EXPECT_EQ(testsupport::logMessages(outcome.out),
              afterSetUp({"ant: 7: power: 100W  cadence: 60 rpm", "bt: got 100",
                          "ant: 7: power: 110W  cadence: 60 rpm", "bt: got 110",
                          "ant: 7: power: 120W  cadence: 60 rpm", "bt: got 120"}));
    EXPECT_EQ(outcome.err, "ant: lost the stick: device was disconnected\n");
}

// The page reaches the Bluetooth side before the pump reads on: the next read
// waits for the stick anyway, and the notification goes out sooner.
TEST(ListenForTrainerOnTheLoop, HandsAPageOnBeforeThePumpReadsAgain) {
    // Both lines carry the number of read calls made so far: one when the page is received, the
    // other when the stick is closed after the failing read. The set-up needs reads too, so only
    // the difference between the two numbers means anything.
    auto outcome = testsupport::runInChild([] {
        auto mainLoop = loop::Loop::create();
        auto events = std::make_shared<bridge::EventQueue>(bridge::eventQueueCapacity);
        auto stick = std::make_shared<ScriptedStick>();
        testsupport::scriptScanMode(
            *stick, {StickItem::message(powerPage(7, 100, 60)), StickItem::failure(unplugged)});
        stick->onClose(
            [&] { writeStderr("closed after " + std::to_string(stick->readCalls()) + "\n"); });
        bridge::StickOpener open = [&](std::uint16_t, std::uint16_t) {
            return common::Result<std::shared_ptr<common::Stream>>(
                std::shared_ptr<common::Stream>(stick));
        };
        mainLoop->spawn([&] { bridge::listenForTrainer(open, 0x0FCF, 0x1008, 0, events); });
        mainLoop->spawn([&] {
            while (events->receive()) {
                writeStderr("got after " + std::to_string(stick->readCalls()) + "\n");
            }
        });
        mainLoop->run();
    });
    EXPECT_EQ(outcome.exitCode, 2) << outcome.err;
    unsigned got = 0, closed = 0;
    // Both numbers must be found, in this order. The text of the fatal stop that follows them is
    // left unread.
    ASSERT_EQ(std::sscanf(outcome.err.c_str(), "got after %u\nclosed after %u", &got, &closed), 2)
        << outcome.err;
    // If the page came with read 8, it must be received while the count is still 8, and the
    // failing read then makes it 9 at the close. A pump that read ahead would make the two numbers
    // equal.
    EXPECT_EQ(got + 1, closed) << "the pump read again before the page was handed on";
}

}  // namespace
