// The line that names the fix after a fatal stop's text: each stick failure
// made by the real open on the fake libusb, then turned into its hint with the
// devices the fake lists.
#include "program/set_up_hint.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "driver/usb/transport.h"
#include "support/param_name.h"
#include "usb/transport_fixture.h"

namespace {

using usbtest::FakeDevice;
using usbtest::FakeLibusb;

// The default bus 1 and address 2 reappear in the claim failure text below, so changing them here
// breaks those expectations.
FakeDevice device(std::uint16_t vendor, std::uint16_t product, std::uint8_t bus = 1,
                  std::uint8_t address = 2) {
    FakeDevice d;
    d.vendor = vendor;
    d.product = product;
    d.bus = bus;
    d.address = address;
    return d;
}

FakeDevice stick(std::uint16_t product) {
    return device(0x0fcf, product);
}

// Works on a copy and returns it, which lets a case set one error field right inside its braced
// device list.
template <class Change>
FakeDevice with(FakeDevice d, Change change) {
    change(d);
    return d;
}

// Fits just the cases that look for 0x0fcf and 0x1008; the hint writes both numbers as four hex
// digits without a prefix.
const std::string lookedFor1008 = "hint: looked for USB device 0fcf:1008; ";
const std::string noStick = "no ANT stick (USB vendor 0fcf) is plugged in";
const std::string busyHint =
    "hint: usb_serial_simple or another program holds the stick: replug it (the udev rule frees "
    "it) or run modprobe -r usb_serial_simple";
// The open wraps libusb's own message twice, once for the claim and once for the interface
// selection. Each case appends the libusb part, which is what tells a busy interface from another
// failure.
const std::string claimFailure =
    "failed to select interface #0 alternate setting 0 of config 1 of device "
    "vid=0fcf,pid=1008,bus=1,addr=2: failed to claim interface 0 on "
    "vid=0fcf,pid=1008,bus=1,addr=2,config=1: ";

// Filled by position, so the order of the members matters. The vendor and product are the numbers
// searched for, not those of a plugged device.
struct StickCase {
    const char* name;
    std::vector<FakeDevice> devices;
    std::uint16_t vendor = 0x0fcf;
    std::uint16_t product = 0x1008;
    std::string error;  // the open's own text, unchanged
    std::string hint;   // empty: none
    // A libusb error code for listing devices, applied once the open has failed; 0 lets the
    // listing succeed. It stands last so that most cases can leave it out.
    int listErrorAfterOpen = 0;
};

// gtest finds this by its name and prints the case name in failure messages instead of the raw
// bytes of the struct.
void PrintTo(const StickCase& c, std::ostream* os) {
    *os << c.name;
}

class StickHint : public testing::TestWithParam<StickCase> {};

TEST_P(StickHint, NamesTheFixOfAFailureOfTheBoxsSetUpAndNothingElse) {
    const StickCase& c = GetParam();
    auto loop = usbtest::newLoop();
    auto fake = std::make_shared<FakeLibusb>(c.devices);
    auto opened = usb::Transport::GetDevice(loop.get(), fake, c.vendor, c.product);
    // The hint is built from a real failure, so an open that succeeds leaves nothing to test and
    // ends the case here.
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text(), c.error);
    // Set after the open on purpose: the open needs the list too, and an earlier error would
    // replace the failure under test with a listing failure.
    fake->deviceListError = c.listErrorAfterOpen;
    EXPECT_EQ(program::stickHint(opened.error(), c.vendor, c.product, *fake), c.hint);
    // Comes after both the failed open and the hint, so anything either of them took from the fake
    // and did not give back shows up here.
    EXPECT_EQ(fake->leftovers(), std::vector<std::string>{});
}

// The hint sorts the models and names each once: sticks 1009, 1004, 1009, 1008 come out as 1004,
// 1008 and 1009. It adds --vendor when the vendor searched for differs from the stick's, as with
// 1234 against 0fcf. A node path pads bus and address to three digits, so bus 3, address 12
// becomes 003/012; if the list can't be read by then, the hint falls back to wording without a
// path. An i/o error, on the descriptor or on the claim, gets an empty hint.
INSTANTIATE_TEST_SUITE_P(
    Cases, StickHint,
    testing::Values(
        StickCase{
            "NothingPlugged", {}, 0x0fcf, 0x1008, "device not found", lookedFor1008 + noStick},
        StickCase{"OnlyOtherDevices",
                  {device(0x1d6b, 0x0002), device(0x046d, 0xc52b)},
                  0x0fcf,
                  0x1008,
                  "device not found",
                  lookedFor1008 + noStick},
        // As lsusb prints it: 1009 read as decimal is 0x03f1.
        StickCase{"OneStickOfAnotherModelThanTheProductGivenInDecimal",
                  {device(0x1d6b, 0x0002), stick(0x1009)},
                  0x0fcf,
                  1009,
                  "device not found",
                  "hint: looked for USB device 0fcf:03f1; 0fcf:1009 is present: use --product "
                  "0x1009"},
        StickCase{"TwoSticksOfOtherModels",
                  {stick(0x1009), device(0x1d6b, 0x0002), stick(0x1008)},
                  0x0fcf,
                  0x1004,
                  "device not found",
                  "hint: looked for USB device 0fcf:1004; 0fcf:1008 and 0fcf:1009 are present: "
                  "use --product 0x1008 or --product 0x1009"},
        StickCase{"ThreeModelsOneOfThemTwice",
                  {stick(0x1009), stick(0x1004), stick(0x1009), stick(0x1008)},
                  0x0fcf,
                  0x0001,
                  "device not found",
                  "hint: looked for USB device 0fcf:0001; 0fcf:1004, 0fcf:1008 and 0fcf:1009 are "
                  "present: use --product 0x1004, --product 0x1008 or --product 0x1009"},
        StickCase{"StickUnderAnotherVendorThanTheOneGiven",
                  {stick(0x1008)},
                  0x1234,
                  0x1008,
                  "device not found",
                  "hint: looked for USB device 1234:1008; 0fcf:1008 is present: use --vendor "
                  "0x0fcf --product 0x1008"},
        StickCase{
            "DevicesCannotBeListedAfterTheOpen",
            {},
            0x0fcf,
            0x1008,
            "device not found",
            lookedFor1008 + "the USB devices could not be listed: libusb: out of memory [code -11]",
            LIBUSB_ERROR_NO_MEM},
        // The open reports the unreadable device, not a missing one.
        StickCase{"UnreadableDescriptor",
                  {with(stick(0x1009), [](FakeDevice& d) { d.descriptorError = LIBUSB_ERROR_IO; })},
                  0x0fcf,
                  0x1008,
                  "libusb: i/o error [code -1]",
                  ""},
        StickCase{"InterfaceHeldByADriver",
                  {with(stick(0x1008), [](FakeDevice& d) { d.claimError = LIBUSB_ERROR_BUSY; })},
                  0x0fcf,
                  0x1008,
                  claimFailure + "libusb: device or resource busy [code -6]",
                  busyHint},
        StickCase{"ClaimFailingOtherwise",
                  {with(stick(0x1008), [](FakeDevice& d) { d.claimError = LIBUSB_ERROR_IO; })},
                  0x0fcf,
                  0x1008,
                  claimFailure + "libusb: i/o error [code -1]",
                  ""},
        // The node of the stick the open took, not of the other devices.
        StickCase{"NoPermissionOnTheNode",
                  {device(0x1d6b, 0x0002, 1, 1),
                   with(device(0x0fcf, 0x1008, 3, 12),
                        [](FakeDevice& d) { d.openError = LIBUSB_ERROR_ACCESS; }),
                   device(0x0fcf, 0x1008, 3, 13)},
                  0x0fcf,
                  0x1008,
                  "libusb: bad access [code -3]",
                  "hint: no permission on /dev/bus/usb/003/012 (see ls -l): the udev rule gives "
                  "group kolvarin access on plug; run in that group"},
        StickCase{"NoPermissionAndTheListGoneAfterTheOpen",
                  {with(stick(0x1008), [](FakeDevice& d) { d.openError = LIBUSB_ERROR_ACCESS; })},
                  0x0fcf,
                  0x1008,
                  "libusb: bad access [code -3]",
                  "hint: no permission on the stick's node under /dev/bus/usb (see ls -l): the "
                  "udev rule gives group kolvarin access on plug; run in that group",
                  LIBUSB_ERROR_IO}),
    [](const auto& p) { return testsupport::describedName(p.param.name); });

}  // namespace
