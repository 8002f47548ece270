/*
 * Checks the lookup of built-in web files and the reading of the kept notebook cache files. Most
 * table tests build a Fixture, whose texts are compressed with Brotli into entries, hand those
 * entries to an AssetTable and compare what find returns with the original text. Entries that are
 * damaged or claim a wrong size must come back as not found. Another test walks the program's own
 * embedded table, and the last one writes real files under HOME to see which names load_kept_file
 * accepts.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/assets.hpp"

using orb::platform::AssetTable;
using orb::platform::EmbeddedAsset;

namespace {

// size goes in as the room in the buffer and comes back as the number of bytes written, so the
// vector is cut to it afterwards.
std::vector<unsigned char> pack(const std::string& raw) {
    std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(raw.size()) + 64);
    size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                                      reinterpret_cast<const uint8_t*>(raw.data()), &size, out.data()));
    out.resize(size);
    return out;
}

// Members are initialised in the order declared: texts, then packed bytes, then entries that point
// into those bytes. Keep that order, and keep the fixture alive beside its table; a copied
// fixture's entries would still point into the original.
struct Fixture {
    std::string page = "<!doctype html><title>t</title>";
    // 200000 repeated characters plus 14 more give 200014 bytes that pack very small, so the
    // unpacked size is far from the stored one.
    std::string script = std::string(200000, 'x') + "console.log(1)";
    std::vector<unsigned char> packed_page = pack(page), packed_script = pack(script), packed_empty = pack("");
    std::vector<unsigned char> garbage{1, 2, 3, 4, 5, 6, 7, 8};
    // Fields are path, type, packed bytes, packed size and claimed unpacked size. The page has 31
    // bytes, so /short.js claims 32; /long.js claims 200013 for 200014.
    std::vector<EmbeddedAsset> entries{
        {"/index.html", "text/html", packed_page.data(), packed_page.size(), page.size()},
        {"/assets/app.js", "text/javascript", packed_script.data(), packed_script.size(), script.size()},
        {"/empty.txt", "text/plain", packed_empty.data(), packed_empty.size(), 0},
        {"/damaged.js", "text/javascript", garbage.data(), garbage.size(), 100},
        // The stream is sound but shorter than the size the table claims.
        {"/short.js", "text/javascript", packed_page.data(), packed_page.size(), page.size() + 1},
        {"/long.js", "text/javascript", packed_script.data(), packed_script.size(), script.size() - 1},
    };
};

}  // namespace

// An empty path and "/" both stand for /index.html, and whatever follows "?" or "#" is dropped
// before the lookup.
TEST(AssetTable, FindsPathsWithTheirTypeAndBody) {
    Fixture f;
    AssetTable table(f.entries);
    struct Case {
        const char* path;
        const std::string* body;
        const char* mime;
    } cases[] = {
        {"/index.html", &f.page, "text/html"},
        {"/", &f.page, "text/html"},
        {"", &f.page, "text/html"},
        {"/?from=tray", &f.page, "text/html"},
        {"/index.html#top", &f.page, "text/html"},
        {"/assets/app.js?v=2#x", &f.script, "text/javascript"},
    };
    for (const auto& c : cases) {
        auto a = table.find(c.path);
        ASSERT_TRUE(a) << c.path;
        EXPECT_EQ(a->body, *c.body) << c.path;
        EXPECT_EQ(a->mime, c.mime) << c.path;
    }
    // An empty file is still a found file: the result is set and its body has no bytes.
    auto empty = table.find("/empty.txt");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->body, "");
}

TEST(AssetTable, UnknownAndDamagedEntriesAreNotServed) {
    Fixture f;
    AssetTable table(f.entries);
    // Lookup is exact: case counts, the leading slash is required and a trailing slash makes
    // another path. The last three exist in the table but do not unpack to the claimed size.
    for (const char* path : {"/nothing.js", "/assets/", "/Index.html", "index.html", "/assets/app.js/", "/damaged.js",
                             "/short.js", "/long.js"}) {
        EXPECT_FALSE(table.find(path)) << path;
        // The second lookup makes sure a failed unpacking was not kept and then served as if it
        // had worked.
        EXPECT_FALSE(table.find(path)) << path << " (asked again)";
    }
}

TEST(AssetTable, DecompressesAnEntryOnceAndServesTheSameBytesAfterwards) {
    Fixture f;
    AssetTable table(f.entries);
    auto first = table.find("/assets/app.js");
    auto again = table.find("/assets/app.js?second");
    ASSERT_TRUE(first && again);
    // Comparing addresses rather than text shows that the second lookup returns the bytes already
    // unpacked; a fresh unpacking would sit elsewhere while the first is still held.
    EXPECT_EQ(first->body.data(), again->body.data());
    EXPECT_EQ(table.find("/")->body.data(), table.find("/index.html")->body.data());
}

TEST(AssetTable, TheProgramsOwnTableServesEveryEntry) {
    const auto entries = orb::platform::embedded_assets();
    ASSERT_FALSE(entries.empty());
    for (const auto& e : entries) {
        auto a = orb::platform::load_asset(e.path);
        ASSERT_TRUE(a) << e.path;
        // raw_size is recorded in the table beside the packed bytes, so a mismatch means that the
        // two have come apart.
        EXPECT_EQ(a->body.size(), e.raw_size) << e.path;
        EXPECT_EQ(a->mime, e.mime) << e.path;
        // One font format: the web view reads woff2, so no older copy is built in.
        EXPECT_NE(e.mime, "font/woff") << e.path;
    }
    auto page = orb::platform::load_asset("/");
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("<div id=\"root\"></div>"), std::string_view::npos);
}

namespace {

TEST(KeptFiles, ServesOnlyTheSnapshotFilesOfTheFolderAsTheFileServiceReadsThem) {
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    const std::filesystem::path dir = std::filesystem::path(home) / ".orbelin-kept-test";
    // Clears what an interrupted earlier run may have left, which would make create_symlink below
    // fail.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const auto write = [&](const std::string& name, const std::string& text) {
        std::FILE* f = std::fopen((dir / name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    };
    write("notebook-cache.json", "{\"version\":1}");
    write("notebook-cache-0123456789abcdef.jsonl", "[\"/n/a.md\"]");
    write("settings.json", "{\"secret\":1}");
    // The link's name fits the accepted pattern of 16 lower-case hex digits, so its refusal below
    // can come only from its being a link.
    std::filesystem::create_symlink(dir / "settings.json", dir / "notebook-cache-fedcba9876543210.jsonl");
    using orb::platform::load_kept_file;
    EXPECT_EQ(load_kept_file(dir.string(), "notebook-cache.json"), std::optional<std::string>("{\"version\":1}"));
    EXPECT_EQ(load_kept_file(dir.string(), "notebook-cache-0123456789abcdef.jsonl"), std::optional<std::string>("[\"/n/a.md\"]"));
    // Any other name, however close, and a link to another file are refused.
    for (const char* name : {"settings.json", "../settings.json", "notebook-cache-0123456789ABCDEF.jsonl",
                             "notebook-cache-0123456789abcde.jsonl", "notebook-cache-0123456789abcdef.jsonl/..",
                             "notebook-cache-../../../etc.jsonl", "notebook-cache-fedcba9876543210.jsonl", ""}) {
        EXPECT_EQ(load_kept_file(dir.string(), name), std::nullopt) << name;
    }
    // A well-formed name without a file gives the same empty result as a refused name.
    EXPECT_EQ(load_kept_file(dir.string(), "notebook-cache-1111111111111111.jsonl"), std::nullopt);
    std::filesystem::remove_all(dir);
}

}  // namespace
