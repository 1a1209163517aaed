#pragma once

#include <systemd/sd-event.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "ant/framer.h"
#include "common/error.h"
#include "common/event.h"
#include "driver/usb/transport.h"
#include "stick/event.h"
#include "stick/page_handling.h"

// The stick session: reset, the start-up message or its wait, the six
// set-up messages of scan mode each with its acknowledgement deadline, then
// listening, where every broadcast is handled in the call that brought its
// bytes. Error policy: every failure goes to the failed hook, once, with the
// text the program stops with; nothing here stops the program itself.
namespace stick {

// How long the stick has to take a message, and then to answer it.
inline constexpr std::chrono::milliseconds startUpWait{2000};
inline constexpr std::chrono::milliseconds ackWait{2000};
// How long the rest of a message may take once its first bytes have come.
inline constexpr std::chrono::milliseconds messageRestWait{2000};

// The session's way to the stick.
class StickIo {
  public:
    virtual ~StickIo() = default;
    virtual void write(std::span<const std::uint8_t> bytes, std::chrono::milliseconds timeout,
                       usb::Transport::WriteDone done) = 0;
};

// "no answer from the stick to <message> within <within>", of kind TimedOut:
// a message that the stick did not take or did not acknowledge in time.
common::Error noAnswerError(const char* message, std::chrono::milliseconds within);

// A set-up message that the stick acknowledged with a non-zero response code.
struct ResponseCode {
    const char* message = "";  // such as "open rx scan mode"
    std::uint8_t code = 0;
};

// Where a test sets the waits and the clock.
struct SessionTiming {
    std::chrono::milliseconds startUp = startUpWait;
    std::chrono::milliseconds ack = ackWait;
    std::chrono::milliseconds rest = messageRestWait;
    common::Now now = common::Clock::now;
};

// Loop thread only. One handler per input: start, the bytes, a write's end
// (through StickIo), the deadline (the session's timer, or a test), the
// transport's end.
class Session {
  public:
    enum class Phase { Resetting, WaitingForStartUp, SettingUp, Listening, Failed };
    struct Hooks {
        // The session is over: the program stops with this text.
        std::function<void(const common::Error&)> failed;
    };

    static constexpr std::size_t setUpSteps = 6;

    // strap: the heart-rate strap to pass on too (0: the first heard), none without.
    Session(sd_event* loop, StickIo& io, std::uint32_t deviceNumber, ReadingSink& sink, Hooks hooks,
            SessionTiming timing = {}, std::optional<std::uint32_t> strap = std::nullopt);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Sends the reset; called once.
    void start();
    // Every byte from the stick, in order. While resetting, whatever comes
    // before the start-up message is passed over (broadcasts of an earlier
    // scan); while setting up, data messages (broadcast, acknowledged, burst)
    // are passed over as well, and any other message answers the step under
    // way and must be a channel event (any response code counts as
    // acceptance; the non-zero ones are logged once the set-up is done).
    // Until listening a framing error ends the session ("expected TX SYNC, got %02X",
    // "invalid checksum"); while listening it costs only its bytes.
    void received(std::span<const std::uint8_t> bytes);
    // The deadline armed last has passed: no start-up message (logged, the
    // set-up goes on: the acknowledgements prove the stick works), no
    // acknowledgement, or a message begun and not finished within rest.
    void deadlinePassed();
    // The transport ended. While listening the text is "ant: lost the stick:
    // <error>", or "ant: <error>" for reads without data for 30 s.
    void transportFailed(const common::Error& error);

    Phase phase() const noexcept { return phase_; }
    std::size_t step() const noexcept { return step_; }
    bool deadlineArmed() const noexcept { return deadline_.armed(); }

  private:
    enum class Armed { Nothing, Answer, Rest };

    void sendStep();
    void written(std::optional<common::Error> error);
    void handle(const ant::Frame& frame);
    void startUpDone();
    void answered(const ant::Packet& packet);
    void listen();
    void settleDeadline();
    void fail(const common::Error& error);
    const char* writingName() const noexcept;
    std::chrono::milliseconds currentWait() const noexcept;

    StickIo& io_;
    const std::uint32_t deviceNumber_;
    ReadingSink& sink_;
    Hooks hooks_;
    SessionTiming timing_;
    common::Timer deadline_;
    ant::Framer framer_;
    FollowedSensor followed_;
    std::optional<HeartRateFollower> heartRate_;

    Phase phase_ = Phase::Resetting;
    std::size_t step_ = 0;          // the set-up message the next answer is for
    bool writing_ = false;          // a write is under way
    std::size_t writingStep_ = 0;   // the step it sends (setUpSteps: the reset)
    bool writeDue_ = false;         // the next message waits for the write under way
    Armed armed_ = Armed::Nothing;  // what the deadline is for
    std::optional<common::Clock::time_point> answerBy_;
    std::array<ResponseCode, setUpSteps> codes_{};
    std::size_t codeCount_ = 0;
};

}  // namespace stick
