// Text rules shared by the engine: Unicode white space, UTF-8 checks and
// lossy decoding, line splitting and the number syntaxes of tool outputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::text {

// The Unicode White_Space property.
bool is_white_space(char32_t c);
// Removes white space at both ends. Bytes that are not valid UTF-8 are never
// taken for white space.
std::string_view trim(std::string_view s);
// Splits at runs of white space; no empty tokens.
std::vector<std::string_view> split_white_space(std::string_view s);

bool is_valid_utf8(std::string_view bytes);
// Each maximal invalid subpart becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// At most the first max_bytes of an outside text that an error message
// repeats, cut at the start of a UTF-8 sequence, made valid UTF-8, with
// "..." after it when something was cut.
std::string excerpt(std::string_view bytes, std::size_t max_bytes = 200);

// Lines of collected output: cut at each "\n", one "\r" before it removed;
// a last piece without "\n" counts only when it is not empty.
std::vector<std::string_view> split_lines(std::string_view s);

// Reads a stream line by line through a fixed buffer, with the rules of
// split_lines. A line may be longer than the buffer.
class LineReader {
public:
    enum class Status { Line, End, Error };
    explicit LineReader(int fd, std::size_t capacity = 8192);
    // Next line (raw bytes, without its ending) into out.
    Status next(std::string& out);

private:
    int fd_;
    std::vector<char> buf_;
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
    bool eof_ = false;
};

// Decimal float: optional sign, digits with at most one "." and at least one
// digit, optional exponent; or INF, INFINITY, NAN in any case. The whole text
// must match. Out-of-range magnitudes give infinity or zero.
std::optional<double> parse_float(std::string_view s);
// Unsigned 64-bit: optional "+", then digits only.
std::optional<std::uint64_t> parse_u64(std::string_view s);
// Signed 64-bit: optional "+" or "-", then digits only.
std::optional<std::int64_t> parse_i64(std::string_view s);

// Rounds to the nearest integer, halves away from zero, and saturates into
// the unsigned 64-bit range (NaN and negatives give 0).
std::uint64_t round_to_u64(double v);

}  // namespace zelvo::text
