// Built with BRIDGE_VERSION and BRIDGE_BUILD_TIME set empty.

#include <gtest/gtest.h>

#include "bridge/build_info.h"

namespace {

TEST(BuildInfo, ReadsUnknownWhenTheBuildSetsNothing) {
    EXPECT_EQ(bridge::Version, "unknown");
    EXPECT_EQ(bridge::BuildTime, "unknown");
}

}  // namespace
