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
