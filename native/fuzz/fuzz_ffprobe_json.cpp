// Arbitrary text through the strict reader of ffprobe's JSON: no crash, and
// nothing accepted that is not JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "engine/media.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto root = zelvo::deserialize_root(text);
    if (!root) return 0;
    if (!nlohmann::json::accept(text)) std::abort();
    (void)zelvo::media_info_from_root(*root);
    return 0;
}
