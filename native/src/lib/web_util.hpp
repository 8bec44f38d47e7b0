// Pure pieces of the window shell: byte ranges, the link opener's scope, the
// asset addresses, content types and the script literal of event payloads.
// No GTK here, so they are unit-tested on their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::web {

// A Range request header against a file of `size` bytes.
struct RangeRequest {
    enum class Kind {
        Full,           // no usable Range header: the whole file, 200
        Partial,        // one satisfiable range: 206
        Unsatisfiable,  // 416 with "bytes */size"
    };
    Kind kind = Kind::Full;
    std::uint64_t first = 0;  // inclusive
    std::uint64_t last = 0;   // inclusive
};
// Only a single "bytes=" range is honoured; several ranges, another unit or
// a malformed header give the whole file, as a server may.
RangeRequest parse_range(std::optional<std::string_view> header, std::uint64_t size);

// Whether the link opener may hand the address to the system: the scope is
// "mailto:*", "tel:*", "http://*" and "https://*"; spaces and control
// characters are refused outright.
bool link_in_scope(std::string_view url);

// Equal in time that depends only on the lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

// The local path behind an asset request path "/<token>/<absolute path>" as
// the HTTP server hands it over, percent-decoded; none when the token does
// not match or the rest is not an absolute path.
std::optional<std::string> asset_path_from_request(std::string_view request_path,
                                                   std::string_view token);

// The request line and the headers the asset server looks at, from the
// request head (everything before the empty line, without it).
struct RequestHead {
    std::string method;
    std::string target;             // as sent
    bool keep_alive = false;        // HTTP/1.1 unless "close"; 1.0 only with "keep-alive"
    std::optional<std::string> range;
    std::uint64_t content_length = 0;
    bool chunked_body = false;      // a Transfer-Encoding header: a body of unknown length
};
// None for a head that is not HTTP/1.x or is malformed (a bad request line,
// a header line without a colon, a bad or repeated Content-Length).
std::optional<RequestHead> parse_request_head(std::string_view head);

// The path of a request target ("/a%20b?q" -> "/a b"): the query and fragment
// dropped, every %XX decoded; none for a target that is not a path or holds a
// broken escape.
std::optional<std::string> decode_target_path(std::string_view target);

// The content type of a served local file, by its extension.
std::string_view asset_content_type(std::string_view path);
// The content type of an embedded page file, by its extension.
std::string_view page_content_type(std::string_view path);

// A double-quoted JavaScript string literal holding the text; pure ASCII,
// with every quote, backslash, control, '<', '>', '&' and non-ASCII
// character escaped, so that it cannot end early or be read as markup.
// Invalid UTF-8 becomes U+FFFD.
std::string js_string_literal(std::string_view utf8);

// 32 lower-case hex digits from 128 random bits of the system's generator.
std::optional<std::string> random_token();

}  // namespace zelvo::web
