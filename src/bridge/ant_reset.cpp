/*
 * Writes the reset to the stream, then reads message by message until a start-up message, an error
 * or the deadline ends the loop; a timeout fails the write but not the read.
 */
#include "bridge/ant_reset.h"

#include "ant/framer.h"
#include "ant/message.h"
#include "bridge/log.h"
#include "common/format.h"
#include "device/device.h"

namespace bridge {

common::Status resetAndWait(common::Stream& drv, std::chrono::milliseconds startupWait) {
    using Clock = std::chrono::steady_clock;
    common::IoResult w = drv.WriteWithin(ant::SystemResetMessage().bytes(), startupWait);
    if (w.error) {
        if (w.error->kind() == common::Error::Kind::TimedOut) {
            return device::noAnswerError("system reset", startupWait);
        }
        return *w.error;
    }
    // Set once, after the write, so skipped messages cannot prolong the wait. Write and wait each
    // get startupWait: with the default 2000 ms the call may take about 4 s.
    const auto deadline = Clock::now() + startupWait;
    ant::Framer framer;
    for (;;) {
        // A spent deadline makes the read report TimedOut at once.
        ant::ReadResult r = ant::ReadMsgWithin(
            drv, framer, std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
        if (!r.ok()) {
            if (r.error->kind() != common::Error::Kind::TimedOut) {
                return *r.error;
            }
            logPrintf("ant: no start-up message from the stick within %s, going on\n",
                      common::formatDuration(startupWait).c_str());
            return {};
        }
        if (r.packet->Class() == ant::MESSAGE_STARTUP) {
            return {};
        }
    }
}

}  // namespace bridge
