// The reader of a command call's JSON text: one value, with its nesting
// bounded while it is parsed, so that no later step (copying, printing,
// reading the arguments) recurses as deep as a hostile input would make it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/expected.hpp"

namespace zelvo::json {

// Far above what any command call holds (a request nests four levels).
inline constexpr std::size_t kMaxNesting = 64;

// Parses text as exactly one JSON value (white space around it allowed).
// Fails with "nesting deeper than N levels" as soon as an array or object
// opens below the limit, or with the parser's message for any syntax error.
Expected<nlohmann::json> parse_bounded(std::string_view text, std::size_t max_nesting = kMaxNesting);

// The raw text of a top-level member of an object text that need not be
// valid JSON as a whole (a number out of range elsewhere, say): found by a
// scan of the top level that counts brackets and never recurses. Only a key
// written without escapes matches; none when the text is no object, the
// member is missing or the text ends first.
std::optional<std::string_view> raw_member(std::string_view text, std::string_view name);

}  // namespace zelvo::json
