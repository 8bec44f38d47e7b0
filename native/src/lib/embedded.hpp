// The page files compiled into the program, Brotli-compressed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::embedded {

struct File {
    std::string_view path;  // "/index.html", "/vendor/bootstrap/..."
    const unsigned char* data;
    std::size_t size;           // compressed
    std::size_t original_size;  // decompressed
};

// The generated table.
extern const File kFiles[];
extern const std::size_t kFileCount;

// The file for a request path: a query string or fragment after the path is
// ignored, and "/" is the index page. None for anything else.
const File* find(std::string_view request_path);

// The file's content, decompressed; none if the stored data is damaged.
std::optional<std::string> content(const File& file);

}  // namespace zelvo::embedded
