/*
 * Turns one named command call from the page into a call on the engine and answers it through the
 * Responder. The name is checked against the five commands, then the app's ConversionState is
 * fetched. Arguments are read by name, and a failed read is answered as an error before any work
 * runs. Success replies carry JSON text; the two status-only commands answer with JSON null.
 */
#include "engine/dispatcher.hpp"

#include <nlohmann/json.hpp>

#include "engine/conversion.hpp"
#include "engine/media.hpp"
#include "engine/queries.hpp"
#include "engine/tools.hpp"
#include "records/records.hpp"

namespace zelvo {

namespace {

// If the tools cannot be resolved, the plain name ffmpeg is tried, so the reply still tells
// whether ffmpeg runs. Accelerations and encoders are queried only after the version query
// succeeds.
FfmpegInfo ffmpeg_info(const App& app, ConversionState& state) {
    auto tools = resolve_tools(*app, state);
    const std::string program = tools ? tools->ffmpeg : std::string("ffmpeg");
    FfmpegInfo info;
    info.version = ffmpeg_version(program);
    info.available = info.version.has_value();
    if (info.available) {
        info.hwaccels = list_hwaccels(program);
        info.encoders = list_encoders(program);
    }
    return info;
}

CommandReply ok(std::string json) { return {true, std::move(json)}; }
CommandReply err(std::string text) { return {false, std::move(text)}; }

// The success value is dropped: a success answers with the JSON text null, and a failure answers
// with the error text.
template <class T>
CommandReply from_status(const Expected<T>& r) {
    if (r) return ok("null");
    return err(r.error());
}

}  // namespace

bool invoke_handler(const App& app, std::string_view command, const nlohmann::json& args,
                    const Responder& respond) {
    // The name is tested before the state, so an unknown name returns false without answering,
    // even when no state exists.
    const bool known = command == "ffmpeg_info" || command == "probe_media" ||
                       command == "trim_snapshot" || command == "start_conversion" ||
                       command == "cancel_conversion";
    if (!known) return false;

    ConversionState* state = app ? app->state() : nullptr;
    if (!state) {
        respond(err("state not managed for command `" + std::string(command) + "`"));
        return true;
    }

    if (command == "ffmpeg_info") {
        respond(ok(serialize_ffmpeg_info(ffmpeg_info(app, *state))));
    } else if (command == "probe_media") {
        auto input = read_string_arg(args, command, "inputPath");
        // The comma expression answers with the error and then returns true, so the call counts as
        // handled.
        if (!input) return respond(err(input.error())), true;
        auto info = probe_media(app, *state, *input);
        respond(info ? ok(serialize_media_info(*info)) : err(info.error()));
    } else if (command == "trim_snapshot") {
        auto input = read_string_arg(args, command, "inputPath");
        if (!input) return respond(err(input.error())), true;
        auto ts = read_f64_arg(args, command, "timestampSeconds");
        if (!ts) return respond(err(ts.error())), true;
        auto path = trim_snapshot(app, *state, *input, *ts);
        respond(path ? ok(serialize_text(*path)) : err(path.error()));
    } else if (command == "start_conversion") {
        auto request = read_request_arg(args, command, "request");
        if (!request) return respond(err(request.error())), true;
        respond(from_status(start_conversion(app, *state, std::move(*request))));
    } else {
        respond(from_status(cancel_conversion(*state)));
    }
    return true;
}

}  // namespace zelvo
