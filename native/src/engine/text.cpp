/*
 * Byte-level text helpers for the engine's tool output and paths. The private sequence_length
 * decides whether bytes form one well-formed UTF-8 code point and how far an invalid run reaches.
 * Trimming, token splitting, validation and lossy repair all build on it, so they agree on what a
 * character is. The number parsers check the whole syntax themselves before std::from_chars runs,
 * and map out-of-range floats to infinity or zero.
 */
#include "engine/text.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <charconv>
#include <cmath>
#include <limits>

namespace zelvo::text {

// Takes a decoded code point, not a byte, so U+0085 matches only as the sequence C2 85, never as a
// lone 0x85 byte.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

namespace {

// Length of the valid sequence starting at s[i], or 0 when it is not one.
// With partial set, returns through it how many bytes form the maximal
// invalid subpart (at least 1).
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t* partial = nullptr) {
    // Lead bytes C0, C1 and F5 and above reach the last branch. The narrowed bounds on the first
    // continuation byte reject overlong forms (E0 below A0, F0 below 90), surrogates (ED above 9F)
    // and code points past U+10FFFF (F4 above 8F).
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return 1;
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        if (partial) *partial = 1;
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        // Running off the end is invalid too; partial then covers the bytes present, so E2 82 at
        // the end gives 2.
        if (i + k >= s.size()) {
            if (partial) *partial = k;
            return 0;
        }
        auto c = static_cast<unsigned char>(s[i + k]);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (c < l || c > h) {
            if (partial) *partial = k;
            return 0;
        }
    }
    return need + 1;
}

char32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
    auto b = static_cast<unsigned char>(s[i]);
    if (len == 1) return b;
    // Keeps 5, 4 or 3 payload bits of the lead byte and appends 6 per continuation byte: C3 A9
    // gives (0x03 << 6) | 0x29 = 0xE9.
    char32_t c = b & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return c;
}

// Start of the code point that ends just before position end, when the
// bytes there are a valid sequence.
bool last_code_point(std::string_view s, std::size_t end, std::size_t& start, char32_t& cp) {
    // Walks back over continuation bytes to a lead byte and requires the sequence starting there
    // to be exactly that long, so a stray continuation byte or a truncated tail fails instead of
    // being guessed at.
    for (std::size_t back = 1; back <= 4 && back <= end; ++back) {
        std::size_t i = end - back;
        auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) == 0x80) continue;
        std::size_t len = sequence_length(s, i);
        if (len != back) return false;
        start = i;
        cp = decode_at(s, i, len);
        return true;
    }
    return false;
}

}  // namespace

std::string_view trim(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t len = sequence_length(s, begin);
        // An invalid byte stops the front trim; that is how invalid bytes are never taken for
        // white space.
        if (len == 0 || !is_white_space(decode_at(s, begin, len))) break;
        begin += len;
    }
    std::size_t end = s.size();
    while (end > begin) {
        std::size_t start;
        char32_t cp;
        // start < begin keeps the back scan from reaching into what the front trim already
        // removed.
        if (!last_code_point(s, end, start, cp) || start < begin || !is_white_space(cp)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

std::vector<std::string_view> split_white_space(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0, tok = std::string_view::npos;
    while (i < s.size()) {
        std::size_t len = sequence_length(s, i);
        // Invalid bytes advance by one and count as token content, so they never split a token.
        bool ws = len != 0 && is_white_space(decode_at(s, i, len));
        if (len == 0) len = 1;
        if (ws) {
            if (tok != std::string_view::npos) out.push_back(s.substr(tok, i - tok));
            tok = std::string_view::npos;
        } else if (tok == std::string_view::npos) {
            tok = i;
        }
        i += len;
    }
    if (tok != std::string_view::npos) out.push_back(s.substr(tok));
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = sequence_length(bytes, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        // partial is how many bytes one U+FFFD replaces, at least 1, so the loop always advances:
        // F0 9F 41 becomes U+FFFD then A.
        std::size_t partial = 1;
        std::size_t len = sequence_length(bytes, i, &partial);
        if (len) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");
            i += partial;
        }
    }
    return out;
}

std::string excerpt(std::string_view bytes, std::size_t max_bytes) {
    if (bytes.size() <= max_bytes) return lossy_utf8(bytes);
    // bytes[max_bytes] exists because the text is longer; a continuation byte there moves the cut
    // back to its lead byte. With max_bytes 3, 61 62 C3 A9 cuts at 2 and gives "ab...".
    std::size_t cut = max_bytes;
    // Back to the start of a sequence, so no valid character is split.
    while (cut > 0 && (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80) --cut;
    return lossy_utf8(bytes.substr(0, cut)) + "...";
}

std::vector<std::string_view> split_lines(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start < s.size()) {
        auto nl = s.find('\n', start);
        if (nl == std::string_view::npos) {
            out.push_back(s.substr(start));
            break;
        }
        std::size_t end = nl;
        // The end > start test keeps an empty line from reading the byte before it, which at
        // position 0 would lie outside s.
        if (end > start && s[end - 1] == '\r') --end;
        out.push_back(s.substr(start, end - start));
        start = nl + 1;
    }
    return out;
}

LineReader::LineReader(int fd, std::size_t capacity) : fd_(fd), buf_(capacity) {}

LineReader::Status LineReader::next(std::string& out) {
    out.clear();
    for (;;) {
        // A buffered chunk without a newline is appended whole and another read follows, which is
        // how a line longer than the buffer is built up.
        if (pos_ < len_) {
            const char* begin = buf_.data() + pos_;
            const void* nl = std::memchr(begin, '\n', len_ - pos_);
            if (nl) {
                auto n = static_cast<std::size_t>(static_cast<const char*>(nl) - begin);
                out.append(begin, n);
                pos_ += n + 1;
                if (!out.empty() && out.back() == '\r') out.pop_back();
                return Status::Line;
            }
            out.append(begin, len_ - pos_);
            pos_ = len_;
        }
        // At end of file the leftover bytes make a last line, keeping any "\r" as split_lines
        // does. With none left the answer is End, and so is every later call.
        if (eof_) return out.empty() ? Status::End : Status::Line;
        ssize_t r;
        do {
            r = ::read(fd_, buf_.data(), buf_.size());
        } while (r < 0 && errno == EINTR);
        if (r < 0) return Status::Error;
        pos_ = 0;
        len_ = static_cast<std::size_t>(r);
        if (r == 0) eof_ = true;
    }
}

namespace {

bool equals_ignore_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (x != b[i]) return false;
    }
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<double> parse_float(std::string_view s) {
    bool negative = false;
    std::string_view body = s;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    // These words are matched before the digit check, which would reject them; infinity takes the
    // sign, but NaN is returned unsigned.
    if (equals_ignore_case(body, "inf") || equals_ignore_case(body, "infinity"))
        return negative ? -std::numeric_limits<double>::infinity()
                        : std::numeric_limits<double>::infinity();
    if (equals_ignore_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();

    // Syntax check: digits with at most one point and at least one digit,
    // then an optional exponent with at least one digit.
    std::size_t i = 0, digits = 0;
    bool point = false;
    long first_digit_at = -1, point_at = -1;
    for (; i < body.size(); ++i) {
        char c = body[i];
        if (is_digit(c)) {
            // Counts digits, not characters: first_digit_at is the index of the first non-zero
            // digit, and stays -1 when all digits are zero.
            if (c != '0' && first_digit_at < 0) first_digit_at = static_cast<long>(digits);
            ++digits;
        } else if (c == '.' && !point) {
            point = true;
            point_at = static_cast<long>(digits);
        } else {
            break;
        }
    }
    if (digits == 0) return std::nullopt;
    long exponent = 0;
    if (i < body.size()) {
        if (body[i] != 'e' && body[i] != 'E') return std::nullopt;
        ++i;
        bool exp_negative = false;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) {
            exp_negative = body[i] == '-';
            ++i;
        }
        if (i >= body.size()) return std::nullopt;
        for (; i < body.size(); ++i) {
            if (!is_digit(body[i])) return std::nullopt;
            if (exponent < 100000000) exponent = exponent * 10 + (body[i] - '0');
        }
        if (exp_negative) exponent = -exponent;
    }
    double v = 0;
    auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v,
                                     std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        // Beyond the float range: infinity for huge magnitudes, zero for tiny.
        if (first_digit_at < 0) {
            v = 0;
        } else {
            long int_digits = point ? point_at : static_cast<long>(digits);
            // magnitude is the power of ten just above the first non-zero digit: "0.001e-400"
            // gives -400 + 1 - 3 = -402, so zero; "12e400" gives 400 + 2 - 0 = 402, so infinity.
            long magnitude = exponent + int_digits - first_digit_at;
            v = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
        }
    } else if (ec != std::errc() || ptr != body.data() + body.size()) {
        return std::nullopt;
    }
    return negative ? -v : v;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (!is_digit(c)) return std::nullopt;
        auto d = static_cast<std::uint64_t>(c - '0');
        // Checked before multiplying: with v = 1844674407370955161 the digit 5 still fits, giving
        // 18446744073709551615, but 6 would not.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::optional<std::int64_t> parse_i64(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    for (char c : s) {
        if (!is_digit(c)) return std::nullopt;
        auto d = static_cast<std::uint64_t>(c - '0');
        if (v > (limit - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    // -2^63 is returned directly, since negating 2^63 as an int64 would overflow.
    if (negative) return v == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                       : -static_cast<std::int64_t>(v);
    return static_cast<std::int64_t>(v);
}

std::uint64_t round_to_u64(double v) {
    if (std::isnan(v)) return 0;
    // std::round sends halves away from zero (2.5 to 3); -0.4 rounds to -0 and so gives 0.
    double r = std::round(v);
    if (r <= 0) return 0;
    if (r >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(r);
}

}  // namespace zelvo::text
