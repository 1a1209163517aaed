#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/stream.h"
#include "driver/usb/context.h"
#include "driver/usb/libusb_api.h"
#include "loop/condition.h"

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

// An opened USB device: its handle, its claims and the transfers in flight.
// Thread-safe: transfer() and close() from any thread or fiber; in a fiber
// their waits give the loop's thread back.
class Device {
  public:
    // Opens the first device with these IDs on the context.
    static common::Result<std::shared_ptr<Device>> open(const std::shared_ptr<Context>& ctx,
                                                        std::uint16_t vid, std::uint16_t pid);

    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    ~Device();

    // Takes the active configuration and interface 0, alternate setting 0,
    // and finds endpoints 0x01 and 0x81 there. Called once, before sharing.
    common::Result<Endpoints> claim();

    // One transfer on the endpoint through slot, waited for. timeoutMs 0
    // waits as long as it takes. A stalled endpoint has its halt cleared
    // before the stall is reported, so the next transfer can go through.
    common::IoResult transfer(Transfer& slot, const Endpoint& endpoint, std::uint8_t* data,
                              std::size_t length, unsigned timeoutMs);

    // Cancels transfers in flight and waits for them, releases interface 0
    // and the configuration, closes the handle. Idempotent.
    void close();

    const DeviceSummary& summary() const noexcept { return summary_; }
    const std::shared_ptr<Context>& context() const noexcept { return ctx_; }

  private:
    Device(std::shared_ptr<Context> ctx, DeviceHandlePtr handle, DeviceSummary summary);
    void forgetConfig();
    int clearHalt(std::uint8_t endpoint);
    // A libusb call that waits for a control request on the device (up to
    // the kernel's 5 s), made on a helper thread while the caller waits as a
    // fiber does. The kernel holds the device for it, so meanwhile nothing
    // else is asked of the device. nullopt when the device is being closed.
    template <class Call>
    std::optional<int> offLoop(const Call& call);

    std::shared_ptr<Context> ctx_;
    const DeviceSummary summary_;

    std::mutex mu_;
    loop::Condition changed_;  // inFlight_ fell to 0, blocking_ ended, or a close began or ended
    DeviceHandlePtr handle_;   // guarded by mu_; empty once closed
    bool closing_ = false;     // guarded by mu_
    bool closed_ = false;      // guarded by mu_
    std::optional<int> claimedConfig_;  // guarded by mu_
    bool interfaceClaimed_ = false;     // guarded by mu_
    std::size_t inFlight_ = 0;          // guarded by mu_
    bool blocking_ = false;             // guarded by mu_; an offLoop() call runs
};

}  // namespace usb
