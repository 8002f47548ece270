// The web application's files, compiled into the program brotli-compressed. Each one is
// decompressed the first time it is asked for and kept for the life of the process.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orb::platform {

// The files of the notebook snapshot the page keeps in the application-data folder
// ("notebook-cache.json" and "notebook-cache-<16 hex digits>.jsonl"), which the page reads back
// by name through a script message handler of their own, one whole file per answer.
bool is_kept_file_name(std::string_view name);

// The text of such a file in `dir`, read as the file service reads (a regular file in the home
// scope, at most the file service's read cap) and never through a link; nullopt for any other
// name or a file that cannot be read.
std::optional<std::string> load_kept_file(const std::string& dir, std::string_view name);

struct EmbeddedAsset {
    std::string_view path;  // absolute, e.g. "/index.html"
    std::string_view mime;
    const unsigned char* data;  // brotli stream
    std::size_t size;
    std::size_t raw_size;  // bytes once decompressed
};

// Generated at build time from the web build's output.
std::span<const EmbeddedAsset> embedded_assets();

// A served file; both views stay valid as long as the table that gave them.
struct AssetView {
    std::string_view mime;
    std::string_view body;
};

// Lookup by path in constant time over a fixed set of entries, decompressing each entry
// once, on its first request. Safe to use from several threads.
class AssetTable {
public:
    explicit AssetTable(std::span<const EmbeddedAsset> entries);
    ~AssetTable();
    AssetTable(const AssetTable&) = delete;
    AssetTable& operator=(const AssetTable&) = delete;

    // "/" (or nothing) means "/index.html"; a query or fragment is ignored. nullopt when
    // there is no such path or the entry is damaged.
    std::optional<AssetView> find(std::string_view path);

private:
    struct Slot;
    std::span<const EmbeddedAsset> entries_;
    std::unordered_map<std::string_view, std::size_t> by_path_;
    std::unique_ptr<Slot[]> slots_;
};

// The program's own table (embedded_assets()).
std::optional<AssetView> load_asset(std::string_view path);

}  // namespace orb::platform
