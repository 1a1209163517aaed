/*
 * Runs usb::Transport::GetDevice and usb::listDevices against FakeLibusb, which plays the scripted
 * devices and logs the calls that acquire or release something. Two tables hold the openings: a
 * row gives the devices and the exact log expected, and a failing row also the error text. The
 * parameterised tests open, close where the opening succeeded, then compare the whole log and ask
 * the fake for leftovers. As the logs are compared entry by entry, a change in the order of the
 * transport's libusb calls shows up here even when nothing leaks.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "usb/transport_fixture.h"

namespace {

using usbtest::FakeAltSetting;
using usbtest::FakeConfig;
using usbtest::FakeDevice;
using usbtest::FakeLibusb;
using Calls = std::vector<std::string>;

// How error texts name a default FakeDevice: vendor and product as four hex digits without 0x,
// then bus 3 and address 7. It has to follow the defaults in FakeDevice.
constexpr const char* kLabel = "vid=0fcf,pid=1008,bus=3,addr=7";

// Differs from the stick in its vendor alone. The product is still 0x1008, so a search that
// compared only products would wrongly take it.
FakeDevice other() {
    FakeDevice d;
    d.vendor = 0x1234;
    return d;
}

// Takes a plain function pointer, so the lambdas in the rows cannot capture anything. Fields they
// leave alone keep the values of a stick that opens.
FakeDevice with(void (*change)(FakeDevice&)) {
    FakeDevice d;
    change(d);
    return d;
}

// The one configuration has value 1, the same as the default activeConfig, so the opening gets
// past the configuration and meets the given interfaces.
FakeDevice withInterfaces(std::vector<usbtest::FakeInterface> interfaces) {
    FakeDevice d;
    d.configs = {FakeConfig{1, std::move(interfaces)}};
    return d;
}

// The search, then the release of everything: the search unreferences every
// listed device; a failure after it closes the handle, stops listening for
// libusb's descriptors and exits libusb.
const Calls kSearch = {"init", "set_pollfd_notifiers", "get_device_list", "free_device_list 0"};
// Joins the stages of an expected log in the order given. A braced list of strings in a row counts
// as one part.
Calls concat(std::initializer_list<Calls> parts) {
    Calls all;
    for (const Calls& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}
// Ends the log of each failure that comes after a successful init. The notifiers are withdrawn
// before exit, while the context still exists.
const Calls kStop = {"clear_pollfd_notifiers", "exit"};

// The trailing codes default to 0, so a row whose failure is scripted in its devices leaves them
// out. The name becomes part of the test's name and must be unique, without spaces or punctuation.
struct OpenFailure {
    const char* name;
    std::vector<FakeDevice> devices;
    std::string error;
    Calls calls;
    int initError = 0;
    int deviceListError = 0;
    int allocFailures = 0;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of the
// struct's raw bytes.
void PrintTo(const OpenFailure& c, std::ostream* os) {
    *os << c.name;
}

// The further an opening gets, the more its log has to undo. The device is unreferenced right
// after open, before the configuration is read, since the open handle keeps its own reference.
// Missing interfaces and settings are found in the descriptor, so those rows show no
// claim_interface, while missing endpoints come to light after the claim and need
// release_interface before close.
std::vector<OpenFailure> openFailures() {
    const std::string label = kLabel;
    // Begins the errors of choosing, claiming or setting the interface. Endpoint errors go without
    // it and start with the label. They list the endpoints by address, not in descriptor order:
    // 0x82, 0x01, 0x03 are reported as 0x01, 0x03, 0x82, where 0x82 reads as number 2 with the IN
    // bit 0x80 set.
    const std::string selectFailure =
        "failed to select interface #0 alternate setting 0 of config 1 of device " + label + ": ";
    // A failed init leaves no context, so its log has no exit. When no device matches, the last
    // descriptor error wins over "device not found": codes -1 and then -11 give -11, and the
    // readable device between them does not clear it. Once a matching device fails to open, the
    // search ends, even if a later stick would open.
    return {
        {"InitFails", {}, "libusb: out of memory [code -11]", {"init"}, LIBUSB_ERROR_NO_MEM},
        {"DeviceListFails",
         {},
         "libusb: i/o error [code -1]",
         concat({{"init", "set_pollfd_notifiers", "get_device_list"}, kStop}),
         0,
         LIBUSB_ERROR_IO},
        {"NoMatchingDevice",
         {other(), other()},
         "device not found",
         concat({kSearch, {"unref 0", "unref 1"}, kStop})},
        {"LastDescriptorErrorWhenNothingMatches",
         {with([](FakeDevice& d) { d.descriptorError = LIBUSB_ERROR_IO; }), other(),
          with([](FakeDevice& d) { d.configDescriptorError = LIBUSB_ERROR_NO_MEM; })},
         "libusb: out of memory [code -11]",
         concat({kSearch, {"unref 0", "unref 1", "unref 2"}, kStop})},
        {"AccessDenied",
         {with([](FakeDevice& d) { d.openError = LIBUSB_ERROR_ACCESS; })},
         "libusb: bad access [code -3]",
         concat({kSearch, {"open 0", "unref 0"}, kStop})},
        {"SecondStickNeverOpenedWhenFirstFails",
         {other(), with([](FakeDevice& d) { d.openError = LIBUSB_ERROR_ACCESS; }), FakeDevice{}},
         "libusb: bad access [code -3]",
         concat({kSearch, {"open 1", "unref 0", "unref 1", "unref 2"}, kStop})},
        {"ActiveConfigUnreadable",
         {with([](FakeDevice& d) { d.getConfigurationError = LIBUSB_ERROR_IO; })},
         "failed to get active config number of device " + label + ": libusb: i/o error [code -1]",
         concat({kSearch, {"open 0", "unref 0", "get_configuration", "close 0"}, kStop})},
        {"Unconfigured",
         {with([](FakeDevice& d) {
             // Listed as 2, 1 but reported as [1 2]: configuration ids are sorted in the error,
             // whereas interface numbers and alternate settings keep descriptor order.
             d.configs = {usbtest::stickConfig(2), usbtest::stickConfig(1)};
             // libusb answers 0 for an unconfigured device. The number is read without error and
             // only fails when looked up in the descriptor, hence a single get_configuration in
             // the log.
             d.activeConfig = 0;
         })},
         "failed to claim config 0 of device " + label + ": device " + label +
             ": configuration id 0 not found in the descriptor of the device. Available config "
             "ids: [1 2]",
         concat({kSearch, {"open 0", "unref 0", "get_configuration", "close 0"}, kStop})},
        {"ActiveConfigUnreadableTheSecondTime",
         {with([](FakeDevice& d) { d.getConfigurationAgainError = LIBUSB_ERROR_NO_DEVICE; })},
         "failed to claim config 1 of device " + label +
             ": failed to query active config of the device " + label +
             ": libusb: no device [code -4]",
         concat({kSearch,
                 {"open 0", "unref 0", "get_configuration", "get_configuration", "close 0"},
                 kStop})},
        {"ConfigChangedAndCannotBeSet",
         {with([](FakeDevice& d) {
             // The first query answers 1 and the second 2. The transport holds on to the first
             // answer and tries to set 1 again.
             d.activeConfigAgain = 2;
             // Setting fails before anything is claimed, so the handle is closed without a
             // release_interface.
             d.setConfigurationError = LIBUSB_ERROR_BUSY;
         })},
         "failed to claim config 1 of device " + label +
             ": failed to set active config 1 for the device " + label +
             ": libusb: device or resource busy [code -6]",
         concat({kSearch,
                 {"open 0", "unref 0", "get_configuration", "get_configuration",
                  "set_configuration 1", "close 0"},
                 kStop})},
        {"NoInterfaceZero",
         {withInterfaces(
             {{FakeAltSetting{2, 0, {{0x01}, {0x81}}}}, {FakeAltSetting{1, 0, {{0x01}, {0x81}}}}})},
         selectFailure + "descriptor of interface (0, 0) in " + label +
             ",config=1: interface 0 not found, available interface numbers: [2 1]",
         concat({kSearch,
                 {"open 0", "unref 0", "get_configuration", "get_configuration", "close 0"},
                 kStop})},
        {"NoAlternateSettingZero",
         {withInterfaces({{FakeAltSetting{0, 2, {}}, FakeAltSetting{0, 1, {}}}})},
         selectFailure + "descriptor of interface (0, 0) in " + label +
             ",config=1: alternate setting 0 not found for Interface 0 (2 alternate settings), "
             "available alt settings: [2 1]",
         concat({kSearch,
                 {"open 0", "unref 0", "get_configuration", "get_configuration", "close 0"},
                 kStop})},
        {"InterfaceBusy",
         {with([](FakeDevice& d) { d.claimError = LIBUSB_ERROR_BUSY; })},
         selectFailure + "failed to claim interface 0 on " + label +
             ",config=1: libusb: device or resource busy [code -6]",
         concat({kSearch,
                 {"open 0", "unref 0", "get_configuration", "get_configuration",
                  "claim_interface 0", "close 0"},
                 kStop})},
        {"AlternateSettingCannotBeSelected",
         {[] {
             // Needs two alternate settings: with just one the transport never calls
             // setInterfaceAltSetting, and the error below would not be met.
             FakeDevice d = withInterfaces(
                 {{FakeAltSetting{0, 0, {{0x01}, {0x81}}}, FakeAltSetting{0, 1, {}}}});
             // The interface is already claimed at this point, so the log must show its release
             // before the close.
             d.setAltError = LIBUSB_ERROR_PIPE;
             return d;
         }()},
         selectFailure + "failed to set alternate config 0 on interface 0 of " + label +
             ",config=1: libusb: pipe error [code -9]",
         concat(
             {kSearch,
              {"open 0", "unref 0", "get_configuration", "get_configuration", "claim_interface 0",
               "set_interface_alt_setting 0 0", "release_interface 0", "close 0"},
              kStop})},
        {"NoInEndpoint",
         {withInterfaces({{FakeAltSetting{0, 0, {{0x82}, {0x01}, {0x03}}}}})},
         label + ",config=1,if=0,alt=0 does not have endpoint with address 0x81. Available "
                 "endpoints: [0x01(1,OUT) 0x03(3,OUT) 0x82(2,IN)]",
         concat({kSearch,
                 {"open 0", "unref 0", "get_configuration", "get_configuration",
                  "claim_interface 0", "release_interface 0", "close 0"},
                 kStop})},
        {"NoOutEndpoint",
         {withInterfaces({{FakeAltSetting{0, 0, {{0x81}}}}})},
         label + ",config=1,if=0,alt=0 does not have endpoint with address 0x01. Available "
                 "endpoints: [0x81(1,IN)]",
         concat({kSearch,
                 {"open 0", "unref 0", "get_configuration", "get_configuration",
                  "claim_interface 0", "release_interface 0", "close 0"},
                 kStop})},
        {"RepeatedAlternateSettingKeepsTheFirstEntry",
         {withInterfaces(
             {{FakeAltSetting{0, 0, {{0x01}}}, FakeAltSetting{0, 0, {{0x01}, {0x81}}}}})},
         label + ",config=1,if=0,alt=0 does not have endpoint with address 0x81. Available "
                 "endpoints: [0x01(1,OUT)]",
         concat({kSearch,
                 {"open 0", "unref 0", "get_configuration", "get_configuration",
                  "claim_interface 0", "release_interface 0", "close 0"},
                 kStop})},
        {"NoTransferToBeHad",
         {FakeDevice{}},
         "usb: cannot allocate a transfer",
         concat({kSearch,
                 {"open 0", "unref 0", "get_configuration", "get_configuration",
                  "claim_interface 0", "release_interface 0", "close 0"},
                 kStop}),
         0,
         0,
         1},
        {"IsochronousEndpoint",
         {withInterfaces(
             {{FakeAltSetting{0, 0, {{0x01}, {0x81, LIBUSB_TRANSFER_TYPE_ISOCHRONOUS}}}}})},
         label + ",config=1,if=0,alt=0 endpoint 0x81 is neither bulk nor interrupt",
         concat({kSearch,
                 {"open 0", "unref 0", "get_configuration", "get_configuration",
                  "claim_interface 0", "release_interface 0", "close 0"},
                 kStop})},
    };
}

class GetDeviceFailure : public testing::TestWithParam<OpenFailure> {};

// The row's name tells the stage that fails. Whatever was acquired before it must be given back,
// latest first.
TEST_P(GetDeviceFailure, ReportsTheTextAndReleasesEverythingInReverseOrder) {
    const OpenFailure& c = GetParam();
    auto fake = std::make_shared<FakeLibusb>(c.devices);
    // The codes must be in place before GetDevice, which itself initialises libusb, lists the
    // devices and allocates the transfers.
    fake->initError = c.initError;
    fake->deviceListError = c.deviceListError;
    fake->allocFailures = c.allocFailures;
    // Declared before driver and therefore destroyed after it.
    auto loop = usbtest::newLoop();

    auto driver = usb::Transport::GetDevice(loop.get(), fake, 0x0fcf, 0x1008);

    // Stops here if the opening succeeded, because there would be no error to read below.
    ASSERT_FALSE(driver);
    EXPECT_EQ(driver.error().text(), c.error);
    EXPECT_EQ(fake->calls(), c.calls);
    // Catches what the expected logs do not mention, such as transfers and configuration
    // descriptors.
    EXPECT_EQ(fake->leftovers(), Calls{});
}

INSTANTIATE_TEST_SUITE_P(Rows, GetDeviceFailure, testing::ValuesIn(openFailures()),
                         [](const auto& row) { return std::string(row.param.name); });

// A device error in such a row has to be one that the opening survives.
struct OpenSuccess {
    const char* name;
    std::vector<FakeDevice> devices;
    Calls calls;  // opening, then closing
};

void PrintTo(const OpenSuccess& c, std::ostream* os) {
    *os << c.name;
}

// Setting 0 is selected explicitly only where the interface has several, even if it is not listed
// first. An unreadable descriptor on device 0 does not stop the search: device 1 is opened, device
// 2 is left alone, and all three are unreferenced.
std::vector<OpenSuccess> openSuccesses() {
    return {
        {"SingleAlternateSettingSelectsNothing",
         {FakeDevice{}},
         {"init", "set_pollfd_notifiers", "get_device_list", "free_device_list 0", "open 0",
          "unref 0", "get_configuration", "get_configuration", "claim_interface 0",
          "release_interface 0", "close 0", "clear_pollfd_notifiers", "exit"}},
        {"SeveralAlternateSettingsSelectSettingZero",
         {withInterfaces({{FakeAltSetting{0, 1, {}}, FakeAltSetting{0, 0, {{0x01}, {0x81}}}}})},
         {"init", "set_pollfd_notifiers", "get_device_list", "free_device_list 0", "open 0",
          "unref 0", "get_configuration", "get_configuration", "claim_interface 0",
          "set_interface_alt_setting 0 0", "release_interface 0", "close 0",
          "clear_pollfd_notifiers", "exit"}},
        {"ChangedActiveConfigIsSetAgain",
         {with([](FakeDevice& d) { d.activeConfigAgain = 2; })},
         {"init", "set_pollfd_notifiers", "get_device_list", "free_device_list 0", "open 0",
          "unref 0", "get_configuration", "get_configuration", "set_configuration 1",
          "claim_interface 0", "release_interface 0", "close 0", "clear_pollfd_notifiers", "exit"}},
        {"OnlyTheFirstOfTwoSticksIsOpened",
         {with([](FakeDevice& d) { d.descriptorError = LIBUSB_ERROR_IO; }), FakeDevice{},
          FakeDevice{}},
         {"init", "set_pollfd_notifiers", "get_device_list", "free_device_list 0", "open 1",
          "unref 0", "unref 1", "unref 2", "get_configuration", "get_configuration",
          "claim_interface 0", "release_interface 0", "close 1", "clear_pollfd_notifiers", "exit"}},
        {"InterruptEndpointsServe",
         {withInterfaces({{FakeAltSetting{
             0,
             0,
             {{0x81, LIBUSB_TRANSFER_TYPE_INTERRUPT}, {0x01, LIBUSB_TRANSFER_TYPE_INTERRUPT}}}}})},
         {"init", "set_pollfd_notifiers", "get_device_list", "free_device_list 0", "open 0",
          "unref 0", "get_configuration", "get_configuration", "claim_interface 0",
          "release_interface 0", "close 0", "clear_pollfd_notifiers", "exit"}},
    };
}

class GetDeviceSuccess : public testing::TestWithParam<OpenSuccess> {};

TEST_P(GetDeviceSuccess, ClaimsInterfaceZeroAndCloseGivesEverythingBack) {
    const OpenSuccess& c = GetParam();
    auto fake = std::make_shared<FakeLibusb>(c.devices);

    auto loop = usbtest::newLoop();

    // The driver lives until the end of the test, after the log is compared, so the releases found
    // there come from close() and not from its destructor.
    auto driver = usb::Transport::GetDevice(loop.get(), fake, 0x0fcf, 0x1008);
    ASSERT_TRUE(driver) << driver.error().text();
    (*driver)->close();

    EXPECT_EQ(fake->calls(), c.calls);
    EXPECT_EQ(fake->leftovers(), Calls{});
}

INSTANTIATE_TEST_SUITE_P(Rows, GetDeviceSuccess, testing::ValuesIn(openSuccesses()),
                         [](const auto& row) { return std::string(row.param.name); });

// The devices present, for the hint after a failed open.
TEST(ListDevices, ListsEveryReadableDeviceInOrderAndGivesEverythingBack) {
    FakeDevice hub;
    hub.vendor = 0x1d6b;
    hub.product = 0x0002;
    hub.bus = 1;
    // The device in the middle cannot be read. It must be skipped without failing the listing.
    FakeLibusb fake(
        {hub, with([](FakeDevice& d) { d.descriptorError = LIBUSB_ERROR_IO; }), FakeDevice{}});
    auto listed = usb::listDevices(fake);
    ASSERT_TRUE(listed) << listed.error().text();
    // Guards the indexing below.
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].vendor, 0x1d6b);
    EXPECT_EQ((*listed)[0].bus, 1);
    // Index 1 is the third device, moved up by the skipped one.
    EXPECT_EQ((*listed)[1].product, 0x1008);
    EXPECT_EQ((*listed)[1].bus, 3);  // the fake's stick: bus 3, address 7
    EXPECT_EQ((*listed)[1].address, 7);
    EXPECT_EQ(fake.leftovers(), std::vector<std::string>{});
    // Nothing is opened.
    for (const std::string& call : fake.calls()) {
        EXPECT_FALSE(call.starts_with("open")) << call;
    }
}

TEST(ListDevices, FailsWithTheLibusbTextAndExitsWhatItInitialised) {
    // An explicit empty list, since the default argument would put one stick in.
    FakeLibusb notInitialised(std::vector<FakeDevice>{});
    notInitialised.initError = LIBUSB_ERROR_NO_MEM;
    auto failed = usb::listDevices(notInitialised);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "libusb: out of memory [code -11]");

    FakeLibusb unlisted(std::vector<FakeDevice>{});
    unlisted.deviceListError = LIBUSB_ERROR_IO;
    failed = usb::listDevices(unlisted);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "libusb: i/o error [code -1]");
    // No free_device_list, as no list was handed out, and no notifiers, which listDevices does not
    // set.
    EXPECT_EQ(unlisted.calls(), (std::vector<std::string>{"init", "get_device_list", "exit"}));
    EXPECT_EQ(unlisted.leftovers(), std::vector<std::string>{});
}

}  // namespace
