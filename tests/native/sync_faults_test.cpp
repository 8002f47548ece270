// Sync runs against broken disks, hostile services and unlucky timing: what a failed write
// leaves behind, writers of the state file racing a run, local paths that can never take a
// pulled file, names that cannot travel, reused conflict names, endless answers and feeds,
// a rerun after a killed push, and pairing polls against a stalled service.
#include "sync_fixture.hpp"

#include <chrono>
#include <future>
#include <thread>

#include "sync/add_device.hpp"
#include "sync/commands.hpp"
#include "sync/mod.hpp"
#include "sync/setup_commands.hpp"
#include "sync_device_fixture.hpp"

using namespace sync_test;

namespace {

class SyncFaults : public ::testing::Test, protected TwoDevices {
};

bool any_name_contains(const fs::path& root, const std::string& part) {
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.path().filename().string().find(part) != std::string::npos) return true;
    }
    return false;
}

bool any_error_contains(const SyncReport& report, const std::string& part) {
    for (const auto& e : report.errors) {
        if (e.find(part) != std::string::npos) return true;
    }
    return false;
}

TEST_F(SyncFaults, FailedPulledWriteLeavesNoTemporaryAndUploadsNone) {
    a.write("a.md", "from A", 1'000'000);
    ASSERT_TRUE(a.sync().ok());
    // On B the note's path is taken by a folder: the write of the pulled file cannot succeed.
    b.write("a.md/inside.md", "B's own", 1'000'000);
    ASSERT_TRUE(b.sync().ok());
    ASSERT_TRUE(b.sync().ok());
    EXPECT_FALSE(any_name_contains(b.root, "orbelin-sync-tmp"));
    ASSERT_TRUE(a.sync().ok());
    EXPECT_FALSE(any_name_contains(a.root, "orbelin-sync-tmp"));
    EXPECT_EQ(b.read("a.md/inside.md"), "B's own");
}

TEST_F(SyncFaults, UserFileNamedLikeATemporaryIsNeverTouched) {
    a.write("a.md", "from A", 1'000'000);
    ASSERT_TRUE(a.sync().ok());
    b.write("a.orbelin-sync-tmp", "mine", 1'000'000);
    ASSERT_TRUE(b.sync().ok());
    EXPECT_EQ(b.read("a.md"), "from A");
    EXPECT_EQ(b.read("a.orbelin-sync-tmp"), "mine");
}

TEST_F(SyncFaults, LeftoversOfACrashedWriteAreRemovedAndNeverUploaded) {
    a.write("Journal/n.md", "n", 1'000'000);
    ASSERT_TRUE(a.sync().ok());
    // What a run killed between writing and renaming leaves behind.
    const std::string leftover = "." + std::string(kPulledTempPrefix) + "0123456789ab";
    a.write("Journal/" + leftover, "half a no");
    a.write(leftover, "half");
    auto r = a.sync();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(fs::exists(a.file("Journal/" + leftover)));
    EXPECT_FALSE(fs::exists(a.file(leftover)));
    EXPECT_EQ(r->pushed, 0u);
    EXPECT_EQ(a.read("Journal/n.md"), "n");
}

TEST_F(SyncFaults, PathBlockedByAFolderKeepsTheContentNamesThePathAndMovesOn) {
    a.write("Notes/a.md", "from A", 1'000'000);
    ASSERT_TRUE(a.sync().ok());
    b.write("Notes/a.md/inside.md", "B's own", 1'000'000);
    auto first = b.sync();
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_EQ(first->errors.size(), 1u);
    EXPECT_EQ(first->errors[0].rfind("pull Notes/a.md: ", 0), 0u) << first->errors[0];
    EXPECT_EQ(first->errors[0].find(a.blob_id("Notes/a.md")), std::string::npos);
    EXPECT_TRUE(has_conflict_copy(b.files(), "Notes/a" + kMarker + "other device, ", "from A"));
    EXPECT_EQ(b.read("Notes/a.md/inside.md"), "B's own");

    // The cursor passed the change: the next run neither fetches it nor repeats the error.
    service.clear_requests();
    auto second = b.sync();
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_TRUE(second->errors.empty()) << second->errors[0];
    EXPECT_EQ(count_requests(service, "GET", "/sync/blobs/" + a.blob_id("Notes/a.md")), 0u);
}

TEST_F(SyncFaults, NamesThatCannotTravelAreNamedInErrors) {
    struct Case {
        std::string name;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"bad\xff.md", "not valid UTF-8"},
        {"back\\slash.md", "\\"},
        {"bell\x07.md", "control character"},
        {"at 10:30.md", ":"},
    };
    for (const auto& c : cases) a.write(c.name, "x", 1'000'000);
    a.write("fine.md", "x", 1'000'000);
    auto r = a.sync();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->pushed, 1u);
    ASSERT_EQ(r->errors.size(), cases.size());
    for (const auto& c : cases) {
        EXPECT_TRUE(any_error_contains(*r, c.reason)) << c.name;
    }
    EXPECT_TRUE(any_error_contains(*r, "at 10:30.md: "));
    EXPECT_TRUE(any_error_contains(*r, "bad\xEF\xBF\xBD.md: "));
}

TEST_F(SyncFaults, ConflictCopyNeverReusesATrackedName) {
    // The service holds a newer n.md; here an older edit of it, and a tracked conflict copy of
    // this minute that was deleted here before its tombstone went out.
    b.seed("n.md", "theirs", 5'000);
    a.write("n.md", "mine", 1'000);
    const std::string taken = conflict_name("n.md", "A", conflict_time_text(std::time(nullptr)));
    const uint64_t far_future = now_ms() + 86'400'000;
    const uint64_t rev = b.seed(taken, "an older copy", far_future);
    Pass p(a);
    p.state.files[taken] = FileState{1, 13, sha256_hex(std::string_view("an older copy")), a.blob_id(taken), rev};
    auto r = push_file(p.engine, p.state, p.report, "n.md", to_bytes("mine"), 1'000, 0);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(a.read("n.md"), "theirs");
    EXPECT_TRUE(has_conflict_copy(a.files(), "n" + kMarker + "A, ", "mine"));
}

void synced_in_turn(std::initializer_list<Device*> order) {
    for (Device* d : order) {
        auto run = d->sync();
        ASSERT_TRUE(run.ok()) << run.error();
        EXPECT_TRUE(run->errors.empty()) << run->errors[0];
    }
}

// A service that answers for every name as if a copy stood there: the copy's name is looked
// for a few times only, and the run says that no copy could be made; the note stays as it is.
TEST_F(SyncFaults, AServiceThatClaimsEveryCopyNameCostsAFewRequests) {
    a.write("n.md", "v1", 1'000'000);
    synced_in_turn({&a, &b});
    b.write("n.md", "theirs", 5'000'000);
    synced_in_turn({&b});
    a.write("n.md", "mine", 3'000'000);
    // The conflict's own look at n.md gets through; every later blob read finds something.
    service.add_fault({"GET", "/sync/blobs/", 200, "x", {{"X-Rev", "1"}}, 1, -1});
    const size_t before = count_requests(service, "GET", "/sync/blobs/");
    auto r = a.sync();
    service.clear_faults();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_LE(count_requests(service, "GET", "/sync/blobs/") - before, 20u);
    EXPECT_TRUE(any_error_contains(*r, "n.md: no free name for a conflict copy"));
    EXPECT_EQ(a.read("n.md"), "mine");
    for (const auto& [path, text] : a.files()) EXPECT_EQ(path.find(kMarker), std::string::npos) << path;
}

// A note whose name is near the limit gets its conflict copy all the same, and the copy
// reaches the other device.
TEST_F(SyncFaults, ANoteWithALongNameGetsAConflictCopyThatArrivesOnTheOtherSide) {
    // Names of 223 and 230 bytes in a folder.
    for (const std::string& path : {"Notes/" + std::string(220, 'x') + ".md", "Notes/" + std::string(227, 'y') + ".md"}) {
        SCOPED_TRACE(path.size());
        a.write(path, "v1", 1'000'000);
        synced_in_turn({&a, &b});
        b.write(path, "theirs", 5'000'000);
        synced_in_turn({&b});
        a.write(path, "mine", 3'000'000);
        auto r = a.sync();
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_TRUE(r->errors.empty()) << r->errors[0];
        EXPECT_EQ(r->conflicts, 1u);
        EXPECT_EQ(a.read(path), "theirs");
        synced_in_turn({&b});
        std::string copy;
        for (const auto& [p, text] : a.files()) {
            if (p.find(kMarker) != std::string::npos && p.starts_with(path.substr(0, 40))) copy = p;
        }
        ASSERT_FALSE(copy.empty());
        EXPECT_LE(copy.size() - 6, 255u);
        EXPECT_EQ(a.read(copy), "mine");
        EXPECT_EQ(b.read(copy), "mine");
        EXPECT_EQ(b.read(path), "theirs");
    }
}

TEST_F(SyncFaults, EndlessBodyEndsTheChangeWithinBoundedMemory) {
    a.write("big.md", "soon endless", 1'000'000);
    ASSERT_TRUE(a.sync().ok());
    service.set_stream_body("/sync/blobs/", 3'000'000'000ull);
    auto r = b.sync();
    service.set_stream_body("", 0);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->errors.size(), 1u);
    EXPECT_NE(r->errors[0].find("too large"), std::string::npos) << r->errors[0];
    // The client hung up soon after its cap, long before the 3 GB were sent.
    EXPECT_LT(service.streamed_bytes(), 64ull << 20);

    // A JSON answer has a much smaller bound.
    service.set_stream_body("/sync/changes", 3'000'000'000ull);
    auto feed = b.sync();
    service.set_stream_body("", 0);
    ASSERT_FALSE(feed.ok());
    EXPECT_NE(feed.error().find("too large"), std::string::npos) << feed.error();
    EXPECT_LT(service.streamed_bytes(), 128ull << 20);
}

TEST_F(SyncFaults, EndlessFeedEndsTheRunWithAClearError) {
    ASSERT_TRUE(a.sync().ok());
    service.set_endless_feed(true);
    service.clear_requests();
    SyncApiClient client = sync_api_client(a.context.api_base, a.context.device_token);
    SyncEngine engine{client, a.context, a.keys, [](const SyncState&) { return orb::Status{}; }};
    engine.max_feed_pages = 40;
    SyncState state = a.state();
    SyncReport report;
    auto pulled = pull_changes(engine, state, report, false);
    ASSERT_FALSE(pulled.ok());
    EXPECT_NE(pulled.error().find("40"), std::string::npos) << pulled.error();
    EXPECT_EQ(count_requests(service, "GET", "/sync/changes"), 40u);
    EXPECT_GE(kMaxFeedPages, 1000u);
}

TEST_F(SyncFaults, RerunAfterAKilledPushReportsNoConflict) {
    for (int i = 0; i < 3; ++i) a.write("n" + std::to_string(i) + ".md", "x" + std::to_string(i), 1'000'000);
    // The run dies after its uploads, before any save records them.
    service.add_fault({"GET", "/sync/changes", 500, "", {}, 1, 1});
    ASSERT_FALSE(a.sync().ok());
    ASSERT_EQ(service.blobs().size(), 3u);
    auto again = a.sync();
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again->conflicts, 0u);
    EXPECT_EQ(again->pushed, 0u);
    EXPECT_TRUE(a.files().size() == 3u);
}

TEST_F(SyncFaults, RedirectsStayOnHttpsAndBadTargetsGiveTheRedirectText) {
    for (const auto& [url, allowed] : std::vector<std::pair<std::string, std::string>>{
             {"https://sync.example/api", "https"},
             {"HTTPS://sync.example/api", "https"},
             {"http://127.0.0.1:8080", "http,https"},
         }) {
        EXPECT_EQ(redirect_protocols(url), allowed) << url;
    }
    service.add_fault({"GET", "/sync/changes", 302, "", {{"Location", "ftp://127.0.0.1/feed"}}, 0, 1});
    SyncApiClient client = sync_api_client(service.base_url(), a.token);
    EXPECT_EQ(client.fetch_changes(0).error(),
              "error following redirect for url (" + service.base_url() + "/sync/changes?since=0)");
}

// --- writers of the state file --------------------------------------------------

class StateWriters : public ::testing::Test {
protected:
    StateWriters() : data_home(tmp.path() / "data") {
        orb::platform::set_credential_store(store);
        root = tmp.path() / "notebook";
        fs::create_directories(root);
        service.add_device("tok");
        device.store = store.get();
        device.data_dir = tmp.path() / "data" / "com.kestrum.orbelin";
    }
    ~StateWriters() override { orb::platform::set_credential_store(std::make_shared<orb::platform::MemoryCredentialStore>()); }

    SyncArgs args() const { return SyncArgs{service.base_url(), "tok", root.string(), "Laptop", {}}; }
    fs::path state_file() const { return device.data_dir / kStateFileName; }

    TempDir tmp;
    ScopedDataHome data_home;
    std::shared_ptr<orb::platform::MemoryCredentialStore> store = std::make_shared<orb::platform::MemoryCredentialStore>();
    FakeSyncService service;
    SyncRuntime runtime;
    SyncDevice device;
    fs::path root;
};

TEST_F(StateWriters, AcknowledgementSurvivesARunInFlight) {
    ASSERT_TRUE(store_key(kNotebookKeyAccount, random_key(), *store).ok());
    SyncState before;
    before.first_sync_done = true;
    ASSERT_TRUE(save_state(state_file(), before).ok());
    write_file(root / "n.md", "x");
    // The user confirms the recovery code while the run waits for its upload.
    service.set_request_hook([&](const FakeSyncService::Request& req) {
        if (req.method == "PUT") {
            EXPECT_TRUE(sync_ack_recovery(device).ok());
        }
    });
    auto r = sync_now(runtime, args(), *store);
    service.set_request_hook({});
    ASSERT_TRUE(r.ok()) << r.error();
    const SyncState after = load_state(state_file());
    EXPECT_TRUE(after.recovery_acked);
    EXPECT_EQ(after.files.size(), 1u);
}

TEST_F(StateWriters, StateFileIsPrivate) {
    ASSERT_TRUE(sync_ack_recovery(device).ok());
    struct stat st {};
    ASSERT_EQ(::stat(state_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(device.data_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);
}

// --- pairing polls -----------------------------------------------------------------

TEST(PairingPolls, PollsNeverPileUpBehindAStalledService) {
    FakeSyncService service;
    orb::synctest::SimDevice a{service, "token-a", "Desk"};
    ASSERT_TRUE(sync_enable(a.runtime, a.device, a.args).ok());
    ASSERT_TRUE(sync_add_device_begin(a.runtime, a.device, a.args).ok());

    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> first{true};
    service.set_request_hook([&](const FakeSyncService::Request& req) {
        if (req.path.ends_with("/request") && first.exchange(false)) {
            entered.set_value();
            released.wait();
        }
    });
    auto stalled = std::async(std::launch::async, [&] { return sync_add_device_poll(a.runtime, a.args); });
    entered.get_future().wait();
    // While the first poll hangs, a second one answers "nothing yet" at once, and Cancel
    // does not wait either.
    auto second = std::async(std::launch::async, [&] { return sync_add_device_poll(a.runtime, a.args); });
    // The first poll is held until the second has answered: a second poll that waited on it
    // would never answer (the watchdog ends the test).
    auto answer = second.get();
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, std::nullopt);
    release.set_value();
    EXPECT_TRUE(stalled.get().ok());
    service.set_request_hook({});
}

}  // namespace
