#include "driver/usb/libusb_api.h"

namespace usb {
namespace {

class SystemLibusb final : public LibusbApi {
  public:
    int init(libusb_context** ctx) override { return libusb_init(ctx); }
    void exit(libusb_context* ctx) override { libusb_exit(ctx); }
    [[gnu::hot]] int handleEventsTimeoutCompleted(libusb_context* ctx, timeval* tv,
                                                  int* completed) override {
        return libusb_handle_events_timeout_completed(ctx, tv, completed);
    }
    const libusb_pollfd** getPollfds(libusb_context* ctx) override {
        return libusb_get_pollfds(ctx);
    }
    void freePollfds(const libusb_pollfd** pollfds) override { libusb_free_pollfds(pollfds); }
    void setPollfdNotifiers(libusb_context* ctx, libusb_pollfd_added_cb added,
                            libusb_pollfd_removed_cb removed, void* userData) override {
        libusb_set_pollfd_notifiers(ctx, added, removed, userData);
    }
    int pollfdsHandleTimeouts(libusb_context* ctx) override {
        return libusb_pollfds_handle_timeouts(ctx);
    }
    int getNextTimeout(libusb_context* ctx, timeval* tv) override {
        return libusb_get_next_timeout(ctx, tv);
    }

    ssize_t getDeviceList(libusb_context* ctx, libusb_device*** list) override {
        return libusb_get_device_list(ctx, list);
    }
    // A nonzero unrefDevices also drops the list's reference on each device. The interface has no
    // call to add a reference, so a device kept beyond the list needs 0 here and an unrefDevice of
    // its own, as DeviceRef gives.
    void freeDeviceList(libusb_device** list, int unrefDevices) override {
        libusb_free_device_list(list, unrefDevices);
    }
    void unrefDevice(libusb_device* dev) override { libusb_unref_device(dev); }
    int getDeviceDescriptor(libusb_device* dev, libusb_device_descriptor* desc) override {
        return libusb_get_device_descriptor(dev, desc);
    }
    std::uint8_t getBusNumber(libusb_device* dev) override { return libusb_get_bus_number(dev); }
    std::uint8_t getDeviceAddress(libusb_device* dev) override {
        return libusb_get_device_address(dev);
    }
    // index is a position counted from 0, whereas setConfiguration takes the configuration's own
    // value; the two numbers may differ.
    int getConfigDescriptor(libusb_device* dev, std::uint8_t index,
                            libusb_config_descriptor** config) override {
        return libusb_get_config_descriptor(dev, index, config);
    }
    void freeConfigDescriptor(libusb_config_descriptor* config) override {
        libusb_free_config_descriptor(config);
    }

    int open(libusb_device* dev, libusb_device_handle** handle) override {
        return libusb_open(dev, handle);
    }
    void close(libusb_device_handle* handle) override { libusb_close(handle); }
    int getConfiguration(libusb_device_handle* handle, int* config) override {
        return libusb_get_configuration(handle, config);
    }
    int setConfiguration(libusb_device_handle* handle, int config) override {
        return libusb_set_configuration(handle, config);
    }
    int claimInterface(libusb_device_handle* handle, int interface) override {
        return libusb_claim_interface(handle, interface);
    }
    int releaseInterface(libusb_device_handle* handle, int interface) override {
        return libusb_release_interface(handle, interface);
    }
    int setInterfaceAltSetting(libusb_device_handle* handle, int interface, int alt) override {
        return libusb_set_interface_alt_setting(handle, interface, alt);
    }
    // The endpoint address includes the direction bit: 0x81 is endpoint 1 towards the host, 0x01
    // the one away from it.
    int clearHalt(libusb_device_handle* handle, unsigned char endpoint) override {
        return libusb_clear_halt(handle, endpoint);
    }

    libusb_transfer* allocTransfer(int isoPackets) override {
        return libusb_alloc_transfer(isoPackets);
    }
    void freeTransfer(libusb_transfer* transfer) override { libusb_free_transfer(transfer); }
    [[gnu::hot]] int submitTransfer(libusb_transfer* transfer) override {
        return libusb_submit_transfer(transfer);
    }
    int cancelTransfer(libusb_transfer* transfer) override {
        return libusb_cancel_transfer(transfer);
    }
};

}  // namespace

// The static holds a reference too, so the forwarder outlives callers that drop theirs; deleters
// keep only a raw pointer to it.
std::shared_ptr<LibusbApi> systemLibusb() {
    static const std::shared_ptr<LibusbApi> api = std::make_shared<SystemLibusb>();
    return api;
}

}  // namespace usb
