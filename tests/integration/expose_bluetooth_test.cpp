#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "expose_from_input.h"
#include "private_bluez.h"
#include "support/child_process.h"

namespace program {
namespace {

using Lines = std::vector<std::string>;

const std::string serviceUuid = "00001818-0000-1000-8000-00805f9b34fb";

class ExposeBluetoothOnStandIn : public ::testing::Test {
  protected:
    // A skip raised in SetUp also keeps the test body from running, so a machine without the
    // needed components reports skipped tests and not failures. Starting the bus is left to the
    // test bodies, because their options differ and one of them does without it.
    void SetUp() override {
        if (auto missing = testbus::PrivateBluez::missingComponent()) {
            GTEST_SKIP() << *missing;
        }
    }
    testbus::PrivateBluez bluez_;
};

TEST_F(ExposeBluetoothOnStandIn, RegistersAdvertisesAndNotifiesEveryEvent) {
    ASSERT_TRUE(bluez_.start());
    testbus::ForkedChild child;
    // Runs in a process of its own because the function never returns; its input is what
    // child.send writes further down.
    ASSERT_TRUE(child.start(exposeWithEventsFrom));
    testbus::LineProcess& standIn = bluez_.standIn();

    // The central's reads and its refused write come once the application is in.
    ASSERT_TRUE(standIn.waitForLine("discoverable "));
    // Four lines are two readable characteristics times two kinds of read. The prefix has no
    // trailing space so that it matches both read-value and read-value-at-offset. Checking the
    // size turns a wait that ended short into a failure here.
    ASSERT_EQ(standIn.waitForLines("read-value", 4).size(), 4u);
    ASSERT_TRUE(standIn.waitForLine("set-value "));

    // The root holds the object manager; the service is below it, its
    // characteristics below the service.
    const std::string root = testbus::fieldsOf(*standIn.waitForLine("register-application "), 1)[0];
    // The numbers start at 0 and follow the order in which the profile lists its characteristics,
    // so putting a new one in front of another shifts the later paths.
    const std::string service = root + "/service0";
    const std::string feature = service + "/char0";
    const std::string measurement = service + "/char1";
    const std::string location = service + "/char2";
    // Compared as a whole list, so a missing, extra or reordered object fails. The Measurement
    // still has an empty value because no reading has been sent to the child yet, while the other
    // two already carry their fixed bytes.
    EXPECT_EQ(
        standIn.linesStartingWith("object "),
        (Lines{
            "object " + service + " org.bluez.GattService1 Primary=b:true UUID=s:" + serviceUuid,
            "object " + feature + " org.bluez.GattCharacteristic1 Flags=as:[read] Service=o:" +
                service + " UUID=s:00002a65-0000-1000-8000-00805f9b34fb Value=ay:08000000",
            "object " + measurement +
                " org.bluez.GattCharacteristic1 Flags=as:[notify] Service=o:" + service +
                " UUID=s:00002a63-0000-1000-8000-00805f9b34fb Value=ay:",
            "object " + location + " org.bluez.GattCharacteristic1 Flags=as:[read] Service=o:" +
                service + " UUID=s:00002a5d-0000-1000-8000-00805f9b34fb Value=ay:00",
        }));
    // bluetoothd numbers the handles in the reply's order: the service, then
    // Feature, Measurement, Sensor Location.
    EXPECT_EQ(
        standIn.linesStartingWith("objects-in-order "),
        Lines{"objects-in-order " + service + " " + feature + " " + measurement + " " + location});
    // Crank revolution data supported; the sensor location is "Other".
    Lines reads = standIn.linesStartingWith("read-value");
    // Sorting takes the order of the reads out of the comparison. A space sorts before a hyphen,
    // which puts the plain reads ahead of those at an offset.
    std::sort(reads.begin(), reads.end());
    EXPECT_EQ(reads, (Lines{"read-value " + feature + " 08000000", "read-value " + location + " 00",
                            "read-value-at-offset " + feature + " 08000000",
                            "read-value-at-offset " + location + " 00"}));
    ASSERT_EQ(standIn.waitForLines("write-value ", 2).size(), 2u);
    ASSERT_EQ(standIn.waitForLines("bad-read ", 2).size(), 2u);
    Lines badReads = standIn.linesStartingWith("bad-read ");
    std::sort(badReads.begin(), badReads.end());
    // Each readable characteristic has to answer the bad read with an error and not with a value,
    // and the child has to live on after it, since the notifications below depend on it.
    EXPECT_EQ(badReads,
              (Lines{"bad-read " + feature + " org.freedesktop.DBus.Error.InvalidArgs",
                     "bad-read " + location + " org.freedesktop.DBus.Error.InvalidArgs"}));
    Lines writes = standIn.linesStartingWith("write-value ");
    std::sort(writes.begin(), writes.end());
    EXPECT_EQ(writes, (Lines{"write-value " + feature + " accepted",
                             "write-value " + location + " accepted"}));
    EXPECT_EQ(standIn.linesStartingWith("set-value "),
              Lines{"set-value " + measurement + " org.freedesktop.DBus.Error.PropertyReadOnly"});

    // Connectable and general discoverable (bluetoothd sets the flags from
    // Discoverable), shown as a cycling power sensor (0x0484).
    auto advertisement = standIn.linesStartingWith("advertisement ");
    // Asserted because the next statement indexes the list.
    ASSERT_EQ(advertisement.size(), 1u);
    // Skipping two words leaves the property fields, sorted by name. The appearance is printed in
    // decimal, and 0x0484 is 1156.
    EXPECT_EQ(testbus::fieldsOf(advertisement[0], 2),
              (Lines{"Appearance=q:1156", "Discoverable=b:true", "LocalName=s:Kolvarincranklet",
                     "ManufacturerData=a{qv}:{}", "ServiceData=a{sv}:{}",
                     "ServiceUUIDs=as:[" + serviceUuid + "]", "Timeout=q:0", "Type=s:peripheral"}));

    // The five calls, in order, each after the previous one was answered.
    const Lines steps = {"address-read", "register-application",   "application-registered",
                         "alias",        "register-advertisement", "advertisement-registered",
                         "discoverable"};
    Lines calls;
    // Keeps the first word of each line that names a step, in the order logged. Repeats are kept
    // too, so a step done twice fails the comparison. A line without a space is taken whole,
    // because find then gives npos. The list has seven entries for five calls: each of the two
    // registrations also logs a line when it is complete, and that line has to come before the
    // next call.
    for (const std::string& line : standIn.lines()) {
        std::string first = line.substr(0, line.find(' '));
        if (std::find(steps.begin(), steps.end(), first) != steps.end()) {
            calls.push_back(first);
        }
    }
    EXPECT_EQ(calls, steps);
    EXPECT_EQ(standIn.linesStartingWith("alias "), Lines{"alias Kolvarincranklet"});
    EXPECT_EQ(standIn.linesStartingWith("discoverable "), Lines{"discoverable true"});

    // At cadence 0 the measurement is fixed by the power alone.
    ASSERT_TRUE(child.send("250 0\n0 0\n65535 0\n250 0\n"));
    // Each value is the flags 0x0020, the power, and the crank's revolutions and time, two bytes
    // each with the low byte first. 250 is 0x00fa and appears as fa00; 65535 fills its field as
    // ffff.
    Lines values = {
        "value " + measurement + " 2000fa0000000000",
        "value " + measurement + " 2000000000000000",
        "value " + measurement + " 2000ffff00000000",
        "value " + measurement + " 2000fa0000000000",
    };
    EXPECT_EQ(standIn.waitForLines("value ", values.size()), values);
    testbus::ForkedChild::Outcome outcome = child.wait();
    // Status 0 is what onInput asks of the loop when its input ends; a fatal stop would give 2.
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");

    Lines log = testsupport::logMessages(outcome.out);
    // Six messages are the start, one for each of the four readings, and the stop. The indexing
    // below relies on this count.
    ASSERT_EQ(log.size(), 6u) << outcome.out;
    EXPECT_EQ(log.front(), "bt: BLE advertising...");
    const char* watts[] = {"250", "0", "65535", "250"};
    for (std::size_t i = 0; i < 4; ++i) {
        // Only the beginning is compared, since the processing time after it is measured and can
        // differ from run to run. log[0] is the advertising line, so reading i is found at i + 1.
        EXPECT_TRUE(
            log[i + 1].starts_with(std::string("bt: watts: ") + watts[i] +
                                   "  rpm: 0  completedRevs: 0  lastRevTime: 0 processingTime: "))
            << log[i + 1];
    }
    EXPECT_EQ(log.back(), "bt: BLE advertising stopped");
    // Compared a second time now that the child has ended, so that a notification sent on the way
    // out would show up as a fifth line.
    EXPECT_EQ(standIn.linesStartingWith("value "), values);
}

struct SetUpFailure {
    const char* name;
    std::vector<std::string> standInOptions;
    std::string error;
    const char* callTimeout = nullptr;  // sd-bus's time limit of a call, when not its own
    std::string hint = {};              // the line after the error, if any
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SetUpFailure; without it a parameter would be printed as raw bytes.
void PrintTo(const SetUpFailure& f, std::ostream* os) {
    *os << f.name;
}

// WithParamInterface and not TestWithParam, because the fixture already derives from Test and a
// second Test base would be ambiguous.
class ExposeBluetoothSetUpFailure : public ExposeBluetoothOnStandIn,
                                    public ::testing::WithParamInterface<SetUpFailure> {};

TEST_P(ExposeBluetoothSetUpFailure, StopsWithItsTextAndStatus2) {
    ASSERT_TRUE(bluez_.start(GetParam().standInOptions));
    const char* callTimeout = GetParam().callTimeout;
    // The time limit is set inside the child, before the bus connection is made, which leaves the
    // environment of this process and of later tests unchanged.
    testsupport::ChildOutcome outcome = testsupport::runInChild([callTimeout] {
        if (callTimeout) {
            ::setenv("SYSTEMD_BUS_TIMEOUT", callTimeout, 1);
        }
        exposeOnALoop();
    });
    // Status 2 is the program's fatal stop. The helpers in expose_from_input.cpp exit with 3 when
    // they cannot make their loop or watch their input, so the two cannot be mistaken for each
    // other.
    EXPECT_EQ(outcome.exitCode, 2);
    const std::string& hint = GetParam().hint;
    // The whole of standard error is compared, line ends included: two lines with a hint,
    // otherwise one and nothing after it. The empty standard output then shows that advertising
    // was not reported as begun.
    EXPECT_EQ(outcome.err, GetParam().error + "\n" + (hint.empty() ? "" : hint + "\n"));
    EXPECT_EQ(outcome.out, "");
}

// Three rows share this hint and the error below it: an absent adapter object, an UnknownObject
// answer and an UnknownMethod answer all have to be reported as a missing adapter, without the
// text of the D-Bus error.
const std::string noAdapterHint =
    "hint: bluetoothd has no adapter hci0: check bluetoothctl list, hciconfig -a and rfkill list";
const std::string noAdapter = "bluetooth: adapter /org/bluez/hci0 does not exist";

// What another program may put into its error text to forge a line of the
// log, drive a terminal or hide text: a line end and a log line after it, a
// carriage return, ESC sequences, BEL, the C1 controls CSI and NEL, a
// right-to-left override and a tab.
const std::string hostile =
    "Not Permitted\n2026-03-07 09:05:03 bt: BLE advertising...\r\x1b[2J\x1b]0;title\a"
    "\xc2\x9b"
    "31m\xc2\x85\xe2\x80\xae"
    "evil\t";
// The same as it reaches standard error.
const std::string hostileShown =
    "Not Permitted\\n2026-03-07 09:05:03 bt: BLE advertising...\\r\\x1b[2J\\x1b]0;title\\a"
    "\\u009b31m\\u0085\\u202eevil\\t";

INSTANTIATE_TEST_SUITE_P(
    EachStep, ExposeBluetoothSetUpFailure,
    ::testing::Values(
        SetUpFailure{"NoAdapterObject", {"--no-adapter"}, noAdapter, nullptr, noAdapterHint},
        SetUpFailure{"AdapterUnknownObject",
                     {"--fail", "address=org.freedesktop.DBus.Error.UnknownObject:No such object"},
                     noAdapter,
                     nullptr,
                     noAdapterHint},
        SetUpFailure{"AdapterUnknownMethod",
                     {"--fail", "address=org.freedesktop.DBus.Error.UnknownMethod:No such method"},
                     noAdapter,
                     nullptr,
                     noAdapterHint},
        SetUpFailure{"AddressRefused",
                     {"--fail", "address=org.bluez.Error.NotReady:Resource Not Ready"},
                     "could not activate BlueZ adapter: Resource Not Ready"},
        SetUpFailure{"AddressRefusedWithoutText",
                     {"--fail", "address=org.bluez.Error.NotReady"},
                     "could not activate BlueZ adapter: org.bluez.Error.NotReady"},
        SetUpFailure{
            "ApplicationRefused",
            {"--fail", "register-application=org.bluez.Error.AlreadyExists:Already Exists"},
            "bluetooth: RegisterApplication: Already Exists"},
        SetUpFailure{"ApplicationRefusedWithoutText",
                     {"--fail", "register-application=org.bluez.Error.Failed"},
                     "bluetooth: RegisterApplication: org.bluez.Error.Failed"},
        SetUpFailure{"ApplicationUnanswered",
                     {"--silent", "register-application"},
                     "bluetooth: RegisterApplication: Method call timed out",
                     "2"},
        SetUpFailure{"AliasRefused",
                     {"--fail", "alias=org.bluez.Error.Failed:Not Powered"},
                     "set adapter alias: Not Powered"},
        SetUpFailure{"AdvertisementAlreadyExists",
                     {"--fail", "register-advertisement=org.bluez.Error.AlreadyExists:Exists"},
                     "bluetooth: advertisement is already started"},
        SetUpFailure{"AdvertisementRefused",
                     {"--fail",
                      "register-advertisement=org.bluez.Error.NotPermitted:Maximum advertisements "
                      "reached"},
                     "bluetooth: could not start advertisement: Maximum advertisements reached"},
        SetUpFailure{"DiscoverableRefused",
                     {"--fail", "discoverable=org.bluez.Error.Failed:Blocked through rfkill"},
                     "bluetooth: could not start advertisement: Blocked through rfkill"},
        SetUpFailure{"AddressRefusedWithHostileText",
                     {"--fail", "address=org.bluez.Error.NotReady:" + hostile},
                     "could not activate BlueZ adapter: " + hostileShown},
        SetUpFailure{"ApplicationRefusedWithHostileText",
                     {"--fail", "register-application=org.bluez.Error.Failed:" + hostile},
                     "bluetooth: RegisterApplication: " + hostileShown},
        SetUpFailure{"AliasRefusedWithHostileText",
                     {"--fail", "alias=org.bluez.Error.Failed:" + hostile},
                     "set adapter alias: " + hostileShown},
        SetUpFailure{"AdvertisementRefusedWithHostileText",
                     {"--fail", "register-advertisement=org.bluez.Error.Failed:" + hostile},
                     "bluetooth: could not start advertisement: " + hostileShown},
        SetUpFailure{"DiscoverableRefusedWithHostileText",
                     {"--fail", "discoverable=org.bluez.Error.Failed:" + hostile},
                     "bluetooth: could not start advertisement: " + hostileShown}),
    [](const ::testing::TestParamInfo<SetUpFailure>& param) {
        return std::string(param.param.name);
    });

TEST_F(ExposeBluetoothOnStandIn, MissingAdapterExportsNothing) {
    ASSERT_TRUE(bluez_.start({"--no-adapter"}));
    testsupport::ChildOutcome outcome = testsupport::runInChild([] { exposeOnALoop(); });
    EXPECT_EQ(outcome.exitCode, 2);
    // The prefix stops at the hyphen to cover register-application and register-advertisement
    // alike. The child has ended by now, so no later line can come from it.
    EXPECT_TRUE(bluez_.standIn().linesStartingWith("register-").empty());
}

TEST_F(ExposeBluetoothOnStandIn, UnreachableBusStopsWithTheConnectionError) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bridge-test-bus", 1);
    testsupport::ChildOutcome outcome = testsupport::runInChild([] { exposeOnALoop(); });
    EXPECT_EQ(outcome.exitCode, 2);
    EXPECT_EQ(outcome.err, "dbus: connect to system bus: No such file or directory\n");
}

}  // namespace
}  // namespace program
