// The web application's files, compiled into the program brotli-compressed and
// decompressed each time one is served.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orb::platform {

struct EmbeddedAsset {
    std::string_view path;  // absolute, e.g. "/index.html"
    std::string_view mime;
    const unsigned char* data;  // brotli stream
    std::size_t size;
};

// Generated at build time from the web build's output.
std::span<const EmbeddedAsset> embedded_assets();

struct ServedAsset {
    std::string mime;
    std::string body;
};

// Looks a path up ("/" means "/index.html"; a query or fragment is ignored) and
// decompresses it. nullopt when the table has no such path or the entry is damaged.
std::optional<ServedAsset> load_asset(std::string_view path);

}  // namespace orb::platform
