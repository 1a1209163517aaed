/*
 * Brings the stick into scan mode by a strict exchange: one message is written and one channel
 * event read back before the next is sent. StartRxScanModeWait keeps a single framer across all
 * steps, expectMessageClass checks each answer, and noAnswerError gives a write and a read that
 * time out the same text. The first failure ends the exchange, while non-zero response codes are
 * only collected.
 */
#include "device/device.h"

#include <array>
#include <string>

#include "ant/framer.h"
#include "common/format.h"

namespace device {

namespace {

constexpr std::array<std::uint8_t, 8> antPlusNetworkKey{BRIDGE_ANT_NETWORK_KEY_BYTES};
constexpr std::uint8_t scanChannel = 0;
constexpr std::uint16_t antPlusFrequencyMhz = 2457;

struct SetupStep {
    const char* name = nullptr;  // named in the error when the stick does not answer
    ant::Packet message;
};

}  // namespace

common::Error noAnswerError(const char* message, std::chrono::milliseconds within) {
    return common::Error(std::string("no answer from the stick to ") + message + " within " +
                             common::formatDuration(within),
                         common::Error::Kind::TimedOut);
}

ant::ReadResult expectMessageClass(common::Stream& driver, ant::Framer& framer, std::uint8_t t,
                                   std::chrono::milliseconds within) {
    ant::ReadResult r = ant::ReadMsgWithin(driver, framer, within);
    if (!r.ok()) {
        return r;
    }
    // The packet stays in r beside the error, so the caller can still see what came: 4E where 40
    // was due reads "expected 40, got 4E".
    if (r.packet->Class() != t) {
        r.error = common::Error(common::format("expected %02X, got %02X", t, r.packet->Class()));
    }
    return r;
}

common::Result<ScanModeSetup> StartRxScanModeWait(common::Stream& driver,
                                                  std::chrono::milliseconds ackWithin) {
    // The order matters: a channel must be assigned before its id and frequency can be set, and
    // opening comes last.
    const std::array<SetupStep, 6> steps{{
        {"set network key", ant::SetNetworkKeyMessage(scanChannel, antPlusNetworkKey)},
        {"assign channel",
         ant::AssignChannelMessage(scanChannel, ant::CHANNEL_TYPE_ONEWAY_RECEIVE)},
        {"set channel id", ant::SetChannelIdMessage(scanChannel)},
        {"set channel frequency",
         ant::SetChannelRfFrequencyMessage(scanChannel, antPlusFrequencyMhz)},
        {"enable extended messages", ant::EnableExtendedMessagesMessage(true)},
        {"open rx scan mode", ant::OpenRxScanModeMessage()},
    }};
    ScanModeSetup setup;
    ant::Framer framer;
    for (const SetupStep& step : steps) {
        // The write and the answer each get the full ackWithin, so at 2000 ms one step may take
        // about 4 s.
        common::IoResult w = driver.WriteWithin(step.message.bytes(), ackWithin);
        if (w.error) {
            if (w.error->kind() == common::Error::Kind::TimedOut) {
                return noAnswerError(step.name, ackWithin);
            }
            return *w.error;
        }
        ant::ReadResult ack =
            expectMessageClass(driver, framer, ant::MESSAGE_CHANNEL_EVENT, ackWithin);
        if (ack.ok()) {
            // Channel, ID of the message answered, response code; an RF event
            // (ID 1) carries an event code instead.
            auto data = ack.packet->Data();
            // With data {0, 0x46, 0x15} the code 0x15 is recorded; {0, 1, 3} is an RF event and
            // adds nothing, nor does data too short to hold a code.
            if (data.size() >= 3 && data[1] != ant::MESSAGE_RF && data[2] != 0) {
                // step.name points to a string literal, so it stays valid after steps is gone.
                setup.nonZeroCodes.push_back(ResponseCode{step.name, data[2]});
            }
            continue;
        }
        if (ack.error->kind() == common::Error::Kind::TimedOut) {
            return noAnswerError(step.name, ackWithin);
        }
        return *ack.error;
    }
    return setup;
}

}  // namespace device
