/*
 * Makes text fit for messages and logs by escaping what would not show as a plain character. The
 * public functions cut the input into characters with decode() and pass each to appendQuoted(),
 * which copies it or writes an escape. A byte that is not part of valid UTF-8 counts as a
 * character of size 1, so the loops move on through malformed input and lose no byte of it. The
 * quote mark handed down decides whether quote marks and backslashes are escaped as well.
 */
#include "common/quote.h"

#include <locale.h>

#include <clocale>
#include <cwctype>

namespace common {

namespace {

// Lies above U+10FFFF, so no decoded character can equal it.
constexpr char32_t invalidChar = 0xFFFFFFFF;

struct Decoded {
    char32_t rune;  // invalidChar for a byte that starts no valid sequence
    std::size_t size;
};

// The text must not be empty, as byte 0 is read at once. On failure the size is 1, so the next
// call tries again from the following byte.
Decoded decode(std::string_view s) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b0 = byte(0);
    if (b0 < 0x80) {
        return {b0, 1};
    }
    std::size_t size = 0;
    char32_t rune = 0;
    char32_t least = 0;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        size = 2;
        rune = b0 & 0x1Fu;
        // The smallest value that needs this many bytes. E0 80 80, for example, decodes to 0,
        // which is below 0x800 and so refused.
        least = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        size = 3;
        rune = b0 & 0x0Fu;
        least = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        size = 4;
        rune = b0 & 0x07u;
        least = 0x10000;
    } else {
        return {invalidChar, 1};
    }
    if (s.size() < size) {
        return {invalidChar, 1};
    }
    for (std::size_t i = 1; i < size; ++i) {
        if ((byte(i) & 0xC0u) != 0x80u) {
            return {invalidChar, 1};
        }
        // Each further byte adds six bits: C2 B5 starts with 2, and 2 << 6 | 0x35 gives U+00B5.
        rune = (rune << 6) | (byte(i) & 0x3Fu);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not characters.
    if (rune < least || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) {
        return {invalidChar, 1};
    }
    return {rune, size};
}

// Spaces other than the ASCII blank, format characters and private use: the
// classes that the C library counts as printable but a quoted text escapes.
bool isHiddenClass(char32_t r) {
    struct Range {
        char32_t first, last;
    };
    static constexpr Range hidden[] = {
        {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},    {0x061C, 0x061C},
        {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},    {0x08E2, 0x08E2},
        {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},    {0x2028, 0x202F},
        {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},    {0xD800, 0xF8FF},
        {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},    {0x110BD, 0x110BD},
        {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A},
        {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
    };
    // The mask ignores the lowest bit and the plane, so U+FFFE, U+FFFF and U+1FFFF all match.
    if ((r & 0xFFFE) == 0xFFFE) {
        return true;  // noncharacters at the end of every plane
    }
    for (const Range& range : hidden) {
        if (r >= range.first && r <= range.last) {
            return true;
        }
    }
    return false;
}

bool isPrintable(char32_t r) {
    if (r < 0x80) {
        return r >= 0x20 && r < 0x7F;
    }
    if (r < 0xA0 || isHiddenClass(r)) {
        return false;
    }
    // Assigned letters, marks, numbers, punctuation and symbols; the
    // classification of the C library's UTF-8 locale tells unassigned ones.
    static locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (utf8 == static_cast<locale_t>(nullptr)) {
        return true;
    }
    return ::iswprint_l(static_cast<wint_t>(r), utf8) != 0;
}

void appendHex(std::string& out, char prefix, std::uint32_t value, int digits) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '\\';
    out += prefix;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        out += hex[(value >> shift) & 0xFu];
    }
}

// quoteMark '\0': a text without quote marks, in which neither a quote mark nor a
// backslash is escaped.
void appendQuoted(std::string& out, std::string_view bytes, Decoded d, char quoteMark) {
    if (d.rune == invalidChar) {
        // Shows the raw byte, as there is no character to name: 0xFF becomes \xff.
        appendHex(out, 'x', static_cast<unsigned char>(bytes[0]), 2);
        return;
    }
    char32_t r = d.rune;
    // Only the surrounding mark needs a backslash, so quote() leaves ' alone and quoteChar()
    // leaves " alone. This must come before the printable test, which would copy both the mark and
    // the backslash unchanged.
    if (quoteMark != '\0' && (r == static_cast<char32_t>(quoteMark) || r == '\\')) {
        out += '\\';
        out += static_cast<char>(r);
        return;
    }
    if (isPrintable(r)) {
        out.append(bytes.substr(0, d.size));
        return;
    }
    switch (r) {
        case '\a':
            out += "\\a";
            return;
        case '\b':
            out += "\\b";
            return;
        case '\f':
            out += "\\f";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        case '\v':
            out += "\\v";
            return;
        default:
            break;
    }
    if (r < 0x20 || r == 0x7F) {
        appendHex(out, 'x', r, 2);
    } else if (r < 0x10000) {
        appendHex(out, 'u', r, 4);
    } else {
        appendHex(out, 'U', r, 8);
    }
}

}  // namespace

std::string quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    while (!text.empty()) {
        Decoded d = decode(text);
        appendQuoted(out, text, d, '"');
        text.remove_prefix(d.size);
    }
    out += '"';
    return out;
}

// Meant for reading, not for decoding back: a backslash already in the text stays single, so a
// typed \n and a real line feed look the same.
std::string escapeUnprintable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        Decoded d = decode(text);
        appendQuoted(out, text, d, '\0');
        text.remove_prefix(d.size);
    }
    return out;
}

// Shows only the first character of what it is given; empty input yields two quote marks.
std::string quoteChar(std::string_view character) {
    std::string out = "'";
    if (!character.empty()) {
        appendQuoted(out, character, decode(character), '\'');
    }
    out += '\'';
    return out;
}

std::size_t firstCharSize(std::string_view text) {
    // decode() cannot take an empty text, hence the separate 0.
    return text.empty() ? 0 : decode(text).size;
}

}  // namespace common
