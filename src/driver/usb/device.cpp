/*
 * Searches the USB bus for a device by its IDs, opens it, and claims the one interface and the
 * endpoint pair that the byte stream runs on. Descriptors are first copied into plain structs that
 * own their data, so libusb's own copies can be freed at once. openDevice hands back the handle
 * with that summary, and claimStick then needs both: it checks the summary before it touches the
 * device and quotes it in error texts. listDevices stands apart, with a context of its own and no
 * device opened. Nothing is kept between calls; failures come back as Results, while running out
 * of memory is thrown.
 */
#include "driver/usb/device.h"

#include <algorithm>
#include <new>
#include <string>

#include "common/format.h"
#include "driver/usb/errors.h"

namespace usb {
namespace {

using common::format;

// A list as "[a b c]".
std::string listText(const std::vector<std::string>& items) {
    // An empty list gives "[]"; the space goes before each item but the first, so none trails.
    std::string text = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        text.append(i == 0 ? "" : " ").append(items[i]);
    }
    return text.append("]");
}

// Keeps the order it is given; a caller that wants sorted numbers sorts them first.
std::string listText(const std::vector<int>& numbers) {
    std::vector<std::string> items;
    items.reserve(numbers.size());
    for (int n : numbers) {
        items.push_back(std::to_string(n));
    }
    return listText(items);
}

// Vendor 0x1234, product 0x00ab, bus 1, address 5 give "vid=1234,pid=00ab,bus=1,addr=5": the IDs
// in hex without a prefix, the rest in decimal.
std::string deviceLabel(const DeviceSummary& d) {
    return format("vid=%04x,pid=%04x,bus=%d,addr=%d", d.vendor, d.product, d.bus, d.address);
}

std::string endpointAddress(std::uint8_t address) {
    return format("0x%02x", address);
}

// Address 0x81 gives "0x81(1,IN)", and 0x01 gives "0x01(1,OUT)".
std::string endpointEntry(const Endpoint& e) {
    return format("%s(%d,%s)", endpointAddress(e.address).c_str(), e.number, e.in ? "IN" : "OUT");
}

// Bit 7 of the address is the direction and the low four bits are the number, so 0x81 is number 1,
// IN, and 0x02 is number 2, OUT. The full address is kept too, because claimStick looks endpoints
// up by it.
Endpoint endpointOf(const libusb_endpoint_descriptor& d) {
    Endpoint e;
    e.address = d.bEndpointAddress;
    e.number = static_cast<std::uint8_t>(d.bEndpointAddress & 0x0f);
    e.in = (d.bEndpointAddress & LIBUSB_ENDPOINT_IN) != 0;
    e.maxPacketSize = d.wMaxPacketSize;
    e.transferType = static_cast<std::uint8_t>(d.bmAttributes & 3);
    return e;
}

// Copies everything by value, so the result outlives the libusb descriptor. A null array counts as
// empty whatever its count field says.
Config configOf(const libusb_config_descriptor& d) {
    Config config;
    config.number = d.bConfigurationValue;
    for (int i = 0; d.interface != nullptr && i < d.bNumInterfaces; ++i) {
        const libusb_interface& entry = d.interface[i];
        for (int a = 0; entry.altsetting != nullptr && a < entry.num_altsetting; ++a) {
            const libusb_interface_descriptor& alt = entry.altsetting[a];
            // Settings are grouped by the interface number they carry, not by their place in
            // libusb's array, so two entries with the same number end up in one Interface.
            auto itf =
                std::find_if(config.interfaces.begin(), config.interfaces.end(),
                             [&](const Interface& x) { return x.number == alt.bInterfaceNumber; });
            if (itf == config.interfaces.end()) {
                // Growing the vector may move its elements; taking the iterator that insert
                // returns keeps itf valid for the lines below.
                itf = config.interfaces.insert(config.interfaces.end(),
                                               Interface{alt.bInterfaceNumber, {}});
            }
            // A repeated (interface, alternate setting) pair: the first entry stands.
            if (std::any_of(
                    itf->altSettings.begin(), itf->altSettings.end(),
                    [&](const AltSetting& x) { return x.number == alt.bAlternateSetting; })) {
                continue;
            }
            AltSetting setting{alt.bAlternateSetting, {}};
            for (int e = 0; alt.endpoint != nullptr && e < alt.bNumEndpoints; ++e) {
                setting.endpoints.push_back(endpointOf(alt.endpoint[e]));
            }
            itf->altSettings.push_back(std::move(setting));
        }
    }
    return config;
}

// All or nothing: one unreadable configuration fails the whole summary, and openDevice then passes
// over that device.
common::Result<DeviceSummary> readSummary(LibusbApi& api, libusb_device* dev) {
    libusb_device_descriptor desc{};
    if (int r = api.getDeviceDescriptor(dev, &desc); r != 0) {
        return libusbError(r);
    }
    DeviceSummary summary;
    summary.vendor = desc.idVendor;
    summary.product = desc.idProduct;
    summary.bus = api.getBusNumber(dev);
    summary.address = api.getDeviceAddress(dev);
    for (int i = 0; i < desc.bNumConfigurations; ++i) {
        libusb_config_descriptor* raw = nullptr;
        // The argument i is a position from 0, not the configuration's own number; configOf takes
        // that number from the descriptor.
        if (int r = api.getConfigDescriptor(dev, static_cast<std::uint8_t>(i), &raw); r != 0) {
            return libusbError(r);
        }
        // Owns the raw descriptor for this round of the loop, so it is freed even if copying it
        // throws.
        ConfigDescriptorPtr config(raw, {&api});
        if (config) {
            summary.configs.push_back(configOf(*config));
        }
    }
    return summary;
}

using ContextPtr = ApiPtr<libusb_context, &LibusbApi::exit>;

// Every device libusb lists on ctx, each referenced once; they are
// unreferenced as the vector goes.
common::Result<std::vector<DeviceRef>> listedDevices(LibusbApi& api, libusb_context* ctx) {
    libusb_device** list = nullptr;
    // A negative count is a libusb error code, and no list has been handed out then.
    ssize_t count = api.getDeviceList(ctx, &list);
    if (count < 0) {
        return libusbError(static_cast<int>(count));
    }
    std::vector<DeviceRef> devices;
    try {
        // With all the room made here, the loop below cannot fail halfway with some references
        // handed over and some not. If this allocation fails, no reference has an owner yet, so
        // the list is freed with 1, which drops them all.
        devices.reserve(static_cast<std::size_t>(count));
    } catch (const std::bad_alloc&) {
        api.freeDeviceList(list, 1);
        throw;
    }
    for (ssize_t i = 0; list != nullptr && i < count; ++i) {
        devices.emplace_back(list[i], ApiDeleter<libusb_device, &LibusbApi::unrefDevice>{&api});
    }
    if (list != nullptr) {
        // The 0 frees only the array: the references now belong to devices, and dropping them here
        // as well would release each one twice.
        api.freeDeviceList(list, 0);
    }
    return devices;
}

// A libusb call that waits for a control request on the device: the kernel
// holds the device for it, so libusb's events wait meanwhile.
template <class Call>
int whileHeld(Context& ctx, const Call& call) {
    ctx.hold();
    // The result is kept until events have resumed, so a failed call lets them go on just as a
    // successful one does.
    const int r = call();
    ctx.resume();
    return r;
}

}  // namespace

common::Result<OpenedDevice> openDevice(Context& ctx, std::uint16_t vid, std::uint16_t pid) {
    LibusbApi& api = ctx.api();
    // Every listed device is unreferenced once when the search ends; the
    // opened one stays referenced through its handle.
    auto devices = listedDevices(api, ctx.get());
    if (!devices) {
        return devices.error();
    }

    // The latest failure replaces earlier ones. It counts only if no handle is obtained: when the
    // first device is unreadable and the second matches and opens, the call succeeds.
    std::optional<common::Error> remembered;
    DeviceHandlePtr handle(nullptr, {&api});
    DeviceSummary found;
    for (const DeviceRef& dev : *devices) {
        // The summary is read before the IDs are compared, so an unreadable device of any kind
        // leaves its error behind. "device not found" therefore means that every listed device was
        // read and none matched.
        auto summary = readSummary(api, dev.get());
        if (!summary) {
            remembered = summary.error();
            continue;
        }
        if (summary->vendor != vid || summary->product != pid) {
            continue;
        }
        // Only the first match is taken, even when it cannot be opened.
        libusb_device_handle* raw = nullptr;
        if (int r = api.open(dev.get(), &raw); r != 0) {
            remembered = libusbError(r);
        } else {
            handle.reset(raw);
            found = std::move(summary.value());
        }
        break;
    }
    devices->clear();

    if (!handle) {
        return remembered ? *remembered
                          : common::Error("device not found", common::Error::Kind::NotFound);
    }
    return OpenedDevice{std::move(handle), std::move(found)};
}

common::Result<std::vector<DeviceId>> listDevices(LibusbApi& api) {
    libusb_context* raw = nullptr;
    if (int r = api.init(&raw); r != 0) {
        return libusbError(r);
    }
    // Declared before the device list, so it is destroyed after it: the devices must be
    // unreferenced before their context exits.
    const ContextPtr ctx(raw, {&api});
    auto devices = listedDevices(api, ctx.get());
    if (!devices) {
        return devices.error();
    }
    std::vector<DeviceId> ids;
    ids.reserve(devices->size());
    for (const DeviceRef& dev : *devices) {
        libusb_device_descriptor desc{};
        // Only the device descriptor is read here, so a device with an unreadable configuration,
        // which openDevice would skip, is still listed.
        if (api.getDeviceDescriptor(dev.get(), &desc) != 0) {
            continue;
        }
        ids.push_back(DeviceId{desc.idVendor, desc.idProduct, api.getBusNumber(dev.get()),
                               api.getDeviceAddress(dev.get())});
    }
    return ids;
}

// Works in a fixed order: settle the configuration, find interface and setting in the summary,
// claim, select the setting, find the endpoints. Failures before the claim have nothing to undo;
// those after it release interface 0. Each wrap adds the larger step that the inner error spoiled.
common::Result<Endpoints> claimStick(Context& ctx, libusb_device_handle* h,
                                     const DeviceSummary& summary) {
    LibusbApi& api = ctx.api();
    const std::string label = deviceLabel(summary);

    int n = 0;
    if (int r = api.getConfiguration(h, &n); r != 0) {
        return libusbError(r).wrap("failed to get active config number of device " + label);
    }
    const std::string configFailure =
        format("failed to claim config %d of device %s", n, label.c_str());
    auto config = std::find_if(summary.configs.begin(), summary.configs.end(),
                               [&](const Config& c) { return c.number == n; });
    if (config == summary.configs.end()) {
        std::vector<int> ids;
        for (const Config& c : summary.configs) {
            ids.push_back(c.number);
        }
        // Sorted so that the text does not depend on the order of the descriptors.
        std::sort(ids.begin(), ids.end());
        return common::Error(
                   format("configuration id %d not found in the descriptor of the device. "
                          "Available config ids: %s",
                          n, listText(ids).c_str()))
            .wrap("device " + label)
            .wrap(configFailure);
    }
    // Asks again and sets the configuration only if it has changed from n meanwhile, since
    // libusb's call resets the device's USB state even when the value is already active. This has
    // to come before the claim: libusb refuses to change the configuration while an interface is
    // claimed.
    int again = 0;
    if (int r = api.getConfiguration(h, &again); r != 0) {
        return libusbError(r)
            .wrap("failed to query active config of the device " + label)
            .wrap(configFailure);
    }
    if (again != n) {
        const int r = whileHeld(ctx, [&] { return api.setConfiguration(h, n); });
        if (r != 0) {
            return libusbError(r)
                .wrap(format("failed to set active config %d for the device %s", n, label.c_str()))
                .wrap(configFailure);
        }
    }

    const std::string configLabel = format("%s,config=%d", label.c_str(), n);
    const std::string interfaceFailure =
        format("failed to select interface #%d alternate setting %d of config %d of device %s", 0,
               0, n, label.c_str());
    const std::string descriptorFailure = "descriptor of interface (0, 0) in " + configLabel;
    auto itf = std::find_if(config->interfaces.begin(), config->interfaces.end(),
                            [](const Interface& i) { return i.number == 0; });
    if (itf == config->interfaces.end()) {
        std::vector<int> numbers;
        for (const Interface& i : config->interfaces) {
            numbers.push_back(i.number);
        }
        return common::Error("interface 0 not found, available interface numbers: " +
                             listText(numbers))
            .wrap(descriptorFailure)
            .wrap(interfaceFailure);
    }
    auto alt = std::find_if(itf->altSettings.begin(), itf->altSettings.end(),
                            [](const AltSetting& a) { return a.number == 0; });
    if (alt == itf->altSettings.end()) {
        std::vector<int> numbers;
        for (const AltSetting& a : itf->altSettings) {
            numbers.push_back(a.number);
        }
        return common::Error(format("alternate setting 0 not found for Interface %d (%d alternate "
                                    "settings), available alt settings: %s",
                                    itf->number, static_cast<int>(itf->altSettings.size()),
                                    listText(numbers).c_str()))
            .wrap(descriptorFailure)
            .wrap(interfaceFailure);
    }
    // libusb selects an alternate setting only on an interface this handle has claimed, so the
    // claim goes first.
    if (int r = api.claimInterface(h, 0); r != 0) {
        return libusbError(r)
            .wrap("failed to claim interface 0 on " + configLabel)
            .wrap(interfaceFailure);
    }
    // A lone setting must be 0, as the search above found it, and is active already, so the
    // control request is spared. configOf dropped duplicates, so the size counts distinct
    // settings.
    if (itf->altSettings.size() > 1) {
        const int r = whileHeld(ctx, [&] { return api.setInterfaceAltSetting(h, 0, 0); });
        if (r != 0) {
            api.releaseInterface(h, 0);
            return libusbError(r)
                .wrap("failed to set alternate config 0 on interface 0 of " + configLabel)
                .wrap(interfaceFailure);
        }
    }

    const std::string interfaceLabel = configLabel + ",if=0,alt=0";
    // Matches the whole address, direction bit included, so an OUT endpoint 1 does not answer for
    // 0x81. It returns a copy, which does not depend on the summary's lifetime.
    auto find = [&](std::uint8_t address) -> common::Result<Endpoint> {
        for (const Endpoint& e : alt->endpoints) {
            if (e.address == address) {
                if (e.transferType != LIBUSB_TRANSFER_TYPE_BULK &&
                    e.transferType != LIBUSB_TRANSFER_TYPE_INTERRUPT) {
                    return common::Error(format("%s endpoint %s is neither bulk nor interrupt",
                                                interfaceLabel.c_str(),
                                                endpointAddress(address).c_str()));
                }
                return e;
            }
        }
        std::vector<std::string> entries;
        for (const Endpoint& e : alt->endpoints) {
            entries.push_back(endpointEntry(e));
        }
        // Entries sort as text, and the two-digit hex at their start makes that the order of the
        // addresses.
        std::sort(entries.begin(), entries.end());
        return common::Error(format(
            "%s does not have endpoint with address %s. Available endpoints: %s",
            interfaceLabel.c_str(), endpointAddress(address).c_str(), listText(entries).c_str()));
    };
    // If 0x01 is missing, in takes over that error and 0x81 is not looked for, so the one check
    // below covers both endpoints.
    auto out = find(0x01);
    auto in = out ? find(0x81) : out;
    if (!in) {
        api.releaseInterface(h, 0);
        return in.error();
    }
    // On success the interface stays claimed on the handle, ready for transfers.
    return Endpoints{*out, *in};
}

}  // namespace usb
