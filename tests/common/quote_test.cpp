/*
 * Checks the escaping of text for messages, byte for byte, across quoted strings, unquoted text
 * and single characters. Valid but unprintable characters are escaped by code point, while bytes
 * that are not valid UTF-8 are escaped one at a time, so damaged input stays visible and printable
 * text such as accents or emoji passes unchanged.
 */
#include "common/quote.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    std::string in;
    std::string out;
};

TEST(Quote, EscapesWhatCannotBePrintedAndKeepsPrintableText) {
    const Case cases[] = {
        {"", "\"\""},
        {"0x0fcf", "\"0x0fcf\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"'", "\"'\""},
        {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
        {std::string("\0\x01\x1f\x7f", 4), "\"\\x00\\x01\\x1f\\x7f\""},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x9a\xb2",
         "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x9a\xb2\""},
        {"\xc2\x85", "\"\\u0085\""},      // a C1 control
        {"\xc2\xa0", "\"\\u00a0\""},      // no-break space
        {"\xc2\xad", "\"\\u00ad\""},      // soft hyphen
        {"\xe2\x80\x8b", "\"\\u200b\""},  // zero-width space
        {"\xef\xbb\xbf", "\"\\ufeff\""},  // byte order mark
        {"\xef\xbf\xbf", "\"\\uffff\""},  // noncharacter
        {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},
        {"\xff", "\"\\xff\""},                             // not UTF-8
        {"\xc3", "\"\\xc3\""},                             // cut short
        {"\xc0\xaf", "\"\\xc0\\xaf\""},                    // overlong
        {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},           // a surrogate
        {"\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},  // past U+10FFFF
    };
    for (const Case& c : cases) {
        EXPECT_EQ(common::quote(c.in), c.out) << testing::PrintToString(c.in);
    }
}

TEST(EscapeUnprintable, EscapesAsQuoteDoesButKeepsQuotesBackslashesAndPrintableText) {
    // The literal with "\xff" is split before the "b", which would otherwise be read as a further
    // hex digit of the escape.
    const Case cases[] = {
        {"", ""},
        {"--x\nError: FAKE", "--x\\nError: FAKE"},
        {"a\"b\\c'", "a\"b\\c'"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {std::string("\0\x7f\t", 3), "\\x00\\x7f\\t"},
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
        {"\xe2\x80\xae", "\\u202e"},  // right-to-left override
        {"\xe2\x80\xa8", "\\u2028"},  // line separator
        {"a\xff"
         "b\xc3",
         "a\\xffb\\xc3"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(common::escapeUnprintable(c.in), c.out) << testing::PrintToString(c.in);
    }
}

TEST(QuoteChar, UsesSingleQuotesAndEscapesOnlyTheSingleQuote) {
    // A double quote stays bare here, but a backslash is still doubled. A lone lead byte is shown
    // as a hex escape.
    const Case cases[] = {
        {"e", "'e'"},        {"'", "'\\''"},  {"\"", "'\"'"},
        {"\\", "'\\\\'"},    {"\n", "'\\n'"}, {"\xc3\xa9", "'\xc3\xa9'"},
        {"\xc3", "'\\xc3'"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(common::quoteChar(c.in), c.out) << testing::PrintToString(c.in);
    }
}

TEST(FirstCharSize, CountsTheBytesOfOneCharacter) {
    EXPECT_EQ(common::firstCharSize(""), 0u);
    EXPECT_EQ(common::firstCharSize("ab"), 1u);
    EXPECT_EQ(common::firstCharSize("\xc3\xa9x"), 2u);
    EXPECT_EQ(common::firstCharSize("\xf0\x9f\x9a\xb2"), 4u);
    // E2 announces three bytes and only two are there, so the count falls back to 1: a caller
    // moves on by one byte and not past the end.
    EXPECT_EQ(common::firstCharSize("\xe2\x82"), 1u);
}

}  // namespace
