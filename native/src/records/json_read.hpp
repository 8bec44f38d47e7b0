// The reader of a command call's JSON text: one value, with its nesting
// bounded while it is parsed, so that no later step (copying, printing,
// reading the arguments) recurses as deep as a hostile input would make it.
#pragma once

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

}  // namespace zelvo::json
