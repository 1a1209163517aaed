#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include "common/result.h"
#include "common/stream.h"

namespace usb {

class Context;
class Device;
class LibusbApi;
class Reader;
class Writer;

// The USB transport of an ANT stick: a byte stream over its bulk or
// interrupt endpoints 0x01 (out) and 0x81 (in). A small value: copies share
// the context, device, buffered reader and writer, and closing any copy
// closes them all. A default-made Driver is the empty value; its reads and
// writes fail.
// Errors are returned, never thrown. Reads come from one thread or fiber at
// a time; Write from any; Close from any (a read still waiting ends with the
// cancelled status). In a fiber, every wait gives the loop's thread back.
class Driver final : public common::Stream {
  public:
    Driver() = default;

    common::IoResult Read(std::span<std::uint8_t> buf) override;
    common::IoResult ReadWithin(std::span<std::uint8_t> buf,
                                std::chrono::milliseconds timeout) override;
    common::IoResult Write(std::span<const std::uint8_t> buf) override;
    common::IoResult WriteWithin(std::span<const std::uint8_t> buf,
                                 std::chrono::milliseconds timeout) override;
    void Close() override;

  private:
    friend common::Result<Driver> GetDevice(std::shared_ptr<LibusbApi>, std::uint16_t,
                                            std::uint16_t);

    std::shared_ptr<Context> ctx_;
    std::shared_ptr<Device> dev_;
    std::shared_ptr<Reader> in_;
    std::shared_ptr<Writer> out_;
};

// Opens the first USB device with these IDs through the system's libusb.
common::Result<Driver> GetDevice(std::uint16_t vid, std::uint16_t pid);

// The same over another libusb, such as a fake one.
common::Result<Driver> GetDevice(std::shared_ptr<LibusbApi> api, std::uint16_t vid,
                                 std::uint16_t pid);

}  // namespace usb
