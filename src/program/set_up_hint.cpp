/*
 * Turns the error of a failed start into a hint for whoever runs the program, chosen by the
 * error's kind. For a missing stick or a refused one, stickHint lists the USB devices through the
 * given api, to name what is present or the node to look at; a busy stick gets a fixed text. If
 * that listing fails, the hint is still returned with less detail. bluetoothHint answers just for
 * a missing adapter.
 */
#include "program/set_up_hint.h"

#include <algorithm>
#include <vector>

#include "common/format.h"
#include "driver/usb/device.h"

namespace program {

namespace {

using common::format;
using Kind = common::Error::Kind;

// Zero-padded to four hex digits each, as lsusb shows them: 0x0fcf and 0x1008 give "0fcf:1008".
std::string usbId(std::uint16_t vendor, std::uint16_t product) {
    return format("%04x:%04x", vendor, product);
}

// The options that take a present stick; the 0x form, since a bare number
// is read as decimal.
std::string optionsFor(const usb::DeviceId& stick, std::uint16_t vendor) {
    std::string options;
    // The vendor is named only when the one looked for differs: a stick 0fcf:1008 gives "--vendor
    // 0x0fcf --product 0x1008" after a search for vendor 0x1234, but "--product 0x1008" after one
    // for 0x0fcf.
    if (stick.vendor != vendor) {
        options = format("--vendor 0x%04x ", stick.vendor);
    }
    return options + format("--product 0x%04x", stick.product);
}

// "a", "a and b", "a, b and c".
std::string joined(const std::vector<std::string>& items, const char* last) {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            text.append(i + 1 == items.size() ? last : ", ");
        }
        text.append(items[i]);
    }
    return text;
}

std::string notFoundHint(std::uint16_t vendor, std::uint16_t product, usb::LibusbApi& api) {
    std::string hint = "hint: looked for USB device " + usbId(vendor, product) + "; ";
    auto listed = usb::listDevices(api);
    if (!listed) {
        return hint + "the USB devices could not be listed: " + listed.error().text();
    }
    std::vector<usb::DeviceId> sticks;
    for (const usb::DeviceId& d : *listed) {
        // Compared with the ANT vendor rather than the one looked for, so a stick is still found
        // when --vendor itself was wrong.
        if (d.vendor == antStickVendor) {
            sticks.push_back(d);
        }
    }
    if (sticks.empty()) {
        return hint + format("no ANT stick (USB vendor %04x) is plugged in", antStickVendor);
    }
    // One entry per model: two sticks of one model take the same options.
    std::sort(sticks.begin(), sticks.end(),
              [](const usb::DeviceId& a, const usb::DeviceId& b) { return a.product < b.product; });
    // std::unique drops only neighbouring duplicates, so the sort has to come first. The product
    // alone is enough to compare, as the entries left share one vendor.
    sticks.erase(std::unique(sticks.begin(), sticks.end(),
                             [](const usb::DeviceId& a, const usb::DeviceId& b) {
                                 return a.product == b.product;
                             }),
                 sticks.end());
    std::vector<std::string> ids;
    std::vector<std::string> options;
    for (const usb::DeviceId& s : sticks) {
        ids.push_back(usbId(s.vendor, s.product));
        options.push_back(optionsFor(s, vendor));
    }
    // Both lists follow the order of sticks, so IDs and options match up: products 1008 and 1009
    // read "0fcf:1008 and 0fcf:1009 are present: use --product 0x1008 or --product 0x1009".
    return hint + joined(ids, " and ") + (sticks.size() == 1 ? " is" : " are") + " present: use " +
           joined(options, " or ");
}

std::string noAccessHint(std::uint16_t vendor, std::uint16_t product, usb::LibusbApi& api) {
    // This general wording stays when the listing fails or no longer has the stick.
    std::string node = "the stick's node under /dev/bus/usb";
    if (auto listed = usb::listDevices(api)) {
        // The one the open took: the first with the IDs.
        auto stick = std::find_if(listed->begin(), listed->end(), [&](const usb::DeviceId& d) {
            return d.vendor == vendor && d.product == product;
        });
        if (stick != listed->end()) {
            // Bus 1, address 7 gives /dev/bus/usb/001/007.
            node = format("/dev/bus/usb/%03d/%03d", stick->bus, stick->address);
        }
    }
    return "hint: no permission on " + node +
           " (see ls -l): the udev rule gives group kolvarin access on plug; run in that group";
}

}  // namespace

std::string stickHint(const common::Error& openFailure, std::uint16_t vendor, std::uint16_t product,
                      usb::LibusbApi& api) {
    switch (openFailure.kind()) {
        case Kind::NotFound:
            return notFoundHint(vendor, product, api);
        case Kind::Busy:
            return "hint: usb_serial_simple or another program holds the stick: replug it (the "
                   "udev rule frees it) or run modprobe -r usb_serial_simple";
        case Kind::NoAccess:
            return noAccessHint(vendor, product, api);
        default:
            return {};
    }
}

std::string bluetoothHint(const common::Error& failure, const std::string& adapter) {
    if (failure.kind() == Kind::NotFound) {
        return "hint: bluetoothd has no adapter " + adapter +
               ": check bluetoothctl list, hciconfig -a and rfkill list";
    }
    return {};
}

}  // namespace program
