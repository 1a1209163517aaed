// Feeds arbitrary bytes, as a stick might send them, through ReadMsg and the
// power page decoding. Byte 0 of the input shapes the stream: its low
// three bits cap how many bytes one read delivers (1 to 8), bit 7 selects the
// read with a time limit. The rest is what the stick sends.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ant/framer.h"
#include "ant/message.h"
#include "ant/power_profile.h"

namespace {

class MemoryStream : public common::Stream {
  public:
    MemoryStream(const std::uint8_t* data, std::size_t size, std::size_t piece)
        : data_(data), size_(size), piece_(piece) {}

    common::IoResult Read(std::span<std::uint8_t> buf) override {
        if (at_ == size_) {
            return {0, common::Error("EOF", common::Error::Kind::EndOfStream)};
        }
        const std::size_t n = std::min({buf.size(), piece_, size_ - at_});
        std::memcpy(buf.data(), data_ + at_, n);
        at_ += n;
        return {n, std::nullopt};
    }
    common::IoResult ReadWithin(std::span<std::uint8_t> buf, std::chrono::milliseconds) override {
        return Read(buf);
    }
    common::IoResult Write(std::span<const std::uint8_t> buf) override {
        return {buf.size(), std::nullopt};
    }
    common::IoResult WriteWithin(std::span<const std::uint8_t> buf,
                                 std::chrono::milliseconds) override {
        return Write(buf);
    }
    void Close() override {}

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t piece_;
    std::size_t at_ = 0;
};

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

void examine(const ant::Packet& packet, bool checksumError) {
    const auto bytes = packet.bytes();
    check(bytes.size() >= 4 && bytes.size() == std::size_t{bytes[1]} + 4);
    check(bytes[0] == ant::MESSAGE_TX_SYNC);
    check(packet.Valid() != checksumError);
    check(packet.Data().size() == bytes.size() - 4);
    if (packet.Class() != ant::MESSAGE_TYPE_BROADCAST) {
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
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const bool bounded = (data[0] & 0x80) != 0;
    MemoryStream stream(data + 1, size - 1, std::size_t{data[0] & 7u} + 1);
    ant::Framer framer;
    for (;;) {
        ant::ReadResult r = bounded ? ant::ReadMsgWithin(stream, framer, std::chrono::seconds(1))
                                    : ant::ReadMsg(stream, framer);
        check(r.packet.has_value() == (r.ok() || ant::InvalidChecksumError().is(*r.error)));
        if (r.packet) {
            examine(*r.packet, !r.ok());
        }
        if (r.fromStream) {
            return 0;
        }
    }
}
