// Good messages with noise between them, fed to the framer in pieces. Checks
// that every byte is judged once and that no good message is lost unless the
// noise made a message that checks out and runs into it: one that starts in
// the noise, or in a good message lost that way before it.
//
// Input: byte 0 gives k (low four bits), the next k bytes the sizes of the
// pieces fed in turn (value + 1; none: as much as the framer takes). Then
// records: a tag byte with bit 0 clear is a good message (a length byte L, a
// class byte and L payload bytes follow, missing ones taken as zero); with
// bit 0 set, 1 + (tag >> 1) noise bytes follow.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ant/framer.h"
#include "ant/message.h"

namespace {

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

struct Good {
    std::size_t at;
    std::size_t size;
};

struct Input {
    std::vector<std::size_t> pieces;
    std::vector<std::uint8_t> stream;
    std::vector<Good> goods;
    std::vector<bool> noise;  // per stream byte
};

Input decode(const std::uint8_t* data, std::size_t size) {
    Input in;
    std::size_t i = 0;
    auto take = [&]() -> std::uint8_t { return i < size ? data[i++] : 0; };
    const std::size_t k = size > 0 ? take() & 0x0Fu : 0;
    for (std::size_t n = 0; n < k && i < size; ++n) {
        in.pieces.push_back(std::size_t{take()} + 1);
    }
    while (i < size) {
        const std::uint8_t tag = take();
        if ((tag & 1) != 0) {
            const std::size_t n = 1 + std::size_t{tag} / 2;
            for (std::size_t j = 0; j < n && i < size; ++j) {
                in.stream.push_back(take());
                in.noise.push_back(true);
            }
            continue;
        }
        const std::uint8_t length = take();
        std::vector<std::uint8_t> content(length);
        const std::uint8_t cls = take();
        for (auto& b : content) {
            b = take();
        }
        const ant::Packet p = ant::MakeAntPacket(cls, content);
        in.goods.push_back({in.stream.size(), p.size()});
        in.stream.insert(in.stream.end(), p.bytes().begin(), p.bytes().end());
        in.noise.insert(in.noise.end(), p.size(), false);
    }
    return in;
}

struct Verdict {
    ant::Frame::Kind kind;
    std::vector<std::uint8_t> bytes;
    bool givenUp = false;  // a sync byte given up at the stream's end, not a verdict

    bool operator==(const Verdict&) const = default;
};

// Feeds the stream in the pieces given (or as much as the framer takes),
// then, at its end, gives up each message begun, as a reader does on the
// stream's end.
std::vector<Verdict> frameInPieces(const Input& in) {
    ant::Framer framer;
    std::vector<Verdict> out;
    auto drain = [&] {
        while (auto f = framer.next()) {
            out.push_back({f->kind, {f->bytes.begin(), f->bytes.end()}});
        }
    };
    std::size_t at = 0;
    for (std::size_t n = 0; at < in.stream.size(); ++n) {
        std::size_t piece = in.pieces.empty() ? in.stream.size() : in.pieces[n % in.pieces.size()];
        piece = std::min(piece, in.stream.size() - at);
        std::span<const std::uint8_t> rest(in.stream.data() + at, piece);
        while (!rest.empty()) {
            const std::size_t taken = framer.feed(rest);
            rest = rest.subspan(taken);
            const std::size_t before = out.size();
            drain();
            check(taken > 0 || out.size() > before);  // a full framer has a verdict
        }
        at += piece;
    }
    while (framer.held() > 0) {
        check(framer.wanted() > 0);
        const std::size_t before = framer.held();
        framer.abandon();
        check(framer.held() == before - 1);
        out.push_back({ant::Frame::Kind::Message, {}, true});
        drain();
    }
    return out;
}

bool checksumHolds(const std::vector<std::uint8_t>& b) {
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i + 1 < b.size(); ++i) {
        sum ^= b[i];
    }
    return sum == b.back();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Input in = decode(data, size);
    const std::vector<Verdict> verdicts = frameInPieces(in);

    // Each verdict judges the bytes at the scan position; only a message
    // moves the scan past more than one byte.
    std::vector<bool> delivered(in.stream.size(), false);  // a message starts here
    std::vector<std::size_t> foreign;                      // messages that are no good message
    std::vector<bool> isGoodStart(in.stream.size(), false);
    for (const Good& g : in.goods) {
        isGoodStart[g.at] = true;
    }
    std::size_t pos = 0;
    for (const Verdict& v : verdicts) {
        check(pos < in.stream.size());
        if (v.givenUp) {
            check(in.stream[pos] == ant::MESSAGE_TX_SYNC);
            ++pos;
            continue;
        }
        check(pos + v.bytes.size() <= in.stream.size());
        check(
            std::equal(v.bytes.begin(), v.bytes.end(), in.stream.begin() + static_cast<long>(pos)));
        switch (v.kind) {
            case ant::Frame::Kind::NotSync:
                check(v.bytes.size() == 1 && v.bytes[0] != ant::MESSAGE_TX_SYNC);
                ++pos;
                break;
            case ant::Frame::Kind::BadChecksum:
                check(v.bytes[0] == ant::MESSAGE_TX_SYNC && v.bytes.size() == v.bytes[1] + 4u);
                check(!checksumHolds(v.bytes));
                ++pos;
                break;
            case ant::Frame::Kind::Message:
                check(v.bytes[0] == ant::MESSAGE_TX_SYNC && v.bytes.size() == v.bytes[1] + 4u);
                check(checksumHolds(v.bytes));
                delivered[pos] = true;
                if (!isGoodStart[pos]) {
                    foreign.push_back(pos);
                }
                pos += v.bytes.size();
                break;
        }
    }
    check(pos == in.stream.size());  // every byte judged, none twice

    // A good message not delivered lies under a foreign message that begins
    // before it and runs into it.
    std::vector<bool> insideLost(in.stream.size(), false);
    for (const Good& g : in.goods) {
        if (delivered[g.at]) {
            continue;
        }
        bool covered = false;
        for (std::size_t q : foreign) {
            const std::size_t end = q + std::size_t{in.stream[q + 1]} + 4;
            covered = covered || (q < g.at && g.at < end);
        }
        check(covered);
        std::fill_n(insideLost.begin() + static_cast<long>(g.at), g.size, true);
    }
    // And a foreign message starts in the noise, or inside a good message
    // already lost so: the noise is where every loss begins.
    for (std::size_t q : foreign) {
        check(in.noise[q] || insideLost[q]);
    }
    return 0;
}
