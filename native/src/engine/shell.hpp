// What the engine needs of the window shell: event emission to the page, the
// shell's resource folder and the managed ConversionState. The GTK shell, the
// command host and the tests' recording stand-in each implement it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "engine/state.hpp"

namespace zelvo {

class Shell {
public:
    virtual ~Shell() = default;

    // Queues an event for the page; payload is JSON text. May be called from
    // any thread. A failed emission is ignored by every caller.
    virtual void emit(std::string_view event, std::string payload_json) = 0;

    // The shell's resource folder, or the shell's error text.
    virtual Expected<std::string> resource_dir() const = 0;

    // The managed state; null only if the start-up never registered it.
    virtual ConversionState* state() = 0;

    // The folder that holds the running executable (the second base folder of
    // the tool search). The default asks the platform; test shells override it.
    virtual std::optional<std::string> executable_dir() const;
};

// The shell's application handle: copies are cheap and may travel to worker
// threads, which keeps the shell alive as long as they run.
using App = std::shared_ptr<Shell>;

}  // namespace zelvo
