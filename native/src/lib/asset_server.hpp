// The asset protocol: local files served to the page over a loopback HTTP
// server (the web view's media player does not play from a custom scheme).
#pragma once

#include <string>

#include "base/expected.hpp"

namespace zelvo::shell {

// Starts the server on 127.0.0.1 at a port the system picks, on a thread of
// its own, and returns its base address "http://127.0.0.1:PORT/TOKEN/".
// A path is served at base + its percent-encoding (every path on the machine:
// the scope is "**"). Requests without the token get 404 and nothing else;
// only GET and HEAD; regular files only; single byte ranges honoured.
Expected<std::string> start_asset_server();

}  // namespace zelvo::shell
