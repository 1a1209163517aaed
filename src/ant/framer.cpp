#include "ant/framer.h"

#include <algorithm>
#include <cstring>

namespace ant {

namespace {

// Sync, length, class and checksum around the payload.
constexpr std::size_t frameOverhead = 4;

}  // namespace

[[gnu::hot]] std::size_t Framer::feed(std::span<const std::uint8_t> bytes) noexcept {
    if (begin_ == end_) {
        begin_ = end_ = 0;
    }
    const std::size_t n = std::min(bytes.size(), room());
    if (n == 0) {
        return 0;
    }
    if (capacity - end_ < n) {
        // What is held moves to the front, where a whole message fits.
        std::memmove(buf_.data(), buf_.data() + begin_, held());
        end_ -= begin_;
        begin_ = 0;
    }
    std::memcpy(buf_.data() + end_, bytes.data(), n);
    end_ += n;
    return n;
}

std::size_t Framer::wanted() const noexcept {
    const std::size_t have = held();
    if (have == 0) {
        return 1;
    }
    if (buf_[begin_] != MESSAGE_TX_SYNC) {
        return 0;
    }
    if (have < 2) {
        return 1;
    }
    const std::size_t size = std::size_t{buf_[begin_ + 1]} + frameOverhead;
    return have >= size ? 0 : size - have;
}

[[gnu::hot]] std::optional<Frame> Framer::next() noexcept {
    if (wanted() != 0) {
        return std::nullopt;
    }
    const std::uint8_t* at = buf_.data() + begin_;
    if (at[0] != MESSAGE_TX_SYNC) {
        ++begin_;
        return Frame{Frame::Kind::NotSync, {at, 1}};
    }
    const std::size_t size = std::size_t{at[1]} + frameOverhead;
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i + 1 < size; ++i) {
        sum ^= at[i];
    }
    if (sum != at[size - 1]) {
        // The bytes stay held and are judged again from the one after the sync.
        ++begin_;
        return Frame{Frame::Kind::BadChecksum, {at, size}};
    }
    begin_ += size;
    return Frame{Frame::Kind::Message, {at, size}};
}

void Framer::abandon() noexcept {
    if (held() > 0 && buf_[begin_] == MESSAGE_TX_SYNC && wanted() != 0) {
        ++begin_;
    }
}

}  // namespace ant
