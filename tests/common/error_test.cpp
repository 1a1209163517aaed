/*
 * Checks that wrapping an error adds context in front without losing its kind, that identity is
 * passed on by copying and not by equal text, and that a result holds either a value or an error.
 */
#include "common/error.h"

#include <gtest/gtest.h>

#include "common/result.h"

namespace {

using common::Error;

TEST(Error, WrapJoinsTextsAndKeepsTheKind) {
    Error inner("libusb: no device [code -4]", Error::Kind::DeviceGone);
    Error outer = inner.wrap("failed to claim interface 0");
    EXPECT_EQ(outer.text(), "failed to claim interface 0: libusb: no device [code -4]");
    EXPECT_EQ(outer.kind(), Error::Kind::DeviceGone);
}

TEST(Error, IdentityFollowsCopiesNotText) {
    const Error original("invalid checksum");
    Error copy = original;
    Error lookalike("invalid checksum");
    EXPECT_TRUE(copy.is(original));
    EXPECT_FALSE(lookalike.is(original));
}

TEST(Result, HoldsValueOrError) {
    common::Result<int> good = 5;
    common::Result<int> bad = Error("nope");
    ASSERT_TRUE(good);
    EXPECT_EQ(*good, 5);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "nope");
    // A default-constructed status means success, so a function with nothing to report can return
    // one.
    common::Status fine;
    EXPECT_TRUE(fine.ok());
}

}  // namespace
