/*
 * Serves page content from two sources: embedded brotli assets found by path, and snapshot files
 * read from disk by name. An asset lookup trims the path, then uses one index for both the entry
 * and its slot, where the body is unpacked on first request. The disk route checks the name before
 * it builds a path.
 */
#include "platform/assets.hpp"

#include <brotli/decode.h>
#include <sys/stat.h>

#include <mutex>

#include "platform/plugin_internal.hpp"

namespace orb::platform {

bool is_kept_file_name(std::string_view name) {
    if (name == "notebook-cache.json") return true;
    constexpr std::string_view prefix = "notebook-cache-";
    constexpr std::string_view suffix = ".jsonl";
    // The exact length, 15 + 16 + 6 = 37, keeps prefix and suffix from overlapping and leaves
    // exactly 16 characters for the digit loop, which refuses uppercase hex.
    if (name.size() != prefix.size() + 16 + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) return false;
    for (const char c : name.substr(prefix.size(), 16)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::optional<std::string> load_kept_file(const std::string& dir, std::string_view name) {
    // An accepted name holds no slash, so the joined path cannot leave `dir`.
    if (!is_kept_file_name(name) || dir.empty()) return std::nullopt;
    const std::string path = dir + "/" + std::string(name);
    // The page writes only regular files there: a link of that name is no file of its own.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    auto text = read_regular_file(path, kMaxReadBytes);
    if (!text) return std::nullopt;
    return std::move(*text);
}

struct AssetTable::Slot {
    std::once_flag once;
    std::string body;
    bool ok = false;
};

AssetTable::AssetTable(std::span<const EmbeddedAsset> entries)
    : entries_(entries), slots_(std::make_unique<Slot[]>(entries.size())) {
    by_path_.reserve(entries.size());
    // Keys are views into the entries' own path text, which must outlive the table; for a
    // duplicate path the first entry wins.
    for (std::size_t i = 0; i < entries.size(); ++i) by_path_.emplace(entries[i].path, i);
}

AssetTable::~AssetTable() = default;

std::optional<AssetView> AssetTable::find(std::string_view path) {
    // "/a.js?v=2#top" becomes "/a.js", while "?v=2" becomes empty and so falls through to the
    // index page.
    if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
    if (path.empty() || path == "/") path = "/index.html";
    const auto it = by_path_.find(path);
    if (it == by_path_.end()) return std::nullopt;
    const EmbeddedAsset& a = entries_[it->second];
    Slot& slot = slots_[it->second];
    // Concurrent first requests wait here for one decode. A failed decode also counts as done, so
    // a damaged entry stays nullopt without another attempt.
    std::call_once(slot.once, [&] {
        slot.body.resize(a.raw_size);
        std::size_t decoded = a.raw_size;
        const bool done = BrotliDecoderDecompress(a.size, a.data, &decoded,
                                                  reinterpret_cast<uint8_t*>(slot.body.data())) ==
                          BROTLI_DECODER_RESULT_SUCCESS;
        slot.ok = done && decoded == a.raw_size;
        if (!slot.ok) std::string().swap(slot.body);
    });
    if (!slot.ok) return std::nullopt;
    return AssetView{a.mime, slot.body};
}

std::optional<AssetView> load_asset(std::string_view path) {
    static AssetTable table(embedded_assets());
    return table.find(path);
}

}  // namespace orb::platform
