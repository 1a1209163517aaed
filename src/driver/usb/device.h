#pragma once

#include <cstdint>
#include <vector>

#include "common/result.h"
#include "driver/usb/context.h"
#include "driver/usb/libusb_api.h"

// Finding, opening and claiming the stick. Error policy: every failure is
// returned with its text; what a failing call acquired is released again.
namespace usb {

// What the transport keeps of an endpoint descriptor.
struct Endpoint {
    std::uint8_t address = 0;
    std::uint8_t number = 0;  // address & 0x0f
    bool in = false;          // bit 7 of the address
    std::uint16_t maxPacketSize = 0;
    std::uint8_t transferType = 0;  // bmAttributes & 3: control, isochronous, bulk, interrupt
};

struct AltSetting {
    int number = 0;
    std::vector<Endpoint> endpoints;
};

struct Interface {
    int number = 0;
    std::vector<AltSetting> altSettings;
};

struct Config {
    int number = 0;  // bConfigurationValue
    std::vector<Interface> interfaces;
};

// The descriptors read while searching, kept for claiming and error texts.
struct DeviceSummary {
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    int bus = 0;
    int address = 0;
    std::vector<Config> configs;
};

struct Endpoints {
    Endpoint out;
    Endpoint in;
};

struct OpenedDevice {
    DeviceHandlePtr handle;
    DeviceSummary summary;
};

// Opens the first device with these IDs on ctx; "device not found" (kind
// NotFound) when there is none, else the last error met while looking.
common::Result<OpenedDevice> openDevice(Context& ctx, std::uint16_t vid, std::uint16_t pid);

// A device as the bus lists it.
struct DeviceId {
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    int bus = 0;
    int address = 0;
};

// Every device that libusb lists, in its order, through a context of its own
// (made and exited here, no loop needed); a device whose descriptor cannot be
// read is left out. Opens nothing.
common::Result<std::vector<DeviceId>> listDevices(LibusbApi& api);

// Takes the active configuration and interface 0, alternate setting 0, and
// finds endpoints 0x01 and 0x81 there. No kernel driver is detached: a bound
// driver makes the claim fail. The calls that wait for a control request
// (setting the configuration or the alternate setting, which a stick seldom
// needs) run in place with ctx's events held: the transport is not started
// yet, so nothing else waits for the loop. On failure interface 0 is released.
common::Result<Endpoints> claimStick(Context& ctx, libusb_device_handle* handle,
                                     const DeviceSummary& summary);

}  // namespace usb
