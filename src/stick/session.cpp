#include "stick/session.h"

#include <string>

#include "common/format.h"
#include "log/log.h"

namespace stick {

namespace {

constexpr std::array<std::uint8_t, 8> antPlusNetworkKey{BRIDGE_ANT_NETWORK_KEY_BYTES};
constexpr std::uint8_t scanChannel = 0;
constexpr std::uint16_t antPlusFrequencyMhz = 2457;

// Named in the error when the stick does not answer.
constexpr std::array<const char*, Session::setUpSteps> stepNames{
    "set network key",       "assign channel",           "set channel id",
    "set channel frequency", "enable extended messages", "open rx scan mode",
};
constexpr const char* resetName = "system reset";

// The six scan-mode messages on channel 0, in the order sent.
ant::Packet stepMessage(std::size_t step) {
    switch (step) {
        case 0:
            return ant::SetNetworkKeyMessage(scanChannel, antPlusNetworkKey);
        case 1:
            return ant::AssignChannelMessage(scanChannel, ant::CHANNEL_TYPE_ONEWAY_RECEIVE);
        case 2:
            return ant::SetChannelIdMessage(scanChannel);
        case 3:
            return ant::SetChannelRfFrequencyMessage(scanChannel, antPlusFrequencyMhz);
        case 4:
            return ant::EnableExtendedMessagesMessage(true);
        default:
            return ant::OpenRxScanModeMessage();
    }
}

common::Error framingError(const ant::Frame& frame) {
    if (frame.kind == ant::Frame::Kind::NotSync) {
        return common::Error(common::format("expected TX SYNC, got %02X", frame.bytes[0]));
    }
    return ant::InvalidChecksumError();
}

}  // namespace

common::Error noAnswerError(const char* message, std::chrono::milliseconds within) {
    return common::Error(std::string("no answer from the stick to ") + message + " within " +
                             common::formatDuration(within),
                         common::Error::Kind::TimedOut);
}

Session::Session(sd_event* loop, StickIo& io, std::uint32_t deviceNumber, ReadingSink& sink,
                 Hooks hooks, SessionTiming timing, std::optional<std::uint32_t> strap)
    : io_(io),
      deviceNumber_(deviceNumber),
      sink_(sink),
      hooks_(std::move(hooks)),
      timing_(std::move(timing)),
      deadline_(loop, [this] { deadlinePassed(); }),
      followed_(timing_.now) {
    if (strap) {
        heartRate_.emplace(*strap, timing_.now);
    }
}

void Session::start() {
    phase_ = Phase::Resetting;
    writing_ = true;
    writingStep_ = setUpSteps;
    io_.write(ant::SystemResetMessage().bytes(), timing_.startUp,
              [this](std::optional<common::Error> error) { written(std::move(error)); });
}

void Session::sendStep() {
    writing_ = true;
    writingStep_ = step_;
    io_.write(stepMessage(step_).bytes(), timing_.ack,
              [this](std::optional<common::Error> error) { written(std::move(error)); });
}

const char* Session::writingName() const noexcept {
    return writingStep_ == setUpSteps ? resetName : stepNames[writingStep_];
}

std::chrono::milliseconds Session::currentWait() const noexcept {
    return writingStep_ == setUpSteps ? timing_.startUp : timing_.ack;
}

void Session::written(std::optional<common::Error> error) {
    if (phase_ == Phase::Failed) {
        return;
    }
    writing_ = false;
    if (phase_ == Phase::Listening) {
        return;  // the last answer came before the write was told done
    }
    if (error) {
        fail(error->kind() == common::Error::Kind::TimedOut
                 ? noAnswerError(writingName(), currentWait())
                 : *error);
        return;
    }
    if (phase_ == Phase::Resetting) {
        phase_ = Phase::WaitingForStartUp;
    }
    if (writeDue_) {
        // The answer came before the write was told done: the next goes now.
        writeDue_ = false;
        sendStep();
        return;
    }
    // The stick has taken the message; its answer is due within the wait.
    answerBy_ = timing_.now() + currentWait();
    armed_ = Armed::Nothing;
    settleDeadline();
}

[[gnu::hot]] void Session::received(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty() && phase_ != Phase::Failed) {
        bytes = bytes.subspan(framer_.feed(bytes));
        while (phase_ != Phase::Failed) {
            std::optional<ant::Frame> frame = framer_.next();
            if (!frame) {
                break;
            }
            handle(*frame);
        }
    }
    settleDeadline();
}

[[gnu::hot]] void Session::handle(const ant::Frame& frame) {
    switch (phase_) {
        case Phase::Resetting:
        case Phase::WaitingForStartUp:
            if (frame.kind != ant::Frame::Kind::Message) {
                fail(framingError(frame));
            } else if (ant::Packet(frame.bytes).Class() == ant::MESSAGE_STARTUP) {
                startUpDone();
            }
            // Anything before the start-up message is what the stick held from before.
            return;
        case Phase::SettingUp:
            if (frame.kind != ant::Frame::Kind::Message) {
                fail(framingError(frame));
            } else if (const ant::Packet packet(frame.bytes); !ant::isDataMessage(packet.Class())) {
                answered(packet);
            }
            // Sensors are heard as soon as scan mode opens, and a reset can
            // leave their messages in the pipe: no answer, the wait goes on.
            return;
        case Phase::Listening:
            // Bytes after a failed checksum are judged again by the framer;
            // what is no broadcast is not for the listener.
            if (frame.kind == ant::Frame::Kind::Message) {
                const ant::BroadcastMessage msg{ant::Packet(frame.bytes)};
                if (msg.Class() == ant::MESSAGE_TYPE_BROADCAST) {
                    handleBroadcast(msg, deviceNumber_, sink_, followed_,
                                    heartRate_ ? &*heartRate_ : nullptr);
                }
            }
            return;
        case Phase::Failed:
            return;
    }
}

void Session::startUpDone() {
    phase_ = Phase::SettingUp;
    step_ = 0;
    answerBy_.reset();
    if (writing_) {
        writeDue_ = true;
    } else {
        sendStep();
    }
}

void Session::answered(const ant::Packet& packet) {
    if (packet.Class() != ant::MESSAGE_CHANNEL_EVENT) {
        fail(common::Error(
            common::format("expected %02X, got %02X", ant::MESSAGE_CHANNEL_EVENT, packet.Class())));
        return;
    }
    // Channel, ID of the message answered, response code; an RF event (ID 1)
    // carries an event code instead.
    auto data = packet.Data();
    if (data.size() >= 3 && data[1] != ant::MESSAGE_RF && data[2] != 0) {
        codes_[codeCount_++] = ResponseCode{stepNames[step_], data[2]};
    }
    answerBy_.reset();
    if (++step_ == setUpSteps) {
        listen();
    } else if (writing_) {
        writeDue_ = true;
    } else {
        sendStep();
    }
}

void Session::listen() {
    for (std::size_t i = 0; i < codeCount_; ++i) {
        logging::logPrintf(logging::Priority::warning,
                           "ant: the stick answered %s with response code 0x%02x, going on\n",
                           codes_[i].message, static_cast<unsigned>(codes_[i].code));
    }
    logging::logMsg("ant: scan mode started");
    logging::logMsg("ant: listening...");
    phase_ = Phase::Listening;
}

[[gnu::hot]] void Session::settleDeadline() {
    if (phase_ == Phase::Listening || phase_ == Phase::Failed) {
        armed_ = Armed::Nothing;
        deadline_.disarm();
        return;
    }
    if (framer_.held() > 0) {
        // A message has begun: it is read to its end, past the deadline if need be.
        if (armed_ != Armed::Rest) {
            armed_ = Armed::Rest;
            (void)deadline_.arm(timing_.rest);
        }
        return;
    }
    if (!answerBy_) {
        armed_ = Armed::Nothing;
        deadline_.disarm();
        return;
    }
    if (armed_ == Armed::Answer) {
        return;
    }
    const auto left = std::chrono::ceil<std::chrono::microseconds>(*answerBy_ - timing_.now());
    if (left.count() <= 0) {
        // Spent while a message was read to its end.
        armed_ = Armed::Answer;
        deadlinePassed();
        return;
    }
    armed_ = Armed::Answer;
    (void)deadline_.arm(left);
}

void Session::deadlinePassed() {
    const Armed what = armed_;
    armed_ = Armed::Nothing;
    deadline_.disarm();
    if (phase_ == Phase::Listening || phase_ == Phase::Failed) {
        return;
    }
    if (what == Armed::Rest) {
        // Not TimedOut: a broken message is no silence.
        fail(common::Error("message cut short: nothing more from the stick within " +
                           common::formatDuration(timing_.rest)));
        return;
    }
    if (what != Armed::Answer) {
        return;
    }
    answerBy_.reset();
    if (phase_ == Phase::WaitingForStartUp) {
        // Some sticks send no start-up message; the acknowledgements prove it works.
        logging::logPrintf("ant: no start-up message from the stick within %s, going on\n",
                           common::formatDuration(timing_.startUp).c_str());
        startUpDone();
        settleDeadline();
        return;
    }
    fail(noAnswerError(stepNames[step_], timing_.ack));
}

void Session::transportFailed(const common::Error& error) {
    if (phase_ == Phase::Failed) {
        return;
    }
    if (phase_ == Phase::Listening) {
        // A stick that keeps failing without data is restarted (and so reset) as well.
        fail(error.wrap(error.kind() == common::Error::Kind::TimedOut ? "ant"
                                                                      : "ant: lost the stick"));
        return;
    }
    fail(error);
}

void Session::fail(const common::Error& error) {
    phase_ = Phase::Failed;
    armed_ = Armed::Nothing;
    deadline_.disarm();
    if (hooks_.failed) {
        hooks_.failed(error);
    }
}

}  // namespace stick
