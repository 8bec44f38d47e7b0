// The ConvertRequest reader over arbitrary JSON: every input is answered
// with a request or with one reason, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "records/json_read.hpp"
#include "records/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parsed = zelvo::json::parse_bounded(
        std::string_view(reinterpret_cast<const char*>(data), size));
    if (!parsed) return 0;
    const nlohmann::json& v = *parsed;
    auto r = zelvo::convert_request_from_value(v);
    if (!r && r.error().empty()) std::abort();
    // The same value under the argument key goes through the frame's reader.
    nlohmann::json args = nlohmann::json::object();
    args["request"] = v;
    auto framed = zelvo::read_request_arg(args, "start_conversion", "request");
    if (r.ok() != framed.ok()) std::abort();
    if (!framed && framed.error().rfind("invalid args `request` for command `start_conversion`: ", 0) != 0)
        std::abort();
    return 0;
}
