#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

#include "ant/message.h"
#include "common/channel.h"
#include "common/result.h"
#include "common/stream.h"

// Stick set-up (scan mode on the ANT+ network) and the broadcast pump.
// Error policy: every failure is returned; nothing here logs. The set-up
// functions and the pump must not run on the same stream at the same time.
// Each keeps a framer of its own for the stream: a set-up ends at its first
// framing error, so one that succeeds leaves no byte behind in its framer.
namespace device {

// How long each acknowledgement of the set-up may take.
inline constexpr std::chrono::milliseconds ackWait{2000};

using BroadcastQueue = common::Channel<ant::BroadcastMessage>;
inline constexpr std::size_t broadcastQueueCapacity = 100;

// "no answer from the stick to <message> within <within>", of kind TimedOut:
// a set-up message that the stick did not take or did not acknowledge in time.
common::Error noAnswerError(const char* message, std::chrono::milliseconds within);

// Reads one message through framer, the one kept for driver, waiting at most
// within. A message of another class gives "expected %02X, got %02X"; the
// packet read comes back with every error but a stream error or a sync error.
ant::ReadResult expectMessageClass(common::Stream& driver, ant::Framer& framer, std::uint8_t t,
                                   std::chrono::milliseconds within = ackWait);

// A set-up message that the stick acknowledged with a non-zero response code.
struct ResponseCode {
    const char* message = "";  // such as "open rx scan mode"
    std::uint8_t code = 0;
};

// What a successful set-up leaves for the caller to report.
struct ScanModeSetup {
    std::vector<ResponseCode> nonZeroCodes;  // in the order sent
};

// Sends the six scan-mode messages on channel 0, each answered by a channel
// event; any response code counts as acceptance, and the non-zero ones are
// returned. Stops at the first failure; a write not taken or an answer
// missing within ackWithin gives noAnswerError for the message.
common::Result<ScanModeSetup> StartRxScanModeWait(common::Stream& driver,
                                                  std::chrono::milliseconds ackWithin = ackWait);

// Pause between reads of a failing stream: 10 ms, doubling up to 1 s.
class Backoff {
  public:
    static constexpr std::chrono::milliseconds first{10};
    static constexpr std::chrono::milliseconds longest{1000};

    std::chrono::milliseconds next() noexcept;
    void reset() noexcept { next_ = first; }

  private:
    std::chrono::milliseconds next_ = first;
};

// Waits for d, or less if ctx is raised meanwhile.
using Pause = std::function<void(std::stop_token ctx, std::chrono::milliseconds d)>;
void pauseFor(std::stop_token ctx, std::chrono::milliseconds d);

// How long reads may keep failing without a byte from the stick before the
// pump gives up on it.
inline constexpr std::chrono::milliseconds noDataLimit{30000};

using Now = std::function<std::chrono::steady_clock::time_point()>;

// The broadcast pump, run as a task of its own: forwards every broadcast
// (class 0x4E) read from driver into messages, waiting while it is full, and
// drops other classes and framing errors. After a failed read of the stream
// it pauses as Backoff says. It ends when ctx is raised (asked between reads),
// when messages is closed, or when the stream reports its device gone or its
// end; that error is returned. Reads that keep failing with no byte in
// between for noDataLimit (by now) end it with an error of kind TimedOut,
// "no data from the stick for 30s: <last error>". An exception inside ends
// it with an error naming it. messages is closed on every way out.
common::Status DumpBroadcastMessages(std::stop_token ctx, std::shared_ptr<common::Stream> driver,
                                     BroadcastQueue& messages, const Pause& pause = pauseFor,
                                     const Now& now = std::chrono::steady_clock::now);

}  // namespace device
