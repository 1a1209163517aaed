#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "dbus/connection.h"
#include "expose_from_input.h"
#include "log/log.h"
#include "private_bluez.h"
#include "program/bluetooth_status.h"
#include "support/child_process.h"

namespace program {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using Clock = common::Clock;

// ExposeBluetooth in a fresh process, with events read from inputFd as
// "power cadence" lines until it closes. The status hooks show in the log.
void exposeWithStatusFrom(int inputFd) {
    bluetoothStatusHooks.setUpDone = [] { logging::logMsg("status: set up"); };
    bluetoothStatusHooks.waiting = [](BluetoothAbsence absence, const std::string& adapter) {
        logging::logMsgf("status: %s", waitingText(absence, adapter).c_str());
    };
    bluetoothStatusHooks.appsConnected = [](std::size_t apps) {
        logging::logMsgf("status: %zu apps", apps);
    };
    exposeWithEventsFrom(inputFd);
}

// A log line's message, without its time stamp.
std::string messageOf(const std::string& line) {
    // Expects a line that holds a log message; at(0) throws when there is none.
    return testsupport::logMessages(line).at(0);
}

class BluetoothOnStandIn : public ::testing::Test {
  protected:
    explicit BluetoothOnStandIn(testbus::BusPolicy policy = testbus::BusPolicy::Open)
        : policy_(policy) {}

    void SetUp() override {
        if (auto missing = testbus::PrivateBluez::missingComponent()) {
            GTEST_SKIP() << *missing;
        }
        if (policy_ == testbus::BusPolicy::System) {
            if (auto missing = testbus::PrivateBluez::missingSystemPolicy()) {
                GTEST_SKIP() << *missing;
            }
        }
        ASSERT_TRUE(bluez_.start({}, policy_));
        ASSERT_TRUE(child_.start(exposeWithStatusFrom));
        ASSERT_TRUE(bluez_.standIn().waitForLine("discoverable true"));
        ASSERT_TRUE(waitForLog("status: set up"));
    }

    // The first n log messages that start with prefix, as far as they came.
    Lines waitForLogs(std::string_view prefix, std::size_t n,
                      std::chrono::milliseconds limit = 20s) {
        Lines found;
        // Gives back fewer than n messages when the limit runs out, so callers compare the size.
        // The count starts at the beginning of the output, not at the time of the call.
        for (const std::string& line : child_.output().waitForMatches(
                 [&](const std::string& l) { return messageOf(l).starts_with(prefix); }, n,
                 limit)) {
            found.push_back(messageOf(line));
        }
        return found;
    }
    // A matching line logged earlier satisfies this at once. To see a second one, use waitForLogs
    // with 2.
    bool waitForLog(std::string_view prefix) { return waitForLogs(prefix, 1).size() == 1; }

    // Every log message of the child, once it has ended.
    Lines finish() {
        testbus::ForkedChild::Outcome outcome = child_.wait();
        EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
        return testsupport::logMessages(outcome.out);
    }

    const testbus::BusPolicy policy_;
    testbus::PrivateBluez bluez_;
    testbus::ForkedChild child_;
};

// The names of the stand-in's lines from `from` on that are calls of the set-up.
Lines callsFrom(const Lines& lines, std::size_t from) {
    // Other lines, such as "value ..." or the acknowledgements of commands, are left out, so the
    // result can be compared exactly for order and repeats.
    static const Lines steps = {
        "unregister-advertisement", "unregister-application",   "address-read",
        "register-application",     "application-registered",   "alias",
        "register-advertisement",   "advertisement-registered", "discoverable"};
    Lines calls;
    for (std::size_t i = from; i < lines.size(); ++i) {
        // For a line without a space find gives npos, and substr then takes the whole line.
        std::string first = lines[i].substr(0, lines[i].find(' '));
        if (std::find(steps.begin(), steps.end(), first) != steps.end()) {
            calls.push_back(first);
        }
    }
    return calls;
}

// Returns lines.size() when nothing matches; callsFrom then gives an empty list, and the
// comparison fails instead of reading past the end.
std::size_t indexOf(const Lines& lines, std::string_view prefix) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].starts_with(prefix)) {
            return i;
        }
    }
    return lines.size();
}

// The calls of one complete set-up in order. Each "registered" line comes before the next call,
// which shows that the bridge waits for the answer.
const Lines setUpCalls = {"address-read", "register-application",   "application-registered",
                          "alias",        "register-advertisement", "advertisement-registered",
                          "discoverable"};

struct Outage {
    const char* name;
    // Takes Bluetooth away, then brings it back; each returns the stand-in's
    // line that says it is done.
    std::function<std::string(testbus::PrivateBluez&)> away;
    std::function<std::string(testbus::PrivateBluez&)> back;
    std::string logLine;    // what the bridge says when it goes
    std::string status;     // what it tells a status reporter
    bool sameStandIn;       // the stand-in lives on (and keeps the registrations)
    bool unregistersFirst;  // the adapter stayed: the old registrations are taken back
};

// Sends one command and waits until it has been carried out. Acknowledgements already printed are
// counted first: with one "device-connected" there, it waits for the second. Returns the whole new
// line, or an empty string after recording a failure.
std::string command(testbus::PrivateBluez& bluez, const std::string& line, std::string_view ack) {
    const std::size_t before = bluez.standIn().linesStartingWith(ack).size();
    EXPECT_TRUE(bluez.standIn().send(line + "\n"));
    auto done = bluez.standIn().waitForLines(ack, before + 1);
    EXPECT_EQ(done.size(), before + 1) << line;
    return done.size() == before + 1 ? done.back() : "";
}

std::string restart(testbus::PrivateBluez& bluez, const std::vector<std::string>& options) {
    EXPECT_TRUE(bluez.startStandIn(options));
    return "ready";
}

const std::string bluetoothdGone = "bt: bluetoothd went away, waiting for it";

void PrintTo(const Outage& outage, std::ostream* os) {
    *os << outage.name;
}

class BluetoothComesBack : public BluetoothOnStandIn,
                           public ::testing::WithParamInterface<Outage> {};

TEST_P(BluetoothComesBack, DropsReadingsWhileAwayThenRegistersAgainAndNotifies) {
    const Outage& outage = GetParam();
    ASSERT_TRUE(child_.send("100 0\n"));
    ASSERT_TRUE(bluez_.standIn().waitForLine("value "));
    const std::string root =
        testbus::fieldsOf(*bluez_.standIn().waitForLine("register-application "), 1)[0];
    const std::string measurement = root + "/service0/char1";

    outage.away(bluez_);
    ASSERT_TRUE(waitForLog(outage.logLine));
    const std::size_t awayAt = bluez_.standIn().lines().size();
    ASSERT_TRUE(child_.send("200 0\n"));
    ASSERT_TRUE(waitForLog("bt: waiting for Bluetooth, readings dropped so far: 1"));

    const std::string backLine = outage.back(bluez_);
    const auto backAt = Clock::now();
    testbus::LineProcess& standIn = bluez_.standIn();
    const std::size_t from = outage.sameStandIn ? indexOf(standIn.lines(), backLine) : 0;
    ASSERT_TRUE(standIn.waitForLines("discoverable true", outage.sameStandIn ? 2 : 1).size() ==
                (outage.sameStandIn ? 2u : 1u));
    const auto registeredIn = Clock::now() - backAt;
    ASSERT_EQ(waitForLogs("bt: BLE advertising...", 2).size(), 2u);
    std::printf("registered again %.3f s after Bluetooth was back\n",
                std::chrono::duration<double>(registeredIn).count());
    RecordProperty("registered_again_ms", static_cast<int>(registeredIn / 1ms));

    Lines expected = setUpCalls;
    if (outage.unregistersFirst) {
        expected.insert(expected.begin(), {"unregister-advertisement", "unregister-application"});
    }
    EXPECT_EQ(callsFrom(standIn.lines(), from), expected);
    EXPECT_EQ(standIn.linesStartingWith("register-application "),
              Lines(outage.sameStandIn ? 2 : 1, "register-application " + root));

    ASSERT_TRUE(child_.send("300 0\n"));
    ASSERT_TRUE(standIn.waitForLine("value " + measurement + " 20002c01"));
    Lines log = finish();

    // Nothing was announced while Bluetooth was away: the one value the
    // stand-in saw after that is the one sent once it was back.
    Lines values;
    const Lines& seen = standIn.lines();
    for (std::size_t i = outage.sameStandIn ? awayAt : 0; i < seen.size(); ++i) {
        if (seen[i].starts_with("value ") || seen[i].starts_with("stray-value ")) {
            values.push_back(seen[i]);
        }
    }
    EXPECT_EQ(values, Lines{"value " + measurement + " 20002c0100000000"});

    Lines bt;
    for (const std::string& line : log) {
        if (line.starts_with("bt: ") || line.starts_with("status: set") ||
            line.starts_with("status: waiting")) {
            bt.push_back(line.starts_with("bt: watts: ") ? line.substr(0, 14) : line);
        }
    }
    EXPECT_EQ(bt, (Lines{"bt: BLE advertising...", "status: set up", "bt: watts: 100",
                         outage.logLine, "status: " + outage.status,
                         "bt: waiting for Bluetooth, readings dropped so far: 1",
                         "bt: BLE advertising...", "status: set up", "bt: watts: 300",
                         "bt: BLE advertising stopped"}));
}

INSTANTIATE_TEST_SUITE_P(
    EachWay, BluetoothComesBack,
    ::testing::Values(
        Outage{"BluetoothdRestarted",
               [](testbus::PrivateBluez& b) {
                   b.stopStandIn();
                   return std::string();
               },
               [](testbus::PrivateBluez& b) { return restart(b, {}); }, bluetoothdGone,
               "waiting for bluetoothd", false, false},
        Outage{"BluetoothdRestartedAdapterLaterAndUnpowered",
               [](testbus::PrivateBluez& b) {
                   b.stopStandIn();
                   return std::string();
               },
               [](testbus::PrivateBluez& b) {
                   // Comes back in three stages: no adapter, an adapter without power, then power.
                   // The bridge must stay quiet through the first two, as the expected log has a
                   // single waiting status.
                   restart(b, {"--no-adapter"});
                   command(b, "add-adapter off", "adapter-added");
                   return command(b, "power on", "powered true");
               },
               bluetoothdGone, "waiting for bluetoothd", false, false},
        Outage{"AdapterRemovedAndAdded",
               [](testbus::PrivateBluez& b) {
                   return command(b, "remove-adapter", "adapter-removed");
               },
               [](testbus::PrivateBluez& b) { return command(b, "add-adapter", "adapter-added"); },
               "bt: adapter hci0 went away, waiting for it", "waiting for adapter hci0", true,
               false},
        Outage{"PoweredOffAndOn",
               [](testbus::PrivateBluez& b) { return command(b, "power off", "powered false"); },
               [](testbus::PrivateBluez& b) { return command(b, "power on", "powered true"); },
               "bt: adapter hci0 powered off, waiting for it to be powered on",
               "waiting for hci0 to be powered on", true, true}),
    [](const ::testing::TestParamInfo<Outage>& param) { return std::string(param.param.name); });

// How bluetoothd comes up after the bridge started: its options, then what
// it does before the adapter serves.
struct LateStack {
    const char* name;
    std::vector<std::string> options;
    std::function<void(testbus::PrivateBluez&)> thenServe;
};

void PrintTo(const LateStack& late, std::ostream* os) {
    *os << late.name;
}

// The bridge started on a bus where org.bluez has no owner yet.
class BluetoothdLater : public BluetoothOnStandIn, public ::testing::WithParamInterface<LateStack> {
  protected:
    void SetUp() override {
        if (auto missing = testbus::PrivateBluez::missingComponent()) {
            GTEST_SKIP() << *missing;
        }
        ASSERT_TRUE(bluez_.startBus());
        ASSERT_TRUE(child_.start(exposeWithStatusFrom));
    }
};

TEST_P(BluetoothdLater, IsWaitedForThenServedAndALaterLossIsTheUsualOne) {
    ASSERT_TRUE(waitForLog("status: waiting for bluetoothd"));
    ASSERT_TRUE(child_.send("200 0\n"));
    ASSERT_TRUE(waitForLog("bt: waiting for Bluetooth, readings dropped so far: 1"));

    ASSERT_TRUE(bluez_.startStandIn(GetParam().options));
    const auto upAt = Clock::now();
    GetParam().thenServe(bluez_);
    testbus::LineProcess& standIn = bluez_.standIn();
    ASSERT_TRUE(standIn.waitForLine("discoverable true"));
    ASSERT_TRUE(waitForLog("status: set up"));
    const auto registeredIn = Clock::now() - upAt;
    std::printf("registered %.3f s after bluetoothd came up\n",
                std::chrono::duration<double>(registeredIn).count());
    RecordProperty("registered_after_bluetoothd_came_ms", static_cast<int>(registeredIn / 1ms));

    const std::string measurement =
        testbus::fieldsOf(*standIn.waitForLine("register-application "), 1)[0] + "/service0/char1";
    ASSERT_TRUE(child_.send("300 0\n"));
    ASSERT_TRUE(standIn.waitForLine("value " + measurement + " 20002c01"));
    // One registration, nothing taken back first; the reading dropped while
    // waiting was never announced.
    EXPECT_EQ(callsFrom(standIn.lines(), 0), setUpCalls);
    Lines values;
    for (const std::string& line : standIn.lines()) {
        if (line.starts_with("value ") || line.starts_with("stray-value ")) {
            values.push_back(line);
        }
    }
    EXPECT_EQ(values, Lines{"value " + measurement + " 20002c0100000000"});

    bluez_.stopStandIn();
    ASSERT_TRUE(waitForLog(bluetoothdGone));
    ASSERT_TRUE(bluez_.startStandIn());
    ASSERT_TRUE(bluez_.standIn().waitForLine("discoverable true"));
    ASSERT_EQ(waitForLogs("status: set up", 2).size(), 2u);
    ASSERT_TRUE(child_.send("100 0\n"));
    ASSERT_TRUE(bluez_.standIn().waitForLine("value " + measurement + " 20006400"));

    Lines bt;
    for (const std::string& line : finish()) {
        if (line.starts_with("bt: ") || line.starts_with("status: set") ||
            line.starts_with("status: waiting")) {
            bt.push_back(line.starts_with("bt: watts: ") ? line.substr(0, 14) : line);
        }
    }
    EXPECT_EQ(bt, (Lines{"bt: waiting for bluetoothd", "status: waiting for bluetoothd",
                         "bt: waiting for Bluetooth, readings dropped so far: 1",
                         "bt: BLE advertising...", "status: set up", "bt: watts: 300",
                         bluetoothdGone, "status: waiting for bluetoothd", "bt: BLE advertising...",
                         "status: set up", "bt: watts: 100", "bt: BLE advertising stopped"}));
}

INSTANTIATE_TEST_SUITE_P(
    EachWay, BluetoothdLater,
    ::testing::Values(LateStack{"WithItsAdapter", {}, [](testbus::PrivateBluez&) {}},
                      // As bluetoothd comes up: the adapter follows, powered after it.
                      LateStack{"AdapterAfterItAndPoweredLater",
                                {"--no-adapter"},
                                [](testbus::PrivateBluez& b) {
                                    command(b, "add-adapter off", "adapter-added");
                                    command(b, "power on", "powered true");
                                }}),
    [](const ::testing::TestParamInfo<LateStack>& param) { return std::string(param.param.name); });

// Goes from no power to no adapter to no bluetoothd, each worse than the last, and then lets the
// return fail.
TEST_F(BluetoothOnStandIn, AWorseLossIsLoggedTooAndARefusedRegistrationStopsWithItsText) {
    command(bluez_, "power off", "powered false");
    ASSERT_TRUE(waitForLog("bt: adapter hci0 powered off"));
    command(bluez_, "remove-adapter", "adapter-removed");
    ASSERT_TRUE(waitForLog("bt: adapter hci0 went away, waiting for it"));
    bluez_.stopStandIn();
    ASSERT_TRUE(waitForLog(bluetoothdGone));
    ASSERT_TRUE(bluez_.startStandIn(
        {"--fail", "register-advertisement=org.bluez.Error.Failed:Not Permitted"}));
    ASSERT_TRUE(bluez_.standIn().waitForLine("fault register-advertisement"));
    // The input stays open: a fatal stop does not wait for the feeder.
    testbus::ForkedChild::Outcome outcome = child_.waitAtMost(20s, true);
    EXPECT_EQ(outcome.exitCode, 2);
    EXPECT_EQ(outcome.err, "bluetooth: could not start advertisement: Not Permitted\n");
    Lines log = testsupport::logMessages(outcome.out);
    // Two lines match, one for the adapter and one for bluetoothd; the loss of power has other
    // words.
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& l) {
                                return l.starts_with("bt: ") && l.find("went away") != l.npos;
                            }),
              2);
    // Only the first set-up got as far as advertising; the refused one must not claim it.
    EXPECT_EQ(std::count(log.begin(), log.end(), "bt: BLE advertising..."), 1);
}

// Each connect or disconnect must give one log line and the new count. A device removed while
// connected counts as disconnected, and one that returns is counted again.
TEST_F(BluetoothOnStandIn, LogsAppsConnectingAndDisconnectingWithTheirAddressEscaped) {
    command(bluez_, "connect dev_11_22_33_44_55_66 11:22:33:44:55:66", "device-connected");
    ASSERT_TRUE(waitForLog("bt: app connected: 11:22:33:44:55:66"));
    // The double backslashes are single ones in the string, so the log must show \x1b and \n as
    // plain text, not as a control character and a line break.
    command(bluez_, "connect dev_AA_BB_CC_DD_EE_FF AA:BB\\x1b[31m\\nError:", "device-connected");
    command(bluez_, "disconnect dev_11_22_33_44_55_66", "device-disconnected");
    command(bluez_, "connect dev_11_22_33_44_55_66 11:22:33:44:55:66", "device-connected");
    command(bluez_, "remove-device dev_11_22_33_44_55_66", "device-removed");
    command(bluez_, "remove-device dev_AA_BB_CC_DD_EE_FF", "device-removed");
    // The count reaches 0 only after the last removal, so waiting for it ensures that the earlier
    // events are in the log before the child is ended.
    ASSERT_EQ(waitForLogs("status: 0 apps", 1).size(), 1u);
    Lines log = finish();
    Lines seen;
    for (const std::string& line : log) {
        if (line.starts_with("bt: app ") ||
            (line.starts_with("status: ") && line.ends_with(" apps"))) {
            seen.push_back(line);
        }
    }
    EXPECT_EQ(seen, (Lines{"bt: app connected: 11:22:33:44:55:66", "status: 1 apps",
                           "bt: app connected: AA:BB\\x1b[31m\\nError:", "status: 2 apps",
                           "bt: app disconnected: 11:22:33:44:55:66", "status: 1 apps",
                           "bt: app connected: 11:22:33:44:55:66", "status: 2 apps",
                           "bt: app disconnected: 11:22:33:44:55:66", "status: 1 apps",
                           "bt: app disconnected: AA:BB\\x1b[31m\\nError:", "status: 0 apps"}));
}

// Who is who on the bus, as a spoofer finds out.
struct BusNames {
    std::string program;  // the unique name of the program's connection
    std::string bluez;    // that of org.bluez's owner
    std::string self;     // the spoofer's own
};

// One signal that a spoofer sends to the program alone.
struct SpoofedSignal {
    const char* path;
    const char* interface;
    const char* member;
    std::function<int(sd_bus_message*, const BusNames&)> append;
};

struct Spoof {
    const char* name;
    std::vector<SpoofedSignal> signals;
    bool busCutsOff = false;  // the bus daemon drops a client that sends it
};

void PrintTo(const Spoof& spoof, std::ostream* os) {
    *os << spoof.name;
}

constexpr const char* busDriver = "org.freedesktop.DBus";
constexpr const char* busDriverPath = "/org/freedesktop/DBus";
constexpr const char* adapterPath = "/org/bluez/hci0";
constexpr const char* knownDevice = "/org/bluez/hci0/dev_11_22_33_44_55_66";
constexpr const char* fakeDevice = "/org/bluez/hci0/dev_66_66_66_66_66_66";

enum class Owner { None, Bluez, Spoofer };

const char* nameOf(Owner owner, const BusNames& names) {
    switch (owner) {
        case Owner::Bluez:
            return names.bluez.c_str();
        case Owner::Spoofer:
            return names.self.c_str();
        case Owner::None:
            break;
    }
    return "";
}

// What the bus daemon says when org.bluez changes hands.
SpoofedSignal ownerChanged(Owner from, Owner to) {
    return {busDriverPath, busDriver, "NameOwnerChanged",
            [from, to](sd_bus_message* m, const BusNames& names) {
                return sd_bus_message_append(m, "sss", "org.bluez", nameOf(from, names),
                                             nameOf(to, names));
            }};
}

SpoofedSignal adapterAdded(bool powered) {
    return {"/", "org.freedesktop.DBus.ObjectManager", "InterfacesAdded",
            [powered](sd_bus_message* m, const BusNames&) {
                return sd_bus_message_append(m, "oa{sa{sv}}", adapterPath, 1, "org.bluez.Adapter1",
                                             1, "Powered", "b", powered ? 1 : 0);
            }};
}

SpoofedSignal deviceAdded() {
    return {"/", "org.freedesktop.DBus.ObjectManager", "InterfacesAdded",
            [](sd_bus_message* m, const BusNames&) {
                return sd_bus_message_append(m, "oa{sa{sv}}", fakeDevice, 1, "org.bluez.Device1", 2,
                                             "Address", "s", "66:66:66:66:66:66", "Connected", "b",
                                             1);
            }};
}

SpoofedSignal interfacesRemoved(const char* path, const char* interface) {
    return {"/", "org.freedesktop.DBus.ObjectManager", "InterfacesRemoved",
            [path, interface](sd_bus_message* m, const BusNames&) {
                return sd_bus_message_append(m, "oas", path, 1, interface);
            }};
}

SpoofedSignal propertyChanged(const char* path, const char* interface, const char* property,
                              bool value) {
    return {path, "org.freedesktop.DBus.Properties", "PropertiesChanged",
            [interface, property, value](sd_bus_message* m, const BusNames&) {
                return sd_bus_message_append(m, "sa{sv}as", interface, 1, property, "b",
                                             value ? 1 : 0, 0);
            }};
}

// Calls the bus daemon's method with one string argument; its reply, or null.
dbus::MessagePtr askBusDriver(sd_bus* bus, const char* member, const char* argument) {
    sd_bus_message* reply = nullptr;
    (void)sd_bus_call_method(bus, busDriver, busDriverPath, busDriver, member, nullptr, &reply, "s",
                             argument);
    return dbus::MessagePtr(reply);
}

std::string nameOwner(sd_bus* bus, const char* name) {
    dbus::MessagePtr reply = askBusDriver(bus, "GetNameOwner", name);
    const char* owner = nullptr;
    return reply && sd_bus_message_read(reply.get(), "s", &owner) >= 0 ? owner : "";
}

// The unique name of the connection that process pid holds, or empty.
std::string connectionOf(sd_bus* bus, pid_t pid) {
    char** names = nullptr;
    if (sd_bus_list_names(bus, &names, nullptr) < 0) {
        return "";
    }
    std::string found;
    for (char** n = names; *n; ++n) {
        std::uint32_t owner = 0;
        if ((*n)[0] == ':') {
            dbus::MessagePtr reply = askBusDriver(bus, "GetConnectionUnixProcessID", *n);
            if (reply && sd_bus_message_read(reply.get(), "u", &owner) >= 0 &&
                static_cast<pid_t>(owner) == pid) {
                found = *n;
            }
        }
        std::free(*n);
    }
    std::free(names);
    return found;
}

// In a child: becomes user nobody, connects to the bus and sends the spoof's
// signals to the program of process programPid, each to it alone; then asks
// the bus daemon for its id, which it answers once it has passed them all on.
// Says "spoofed N" when all went out, "cut off" when the daemon dropped it.
void spoofAsNobody(pid_t programPid, const Spoof& spoof) {
    const passwd* nobody = ::getpwnam("nobody");
    const uid_t uid = nobody ? nobody->pw_uid : 65534;
    const gid_t gid = nobody ? nobody->pw_gid : 65534;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
        std::fprintf(stderr, "cannot become nobody\n");
        ::_exit(3);
    }
    sd_bus* raw = nullptr;
    if (int r = sd_bus_open_system(&raw); r < 0) {
        std::fprintf(stderr, "connect: %s\n", dbus::errnoText(r).c_str());
        ::_exit(3);
    }
    dbus::BusPtr bus(raw);
    BusNames names;
    const char* self = nullptr;
    (void)sd_bus_get_unique_name(bus.get(), &self);
    names.self = self ? self : "";
    names.bluez = nameOwner(bus.get(), "org.bluez");
    names.program = connectionOf(bus.get(), programPid);
    if (names.self.empty() || names.bluez.empty() || names.program.empty()) {
        std::fprintf(stderr, "names not found: self %s, org.bluez %s, program %s\n",
                     names.self.c_str(), names.bluez.c_str(), names.program.c_str());
        ::_exit(3);
    }
    for (const SpoofedSignal& signal : spoof.signals) {
        sd_bus_message* rawSignal = nullptr;
        int r = sd_bus_message_new_signal(bus.get(), &rawSignal, signal.path, signal.interface,
                                          signal.member);
        dbus::MessagePtr m(rawSignal);
        if (r >= 0) {
            r = sd_bus_message_set_destination(m.get(), names.program.c_str());
        }
        if (r >= 0) {
            r = signal.append(m.get(), names);
        }
        if (r >= 0) {
            r = sd_bus_send(bus.get(), m.get(), nullptr);
        }
        if (r < 0) {
            std::fprintf(stderr, "%s.%s: %s\n", signal.interface, signal.member,
                         dbus::errnoText(r).c_str());
            ::_exit(3);
        }
    }
    dbus::BusErrorBuffer error;
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call_method(bus.get(), busDriver, busDriverPath, busDriver, "GetId",
                                     error.get(), &reply, "");
    dbus::MessagePtr id(reply);
    if (spoof.busCutsOff && (r == -ECONNRESET || r == -ENOTCONN)) {
        std::printf("cut off\n");
    } else if (r < 0) {
        std::fprintf(stderr, "GetId: %s\n",
                     error.get()->message ? error.get()->message : dbus::errnoText(r).c_str());
        ::_exit(3);
    } else {
        std::printf("spoofed %zu\n", spoof.signals.size());
    }
}

// The program on a bus with the system's own policy, and a client of another
// user who sends it what bluetoothd or the bus daemon would.
class SpoofedSignals : public BluetoothOnStandIn, public ::testing::WithParamInterface<Spoof> {
  protected:
    SpoofedSignals() : BluetoothOnStandIn(testbus::BusPolicy::System) {}
};

TEST_P(SpoofedSignals, FromAnotherUserChangeNothing) {
    const std::string root =
        testbus::fieldsOf(*bluez_.standIn().waitForLine("register-application "), 1)[0];
    command(bluez_, "connect dev_11_22_33_44_55_66 11:22:33:44:55:66", "device-connected");
    ASSERT_TRUE(waitForLog("bt: app connected: 11:22:33:44:55:66"));

    const Spoof& spoof = GetParam();
    testbus::ForkedChild spoofer;
    const pid_t program = child_.pid();
    ASSERT_TRUE(spoofer.start([&](int) { spoofAsNobody(program, spoof); }));
    testbus::ForkedChild::Outcome spoofed = spoofer.wait();
    ASSERT_EQ(spoofed.exitCode, 0) << spoofed.err;
    ASSERT_EQ(spoofed.out, spoof.busCutsOff
                               ? "cut off\n"
                               : "spoofed " + std::to_string(spoof.signals.size()) + "\n");

    // The bus passes this on to the program after the spoofs: once it is
    // logged, the program has read them all.
    command(bluez_, "connect dev_22_22_22_22_22_22 22:22:22:22:22:22", "device-connected");
    // Where a spoof did its harm, the log below shows how.
    if (waitForLog("bt: app connected: 22:22:22:22:22:22")) {
        ASSERT_TRUE(child_.send("300 0\n"));
        EXPECT_TRUE(bluez_.standIn().waitForLine("value " + root + "/service0/char1 20002c01"));
    }
    Lines log = finish();

    Lines bt;
    for (const std::string& line : log) {
        if (line.starts_with("bt: ") || line.starts_with("status: ")) {
            bt.push_back(line.starts_with("bt: watts: ") ? line.substr(0, 14) : line);
        }
    }
    EXPECT_EQ(bt, (Lines{"bt: BLE advertising...", "status: set up",
                         "bt: app connected: 11:22:33:44:55:66", "status: 1 apps",
                         "bt: app connected: 22:22:22:22:22:22", "status: 2 apps", "bt: watts: 300",
                         "bt: BLE advertising stopped"}));
    EXPECT_EQ(callsFrom(bluez_.standIn().lines(), 0), setUpCalls);
}

INSTANTIATE_TEST_SUITE_P(
    EachSignal, SpoofedSignals,
    ::testing::Values(
        Spoof{"BusSaysBluetoothdWentAway", {ownerChanged(Owner::Bluez, Owner::None)}},
        Spoof{"BusSaysTheSpooferOwnsOrgBluez", {ownerChanged(Owner::Bluez, Owner::Spoofer)}},
        // Once the spoofer counted as the owner, its own signals would pass.
        Spoof{"SpooferTakesOverTheStack",
              {ownerChanged(Owner::Bluez, Owner::None), ownerChanged(Owner::None, Owner::Spoofer),
               adapterAdded(true), deviceAdded()}},
        Spoof{"AdapterRemoved", {interfacesRemoved(adapterPath, "org.bluez.Adapter1")}},
        Spoof{"AdapterAddedUnpowered", {adapterAdded(false)}},
        Spoof{"DeviceAddedConnected", {deviceAdded()}},
        Spoof{"DeviceRemoved", {interfacesRemoved(knownDevice, "org.bluez.Device1")}},
        Spoof{"AdapterPoweredOff",
              {propertyChanged(adapterPath, "org.bluez.Adapter1", "Powered", false)}},
        Spoof{"DeviceConnected",
              {propertyChanged(fakeDevice, "org.bluez.Device1", "Connected", true)}},
        Spoof{"DeviceDisconnected",
              {propertyChanged(knownDevice, "org.bluez.Device1", "Connected", false)}},
        // The signal that sd-bus raises itself when the bus goes away.
        Spoof{"BusConnectionLost",
              {{"/org/freedesktop/DBus/Local", "org.freedesktop.DBus.Local", "Disconnected",
                [](sd_bus_message*, const BusNames&) { return 0; }}},
              true}),
    [](const ::testing::TestParamInfo<Spoof>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace program
