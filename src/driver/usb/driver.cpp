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
#include "driver/usb/errors.h"
#include "loop/condition.h"

namespace usb {

namespace {

// One user at a time; a fiber waits its turn without holding the loop's thread.
class Turn {
  public:
    using Deadline = std::optional<std::chrono::steady_clock::time_point>;

    // False when the deadline came first.
    bool take(Deadline deadline) {
        std::unique_lock lock(mu_);
        auto free = [this] { return !busy_; };
        if (!deadline) {
            free_.wait(lock, free);
        } else if (!free_.waitUntil(lock, *deadline, free)) {
            return false;
        }
        busy_ = true;
        return true;
    }
    void give() noexcept {
        {
            std::lock_guard lock(mu_);
            busy_ = false;
        }
        free_.notifyAll();
    }

  private:
    std::mutex mu_;
    loop::Condition free_;
    bool busy_ = false;  // guarded by mu_
};

class Taken {
  public:
    explicit Taken(Turn& turn) : turn_(turn) {}
    Taken(const Taken&) = delete;
    Taken& operator=(const Taken&) = delete;
    ~Taken() { turn_.give(); }

  private:
    Turn& turn_;
};

}  // namespace

// The 4096-byte buffer over the IN endpoint. An error that came with data
// is held and reported once, by the first read that finds the buffer empty.
// Reads take turns.
class Reader {
  public:
    Reader(std::shared_ptr<Device> dev, const Endpoint& endpoint)
        : dev_(std::move(dev)), endpoint_(endpoint), slot_(dev_->context()->api()) {}

    common::IoResult read(std::span<std::uint8_t> buf, unsigned timeoutMs);
    // Gives back the transfer, once the device is closed.
    void release() {
        (void)turn_.take(std::nullopt);
        Taken taken(turn_);
        slot_.release();
    }

  private:
    common::IoResult take(std::span<std::uint8_t> buf);

    static constexpr std::size_t kSize = 4096;
    std::shared_ptr<Device> dev_;
    const Endpoint endpoint_;
    Turn turn_;
    Transfer slot_;  // the IN transfer, submitted again for every read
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
    (void)turn_.take(std::nullopt);
    Taken taken(turn_);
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
        return dev_->transfer(slot_, endpoint_, buf.data(), buf.size(), timeoutMs);
    }
    r_ = w_ = 0;
    common::IoResult got = dev_->transfer(slot_, endpoint_, data_.data(), kSize, timeoutMs);
    if (got.count == 0) {
        return got;
    }
    w_ = got.count;
    held_ = std::move(got.error);
    return take(buf);
}

// The OUT endpoint. Writes take turns on its one transfer; a write with a
// time limit that does not get its turn within it has timed out.
class Writer {
  public:
    Writer(std::shared_ptr<Device> dev, const Endpoint& endpoint)
        : dev_(std::move(dev)), endpoint_(endpoint), slot_(dev_->context()->api()) {}

    common::IoResult write(std::span<const std::uint8_t> buf, unsigned timeoutMs) {
        Turn::Deadline deadline;
        if (timeoutMs != 0) {
            deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        }
        if (!turn_.take(deadline)) {
            return {0, transferError(LIBUSB_TRANSFER_TIMED_OUT)};
        }
        Taken taken(turn_);
        // An OUT transfer only reads its buffer.
        return dev_->transfer(slot_, endpoint_, const_cast<std::uint8_t*>(buf.data()), buf.size(),
                              timeoutMs);
    }
    void release() {
        (void)turn_.take(std::nullopt);
        Taken taken(turn_);
        slot_.release();
    }

  private:
    std::shared_ptr<Device> dev_;
    const Endpoint endpoint_;
    Turn turn_;
    Transfer slot_;
};

namespace {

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

common::IoResult writeTo(Writer* out, std::span<const std::uint8_t> buf, unsigned timeoutMs) {
    if (out == nullptr) {
        return {0, deviceClosed()};
    }
    try {
        return out->write(buf, timeoutMs);
    } catch (const std::bad_alloc&) {
        return {0, outOfMemory()};
    }
}

}  // namespace

common::IoResult Driver::Read(std::span<std::uint8_t> buf) {
    if (!in_) {
        return {0, deviceClosed()};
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
        return {0, deviceClosed()};
    }
    try {
        return in_->read(buf, timeoutOf(timeout));
    } catch (const std::bad_alloc&) {
        return {0, outOfMemory()};
    }
}

common::IoResult Driver::Write(std::span<const std::uint8_t> buf) {
    return writeTo(out_.get(), buf, 0);
}

common::IoResult Driver::WriteWithin(std::span<const std::uint8_t> buf,
                                     std::chrono::milliseconds timeout) {
    return writeTo(out_.get(), buf, timeoutOf(timeout));
}

void Driver::Close() {
    if (dev_) {
        dev_->close();
    }
    // Once the device is closed nothing allocates a transfer again.
    if (in_) {
        in_->release();
    }
    if (out_) {
        out_->release();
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
        driver.out_ = std::make_shared<Writer>(*dev, endpoints->out);
        return driver;
    } catch (const std::bad_alloc&) {
        return outOfMemory();
    }
}

}  // namespace usb
