// One line of the command protocol as the command host reads it, up to the
// point where a command would run: the bounded parse, the id that a broken
// line keeps, and the argument readers of every command. Every input is
// answered with values or reasons, never a crash or a deep recursion.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "records/json_read.hpp"
#include "records/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    auto call = zelvo::json::parse_bounded(line);
    if (!call) {
        if (call.error().empty()) std::abort();
        if (auto raw = zelvo::json::raw_member(line, "id")) {
            if (raw->data() < line.data() || raw->data() + raw->size() > line.data() + line.size())
                std::abort();
            if (auto id = zelvo::json::parse_bounded(*raw))
                (void)id->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        }
        return 0;
    }
    if (!call->is_object()) return 0;
    if (call->contains("id"))
        (void)(*call)["id"].dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    static const nlohmann::json kNoArgs = nlohmann::json::object();
    const nlohmann::json& args = call->contains("args") ? (*call)["args"] : kNoArgs;
    (void)zelvo::read_string_arg(args, "probe_media", "inputPath");
    (void)zelvo::read_f64_arg(args, "trim_snapshot", "timestampSeconds");
    auto request = zelvo::read_request_arg(args, "start_conversion", "request");
    if (!request && request.error().empty()) std::abort();
    return 0;
}
