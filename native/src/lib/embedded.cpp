/*
 * Finds a compiled-in page file by request path and decompresses its stored Brotli data in one
 * call.
 */
#include "lib/embedded.hpp"

#include <brotli/decode.h>

namespace zelvo::embedded {

const File* find(std::string_view request_path) {
    auto cut = request_path.find_first_of("?#");
    if (cut != std::string_view::npos) request_path = request_path.substr(0, cut);
    // A bare query such as "?v=2" also cuts down to the empty path and so gets the index page.
    if (request_path == "/" || request_path.empty()) request_path = "/index.html";
    for (std::size_t i = 0; i < kFileCount; ++i)
        if (kFiles[i].path == request_path) return &kFiles[i];
    return nullptr;
}

std::optional<std::string> content(const File& file) {
    std::string out(file.original_size, '\0');
    std::size_t out_size = out.size();
    if (file.original_size == 0) return out;
    // out_size goes in as the buffer's capacity and comes back as the bytes written; fewer than
    // original_size counts as damaged.
    if (BrotliDecoderDecompress(file.size, file.data, &out_size,
                                reinterpret_cast<uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
        out_size != file.original_size)
        return std::nullopt;
    return out;
}

}  // namespace zelvo::embedded
