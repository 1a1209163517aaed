#include "dbus/connection.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/event.h"

namespace {

TEST(Connection, ReportsTheConnectionErrorWhenNoBusListens) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bridge-test-bus", 1);
    sd_event* raw = nullptr;
    ASSERT_GE(sd_event_new(&raw), 0);
    common::EventLoopPtr loop(raw);
    auto opened = dbus::Connection::openSystemBus(loop.get());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text(), "dbus: connect to system bus: No such file or directory");
}

}  // namespace
