/*
 * Checks that decodeBroadcast sorts a broadcast into the right verdict and reads power and cadence
 * from a power page. Each case gives a packet, the device number chosen by the user and the whole
 * reading expected, so fields that a verdict leaves unset are checked as well. A last test cuts a
 * good page to every shorter length.
 */
#include "ant/power_profile.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "support/ant_frames.h"

namespace {

using ant::PageVerdict;
using testsupport::page;
using testsupport::plainBroadcast;
using testsupport::powerPage;

constexpr std::uint8_t heartRateType = 120;

struct DecodeCase {
    const char* name;
    ant::Packet packet;
    // Zero takes any device; another value must equal the broadcast's device number.
    std::uint32_t chosen;
    // Fields left out of a case keep their defaults, so a refused broadcast must not carry power
    // or cadence.
    ant::PageReading want;
    std::uint8_t cadenceOrZero = 0;
};

void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << c.name;
}

class DecodeBroadcast : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeBroadcast, TellsWhatTheBroadcastIsAndReadsThePowerPage) {
    const DecodeCase& c = GetParam();
    const ant::PageReading got = ant::decodeBroadcast(ant::BroadcastMessage(c.packet), c.chosen);
    EXPECT_EQ(got.verdict, c.want.verdict);
    EXPECT_EQ(got.deviceNumber, c.want.deviceNumber);
    EXPECT_EQ(got.power, c.want.power);
    EXPECT_EQ(got.cadence, c.want.cadence);
    // A cadence of 0xFF means not available: the reading keeps the raw 0xFF and cadenceOrZero()
    // turns it into 0.
    EXPECT_EQ(got.cadenceOrZero(), c.cadenceOrZero);
}

// The device is judged before its type: 999 is a heart rate sensor, yet it gives IgnoredDevice. A
// chosen 0x100000 has its low 20 bits all zero and must still not count as "any device". Bit 7 of
// the page number is ignored, so 0x90 reads as power page 0x10.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeBroadcast,
    testing::Values(
        DecodeCase{
            "AnyDevice", powerPage(332340, 300, 90), 0, {PageVerdict::Power, 332340, 300, 90}, 90},
        DecodeCase{"ChosenDevice",
                   powerPage(12345, 1500, 110),
                   12345,
                   {PageVerdict::Power, 12345, 1500, 110},
                   110},
        DecodeCase{"OtherDeviceOfAnyType",
                   page(999, heartRateType, 0x04),
                   12345,
                   {PageVerdict::IgnoredDevice, 999}},
        DecodeCase{"ChosenNumberBeyondTwentyBits",
                   powerPage(0xFFFFF, 300, 90),
                   0x100000,
                   {PageVerdict::IgnoredDevice, 0xFFFFF}},
        DecodeCase{"OtherType",
                   page(12345, ant::DEVICE_TYPE_FE, 0x10),
                   12345,
                   {PageVerdict::OtherDeviceType, 12345}},
        DecodeCase{"OtherPage",
                   page(12345, ant::DEVICE_TYPE_POWER, 0x12),
                   0,
                   {PageVerdict::OtherPage, 12345}},
        DecodeCase{"PageWithBitSevenSet",
                   powerPage(12345, 250, 85, 0x90),
                   0,
                   {PageVerdict::Power, 12345, 250, 85},
                   85},
        DecodeCase{"ShortBroadcast", plainBroadcast(), 0, {PageVerdict::TooShort}},
        DecodeCase{"CadenceNotAvailable",
                   powerPage(54321, 180, 0xFF),
                   0,
                   {PageVerdict::Power, 54321, 180, 0xFF},
                   0}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(DecodeBroadcast, ReadsNothingPastMessagesOfAnyShortLength) {
    const auto full = powerPage(332340, 300, 90);
    for (std::size_t n = 0; n < full.size(); ++n) {
        SCOPED_TRACE("size " + std::to_string(n));
        const ant::BroadcastMessage msg{ant::Packet(full.bytes().first(n))};
        // With 0 chosen no device is ignored, so the verdict can come from the length alone.
        EXPECT_EQ(ant::decodeBroadcast(msg, 0).verdict, PageVerdict::TooShort);
    }
}

}  // namespace
