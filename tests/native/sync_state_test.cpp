// The sync context and the local state file.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>

#include "desktop_fixture.hpp"
#include "sync/state.hpp"

using namespace orb::sync;
using orb::testing::read_file;
using orb::testing::ScopedDataHome;
using orb::testing::TempDir;
namespace fs = std::filesystem;

namespace {

SyncArgs args_with_home(const std::string& home) {
    return SyncArgs{"https://api.example", "tok", home, "Pad", {"h1", "h2"}};
}

}  // namespace

TEST(SyncState, ContextRefusesABlankNotebookFolder) {
    TempDir dir;
    ScopedDataHome data(dir.path());
    for (const char* blank : {"", "   ", "\t\r\n", "\xE3\x80\x80\xC2\xA0"}) {
        auto ctx = sync_context(args_with_home(blank));
        ASSERT_FALSE(ctx.ok());
        EXPECT_EQ(ctx.error(), "Set up your notebook folder before turning on sync.");
    }
    auto ctx = sync_context(args_with_home(" /home/u/Notebook"));
    ASSERT_TRUE(ctx.ok()) << ctx.error();
    EXPECT_EQ(ctx->notebook_root, fs::path(" /home/u/Notebook"));
    EXPECT_EQ(ctx->state_file, dir.path() / "com.kestrum.orbelin" / "sync-state.json");
    EXPECT_EQ(ctx->api_base, "https://api.example");
    EXPECT_EQ(ctx->device_token, "tok");
    EXPECT_EQ(ctx->device_name, "Pad");
    EXPECT_EQ(ctx->starter_hashes, (std::vector<std::string>{"h1", "h2"}));
    EXPECT_FALSE(fs::exists(dir.path() / "com.kestrum.orbelin"));  // nothing created yet
}

TEST(SyncState, LoadFallsBackToTheDefaultState) {
    TempDir dir;
    const fs::path file = dir.path() / "sync-state.json";
    const SyncState defaults{};
    EXPECT_EQ(load_state(file), defaults);
    EXPECT_EQ(load_state(dir.path()), defaults);  // a folder
    const std::string valid =
        R"({"cursor":5,"device_id":3,"first_sync_done":true,"recovery_acked":true,"last_sync_ms":9,"files":{}})";
    for (const std::string& text : {std::string("{}"), valid.substr(0, 30), std::string("not json"),
                                   std::string(R"({"cursor":-1,"first_sync_done":true,"recovery_acked":true,"last_sync_ms":9,"files":{}})")}) {
        SCOPED_TRACE(text);
        std::ofstream(file, std::ios::binary) << text;
        EXPECT_EQ(load_state(file), defaults);
        EXPECT_EQ(read_file(file), text);  // left untouched
    }
    std::ofstream(file, std::ios::binary) << valid;
    const SyncState loaded = load_state(file);
    EXPECT_EQ(loaded.cursor, 5u);
    EXPECT_EQ(loaded.device_id, 3);
    EXPECT_TRUE(loaded.first_sync_done);
}

TEST(SyncState, SaveWritesThePrettyFormThroughATemporaryFile) {
    TempDir dir;
    const fs::path file = dir.path() / "new" / "folder" / "sync-state.json";
    ASSERT_TRUE(save_state(file, SyncState{}).ok());
    EXPECT_EQ(read_file(file),
              "{\n  \"cursor\": 0,\n  \"device_id\": null,\n  \"first_sync_done\": false,\n  \"recovery_acked\": false,\n"
              "  \"last_sync_ms\": 0,\n  \"files\": {}\n}");
    EXPECT_FALSE(fs::exists(file.parent_path() / "sync-state.json.tmp"));

    SyncState state;
    state.cursor = 12;
    state.device_id = -4;
    state.files["b.md"] = {1, 2, "h", "id", 3};
    state.files["a.md"] = {4, 5, "g", "id2", 6};
    ASSERT_TRUE(save_state(file, state).ok());
    EXPECT_EQ(load_state(file), state);
    const std::string text = read_file(file);
    EXPECT_NE(text.find("  \"files\": {\n    \"a.md\": {\n      \"mtime_ms\": 4,"), std::string::npos) << text;
    EXPECT_LT(text.find("a.md"), text.find("b.md"));
    EXPECT_EQ(text.back(), '}');
}

TEST(SyncState, FileTextIsTheValuesTwoSpaceDump) {
    auto dumped = [](const SyncState& s) {
        return to_json_value(s).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    };
    SyncState big;
    big.cursor = UINT64_MAX;
    big.device_id = INT64_MIN;
    big.first_sync_done = true;
    big.last_sync_ms = 1'700'000'000'000;
    // Quotes, backslashes, control characters, DEL, non-ASCII text and invalid UTF-8.
    for (const std::string& path : {std::string("plain.md"), std::string("q\"uote\\d.md"), std::string("tab\there\x01.md"),
                                    std::string("del\x7f.md"), std::string("Caf\xC3\xA9/\xE6\x97\xA5.md"),
                                    std::string("bad\xC3(\xFF.md"), std::string("cut\xE6\x97")}) {
        big.files[path] = {UINT64_MAX, 0, "h\n", "\xFF", 7};
    }
    SyncState one;
    one.device_id = 3;
    one.files["a.md"] = {1, 2, "h", "id", 3};
    for (const SyncState& s : {SyncState{}, one, big}) EXPECT_EQ(state_file_text(s), dumped(s));
    // What this writer writes plainly, the quick reader reads back.
    EXPECT_EQ(read_plain_sync_state(state_file_text(one)), one);
}

TEST(SyncState, LastSyncTimeKeptApartIsTakenOverUntilTheNextSave) {
    TempDir dir;
    const fs::path file = dir.path() / "sync-state.json";
    const fs::path last = dir.path() / "sync-last.json";
    // Without a state file the time alone is no state.
    ASSERT_TRUE(save_last_sync(file, 700).ok());
    EXPECT_EQ(read_file(last), R"({"last_sync_ms":700})");
    EXPECT_EQ(load_state(file), SyncState{});

    SyncState state;
    state.cursor = 3;
    state.last_sync_ms = 500;
    state.files["a.md"] = {1, 2, "h", "id", 3};
    ASSERT_TRUE(save_state(file, state).ok());
    EXPECT_FALSE(fs::exists(last));  // the state file holds the time now
    const std::string written = read_file(file);

    struct Case {
        std::string last_text;
        uint64_t expected;
    };
    for (const Case& c : std::vector<Case>{{R"({"last_sync_ms":900})", 900},
                                           {R"({"last_sync_ms":100})", 500},  // older than the state file's
                                           {R"({"last_sync_ms":-1})", 500},
                                           {"{\"last_sync", 500}}) {
        SCOPED_TRACE(c.last_text);
        std::ofstream(last, std::ios::binary) << c.last_text;
        SyncState expected = state;
        expected.last_sync_ms = c.expected;
        EXPECT_EQ(load_state(file), expected);
        EXPECT_EQ(read_file(file), written);
    }
}

TEST(SyncState, FailedRenameKeepsTheOldFile) {
    TempDir dir;
    // A state-file path that is a non-empty folder: writing the temporary file works, the
    // rename over the folder does not.
    const fs::path file = dir.path() / "sync-state.json";
    fs::create_directories(file / "inside");
    auto saved = save_state(file, SyncState{});
    ASSERT_FALSE(saved.ok());
    EXPECT_NE(saved.error().find("(os error "), std::string::npos);
    // The temporary file does not stay behind.
    for (const auto& e : fs::directory_iterator(dir.path())) {
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
    }
    EXPECT_TRUE(fs::is_directory(file / "inside"));

    // A folder that cannot be created fails before anything is written.
    std::ofstream(dir.path() / "plain") << "x";
    auto blocked = save_state(dir.path() / "plain" / "sync-state.json", SyncState{});
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(read_file(dir.path() / "plain"), "x");
}

TEST(SyncState, NowMs) {
    const uint64_t before = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    const uint64_t now = now_ms();
    EXPECT_GE(now, before);
    EXPECT_LT(now - before, 60'000u);
}
