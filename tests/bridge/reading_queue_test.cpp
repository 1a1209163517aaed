// The stick's readings handed to the Bluetooth side's queue of one.
#include "bridge/reading_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bridge/log.h"
#include "loop/loop.h"
#include "support/child_process.h"
#include "support/output_capture.h"

namespace {

TEST(ReadingQueue, DropsTheNewReadingWhenTheQueueIsFullAndKeepsTheWaitingOne) {
    auto events = std::make_shared<bridge::EventQueue>(bridge::eventQueueCapacity);
    bridge::ReadingQueue queue(events);
    testsupport::StdoutCapture capture;
    queue.reading({100, 60});
    queue.reading({200, 70});
    queue.reading({300, 80});
    EXPECT_EQ(testsupport::logMessages(capture.finish()),
              (std::vector<std::string>{"ant: dropped event, buffer full",
                                        "ant: dropped event, buffer full"}));
    EXPECT_EQ(events->receive()->Power, 100);
    EXPECT_EQ(events->size(), 0u);
}

// On the program's loop the session (a loop callback) and the Bluetooth side
// (a fiber) share a thread. Readings that come in one call must still each
// reach the Bluetooth side, as they would a side on a thread of its own that
// keeps up: none is dropped.
TEST(ReadingQueue, ABluetoothSideOnTheLoopTakesEachReadingOfABurst) {
    auto loop = loop::Loop::create();
    ASSERT_NE(loop, nullptr);
    auto events = std::make_shared<bridge::EventQueue>(bridge::eventQueueCapacity);
    bridge::ReadingQueue queue(events);
    testsupport::StdoutCapture capture;
    ASSERT_TRUE(loop->spawn([&] {
        while (auto event = events->receive()) {
            bridge::logMsgf("bt: got %u", static_cast<unsigned>(event->Power));
        }
    }));
    ASSERT_TRUE(loop->post([&] {
        for (int watts : {100, 110, 120}) {
            bridge::logMsgf("ant: %d", watts);
            queue.reading({static_cast<std::uint16_t>(watts), 60});
        }
        events->close();
        loop->stop();
    }));
    EXPECT_EQ(loop->run(), 0);
    EXPECT_EQ(testsupport::logMessages(capture.finish()),
              (std::vector<std::string>{"ant: 100", "bt: got 100", "ant: 110", "bt: got 110",
                                        "ant: 120", "bt: got 120"}));
}

}  // namespace
