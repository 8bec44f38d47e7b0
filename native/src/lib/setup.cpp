/*
 * Runs each resolved tool once at start-up with "-version" and drops every result; it does nothing
 * without a conversion state or when the tools do not resolve.
 */
#include "lib/setup.hpp"

#include "engine/queries.hpp"
#include "engine/tools.hpp"
#include "platform/platform.hpp"

namespace zelvo {

void setup_app(const App& app) {
    ConversionState* state = app->state();
    if (!state) return;
    auto tools = resolve_tools(*app, *state);
    if (!tools.ok()) return;
    (void)ffmpeg_version(tools->ffmpeg);
    // ffprobe is optional among the resolved tools, so it is probed only when one was found.
    if (tools->ffprobe) {
        platform::Command probe;
        probe.program = *tools->ffprobe;
        probe.args = {"-version"};
        probe.hidden = true;
        (void)run_capture_stdout(std::move(probe));
    }
}

}  // namespace zelvo
