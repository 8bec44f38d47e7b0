// The one entry point of the page's commands.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "engine/shell.hpp"

namespace zelvo {

// One answer: on success the reply as JSON text, otherwise the error text.
struct CommandReply {
    bool ok = false;
    std::string body;
};
using Responder = std::function<void(CommandReply)>;

// Runs one command call to its end on the calling thread and answers through
// respond exactly once. Returns false, without answering, for a name that is
// none of the five commands; the shell then answers with its own error.
bool invoke_handler(const App& app, std::string_view command, const nlohmann::json& args,
                    const Responder& respond);

}  // namespace zelvo
