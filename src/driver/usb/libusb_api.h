#pragma once

#include <libusb.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>

namespace usb {

// The libusb calls the transport makes, one method each, so tests can put a
// fake device behind them. The system implementation forwards unchanged.
// Thread-safe to the extent libusb itself is.
class LibusbApi {
  public:
    virtual ~LibusbApi() = default;

    virtual int init(libusb_context** ctx) = 0;
    virtual void exit(libusb_context* ctx) = 0;
    virtual int handleEventsTimeoutCompleted(libusb_context* ctx, timeval* tv, int* completed) = 0;
    virtual const libusb_pollfd** getPollfds(libusb_context* ctx) = 0;
    virtual void freePollfds(const libusb_pollfd** pollfds) = 0;
    virtual void setPollfdNotifiers(libusb_context* ctx, libusb_pollfd_added_cb added,
                                    libusb_pollfd_removed_cb removed, void* userData) = 0;
    virtual int pollfdsHandleTimeouts(libusb_context* ctx) = 0;
    virtual int getNextTimeout(libusb_context* ctx, timeval* tv) = 0;

    virtual ssize_t getDeviceList(libusb_context* ctx, libusb_device*** list) = 0;
    virtual void freeDeviceList(libusb_device** list, int unrefDevices) = 0;
    virtual void unrefDevice(libusb_device* dev) = 0;
    virtual int getDeviceDescriptor(libusb_device* dev, libusb_device_descriptor* desc) = 0;
    virtual std::uint8_t getBusNumber(libusb_device* dev) = 0;
    virtual std::uint8_t getDeviceAddress(libusb_device* dev) = 0;
    virtual int getConfigDescriptor(libusb_device* dev, std::uint8_t index,
                                    libusb_config_descriptor** config) = 0;
    virtual void freeConfigDescriptor(libusb_config_descriptor* config) = 0;

    virtual int open(libusb_device* dev, libusb_device_handle** handle) = 0;
    virtual void close(libusb_device_handle* handle) = 0;
    virtual int getConfiguration(libusb_device_handle* handle, int* config) = 0;
    virtual int setConfiguration(libusb_device_handle* handle, int config) = 0;
    virtual int claimInterface(libusb_device_handle* handle, int interface) = 0;
    virtual int releaseInterface(libusb_device_handle* handle, int interface) = 0;
    virtual int setInterfaceAltSetting(libusb_device_handle* handle, int interface, int alt) = 0;
    virtual int clearHalt(libusb_device_handle* handle, unsigned char endpoint) = 0;

    virtual libusb_transfer* allocTransfer(int isoPackets) = 0;
    virtual void freeTransfer(libusb_transfer* transfer) = 0;
    virtual int submitTransfer(libusb_transfer* transfer) = 0;
    virtual int cancelTransfer(libusb_transfer* transfer) = 0;
};

// The process's libusb.
std::shared_ptr<LibusbApi> systemLibusb();

// Owner of a libusb object that is given back through the seam. The deleter
// carries the seam, since the object must return to whoever made it.
template <class T, void (LibusbApi::*Release)(T*)>
struct ApiDeleter {
    LibusbApi* api = nullptr;
    void operator()(T* p) const noexcept { (api->*Release)(p); }
};
template <class T, void (LibusbApi::*Release)(T*)>
using ApiPtr = std::unique_ptr<T, ApiDeleter<T, Release>>;

using DeviceRef = ApiPtr<libusb_device, &LibusbApi::unrefDevice>;
using ConfigDescriptorPtr = ApiPtr<libusb_config_descriptor, &LibusbApi::freeConfigDescriptor>;
using DeviceHandlePtr = ApiPtr<libusb_device_handle, &LibusbApi::close>;
using TransferPtr = ApiPtr<libusb_transfer, &LibusbApi::freeTransfer>;

}  // namespace usb
