// Arbitrary bytes through the movie-box search and the movie-box parser: no
// crash, no read outside the buffer, no allocation from a box size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/media.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    (void)zelvo::parse_moov_duration(bytes);
    for (bool tail : {false, true}) {
        auto c = zelvo::find_moov_box(bytes, tail);
        if (!c) continue;
        if (c->offset + 8 > size || bytes.substr(static_cast<std::size_t>(c->offset) + 4, 4) != "moov")
            std::abort();  // a candidate always points at a size field before "moov"
        if (c->size <= size - c->offset) {
            auto d = zelvo::parse_moov_duration(
                bytes.substr(static_cast<std::size_t>(c->offset), static_cast<std::size_t>(c->size)));
            if (d && !(*d >= 0)) std::abort();  // unsigned units over a non-zero scale
        }
    }
    return 0;
}
