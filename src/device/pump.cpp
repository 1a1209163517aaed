#include <algorithm>
#include <exception>
#include <string>

#include "ant/framer.h"
#include "common/format.h"
#include "device/device.h"
#include "loop/condition.h"

namespace device {

namespace {

class CloseOnExit {
  public:
    explicit CloseOnExit(BroadcastQueue& queue) : queue_(queue) {}
    ~CloseOnExit() { queue_.close(); }
    CloseOnExit(const CloseOnExit&) = delete;
    CloseOnExit& operator=(const CloseOnExit&) = delete;

  private:
    BroadcastQueue& queue_;
};

// Nothing more will come from a stream that reports one of these.
bool isFinal(const common::Error& err) {
    return err.kind() == common::Error::Kind::DeviceGone ||
           err.kind() == common::Error::Kind::EndOfStream;
}

const common::Error pumpFailed("the broadcast pump failed");

common::Error failure(const char* what) noexcept {
    try {
        return common::Error(std::string("the broadcast pump failed: ") + what);
    } catch (...) {
        return pumpFailed;  // no memory for the text
    }
}

common::Status pumpMessages(const std::stop_token& ctx, common::Stream& driver,
                            BroadcastQueue& messages, const Pause& pause, const Now& now) {
    Backoff backoff;
    // Start of the current run of failed reads, if one is under way.
    bool failing = false;
    std::chrono::steady_clock::time_point failingSince{};
    // Lives as long as the pump reads: bytes after a failed checksum are judged again.
    ant::Framer framer;
    while (!ctx.stop_requested()) {
        ant::ReadResult r = ant::ReadMsg(driver, framer);
        if (!r.ok()) {
            if (!r.fromStream) {
                backoff.reset();  // bytes arrived, so the stream itself works
                failing = false;
                continue;
            }
            if (isFinal(*r.error)) {
                return *r.error;
            }
            const auto t = now();
            if (!failing) {
                failing = true;
                failingSince = t;
            } else if (t - failingSince >= noDataLimit) {
                return common::Error("no data from the stick for " +
                                         common::formatDuration(noDataLimit) + ": " +
                                         r.error->text(),
                                     common::Error::Kind::TimedOut);
            }
            pause(ctx, backoff.next());
            continue;
        }
        backoff.reset();
        failing = false;
        if (r.packet->Class() != ant::MESSAGE_TYPE_BROADCAST) {
            continue;
        }
        if (!messages.send(ant::BroadcastMessage(std::move(*r.packet)))) {
            return {};  // nobody listens any more
        }
        // The listener (and the Bluetooth side after it) go first: the next
        // read waits for the stick anyway, so the page reaches the bus sooner.
        loop::yield();
    }
    return {};
}

}  // namespace

std::chrono::milliseconds Backoff::next() noexcept {
    auto d = next_;
    next_ = std::min(next_ * 2, longest);
    return d;
}

void pauseFor(std::stop_token ctx, std::chrono::milliseconds d) {
    loop::sleepFor(d, ctx);
}

// driver is taken by value: the pump keeps its own handle for as long as it runs.
common::Status DumpBroadcastMessages(
    std::stop_token ctx,                     // NOLINT(performance-unnecessary-value-param)
    std::shared_ptr<common::Stream> driver,  // NOLINT(performance-unnecessary-value-param)
    BroadcastQueue& messages, const Pause& pause, const Now& now) {
    CloseOnExit closeMessages(messages);
    // The top of the pump's task: nothing may escape it.
    try {
        return pumpMessages(ctx, *driver, messages, pause, now);
    } catch (const std::exception& e) {
        return failure(e.what());
    } catch (...) {
        return failure("unknown exception");
    }
}

}  // namespace device
