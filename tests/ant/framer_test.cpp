#include "ant/framer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "support/ant_frames.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = ant::Frame::Kind;

struct Verdict {
    Kind kind;
    Bytes bytes;

    friend bool operator==(const Verdict&, const Verdict&) = default;
};

void PrintTo(const Verdict& v, std::ostream* os) {
    *os << (v.kind == Kind::Message ? "message" : v.kind == Kind::BadChecksum ? "bad" : "not sync");
    for (std::uint8_t b : v.bytes) {
        *os << ' ' << "0123456789ABCDEF"[b >> 4] << "0123456789ABCDEF"[b & 0xF];
    }
}

Bytes bytesOf(const ant::Packet& p) {
    return {p.bytes().begin(), p.bytes().end()};
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

Bytes first(const Bytes& b, std::size_t n) {
    return {b.begin(), b.begin() + static_cast<long>(n)};
}

// Power pages of devices from..to, none of whose bytes but the first is 0xA4.
Bytes pages(std::uint32_t from, std::uint32_t to) {
    Bytes all;
    for (std::uint32_t n = from; n <= to; ++n) {
        const Bytes p = bytesOf(testsupport::powerPage(n, static_cast<std::uint16_t>(100 + n), 80));
        if (std::find(p.begin() + 1, p.end(), ant::MESSAGE_TX_SYNC) != p.end()) {
            ADD_FAILURE() << "page " << n << " holds a sync byte";
        }
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

Verdict message(Bytes b) {
    return {Kind::Message, std::move(b)};
}
Verdict bad(Bytes b) {
    return {Kind::BadChecksum, std::move(b)};
}
Verdict notSync(std::uint8_t b) {
    return {Kind::NotSync, {b}};
}

// A message of each of the pages, in order.
std::vector<Verdict> messagesOf(const Bytes& all) {
    std::vector<Verdict> out;
    for (std::size_t at = 0; at < all.size(); at += std::size_t{all[at + 1]} + 4) {
        out.push_back(message({all.begin() + static_cast<long>(at),
                               all.begin() + static_cast<long>(at + all[at + 1] + 4)}));
    }
    return out;
}

std::vector<Verdict> notSyncEach(const Bytes& b) {
    std::vector<Verdict> out;
    for (std::uint8_t x : b) {
        EXPECT_NE(x, ant::MESSAGE_TX_SYNC);
        out.push_back(notSync(x));
    }
    return out;
}

std::vector<Verdict> join(std::initializer_list<std::vector<Verdict>> parts) {
    std::vector<Verdict> all;
    for (const auto& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

// Feeds stream in pieces of the sizes given in turn (the last repeats),
// taking every verdict as soon as there is one. Fails if the framer stops
// taking bytes while it has nothing to give.
std::vector<Verdict> frame(const Bytes& stream, const std::vector<std::size_t>& pieces,
                           ant::Framer& framer) {
    std::vector<Verdict> out;
    auto drain = [&] {
        while (auto f = framer.next()) {
            out.push_back({f->kind, {f->bytes.begin(), f->bytes.end()}});
        }
    };
    std::size_t at = 0;
    for (std::size_t i = 0; at < stream.size(); ++i) {
        const std::size_t piece =
            std::min(pieces[std::min(i, pieces.size() - 1)], stream.size() - at);
        std::span<const std::uint8_t> rest(stream.data() + at, piece);
        while (!rest.empty()) {
            const std::size_t taken = framer.feed(rest);
            rest = rest.subspan(taken);
            const std::size_t before = out.size();
            drain();
            if (taken == 0 && out.size() == before) {
                ADD_FAILURE() << "the framer takes nothing and gives nothing at byte " << at;
                return out;
            }
        }
        at += piece;
    }
    return out;
}

std::vector<Verdict> frame(const Bytes& stream, const std::vector<std::size_t>& pieces) {
    ant::Framer framer;
    return frame(stream, pieces, framer);
}

// A4 FF, 255 payload bytes after the class byte, and a correct checksum.
Bytes longest() {
    std::uint8_t content[255];
    for (int i = 0; i < 255; ++i) {
        content[i] = static_cast<std::uint8_t>(i);
    }
    return bytesOf(ant::MakeAntPacket(ant::MESSAGE_TYPE_BROADCAST, content));
}

struct StreamCase {
    const char* name;
    Bytes stream;
    std::vector<Verdict> verdicts;  // all of them, in order
};

void PrintTo(const StreamCase& c, std::ostream* os) {
    *os << c.name;
}

const Bytes reset{0xA4, 0x01, 0x4A, 0x00, 0xEF};

std::vector<StreamCase> streamCases() {
    const Bytes twenty = pages(1, 20);
    const Bytes p1 = pages(1, 1), p2 = pages(2, 2), p3 = pages(3, 3), p4to13 = pages(4, 13);
    Bytes p2spoilt = p2;
    p2spoilt[9] ^= 0x01;  // inside the content, so the checksum fails
    return {
        {"StartupMessage",
         {0xA4, 0x01, 0x6F, 0x20, 0xEA},
         {message({0xA4, 0x01, 0x6F, 0x20, 0xEA})}},
        {"LengthZero", {0xA4, 0x00, 0x5B, 0xFF}, {message({0xA4, 0x00, 0x5B, 0xFF})}},
        {"Length255ReadWhole", longest(), {message(longest())}},
        {"StrayByteThenResetMessage", cat({{0x55}, reset}), {notSync(0x55), message(reset)}},
        {"BadChecksumThenItsBytesJudgedAgain",
         {0xA4, 0x01, 0x4A, 0x00, 0xA5},
         {bad({0xA4, 0x01, 0x4A, 0x00, 0xA5}), notSync(0x01), notSync(0x4A), notSync(0x00),
          notSync(0xA5)}},
        // The length FF claims 257 bytes: 14 pages and a piece of the 15th.
        {"StraySyncAndLengthFFBeforeTwentyPagesLosesNone", cat({{0xA4, 0xFF}, twenty}),
         join({{bad(cat({{0xA4, 0xFF}, first(twenty, 257)}))},
               {notSync(0xFF)},
               messagesOf(twenty)})},
        // A4 00 takes the next page's first two bytes, A4 01 three; a lone
        // A4 takes the next page's sync byte for a length of 164.
        {"NoiseBetweenPages", cat({p1, {0x00, 0xA4, 0x00}, p2, {0xA4, 0x01}, p3, {0xA4}, p4to13}),
         join({{message(p1), notSync(0x00), bad(cat({{0xA4, 0x00}, first(p2, 2)})), notSync(0x00),
                message(p2), bad(cat({{0xA4, 0x01}, first(p3, 3)})), notSync(0x01), message(p3),
                bad(cat({{0xA4}, first(p4to13, 167)}))},
               messagesOf(p4to13)})},
        {"NoiseInsideAPageLosesOnlyThatPage", cat({p1, p2spoilt, p3}),
         join({{message(p1), bad(p2spoilt)},
               notSyncEach({p2spoilt.begin() + 1, p2spoilt.end()}),
               {message(p3)}})},
        // The cut page claims 18 bytes, 6 of them the next page's.
        {"APageCutShortLosesOnlyItself", cat({p1, first(p2, 12), p3}),
         join({{message(p1), bad(cat({first(p2, 12), first(p3, 6)}))},
               notSyncEach({p2.begin() + 1, p2.begin() + 12}),
               {message(p3)}})},
        // Cut after 10 bytes, the page and the start of the next, which begins
        // with the same 8 bytes, check out by chance: no framer can tell, and
        // the next page is lost.
        {"ACutPageThatChecksOutByChanceCostsTheNextPage", cat({p1, first(p2, 10), p3}),
         join({{message(p1), message(cat({first(p2, 10), first(p3, 8)}))},
               notSyncEach({p3.begin() + 8, p3.end()})})},
    };
}

class FramerStreams : public testing::TestWithParam<StreamCase> {};

TEST_P(FramerStreams, GiveTheSameVerdictsHoweverTheBytesArrive) {
    const StreamCase& c = GetParam();
    for (std::size_t piece :
         {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{18},
          std::size_t{64}, ant::Framer::capacity, c.stream.size()}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        EXPECT_EQ(frame(c.stream, {piece}), c.verdicts);
    }
    for (std::size_t split = 1; split < c.stream.size(); ++split) {
        SCOPED_TRACE("split at " + std::to_string(split));
        ASSERT_EQ(frame(c.stream, {split, c.stream.size()}), c.verdicts);
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, FramerStreams, testing::ValuesIn(streamCases()),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Framer, AMessageNotYetWholeWaitsForTheBytesItLacks) {
    struct Case {
        Bytes held;
        std::size_t wanted;
    };
    const Case cases[] = {
        {{}, 1},
        {{0xA4}, 1},
        {{0xA4, 0x0E, 0x4E}, 15},
        {{0xA4, 0xFF}, 257},
        {first(longest(), 258), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("holding " + std::to_string(c.held.size()) + " bytes");
        ant::Framer framer;
        EXPECT_EQ(framer.feed(c.held), c.held.size());
        EXPECT_EQ(framer.next(), std::nullopt);
        EXPECT_EQ(framer.wanted(), c.wanted);
        EXPECT_EQ(framer.held(), c.held.size());
    }
}

TEST(Framer, TakesNoMoreThanALongestMessageAndAFullFramerHasAVerdict) {
    const Bytes stream = cat({{0xA4, 0xFF}, pages(1, 20)});
    ant::Framer framer;
    EXPECT_EQ(framer.feed(stream), ant::Framer::capacity);
    EXPECT_EQ(framer.room(), 0u);
    EXPECT_EQ(framer.feed(stream), 0u);
    EXPECT_EQ(framer.wanted(), 0u);
    auto f = framer.next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, Kind::BadChecksum);
    EXPECT_EQ(f->bytes.size(), ant::Framer::capacity);
    EXPECT_EQ(framer.room(), 1u);
}

TEST(Framer, AbandonGivesUpTheBegunMessagesSyncByteOnly) {
    const Bytes three = pages(1, 3);
    ant::Framer framer;
    // A stray A4 FF before three pages: not enough to judge it.
    EXPECT_EQ(frame(cat({{0xA4, 0xFF}, three}), {64}, framer), std::vector<Verdict>{});
    framer.abandon();
    std::vector<Verdict> after;
    while (auto f = framer.next()) {
        after.push_back({f->kind, {f->bytes.begin(), f->bytes.end()}});
    }
    EXPECT_EQ(after, join({{notSync(0xFF)}, messagesOf(three)}));
    EXPECT_EQ(framer.held(), 0u);
    // With nothing begun there is nothing to give up.
    framer.abandon();
    EXPECT_EQ(framer.held(), 0u);
    EXPECT_EQ(framer.feed(Bytes{0x55, 0xA4}), 2u);
    framer.abandon();
    EXPECT_EQ(framer.held(), 2u);
}

}  // namespace
