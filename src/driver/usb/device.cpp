#include "driver/usb/device.h"

#include <pthread.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <new>
#include <thread>

#include "driver/usb/errors.h"

namespace usb {
namespace {

__attribute__((format(printf, 1, 2))) std::string format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list again;
    va_copy(again, args);
    int size = std::vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    std::string text(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
    if (size > 0) {
        (void)std::vsnprintf(text.data(), text.size() + 1, fmt, again);
    }
    va_end(again);
    return text;
}

// A list as "[a b c]".
std::string listText(const std::vector<std::string>& items) {
    std::string text = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        text.append(i == 0 ? "" : " ").append(items[i]);
    }
    return text.append("]");
}

std::string listText(const std::vector<int>& numbers) {
    std::vector<std::string> items;
    items.reserve(numbers.size());
    for (int n : numbers) {
        items.push_back(std::to_string(n));
    }
    return listText(items);
}

std::string deviceLabel(const DeviceSummary& d) {
    return format("vid=%04x,pid=%04x,bus=%d,addr=%d", d.vendor, d.product, d.bus, d.address);
}

std::string endpointAddress(std::uint8_t address) {
    return format("0x%02x", address);
}

std::string endpointEntry(const Endpoint& e) {
    return format("%s(%d,%s)", endpointAddress(e.address).c_str(), e.number, e.in ? "IN" : "OUT");
}

Endpoint endpointOf(const libusb_endpoint_descriptor& d) {
    Endpoint e;
    e.address = d.bEndpointAddress;
    e.number = static_cast<std::uint8_t>(d.bEndpointAddress & 0x0f);
    e.in = (d.bEndpointAddress & LIBUSB_ENDPOINT_IN) != 0;
    e.maxPacketSize = d.wMaxPacketSize;
    e.transferType = static_cast<std::uint8_t>(d.bmAttributes & 3);
    return e;
}

Config configOf(const libusb_config_descriptor& d) {
    Config config;
    config.number = d.bConfigurationValue;
    for (int i = 0; d.interface != nullptr && i < d.bNumInterfaces; ++i) {
        const libusb_interface& entry = d.interface[i];
        for (int a = 0; entry.altsetting != nullptr && a < entry.num_altsetting; ++a) {
            const libusb_interface_descriptor& alt = entry.altsetting[a];
            auto itf =
                std::find_if(config.interfaces.begin(), config.interfaces.end(),
                             [&](const Interface& x) { return x.number == alt.bInterfaceNumber; });
            if (itf == config.interfaces.end()) {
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
        if (int r = api.getConfigDescriptor(dev, static_cast<std::uint8_t>(i), &raw); r != 0) {
            return libusbError(r);
        }
        ConfigDescriptorPtr config(raw, {&api});
        if (config) {
            summary.configs.push_back(configOf(*config));
        }
    }
    return summary;
}

// Runs call on a thread of its own and waits for its result; a fiber gives
// the loop's thread back meanwhile. What crosses: call, with the device
// handle and its arguments, and the result back, written before done is set
// and read after done is seen.
template <class Call>
int runOnHelper(const Call& call) noexcept {
    loop::OneShot done;
    int result = LIBUSB_ERROR_OTHER;
    std::thread helper;
    try {
        helper = std::thread([&] {
            (void)pthread_setname_np(pthread_self(), "bridge-usb");
            try {
                result = call();
            } catch (...) {
                result = LIBUSB_ERROR_OTHER;  // nothing may escape the thread
            }
            done.set();
        });
    } catch (...) {
        return LIBUSB_ERROR_NO_MEM;  // no thread to be had
    }
    done.wait();
    helper.join();  // it has set done: only its return is left
    return result;
}

}  // namespace

common::Result<std::shared_ptr<Device>> Device::open(const std::shared_ptr<Context>& ctx,
                                                     std::uint16_t vid, std::uint16_t pid) {
    LibusbApi& api = ctx->api();
    libusb_device** list = nullptr;
    ssize_t count = api.getDeviceList(ctx->get(), &list);
    if (count < 0) {
        return libusbError(static_cast<int>(count));
    }
    // Every listed device is unreferenced once when the search ends; the
    // opened one stays referenced through its handle.
    std::vector<DeviceRef> devices;
    try {
        devices.reserve(static_cast<std::size_t>(count));
    } catch (const std::bad_alloc&) {
        api.freeDeviceList(list, 1);
        throw;
    }
    for (ssize_t i = 0; list != nullptr && i < count; ++i) {
        devices.emplace_back(list[i], ApiDeleter<libusb_device, &LibusbApi::unrefDevice>{&api});
    }
    if (list != nullptr) {
        api.freeDeviceList(list, 0);
    }

    std::optional<common::Error> remembered;
    DeviceHandlePtr handle(nullptr, {&api});
    DeviceSummary found;
    for (const DeviceRef& dev : devices) {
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
    devices.clear();

    if (!handle) {
        return remembered ? *remembered : common::Error("device not found");
    }
    std::shared_ptr<Device> device(new Device(ctx, std::move(handle), std::move(found)));
    ctx->deviceOpened(*device);
    return device;
}

Device::Device(std::shared_ptr<Context> ctx, DeviceHandlePtr handle, DeviceSummary summary)
    : ctx_(std::move(ctx)), summary_(std::move(summary)), handle_(std::move(handle)) {}

Device::~Device() {
    close();
}

template <class Call>
std::optional<int> Device::offLoop(const Call& call) {
    libusb_device_handle* h = nullptr;
    {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [this] { return !blocking_ || closing_; });
        if (!handle_ || closing_) {
            return std::nullopt;
        }
        blocking_ = true;
        h = handle_.get();
    }
    LibusbApi& api = ctx_->api();
    const bool held = ctx_->holdEvents();
    const int result = runOnHelper([&] { return call(api, h); });
    if (held) {
        ctx_->resumeEvents();
    }
    {
        std::lock_guard lock(mu_);
        blocking_ = false;
    }
    changed_.notifyAll();
    return result;
}

void Device::forgetConfig() {
    std::lock_guard lock(mu_);
    claimedConfig_.reset();
}

common::Result<Endpoints> Device::claim() {
    LibusbApi& api = ctx_->api();
    libusb_device_handle* h = handle_.get();
    const std::string label = deviceLabel(summary_);

    int n = 0;
    if (int r = api.getConfiguration(h, &n); r != 0) {
        return libusbError(r).wrap("failed to get active config number of device " + label);
    }
    const std::string configFailure =
        format("failed to claim config %d of device %s", n, label.c_str());
    auto config = std::find_if(summary_.configs.begin(), summary_.configs.end(),
                               [&](const Config& c) { return c.number == n; });
    if (config == summary_.configs.end()) {
        std::vector<int> ids;
        for (const Config& c : summary_.configs) {
            ids.push_back(c.number);
        }
        std::sort(ids.begin(), ids.end());
        return common::Error(
                   format("configuration id %d not found in the descriptor of the device. "
                          "Available config ids: %s",
                          n, listText(ids).c_str()))
            .wrap("device " + label)
            .wrap(configFailure);
    }
    // No kernel driver is detached: a bound driver makes the claim fail.
    int again = 0;
    if (int r = api.getConfiguration(h, &again); r != 0) {
        return libusbError(r)
            .wrap("failed to query active config of the device " + label)
            .wrap(configFailure);
    }
    if (again != n) {
        const int r = offLoop([n](LibusbApi& lib, libusb_device_handle* dev) {
                          return lib.setConfiguration(dev, n);
                      }).value_or(LIBUSB_ERROR_NO_DEVICE);
        if (r != 0) {
            return libusbError(r)
                .wrap(format("failed to set active config %d for the device %s", n, label.c_str()))
                .wrap(configFailure);
        }
    }
    {
        std::lock_guard lock(mu_);
        claimedConfig_ = n;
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
        forgetConfig();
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
        forgetConfig();
        return common::Error(format("alternate setting 0 not found for Interface %d (%d alternate "
                                    "settings), available alt settings: %s",
                                    itf->number, static_cast<int>(itf->altSettings.size()),
                                    listText(numbers).c_str()))
            .wrap(descriptorFailure)
            .wrap(interfaceFailure);
    }
    if (int r = api.claimInterface(h, 0); r != 0) {
        forgetConfig();
        return libusbError(r)
            .wrap("failed to claim interface 0 on " + configLabel)
            .wrap(interfaceFailure);
    }
    if (itf->altSettings.size() > 1) {
        const int r = offLoop([](LibusbApi& lib, libusb_device_handle* dev) {
                          return lib.setInterfaceAltSetting(dev, 0, 0);
                      }).value_or(LIBUSB_ERROR_NO_DEVICE);
        if (r != 0) {
            api.releaseInterface(h, 0);
            forgetConfig();
            return libusbError(r)
                .wrap("failed to set alternate config 0 on interface 0 of " + configLabel)
                .wrap(interfaceFailure);
        }
    }
    {
        std::lock_guard lock(mu_);
        interfaceClaimed_ = true;
    }

    const std::string interfaceLabel = configLabel + ",if=0,alt=0";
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
        std::sort(entries.begin(), entries.end());
        return common::Error(format(
            "%s does not have endpoint with address %s. Available endpoints: %s",
            interfaceLabel.c_str(), endpointAddress(address).c_str(), listText(entries).c_str()));
    };
    auto out = find(0x01);
    if (!out) {
        return out.error();
    }
    auto in = find(0x81);
    if (!in) {
        return in.error();
    }
    return Endpoints{*out, *in};
}

common::IoResult Device::transfer(Transfer& slot, const Endpoint& endpoint, std::uint8_t* data,
                                  std::size_t length, unsigned timeoutMs) {
    libusb_transfer* t = nullptr;
    {
        std::unique_lock lock(mu_);
        // Submitted beside a blocking call, it would wait in the kernel with the loop.
        changed_.wait(lock, [this] { return !blocking_ || closing_; });
        if (!handle_ || closing_) {
            return {0, deviceClosed()};
        }
        if (!slot.raw_) {
            slot.raw_.reset(ctx_->api().allocTransfer(0));
            if (!slot.raw_) {
                return {0, common::Error("usb: cannot allocate a transfer")};
            }
        }
        t = slot.raw_.get();
        // The caller's buffer is the transfer's buffer: the caller waits until
        // libusb is done with it.
        t->dev_handle = handle_.get();
        t->endpoint = endpoint.address;
        t->type = endpoint.transferType;
        t->timeout = timeoutMs;
        t->buffer = data;
        t->length = static_cast<int>(std::min<std::size_t>(length, INT_MAX));
        t->flags = 0;
        t->num_iso_packets = 0;
        t->callback = &Transfer::onDone;
        t->user_data = &slot;
        t->actual_length = 0;
        slot.done_.emplace();
        ++inFlight_;
        if (auto failed = ctx_->submit(slot)) {
            if (--inFlight_ == 0) {
                changed_.notifyAll();
            }
            return {0, std::move(failed)};
        }
    }
    slot.done_->wait();
    {
        std::lock_guard lock(mu_);
        ctx_->untrack(slot);
        if (--inFlight_ == 0) {
            changed_.notifyAll();
        }
    }
    auto count = static_cast<std::size_t>(std::clamp(t->actual_length, 0, t->length));
    if (t->status == LIBUSB_TRANSFER_COMPLETED) {
        return {count, std::nullopt};
    }
    if (auto failed = ctx_->failure()) {
        return {count, std::move(failed)};  // ended by the failure of event handling
    }
    common::Error error = transferError(t->status);
    if (t->status == LIBUSB_TRANSFER_STALL) {
        // A halted endpoint stalls every transfer until the halt is cleared.
        if (int r = clearHalt(endpoint.address); r != 0) {
            error = libusbError(r).wrap(error.text() + ", then clearing the halt failed");
        }
    }
    return {count, std::move(error)};
}

int Device::clearHalt(std::uint8_t endpoint) {
    // The kernel's clear-halt also resets the host's data toggle of the
    // endpoint; a CLEAR_FEATURE sent as a plain control transfer would not.
    return offLoop([endpoint](LibusbApi& lib, libusb_device_handle* dev) {
               return lib.clearHalt(dev, endpoint);
           })
        .value_or(0);  // nothing to mend on a device being closed
}

void Device::close() {
    std::unique_lock lock(mu_);
    if (closing_) {
        changed_.wait(lock, [this] { return closed_; });  // another close is at it
        return;
    }
    if (!handle_) {
        return;
    }
    LibusbApi& api = ctx_->api();
    // A reader still waiting is woken with the cancelled status; libusb may
    // not close a handle with transfers outstanding.
    closing_ = true;
    changed_.notifyAll();  // a call or transfer waiting for its turn gives up
    // A cancel beside a blocking call would wait in the kernel with the loop.
    changed_.wait(lock, [this] { return !blocking_; });
    ctx_->cancel(handle_.get());
    changed_.wait(lock, [this] { return inFlight_ == 0; });
    const bool release = interfaceClaimed_;
    interfaceClaimed_ = false;
    claimedConfig_.reset();
    DeviceHandlePtr handle = std::move(handle_);
    lock.unlock();
    // Outside the lock: closing may wait for the loop to let go of a descriptor.
    if (release) {
        api.releaseInterface(handle.get(), 0);
    }
    handle.reset();
    ctx_->deviceClosed(*this);
    lock.lock();
    closed_ = true;
    changed_.notifyAll();
}

}  // namespace usb
