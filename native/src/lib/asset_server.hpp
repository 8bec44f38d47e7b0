// The asset protocol: local files served to the page over a loopback HTTP
// server (the web view's media player does not play from a custom scheme).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "base/expected.hpp"

namespace zelvo::shell {

// How long a connection may take to send a complete request head (counted
// from its accept, and again after each answered request on a kept-alive
// connection) before it is closed.
inline constexpr std::chrono::milliseconds kRequestTimeout{5000};
// How long an answer may make no progress at all (a reader that stopped).
inline constexpr std::chrono::milliseconds kStallTimeout{30000};
// Open connections at most; far below any file limit. A new connection
// beyond it closes the one that has waited longest for a request, or itself
// when every connection is busy with an answer.
inline constexpr std::size_t kMaxConnections = 64;

// Starts the server on 127.0.0.1 at a port the system picks, on a thread of
// its own, and returns its base address "http://127.0.0.1:PORT/TOKEN/".
// A path is served at base + its percent-encoding, but only once it has been
// allowed (allow_asset). Requests without the token or for any other path get
// 404 and nothing else; only GET and HEAD; regular files only, whose type is
// checked before they are opened; single byte ranges honoured.
Expected<std::string> start_asset_server();

// From now on the server hands out the file at exactly this path, as long as
// the path leads to the file it names now (links followed): a file the user
// chose or dropped in this session. A path that names nothing is not allowed.
// Any thread.
void allow_asset(std::string path);
// The same for a preview frame made for the user: only when the path itself
// is a plain file of the user's own (no link, no second name), as the engine
// makes its frames.
void allow_frame(std::string path);

}  // namespace zelvo::shell
