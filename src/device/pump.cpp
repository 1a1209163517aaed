#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "device/device.h"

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

}  // namespace

std::chrono::milliseconds Backoff::next() noexcept {
    auto d = next_;
    next_ = std::min(next_ * 2, longest);
    return d;
}

void pauseFor(std::stop_token ctx, std::chrono::milliseconds d) {
    std::mutex mu;
    std::condition_variable_any wake;
    std::unique_lock lock(mu);
    wake.wait_for(lock, std::move(ctx), d, [] { return false; });
}

// driver is taken by value: the pump keeps its own handle for as long as it runs.
common::Status DumpBroadcastMessages(
    std::stop_token ctx,                     // NOLINT(performance-unnecessary-value-param)
    std::shared_ptr<common::Stream> driver,  // NOLINT(performance-unnecessary-value-param)
    BroadcastQueue& messages, const Pause& pause) {
    CloseOnExit closeMessages(messages);
    Backoff backoff;
    while (!ctx.stop_requested()) {
        ant::ReadResult r = ant::ReadMsg(*driver);
        if (!r.ok()) {
            if (!r.fromStream) {
                backoff.reset();  // bytes arrived, so the stream itself works
                continue;
            }
            if (isFinal(*r.error)) {
                return *r.error;
            }
            pause(ctx, backoff.next());
            continue;
        }
        backoff.reset();
        if (r.packet->Class() != ant::MESSAGE_TYPE_BROADCAST) {
            continue;
        }
        if (!messages.send(ant::BroadcastMessage(std::move(*r.packet)))) {
            return {};  // nobody listens any more
        }
    }
    return {};
}

}  // namespace device
