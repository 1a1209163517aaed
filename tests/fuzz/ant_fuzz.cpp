// Feeds arbitrary bytes, as a stick might send them, through the framer, the
// power page decoding and the heart-rate page decoding and beats. Byte 0 of the input shapes the
// feeding: its low three bits cap how many bytes one feed gives (1 to 8); with bit 7 set, a message
// still begun when the bytes end is given up, and the bytes it held are judged again. The rest is
// what the stick sends.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ant/framer.h"
#include "ant/heart_rate_profile.h"
#include "ant/message.h"
#include "ant/power_profile.h"

namespace {

// Aborts instead of using assert, so the checks also hold in builds with NDEBUG.
void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

void examine(const ant::Frame& frame, ant::HeartBeats& beats, common::Clock::time_point& at) {
    if (frame.kind == ant::Frame::Kind::NotSync) {
        check(frame.bytes.size() == 1 && frame.bytes[0] != ant::MESSAGE_TX_SYNC);
        return;
    }
    const ant::Packet packet(frame.bytes);
    const auto bytes = packet.bytes();
    check(bytes.size() == frame.bytes.size());
    check(bytes.size() >= 4 && bytes.size() == std::size_t{bytes[1]} + 4);
    check(bytes[0] == ant::MESSAGE_TX_SYNC);
    check(packet.Valid() == (frame.kind == ant::Frame::Kind::Message));
    check(packet.Data().size() == bytes.size() - 4);
    if (frame.kind != ant::Frame::Kind::Message || packet.Class() != ant::MESSAGE_TYPE_BROADCAST) {
        return;
    }
    const ant::BroadcastMessage msg(packet);
    for (std::uint32_t chosen : {0u, msg.DeviceNumber(), 12345u}) {
        const ant::PageReading reading = ant::decodeBroadcast(msg, chosen);
        check(reading.deviceNumber <= 0xFFFFF);
        if (reading.verdict == ant::PageVerdict::TooShort) {
            check(msg.size() < ant::extendedBroadcastSize);
        }
        if (reading.verdict == ant::PageVerdict::Power) {
            check(reading.cadenceOrZero() != ant::cadenceUnavailable);
        }
    }
    const ant::HeartRateReading heart = ant::decodeHeartRate(msg);
    check(heart.verdict != ant::HeartRateVerdict::TooShort ||
          msg.size() < ant::extendedBroadcastSize);
    if (heart.verdict != ant::HeartRateVerdict::HeartRate) {
        return;
    }
    check(heart.page.page <= 0x7F);
    check(heart.page.previousBeatTime.has_value() == (heart.page.page == 4));
    // Any strap's pages, one after the other, a quarter of a second apart.
    at += std::chrono::milliseconds(250);
    const ant::HeartBeats::Update update = beats.add(heart.page, at);
    check(update.intervalCount <= ant::HeartBeats::maxIntervals);
    check(update.heartRate == heart.page.heartRate);
    check(heart.page.heartRate != 0 || (!update.passOn && update.intervalCount == 0));
    check(update.intervalCount == 0 || update.passOn);
    for (std::uint8_t i = 0; i < update.intervalCount; ++i) {
        check(update.intervals[i] != 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const bool giveUp = (data[0] & 0x80) != 0;
    const std::size_t piece = std::size_t{data[0] & 7u} + 1;
    ant::Framer framer;
    ant::HeartBeats beats;
    common::Clock::time_point pageAt{};
    auto drain = [&] {
        while (auto frame = framer.next()) {
            examine(*frame, beats, pageAt);
        }
    };
    for (std::size_t at = 1; at < size;) {
        std::span<const std::uint8_t> rest(data + at, std::min(piece, size - at));
        at += rest.size();
        while (!rest.empty()) {
            rest = rest.subspan(framer.feed(rest));
            drain();
        }
    }
    check(framer.wanted() > 0);  // every verdict the bytes allow was given
    while (giveUp && framer.held() > 0) {
        framer.abandon();
        drain();
    }
    return 0;
}
