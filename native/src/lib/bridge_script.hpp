// The script the shell injects into the page before the page's own scripts.
#pragma once

#include <string>
#include <string_view>

namespace zelvo::shell {

// The name of the script message handler that carries every call.
inline constexpr const char* kMessageHandler = "zelvo";

// The user script, with the asset server's base address ("http://127.0.0.1:
// PORT/TOKEN/") and the session's secret written into it. With test_hooks
// (the automation build only) it also defines window.__zelvoTest(message) and
// window.__zelvoTestRaw(text), which post a message of the tests' own (never
// a command: its answer would not be settled, and events would wait for it).
std::string bridge_script(std::string_view asset_base, std::string_view secret, bool test_hooks);

}  // namespace zelvo::shell
