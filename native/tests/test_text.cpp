/*
 * Checks the engine's text helpers against fixed inputs, with no state shared between tests. Byte
 * strings are written as hex escapes so that invalid UTF-8 can be fed in, and a literal is split
 * wherever an escape would otherwise swallow the next letter. One test pushes bytes through a pipe
 * to drive the line reader, closing the write end so the reader can reach the end of input. The
 * number tests fix the accepted syntax by listing both accepted and refused spellings, including
 * overflow at each type's edge.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/text.hpp"
#include "platform/platform.hpp"

using namespace zelvo;

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(text::trim(" \t\r\n x y \v\f"), "x y");
    // U+00A0, U+2028, U+3000, U+0085 are white space; U+200B (zero width) is not.
    EXPECT_EQ(text::trim("\xC2\xA0\xE2\x80\xA8" "a" "\xE3\x80\x80\xC2\x85"), "a");
    EXPECT_EQ(text::trim("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");
    EXPECT_EQ(text::trim(""), "");
    EXPECT_EQ(text::trim("   "), "");
    // Invalid bytes are kept, never mistaken for white space.
    EXPECT_EQ(text::trim(" \xFF "), "\xFF");
    // A lone 0xA0 is a continuation byte, not U+00A0 (which is C2 A0 in UTF-8), so it is invalid
    // and stays.
    EXPECT_EQ(text::trim("\xA0 x"), "\xA0 x");
}

TEST(Text, SplitWhiteSpaceFoldsRuns) {
    // The tab and the em space (E2 80 83) are folded into the runs around them, so only three
    // tokens come out.
    auto t = text::split_white_space("  V....D\tlibx264 \xE2\x80\x83 H.264  ");
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0], "V....D");
    EXPECT_EQ(t[1], "libx264");
    EXPECT_EQ(t[2], "H.264");
}

TEST(Text, Utf8ValidationAndLossyDecoding) {
    EXPECT_TRUE(text::is_valid_utf8("è ✓ \xF0\x9F\x8E\xAC"));
    EXPECT_FALSE(text::is_valid_utf8("\xC0\x80"));      // overlong
    EXPECT_FALSE(text::is_valid_utf8("\xED\xA0\x80"));  // surrogate
    EXPECT_FALSE(text::is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
    EXPECT_FALSE(text::is_valid_utf8("a\xE2\x82"));     // truncated
    const std::string fffd = "\xEF\xBF\xBD";
    // Each maximal invalid subpart becomes one U+FFFD.
    struct Case { std::string in, out; };
    // In the third case the first E2 82 is cut short by another lead byte and becomes one U+FFFD,
    // and the E2 82 AC that follows decodes to the euro sign.
    for (const Case& c : std::vector<Case>{
             {"a\xFF" "b", "a" + fffd + "b"},
             {"\xE2\x82" "x", fffd + "x"},             // truncated 3-byte sequence: one
             {"\xE2\x82\xE2\x82\xAC", fffd + "€"},
             {"\xF0\x9F\x8E", fffd},
             {"\xC0\xAF", fffd + fffd},                // C0 is never valid: two
             {"\xED\xA0\x80", fffd + fffd + fffd},     // surrogate: three
             {"ok", "ok"},
         })
        EXPECT_EQ(text::lossy_utf8(c.in), c.out) << c.in;
}

TEST(Text, ExcerptCutsAtACharacterStart) {
    struct Case { std::string in; std::size_t max; std::string out; };
    // max counts input bytes before "..." is added. "abcdef" with max 6 fits exactly and gets no
    // ellipsis. In the last case the four bytes a, FF, FE and b are kept, and only then are the
    // invalid bytes replaced.
    for (const Case& c : std::vector<Case>{
             {"short", 200, "short"},
             {"abcdef", 6, "abcdef"},
             {"abcdefg", 6, "abcdef..."},
             {"abcd\xC3\xA8xyz", 5, "abcd..."},            // "è" would be split: cut before it
             {"ab\xF0\x9F\x8E\xAC" "cd", 4, "ab..."},       // so would the emoji
             {"a\xFF\xFE" "bcdef", 4, "a\xEF\xBF\xBD\xEF\xBF\xBD" "b..."},  // invalid bytes replaced
         })
        EXPECT_EQ(text::excerpt(c.in, c.max), c.out) << c.in;
}

TEST(Text, SplitLines) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(text::split_lines("a\r\nb\n\nc"), (V{"a", "b", "", "c"}));
    // A final newline ends the last line without adding an empty one, and an empty input gives no
    // lines at all.
    EXPECT_EQ(text::split_lines("a\n"), (V{"a"}));
    EXPECT_EQ(text::split_lines("\n"), (V{""}));
    // Only the single CR right before the LF is stripped, so the earlier one stays in the line.
    EXPECT_EQ(text::split_lines("a\r\r\n"), (V{"a\r"}));
    EXPECT_EQ(text::split_lines(""), V{});
}

TEST(Text, LineReaderHandlesLongLinesAndEndings) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    platform::Fd r(fds[0]), w(fds[1]);
    std::string long_line(20000, 'x');
    ASSERT_TRUE(platform::write_all(w, long_line + "\r\nshort\n\nlast"));
    // Closing the write end lets the reader return "last", which has no newline, and then End.
    w.reset();
    // The first line is 20000 bytes, far longer than the 8192 given to the reader.
    text::LineReader reader(r.get(), 8192);
    std::string line;
    ASSERT_EQ(reader.next(line), text::LineReader::Status::Line);
    EXPECT_EQ(line, long_line);
    ASSERT_EQ(reader.next(line), text::LineReader::Status::Line);
    EXPECT_EQ(line, "short");
    ASSERT_EQ(reader.next(line), text::LineReader::Status::Line);
    EXPECT_EQ(line, "");
    ASSERT_EQ(reader.next(line), text::LineReader::Status::Line);
    EXPECT_EQ(line, "last");
    EXPECT_EQ(reader.next(line), text::LineReader::Status::End);
}

TEST(Text, FloatSyntax) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case { const char* in; std::optional<double> out; };
    for (const Case& c : std::vector<Case>{
             {"12.5", 12.5}, {"-3", -3.0}, {"+.5", 0.5}, {"5.", 5.0}, {"1e3", 1000.0},
             {"1E-2", 0.01}, {"0", 0.0}, {"Inf", inf}, {"-INFINITY", -inf}, {"1e999", inf},
             {"-1e999", -inf}, {"1e-999", 0.0}, {"0.000e999", 0.0},
             {"", std::nullopt}, {".", std::nullopt}, {"N/A", std::nullopt},
             {" 1", std::nullopt}, {"1 ", std::nullopt}, {"1,5", std::nullopt},
             {"0x10", std::nullopt}, {"1e", std::nullopt}, {"1..2", std::nullopt},
             {"1.2.3", std::nullopt}, {"e5", std::nullopt}, {"infinit", std::nullopt},
             {"nan(1)", std::nullopt}, {"++1", std::nullopt},
         }) {
        // Overflow is accepted as infinity and underflow as zero; only malformed text is refused.
        auto v = text::parse_float(c.in);
        ASSERT_EQ(v.has_value(), c.out.has_value()) << c.in;
        if (v) {
            EXPECT_EQ(*v, *c.out) << c.in;
        }
    }
    // NaN is checked on its own, since it never compares equal to itself under EXPECT_EQ.
    auto nan = text::parse_float("nAn");
    ASSERT_TRUE(nan);
    EXPECT_TRUE(std::isnan(*nan));
}

TEST(Text, IntegerSyntaxes) {
    EXPECT_EQ(text::parse_u64("+007"), 7u);
    EXPECT_EQ(text::parse_u64("18446744073709551615"), 18446744073709551615u);
    EXPECT_FALSE(text::parse_u64("18446744073709551616"));
    // parse_u64 accepts a plus sign but never a minus sign, not even on zero.
    EXPECT_FALSE(text::parse_u64("-0"));
    EXPECT_FALSE(text::parse_u64("+"));
    EXPECT_FALSE(text::parse_u64("1.0"));
    // The i64 minimum is accepted, although its magnitude is one more than the maximum.
    EXPECT_EQ(text::parse_i64("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(text::parse_i64("+7"), 7);
    EXPECT_FALSE(text::parse_i64("9223372036854775808"));
    EXPECT_FALSE(text::parse_i64(" 7"));
    EXPECT_FALSE(text::parse_i64("1e6"));
    EXPECT_FALSE(text::parse_i64("N/A"));
}

TEST(Text, RoundToU64SaturatesAndRoundsHalfAway) {
    EXPECT_EQ(text::round_to_u64(2.5), 3u);
    EXPECT_EQ(text::round_to_u64(2.4999), 2u);
    // Negative values and NaN give 0, and anything at or above 2^64 saturates to the u64 maximum.
    EXPECT_EQ(text::round_to_u64(-0.5), 0u);
    EXPECT_EQ(text::round_to_u64(std::nan("")), 0u);
    EXPECT_EQ(text::round_to_u64(1e30), 18446744073709551615u);
    EXPECT_EQ(text::round_to_u64(18446744073709551616.0), 18446744073709551615u);
}
