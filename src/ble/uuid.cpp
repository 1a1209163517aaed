/*
 * Builds 128-bit UUIDs from 16-bit numbers and writes them as text, with the bytes held in the
 * order they are printed.
 */
#include "ble/uuid.h"

namespace ble {

namespace {

// 00000000-0000-1000-8000-00805f9b34fb
constexpr std::array<std::uint8_t, 16> baseUuid = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                   0x80, 0x00, 0x00, 0x80, 0x5f, 0x9b, 0x34, 0xfb};

}  // namespace

Uuid Uuid::fromShort(std::uint16_t number) {
    Uuid uuid;
    uuid.bytes_ = baseUuid;
    // High byte first: 0x2A63 gives bytes 0x2a and 0x63, so the text starts with 00002a63.
    uuid.bytes_[2] = static_cast<std::uint8_t>(number >> 8);
    uuid.bytes_[3] = static_cast<std::uint8_t>(number & 0xff);
    return uuid;
}

std::string Uuid::text() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        // Dashes before these bytes make 32 digits and 4 dashes, the 36 reserved.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            out.push_back('-');
        }
        out.push_back(digits[bytes_[i] >> 4]);
        out.push_back(digits[bytes_[i] & 0x0f]);
    }
    return out;
}

}  // namespace ble
