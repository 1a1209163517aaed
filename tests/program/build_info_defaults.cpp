// Built with BRIDGE_VERSION and BRIDGE_BUILD_TIME set empty.

#include <gtest/gtest.h>

#include "program/build_info.h"

namespace {

TEST(BuildInfo, ReadsUnknownWhenTheBuildSetsNothing) {
    EXPECT_EQ(program::Version, "unknown");
    EXPECT_EQ(program::BuildTime, "unknown");
}

}  // namespace
