/*
 * Parses and formats the small HTTP and script pieces that the window shell's local asset server
 * and event bridge need, with no GUI code. A request head goes through parse_request_head, a
 * target through decode_target_path, and an asset request path through asset_path_from_request,
 * which compares its token in constant time. A Range header goes through parse_range, which picks
 * a 200, 206 or 416 reply. Content types come from two fixed extension tables, and
 * js_string_literal turns text into an escaped script literal. Every function is stateless; the
 * file-local helpers compare ASCII without regard to case.
 */
#include "lib/web_util.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstddef>

#include "engine/text.hpp"

namespace zelvo::web {

namespace {

// Lowers ASCII only, so bytes outside A–Z, non-ASCII included, pass unchanged and matching does
// not depend on the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only s is lowered, so prefix must already be lower case; an upper-case prefix never matches.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (lower(s[i]) != prefix[i]) return false;
    return true;
}

// Strips HTTP optional whitespace, which is spaces and tabs only; CR and LF are kept.
std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Decimal digits, saturating at the top of the range; none for an empty or
// non-digit text.
std::optional<std::uint64_t> parse_digits(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        auto d = static_cast<std::uint64_t>(c - '0');
        // Tests whether v*10+d would pass UINT64_MAX before computing it. Once saturated, v stays
        // at UINT64_MAX because the test keeps holding, so a 25-digit number yields UINT64_MAX.
        if (v > (UINT64_MAX - d) / 10) v = UINT64_MAX;
        else v = v * 10 + d;
    }
    return v;
}

// Takes the text after the last dot of the final path segment: "a.tar.gz" gives "gz", while
// ".bashrc", "/dir.d/file" or a name with no dot give an empty extension.
std::string_view extension_of(std::string_view path) {
    auto slash = path.find_last_of('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.find_last_of('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

// An equal length plus a case-insensitive prefix makes a whole-string case-insensitive match; want
// must be lower case.
bool ext_is(std::string_view ext, std::string_view want) {
    return ext.size() == want.size() && starts_with_nocase(ext, want);
}

}  // namespace

RangeRequest parse_range(std::optional<std::string_view> header, std::uint64_t size) {
    RangeRequest full;
    if (!header) return full;
    std::string_view h = trim_ows(*header);
    if (!starts_with_nocase(h, "bytes=")) return full;
    std::string_view range_text = trim_ows(h.substr(6));
    // Several ranges are not supported, so a comma falls back to the whole file.
    if (range_text.find(',') != std::string_view::npos) return full;
    auto dash = range_text.find('-');
    if (dash == std::string_view::npos) return full;
    std::string_view a = trim_ows(range_text.substr(0, dash));
    std::string_view b = trim_ows(range_text.substr(dash + 1));

    // From here on, a range that parses but cannot be served is Unsatisfiable, while text that
    // does not parse falls back to Full.
    RangeRequest r;
    r.kind = RangeRequest::Kind::Unsatisfiable;
    if (a.empty()) {  // suffix: the last n bytes
        auto n = parse_digits(b);
        if (!n) return full;
        // "bytes=-0", or any suffix on an empty file, cannot be served. With size 1000, "-200"
        // gives 800..999 and "-5000" clamps to 0..999; a lone "-" fails to parse and gives Full.
        if (*n == 0 || size == 0) return r;
        r.kind = RangeRequest::Kind::Partial;
        r.first = *n >= size ? 0 : size - *n;
        r.last = size - 1;
        return r;
    }
    auto first = parse_digits(a);
    if (!first) return full;
    std::optional<std::uint64_t> last;
    if (!b.empty()) {
        last = parse_digits(b);
        // A last byte before the first byte is treated as malformed, so the reply is Full rather
        // than 416.
        if (!last || *last < *first) return full;
    }
    // A start at or past the end is 416, e.g. "bytes=1000-" on 1000 bytes; on an empty file every
    // such range lands here.
    if (*first >= size) return r;
    r.kind = RangeRequest::Kind::Partial;
    r.first = *first;
    // An open end or an end past the file is clamped: "bytes=900-5000" and "bytes=900-" on 1000
    // bytes both give 900..999.
    r.last = (!last || *last >= size) ? size - 1 : *last;
    return r;
}

bool link_in_scope(std::string_view url) {
    for (char c : url) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f) return false;
    }
    for (std::string_view prefix : {"http://", "https://", "mailto:", "tel:"})
        if (starts_with_nocase(url, prefix)) return true;
    return false;
}

// Only a length mismatch returns early. Otherwise every byte is read and the differences are OR-ed
// together, so the time does not show where the first difference lies.
bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(a[i]) ^
                                                  static_cast<unsigned char>(b[i])));
    return diff == 0;
}

// With token "abc", "/abc//home/u/v.mp4" gives "/home/u/v.mp4". "/abc/home" is refused because the
// rest has no leading slash, and so is "/abc" because it has no second slash.
std::optional<std::string> asset_path_from_request(std::string_view request_path,
                                                   std::string_view token) {
    if (request_path.empty() || request_path.front() != '/') return std::nullopt;
    request_path.remove_prefix(1);
    auto slash = request_path.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    if (!constant_time_equal(request_path.substr(0, slash), token)) return std::nullopt;
    std::string_view rest = request_path.substr(slash + 1);
    if (rest.empty() || rest.front() != '/' || rest.find('\0') != std::string_view::npos)
        return std::nullopt;
    return std::string(rest);
}

namespace {

// Lowers both sides, so, unlike starts_with_nocase, neither argument needs to be lower case.
bool equal_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// Whether a comma-separated header value holds the token (any case).
bool has_token(std::string_view value, std::string_view token) {
    // Splits on commas and trims each item, so "Keep-Alive , Upgrade" holds "keep-alive"; empty
    // items from ",," never match a non-empty token.
    while (!value.empty()) {
        auto comma = value.find(',');
        std::string_view item = trim_ows(value.substr(0, comma));
        if (equal_nocase(item, token)) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

// Returns -1 for a non-hex character so that decode_target_path can refuse a broken escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// The request line must be METHOD SP TARGET SP HTTP/1.x with single spaces and a non-empty method
// and target. Extra spaces make the version longer than 8 characters and so fail. Without a CRLF,
// the whole head is the request line.
std::optional<RequestHead> parse_request_head(std::string_view head) {
    auto line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    std::string_view rest = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);

    auto sp1 = line.find(' ');
    if (sp1 == std::string_view::npos || sp1 == 0) return std::nullopt;
    auto sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return std::nullopt;
    std::string_view version = line.substr(sp2 + 1);
    if (version.size() != 8 || version.substr(0, 7) != "HTTP/1." || version[7] < '0' || version[7] > '9')
        return std::nullopt;

    RequestHead r;
    r.method = std::string(line.substr(0, sp1));
    r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    // Any minor digit other than 0 counts as HTTP/1.1 for whether the connection is kept.
    const bool http11 = version[7] != '0';
    bool close = false, keep_alive = false, have_length = false;
    while (!rest.empty()) {
        auto end = rest.find("\r\n");
        std::string_view h = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
        // Blank lines are skipped rather than ending the loop, because the head already excludes
        // its final empty line.
        if (h.empty()) continue;
        auto colon = h.find(':');
        if (colon == std::string_view::npos || colon == 0) return std::nullopt;
        std::string_view name = h.substr(0, colon);
        std::string_view value = trim_ows(h.substr(colon + 1));
        if (equal_nocase(name, "range")) {
            // Only the first Range header is kept; later ones are ignored.
            if (!r.range) r.range = std::string(value);
        } else if (equal_nocase(name, "connection")) {
            // Connection tokens accumulate over repeated headers and are resolved only after the
            // loop.
            close = close || has_token(value, "close");
            keep_alive = keep_alive || has_token(value, "keep-alive");
        } else if (equal_nocase(name, "content-length")) {
            auto n = parse_digits(value);
            // A non-numeric Content-Length is refused, as is a second one even with the same
            // value; a huge value saturates rather than failing.
            if (!n || have_length) return std::nullopt;
            have_length = true;
            r.content_length = *n;
        } else if (equal_nocase(name, "transfer-encoding")) {
            // Any Transfer-Encoding value, whatever coding it names, marks the body as chunked.
            r.chunked_body = true;
        }
    }
    // HTTP/1.0 with "Connection: keep-alive" stays open; HTTP/1.1 with "Connection: keep-alive,
    // close" does not, because close wins.
    r.keep_alive = http11 ? !close : (keep_alive && !close);
    return r;
}

// The query and fragment are cut before decoding, so an encoded %3F stays in the path, and %2F
// decodes to '/'. A '%' needs two hex digits after it, so "/a%2" and "/a%zz" are refused.
std::optional<std::string> decode_target_path(std::string_view target) {
    if (target.empty() || target.front() != '/') return std::nullopt;
    target = target.substr(0, target.find_first_of("?#"));
    std::string out;
    out.reserve(target.size());
    for (std::size_t i = 0; i < target.size(); ++i) {
        if (target[i] != '%') {
            out.push_back(target[i]);
            continue;
        }
        int hi = i + 1 < target.size() ? hex_value(target[i + 1]) : -1;
        int lo = i + 2 < target.size() ? hex_value(target[i + 2]) : -1;
        if (hi < 0 || lo < 0) return std::nullopt;
        // For example, %41 gives 4*16+1 = 65.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

std::string_view asset_content_type(std::string_view path) {
    struct Entry {
        std::string_view ext, type;
    };
    // The lookup is linear and case-insensitive, and the entries must stay lower case for ext_is.
    // Adding an entry also needs the array size raised.
    static constexpr std::array<Entry, 24> kTypes{{
        {"mp4", "video/mp4"},        {"m4v", "video/mp4"},
        {"mov", "video/quicktime"},  {"webm", "video/webm"},
        {"mkv", "video/x-matroska"}, {"avi", "video/x-msvideo"},
        {"ts", "video/mp2t"},        {"m2ts", "video/mp2t"},
        {"flv", "video/x-flv"},      {"wmv", "video/x-ms-wmv"},
        {"ogv", "video/ogg"},        {"3gp", "video/3gpp"},
        {"mpg", "video/mpeg"},       {"mpeg", "video/mpeg"},
        {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},
        {"png", "image/png"},        {"gif", "image/gif"},
        {"webp", "image/webp"},      {"bmp", "image/bmp"},
        {"mp3", "audio/mpeg"},       {"m4a", "audio/mp4"},
        {"ogg", "audio/ogg"},        {"wav", "audio/wav"},
    }};
    // An unknown or empty extension falls through to application/octet-stream.
    std::string_view ext = extension_of(path);
    for (const auto& e : kTypes)
        if (ext_is(ext, e.ext)) return e.type;
    return "application/octet-stream";
}

// Embedded page files use this separate, shorter list, so a video extension here gives
// octet-stream.
std::string_view page_content_type(std::string_view path) {
    std::string_view ext = extension_of(path);
    if (ext_is(ext, "html")) return "text/html";
    if (ext_is(ext, "css")) return "text/css";
    if (ext_is(ext, "js")) return "text/javascript";
    if (ext_is(ext, "png")) return "image/png";
    if (ext_is(ext, "woff2")) return "font/woff2";
    if (ext_is(ext, "woff")) return "font/woff";
    if (ext_is(ext, "json")) return "application/json";
    if (ext_is(ext, "scss")) return "text/x-scss";
    if (ext_is(ext, "svg")) return "image/svg+xml";
    return "application/octet-stream";
}

std::string js_string_literal(std::string_view utf8) {
    static constexpr char kHex[] = "0123456789abcdef";
    const std::string valid = text::lossy_utf8(utf8);
    std::string out;
    out.reserve(valid.size() + 2);
    out.push_back('"');
    // Writes exactly four lower-case hex digits, so u must fit in 16 bits; surrogates below keep
    // to that.
    auto unit = [&](std::uint32_t u) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(u >> shift) & 0xf]);
    };
    std::size_t i = 0;
    while (i < valid.size()) {
        auto b = static_cast<unsigned char>(valid[i]);
        if (b < 0x80) {
            char c = static_cast<char>(b);
            if (c == '"' || c == '\\') {
                out.push_back('\\');
                out.push_back(c);
            } else if (b < 0x20 || b == 0x7f || c == '<' || c == '>' || c == '&') {
                unit(b);
            } else {
                out.push_back(c);
            }
            ++i;
            continue;
        }
        // Valid UTF-8 from here on: a lead byte and its continuation bytes.
        std::size_t len = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : 2;
        std::uint32_t cp = b & (len == 4 ? 0x07u : len == 3 ? 0x0fu : 0x1fu);
        for (std::size_t k = 1; k < len && i + k < valid.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3fu);
        i += len;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            unit(0xd800 + (cp >> 10));
            unit(0xdc00 + (cp & 0x3ff));
        } else {
            unit(cp);
        }
    }
    out.push_back('"');
    return out;
}

std::optional<std::string> random_token() {
    std::array<unsigned char, 16> bytes{};
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
    // retries on EINTR and keeps filling until all 16 bytes are set; any other error gives none
    // instead of a partial token.
    while (got < bytes.size()) {
        ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        got += static_cast<std::size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    // Each byte becomes two hex digits, high nibble first, which makes 32 characters.
    for (unsigned char b : bytes) {
        token.push_back(kHex[b >> 4]);
        token.push_back(kHex[b & 0xf]);
    }
    return token;
}

}  // namespace zelvo::web
