#include "driver/usb/driver.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <optional>

#include "driver/usb/context.h"
#include "driver/usb/device.h"

namespace usb {

// The 4096-byte buffer over the IN endpoint. An error that came with data
// is held and reported once, by the first read that finds the buffer empty.
// Reads are serialised.
class Reader {
  public:
    Reader(std::shared_ptr<Device> dev, const Endpoint& endpoint)
        : dev_(std::move(dev)), endpoint_(endpoint) {}

    common::IoResult read(std::span<std::uint8_t> buf, unsigned timeoutMs);

  private:
    common::IoResult take(std::span<std::uint8_t> buf);

    static constexpr std::size_t kSize = 4096;
    std::shared_ptr<Device> dev_;
    const Endpoint endpoint_;
    std::mutex mu_;
    std::array<std::uint8_t, kSize> data_{};
    std::size_t r_ = 0;  // read position, r_ <= w_
    std::size_t w_ = 0;  // fill position, w_ <= kSize
    std::optional<common::Error> held_;
};

common::IoResult Reader::take(std::span<std::uint8_t> buf) {
    std::size_t n = std::min(buf.size(), w_ - r_);
    if (n > 0) {
        std::memcpy(buf.data(), data_.data() + r_, n);
    }
    r_ += n;
    return {n, std::nullopt};
}

common::IoResult Reader::read(std::span<std::uint8_t> buf, unsigned timeoutMs) {
    std::lock_guard lock(mu_);
    if (r_ < w_) {
        return take(buf);
    }
    if (held_) {
        common::IoResult result{0, std::move(held_)};
        held_.reset();
        return result;
    }
    if (buf.empty()) {
        return {};
    }
    if (buf.size() >= kSize) {
        return dev_->transfer(endpoint_, buf.data(), buf.size(), timeoutMs);
    }
    r_ = w_ = 0;
    common::IoResult got = dev_->transfer(endpoint_, data_.data(), kSize, timeoutMs);
    if (got.count == 0) {
        return got;
    }
    w_ = got.count;
    held_ = std::move(got.error);
    return take(buf);
}

namespace {

const common::Error& closedError() {
    static const common::Error error("usb: device is closed", common::Error::Kind::EndOfStream);
    return error;
}

unsigned timeoutOf(std::chrono::milliseconds timeout) {
    // libusb reads 0 as no limit; the shortest limit it knows is 1 ms.
    auto ms = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 1,
                                                         std::numeric_limits<unsigned>::max());
    return static_cast<unsigned>(ms);
}

const common::Error& outOfMemory() {
    static const common::Error error("usb: out of memory");
    return error;
}

}  // namespace

common::IoResult Driver::Read(std::span<std::uint8_t> buf) {
    if (!in_) {
        return {0, closedError()};
    }
    try {
        return in_->read(buf, 0);
    } catch (const std::bad_alloc&) {
        return {0, outOfMemory()};
    }
}

common::IoResult Driver::ReadWithin(std::span<std::uint8_t> buf,
                                    std::chrono::milliseconds timeout) {
    if (!in_) {
        return {0, closedError()};
    }
    try {
        return in_->read(buf, timeoutOf(timeout));
    } catch (const std::bad_alloc&) {
        return {0, outOfMemory()};
    }
}

common::IoResult Driver::Write(std::span<const std::uint8_t> buf) {
    return write(buf, 0);
}

common::IoResult Driver::WriteWithin(std::span<const std::uint8_t> buf,
                                     std::chrono::milliseconds timeout) {
    return write(buf, timeoutOf(timeout));
}

common::IoResult Driver::write(std::span<const std::uint8_t> buf, unsigned timeoutMs) {
    if (!dev_ || !out_) {
        return {0, closedError()};
    }
    try {
        // An OUT transfer only reads its buffer.
        return dev_->transfer(*out_, const_cast<std::uint8_t*>(buf.data()), buf.size(), timeoutMs);
    } catch (const std::bad_alloc&) {
        return {0, outOfMemory()};
    }
}

void Driver::Close() {
    if (dev_) {
        dev_->close();
    }
    if (ctx_) {
        ctx_->close();
    }
}

common::Result<Driver> GetDevice(std::uint16_t vid, std::uint16_t pid) {
    return GetDevice(systemLibusb(), vid, pid);
}

common::Result<Driver> GetDevice(std::shared_ptr<LibusbApi> api, std::uint16_t vid,
                                 std::uint16_t pid) {
    // Whatever was acquired is released, in reverse order, as the locals
    // go: the claims and the handle with the device, then the context.
    try {
        auto ctx = Context::create(std::move(api));
        if (!ctx) {
            return ctx.error();
        }
        auto dev = Device::open(*ctx, vid, pid);
        if (!dev) {
            return dev.error();
        }
        auto endpoints = (*dev)->claim();
        if (!endpoints) {
            return endpoints.error();
        }
        Driver driver;
        driver.ctx_ = *ctx;
        driver.dev_ = *dev;
        driver.in_ = std::make_shared<Reader>(*dev, endpoints->in);
        driver.out_ = std::make_shared<const Endpoint>(endpoints->out);
        return driver;
    } catch (const std::bad_alloc&) {
        return outOfMemory();
    }
}

}  // namespace usb
