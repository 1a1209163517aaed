/*
 * Checks the texts that a ServiceStatus hands to its sender (READY=1, STATUS=, WATCHDOG=1 and
 * STOPPING=1) and the options it reads from the environment. The table tests ask statusText() what
 * it would say at a given moment, with no loop and no waiting. Most of the others attach the
 * status to the Recorder's loop, feed it events and then wait for a text, which runs that loop on
 * the test's own thread. Indexes into the list of sent texts carry the order: a wait can start at
 * the place where an earlier text was found.
 */
#include "service/service_status.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/event.h"

namespace service {

// Beside the type, where gtest looks for it.
namespace {

using namespace std::chrono_literals;
using Clock = common::Clock;

// Every notification text, in the order sent, and the loop the status runs
// on: waiting for a text runs the loop until it is sent.
class Recorder {
  public:
    // A constructor cannot return a failure, so loop_ stays null when sd_event_new() fails;
    // waitFor() checks for that and gives up instead of running a null loop.
    Recorder() {
        sd_event* raw = nullptr;
        if (sd_event_new(&raw) >= 0) {
            loop_.reset(raw);
        }
    }

    // The Recorder keeps ownership. Declare it before the status, as the tests do, so that the
    // status is destroyed first, while the loop and the list of texts still exist.
    sd_event* loop() const { return loop_.get(); }

    // The returned function holds a pointer to this Recorder, so it must not outlive or be moved
    // away from it. Each text is copied into a string, so the caller's buffer need only last for
    // the call.
    ServiceStatus::Sender sender() {
        return [this](const char* text) { sent_.emplace_back(text); };
    }

    // The index of the first text at or after from that satisfies match.
    std::optional<std::size_t> waitFor(const std::function<bool(const std::string&)>& match,
                                       std::size_t from = 0,
                                       std::chrono::milliseconds limit = 10s) {
        const auto deadline = Clock::now() + limit;
        // Moves forward only, so a text that has failed the match is not tried again after the
        // next run of the loop.
        std::size_t checked = from;
        for (;;) {
            // The list is searched before the deadline is looked at: a text that is already there
            // is found without running the loop, and one sent by the last run still counts.
            for (; checked < sent_.size(); ++checked) {
                if (match(sent_[checked])) {
                    return checked;
                }
            }
            // The 10'000 are microseconds: with nothing to do, sd_event_run() returns after 10 ms,
            // so the deadline is checked even on an idle loop. A negative result is a failed loop,
            // and waiting longer would not help.
            if (Clock::now() >= deadline || !loop_ || sd_event_run(loop_.get(), 10'000) < 0) {
                return std::nullopt;
            }
        }
    }
    // Compares the whole text, so "STATUS=x" does not match "READY=1\nSTATUS=x". The text at from
    // itself is looked at too: to find a later copy of the same text, pass its index plus one.
    std::optional<std::size_t> waitForText(const std::string& text, std::size_t from = 0) {
        return waitFor([&](const std::string& s) { return s == text; }, from);
    }

    // Refers to the live list, which grows when the status sends again. Texts are only ever
    // appended, so an index found earlier keeps pointing at the same text.
    const std::vector<std::string>& sent() const { return sent_; }

  private:
    common::EventLoopPtr loop_;
    std::vector<std::string> sent_;
};

// Zero means no watchdog. The limits not set here keep their defaults, which the tables below rely
// on: 5 s until a reading is stale and 300 s until the silence.
ServiceStatus::Options notifying(std::chrono::microseconds watchdog = 0us) {
    ServiceStatus::Options options;
    options.notify = true;
    options.watchdog = watchdog;
    return options;
}

// A clock that moves only when the test moves it: what a text says does not
// hang on how soon a busy machine runs the loop.
struct TestClock {
    Clock::time_point at = Clock::now();
    common::Now now() {
        // Reads at on each call, so moving it later changes what the status sees. The function
        // points at this TestClock, which therefore has to outlive the status.
        return [this] { return at; };
    }
};

// Linux lists one entry for each thread of the process here. If the directory cannot be opened the
// result is 0, which no running process can have, so a caller can tell the failure from a count.
std::size_t threadCount() {
    std::size_t n = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (dirent* entry = ::readdir(dir)) {
            // Thread entries are plain numbers; only "." and ".." start with a dot.
            n += entry->d_name[0] != '.' ? 1 : 0;
        }
        ::closedir(dir);
    }
    return n;
}

// One row: the steps run on a new status while the clock stands still, then the text is read as if
// later had passed. The name becomes part of the gtest test name, so it must be unique in its
// table and hold no spaces or punctuation.
struct TextCase {
    const char* name;
    std::function<void(ServiceStatus&)> steps;
    std::chrono::seconds later;  // when the text is read, after the steps
    const char* text;
};

// Without this, gtest would show the row as a dump of its bytes.
void PrintTo(const TextCase& c, std::ostream* os) {
    *os << c.name;
}

class StatusText : public ::testing::TestWithParam<TextCase> {};

TEST_P(StatusText, ShowsTheLastReadingAndTheBluetoothSide) {
    Recorder recorder;
    TestClock clock;
    ServiceStatus::Options options = notifying();
    // Has to be set before the status is built, because the options are handed over in the
    // constructor.
    options.now = clock.now();
    ServiceStatus status(options, recorder.sender());
    GetParam().steps(status);
    // The moment is an argument, so an age of 300 s costs no waiting. The clock has not moved
    // since the start, which makes later the exact age of the start and of each reading alike.
    EXPECT_EQ(status.statusText(clock.at + GetParam().later), GetParam().text);
}

// These step functions sit at namespace scope so that the rows' own lambdas can call them without
// capturing anything.
const auto ready = [](ServiceStatus& s) { s.bluetoothReady(); };
const auto riding = [](ServiceStatus& s) {
    s.bluetoothReady();
    s.reading(12345, 250, 90);
};
// After a few seconds without a page the watts are no longer what the trainer sends.
const char* const staleRiding = "trainer 12345: no page for more than 5 s; advertising";

// The text is a sensor part and a Bluetooth part joined by "; ". The rows at 299 s and 300 s mark
// the edge of the silence: at 299 s the trainer is still named as stale, and at 300 s its number
// is gone. The silence is also counted from the start when no reading ever came.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatusText,
    ::testing::Values(TextCase{"AtStart", [](ServiceStatus&) {}, 0s,
                               "no power sensor heard yet; starting"},
                      TextCase{"Advertising", ready, 0s, "no power sensor heard yet; advertising"},
                      TextCase{"Riding", riding, 0s, "trainer 12345: 250 W, 90 rpm; advertising"},
                      TextCase{"LastReadingWins",
                               [](ServiceStatus& s) {
                                   riding(s);
                                   // A cadence of 0xFF stands for none, so the text leaves out the
                                   // rpm instead of showing 255. The new device number replaces
                                   // the old one entirely.
                                   s.reading(54321, 180, 0xFF);
                               },
                               0s, "trainer 54321: 180 W; advertising"},
                      TextCase{"NoApp",
                               [](ServiceStatus& s) {
                                   riding(s);
                                   // Zero apps is not the same as never having been told a number:
                                   // without this call the text ends in a plain "advertising".
                                   s.appsConnected(0);
                               },
                               0s, "trainer 12345: 250 W, 90 rpm; advertising, no app connected"},
                      TextCase{"OneApp",
                               [](ServiceStatus& s) {
                                   riding(s);
                                   s.appsConnected(1);
                               },
                               0s, "trainer 12345: 250 W, 90 rpm; 1 app connected"},
                      TextCase{"TwoApps",
                               [](ServiceStatus& s) {
                                   riding(s);
                                   s.appsConnected(2);
                               },
                               0s, "trainer 12345: 250 W, 90 rpm; 2 apps connected"},
                      TextCase{"BluetoothdGone",
                               [](ServiceStatus& s) {
                                   riding(s);
                                   // Called without an argument, this gives the text "waiting for
                                   // bluetoothd"; the row below passes its own words, which appear
                                   // unchanged.
                                   s.bluetoothGone();
                               },
                               0s, "trainer 12345: 250 W, 90 rpm; waiting for bluetoothd"},
                      TextCase{"AdapterGone",
                               [](ServiceStatus& s) {
                                   riding(s);
                                   s.bluetoothGone("waiting for adapter hci1");
                               },
                               0s, "trainer 12345: 250 W, 90 rpm; waiting for adapter hci1"},
                      TextCase{"BluetoothdBack",
                               [](ServiceStatus& s) {
                                   riding(s);
                                   s.bluetoothGone();
                                   s.bluetoothReady();
                               },
                               0s, "trainer 12345: 250 W, 90 rpm; advertising"},
                      TextCase{"JustBeforeTheSilence", riding, 299s, staleRiding},
                      TextCase{"SilentSinceTheLastReading", riding, 300s,
                               "no power sensor heard for 5 min; advertising"},
                      TextCase{"SilentSinceTheStart", ready, 300s,
                               "no power sensor heard for 5 min; advertising"}),
    [](const auto& param) { return std::string(param.param.name); });

// Marks the edge of the 5 s limit: a reading 4 s old still shows its watts, one exactly 5 s old no
// longer does.
INSTANTIATE_TEST_SUITE_P(
    Stale, StatusText,
    ::testing::Values(TextCase{"JustBeforeTheReadingGoesStale", riding, 4s,
                               "trainer 12345: 250 W, 90 rpm; advertising"},
                      TextCase{"StaleReading", riding, 5s, staleRiding},
                      TextCase{"StaleReadingWithoutCadence",
                               [](ServiceStatus& s) {
                                   s.bluetoothReady();
                                   s.reading(54321, 180, 0xFF);
                                   // Only the sensor part ages. The number of connected apps still
                                   // stands after 60 s.
                                   s.appsConnected(1);
                               },
                               60s, "trainer 54321: no page for more than 5 s; 1 app connected"}),
    [](const auto& param) { return std::string(param.param.name); });

// Trainer and strap are heard at the same moment, so the row read at 4 s shows both values and the
// row read at 5 s has both parts gone stale.
const auto strapAndTrainer = [](ServiceStatus& s) {
    s.followHeartRate();
    riding(s);
    s.heartRate(48879, 142);
};

// With a strap passed on, its part stands between the two.
INSTANTIATE_TEST_SUITE_P(
    HeartRate, StatusText,
    ::testing::Values(
        TextCase{"NoStrapYet",
                 [](ServiceStatus& s) {
                     // From this call on the text has a strap part, even before any strap is
                     // heard.
                     s.followHeartRate();
                     riding(s);
                 },
                 0s, "trainer 12345: 250 W, 90 rpm; no heart-rate strap heard yet; advertising"},
        TextCase{"Strap", strapAndTrainer, 4s,
                 "trainer 12345: 250 W, 90 rpm; strap 48879: 142 bpm; advertising"},
        TextCase{"StrapWithoutARate",
                 [](ServiceStatus& s) {
                     strapAndTrainer(s);
                     // A rate of 0 from a strap that is heard reads "no heart rate", not "0 bpm",
                     // and is not the same as a silent strap.
                     s.heartRate(48879, 0);
                 },
                 0s, "trainer 12345: 250 W, 90 rpm; strap 48879: no heart rate; advertising"},
        TextCase{"StrapSilent", strapAndTrainer, 5s,
                 "trainer 12345: no page for more than 5 s; strap 48879 not heard for 5 s; "
                 "advertising"},
        // The strap's pages say nothing of the trainer.
        TextCase{"StrapWithoutTrainer",
                 [](ServiceStatus& s) {
                     s.followHeartRate();
                     s.bluetoothReady();
                     s.heartRate(48879, 61);
                 },
                 0s, "no power sensor heard yet; strap 48879: 61 bpm; advertising"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(ServiceStatus, SendsReadyOnceWithItsStatusThenOnlyTextsThatChanged) {
    Recorder recorder;
    ServiceStatus::Options options = notifying();
    // A short gap keeps the test fast, as the status holds texts back until the gap since the last
    // one has passed.
    options.minGap = 1ms;
    ServiceStatus status(options, recorder.sender());
    ASSERT_TRUE(status.attach(recorder.loop()));
    // Before Bluetooth is ready the status text goes out without READY=1, so this wait also proves
    // that attaching alone does not report the service as ready.
    ASSERT_TRUE(recorder.waitForText("STATUS=no power sensor heard yet; starting"));
    status.bluetoothReady();
    auto readyAt = recorder.waitForText("READY=1\nSTATUS=no power sensor heard yet; advertising");
    ASSERT_TRUE(readyAt);
    // Twenty equal readings give one and the same text, so at most one of them may be sent; the
    // loop over the sent texts below checks that.
    for (int i = 0; i < 20; ++i) {
        status.reading(7, 100, 80);
    }
    status.bluetoothReady();  // advertising again after bluetoothd came back
    status.reading(7, 110, 80);
    ASSERT_TRUE(recorder.waitForText("STATUS=trainer 7: 110 W, 80 rpm; advertising", *readyAt));

    // Only neighbours are compared, because a text may rightly come back after a different one.
    // READY=1 must stand at the very start of the text at readyAt and nowhere in the later or
    // earlier ones looked at.
    std::vector<std::string> sent = recorder.sent();
    for (std::size_t i = 1; i < sent.size(); ++i) {
        EXPECT_NE(sent[i], sent[i - 1]) << "sent twice in a row";
        EXPECT_EQ(sent[i].find("READY=1"), i == *readyAt ? 0 : std::string::npos) << sent[i];
    }
}

// A bridge started before bluetoothd is up and waiting: READY with that
// status, and only once.
TEST(ServiceStatus, SendsReadyWhenItWaitsForBluetoothdFromTheStart) {
    Recorder recorder;
    ServiceStatus::Options options = notifying(30s);
    options.minGap = 1ms;
    ServiceStatus status(options, recorder.sender());
    ASSERT_TRUE(status.attach(recorder.loop()));
    // The watchdog is on with 30 s, so the refusal comes from READY not being out yet, not from a
    // missing watchdog.
    EXPECT_FALSE(status.ping()) << "pinged before READY";
    // Waiting for bluetoothd counts as started: this call, and not just bluetoothReady(), brings
    // out READY=1.
    status.bluetoothGone();
    auto readyAt =
        recorder.waitForText("READY=1\nSTATUS=no power sensor heard yet; waiting for bluetoothd");
    ASSERT_TRUE(readyAt);
    EXPECT_TRUE(status.ping());
    status.bluetoothReady();
    ASSERT_TRUE(recorder.waitForText("STATUS=no power sensor heard yet; advertising", *readyAt));
    // Going back and forth once more gives both calls a chance to send a second READY=1, which the
    // count at the end would show.
    status.bluetoothGone();
    ASSERT_TRUE(recorder.waitForText("STATUS=no power sensor heard yet; waiting for bluetoothd",
                                     *readyAt + 1));
    std::size_t readies = 0;
    for (const std::string& sent : recorder.sent()) {
        readies += sent.starts_with("READY=1") ? 1 : 0;
    }
    EXPECT_EQ(readies, 1u);
}

TEST(ServiceStatus, SendsAtMostOneStatusPerGap) {
    Recorder recorder;
    ServiceStatus::Options options = notifying();
    options.minGap = 200ms;
    ServiceStatus status(options, recorder.sender());
    ASSERT_TRUE(status.attach(recorder.loop()));
    status.bluetoothReady();
    auto readyAt = recorder.waitFor([](const std::string& s) { return s.starts_with("READY=1"); });
    ASSERT_TRUE(readyAt);

    const auto start = Clock::now();
    constexpr int pages = 400;
    // The whole burst is fed without running the loop in between. The last reading, 400 W, must
    // still be sent in the end, even if the ones before it were held back or dropped.
    for (int i = 1; i <= pages; ++i) {
        status.reading(7, static_cast<std::uint16_t>(i), 80);
    }
    auto last = recorder.waitForText("STATUS=trainer 7: 400 W, 80 rpm; advertising", *readyAt);
    ASSERT_TRUE(last);
    const auto elapsed = Clock::now() - start;
    // Counts the texts after READY up to and including the last. The division below drops the
    // remainder: if 250 ms have passed with a 200 ms gap, it gives 1, so up to 3 texts are
    // allowed.
    const auto statuses = static_cast<long long>(*last - *readyAt);
    // One text at the start of each gap that has passed, and the one at its end.
    EXPECT_LE(statuses, 2 + elapsed / options.minGap) << statuses << " texts for " << pages;
}

TEST(ServiceStatus, SaysSoWhenNoPowerSensorIsHeardForTheSilence) {
    Recorder recorder;
    TestClock clock;
    ServiceStatus::Options options = notifying();
    options.minGap = 1ms;
    // Shorter than the default 5 s for a stale reading, so the text goes straight from the watts
    // to the silence.
    options.silence = 100ms;
    options.now = clock.now();
    ServiceStatus status(options, recorder.sender());
    ASSERT_TRUE(status.attach(recorder.loop()));
    status.bluetoothReady();
    ASSERT_TRUE(recorder.waitFor([](const std::string& s) { return s.starts_with("READY=1"); }));
    status.reading(7, 100, 80);
    auto heard = recorder.waitForText("STATUS=trainer 7: 100 W, 80 rpm; advertising");
    ASSERT_TRUE(heard);
    // Nothing else happens: the silence itself must wake the status.
    clock.at += options.silence;
    auto silent =
        recorder.waitForText("STATUS=no power sensor heard for 100 ms; advertising", *heard);
    ASSERT_TRUE(silent);
    // Other watts than before, and a search that starts at the silent text, so the first reading's
    // text cannot be taken for this one.
    status.reading(7, 120, 80);
    EXPECT_TRUE(recorder.waitForText("STATUS=trainer 7: 120 W, 80 rpm; advertising", *silent));
}

// A reading after a stale one brings the watts back and goes stale again
// after its own wait, not at the silence that the timer was set for.
TEST(ServiceStatus, SaysSoEachTimeTheReadingGoesStale) {
    Recorder recorder;
    ServiceStatus::Options options = notifying();
    options.minGap = 1ms;
    // This test runs on the real clock and really waits 100 ms in each round. The silence stays at
    // its long default, so it cannot be what wakes the status.
    options.stale = 100ms;
    ServiceStatus status(options, recorder.sender());
    ASSERT_TRUE(status.attach(recorder.loop()));
    status.bluetoothReady();
    ASSERT_TRUE(recorder.waitFor([](const std::string& s) { return s.starts_with("READY=1"); }));
    std::size_t from = 0;
    for (int watts : {100, 120}) {
        SCOPED_TRACE(watts);
        status.reading(7, static_cast<std::uint16_t>(watts), 80);
        auto heard = recorder.waitForText(
            "STATUS=trainer 7: " + std::to_string(watts) + " W, 80 rpm; advertising", from);
        ASSERT_TRUE(heard);
        // Nothing else happens: the wait itself must wake the status.
        auto stale = recorder.waitForText(
            "STATUS=trainer 7: no page for more than 100 ms; advertising", *heard);
        ASSERT_TRUE(stale);
        // Both rounds expect the same stale text. Starting the next search here keeps the first
        // round's text from passing for the second's.
        from = *stale;
    }
}

TEST(ServiceStatus, SaysSoWhenTheStrapIsNotHeardForItsSilence) {
    Recorder recorder;
    ServiceStatus::Options options = notifying();
    options.minGap = 1ms;
    // Only the strap's limit is shortened, so the trainer's part has to keep its 100 W while the
    // strap's part changes.
    options.strapSilence = 100ms;
    ServiceStatus status(options, recorder.sender());
    status.followHeartRate();
    ASSERT_TRUE(status.attach(recorder.loop()));
    status.bluetoothReady();
    status.reading(7, 100, 80);
    status.heartRate(48879, 150);
    auto heard =
        recorder.waitForText("STATUS=trainer 7: 100 W, 80 rpm; strap 48879: 150 bpm; advertising");
    ASSERT_TRUE(heard);
    // Nothing else happens: the silence itself must wake the status.
    auto silent = recorder.waitForText(
        "STATUS=trainer 7: 100 W, 80 rpm; strap 48879 not heard for 100 ms; advertising", *heard);
    ASSERT_TRUE(silent);
    status.heartRate(48879, 151);
    EXPECT_TRUE(recorder.waitForText(
        "STATUS=trainer 7: 100 W, 80 rpm; strap 48879: 151 bpm; advertising", *silent));
}

TEST(ServiceStatus, StoppingSendsTheReasonOnOneLineOnce) {
    Recorder recorder;
    ServiceStatus status(notifying(), recorder.sender());
    // In a notification each line is an assignment of its own, so a line break in the reason could
    // smuggle in a second READY=1. The expected text has a space in its place.
    status.stopping("ant: lost the stick\nREADY=1");
    status.stopping("second");
    // No loop is attached or run here: stopping() has to call the sender itself before it returns.
    std::vector<std::string> sent = recorder.sent();
    std::vector<std::string> stops;
    for (const std::string& s : sent) {
        if (s.starts_with("STOPPING=1")) {
            stops.push_back(s);
        }
    }
    // Comparing the whole list checks the text and the number at once; the second reason must not
    // appear.
    EXPECT_EQ(stops,
              std::vector<std::string>{"STOPPING=1\nSTATUS=stopping: ant: lost the stick READY=1"});
}

TEST(ServiceStatus, WithoutNotifySocketSendsNothingAndStartsNoThread) {
    Recorder recorder;
    const std::size_t before = threadCount();
    // If the threads could not be counted, 0 would equal 0 below and the test would prove nothing.
    ASSERT_GT(before, 0u);
    ServiceStatus::Options options;  // as fromEnvironment() gives without NOTIFY_SOCKET
    options.watchdog = 30s;
    {
        // The inner scope ends the status before the last check, so a text sent by its destructor
        // would be caught as well.
        ServiceStatus status(options, recorder.sender());
        EXPECT_EQ(threadCount(), before);
        EXPECT_FALSE(status.enabled());
        status.bluetoothReady();
        status.reading(7, 100, 80);
        status.followHeartRate();
        status.heartRate(7, 60);
        status.appsConnected(1);
        status.bluetoothGone();
        // With notifying off, attaching and starting the pings still report success, so a caller
        // needs no special case; ping() reports false because nothing was sent.
        EXPECT_TRUE(status.attach(recorder.loop()));
        EXPECT_TRUE(status.startPings(recorder.loop()));
        EXPECT_FALSE(status.ping());
        status.stopping("end");
        EXPECT_EQ(threadCount(), before);
    }
    EXPECT_TRUE(recorder.sent().empty());
}

struct EnvCase {
    const char* name;
    const char* notifySocket;  // null: unset
    const char* watchdogUsec;
    // True sets WATCHDOG_PID to a number that is not this process's; false leaves the variable
    // unset.
    bool watchdogPidIsOther;
    bool notify;
    std::chrono::microseconds watchdog;
};

void PrintTo(const EnvCase& c, std::ostream* os) {
    *os << c.name;
}

class FromEnvironment : public ::testing::TestWithParam<EnvCase> {};

TEST_P(FromEnvironment, NeedsTheNotifySocketForAnything) {
    const EnvCase& c = GetParam();
    // A null value removes the variable, so that one inherited from the surroundings of the test
    // run cannot change a row's result.
    auto set = [](const char* name, const char* value) {
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    };
    set("NOTIFY_SOCKET", c.notifySocket);
    set("WATCHDOG_USEC", c.watchdogUsec);
    // Kept in a named string because c_str() must stay valid until setenv() has copied it. No
    // process with this number needs to exist.
    const std::string otherPid = std::to_string(::getpid() + 1);
    set("WATCHDOG_PID", c.watchdogPidIsOther ? otherPid.c_str() : nullptr);
    // Read while the variables are set; they are removed right after, before any check, so that
    // later tests in this process do not find them.
    ServiceStatus::Options options = ServiceStatus::fromEnvironment();
    set("NOTIFY_SOCKET", nullptr);
    set("WATCHDOG_USEC", nullptr);
    set("WATCHDOG_PID", nullptr);
    EXPECT_EQ(options.notify, c.notify);
    EXPECT_EQ(options.watchdog, c.watchdog);
}

// WATCHDOG_USEC is in microseconds: "30000000" gives 30 s. A watchdog meant for another process,
// or a value that is no number, gives 0 but leaves notifying on.
INSTANTIATE_TEST_SUITE_P(
    Cases, FromEnvironment,
    ::testing::Values(EnvCase{"Nothing", nullptr, nullptr, false, false, 0us},
                      EnvCase{"WatchdogAlone", nullptr, "30000000", false, false, 0us},
                      EnvCase{"EmptySocket", "", "30000000", false, false, 0us},
                      EnvCase{"SocketAlone", "/run/notify", nullptr, false, true, 0us},
                      EnvCase{"Both", "@notify", "30000000", false, true, 30s},
                      EnvCase{"WatchdogOfAnotherProcess", "/run/notify", "30000000", true, true,
                              0us},
                      EnvCase{"BadWatchdog", "/run/notify", "soon", false, true, 0us}),
    [](const auto& param) { return std::string(param.param.name); });

// The pings themselves come from the loop (see the watchdog's test on the
// program loop): here, that none goes out before READY.
TEST(Watchdog, PingsEveryQuarterOfTheIntervalOnceReadyIsOut) {
    Recorder recorder;
    // A quarter of 30 s is the 7500 ms expected below. The status is not attached to the
    // Recorder's loop, so running that loop cannot be what sends READY.
    ServiceStatus status(notifying(30s), recorder.sender());
    EXPECT_EQ(status.pingPeriod(), 7500ms);
    EXPECT_FALSE(status.ping()) << "pinged before READY";
    status.bluetoothReady();
    ASSERT_TRUE(recorder.waitFor([](const std::string& s) { return s.starts_with("READY=1"); }));
    EXPECT_TRUE(status.ping());
    // The ping must be the newest text as soon as ping() returns, with no run of the loop in
    // between.
    EXPECT_EQ(recorder.sent().back(), "WATCHDOG=1");
}

}  // namespace
}  // namespace service
