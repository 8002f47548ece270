// Whole sync runs: `sync_now` with the key cache and the sync lock, the local pass, two devices
// on one fake service, and runs that fail part-way.
#include "sync_fixture.hpp"

#include <chrono>
#include <future>
#include <thread>

#include "lib/commands.hpp"
#include "lib/sync_bridge.hpp"
#include "sync/commands.hpp"
#include "sync/mod.hpp"

using namespace sync_test;

namespace {

class SyncRunTest : public ::testing::Test, protected TwoDevices {
};

bool same_notebooks(const Device& x, const Device& y) { return x.files() == y.files(); }

TEST_F(SyncRunTest, TwoDevicesShareNotesAndKeepBothSidesOfAnEdit) {
    a.write("Journal/today.md", "from A", 1'000'000);
    auto ra = a.sync();
    ASSERT_TRUE(ra.ok()) << ra.error();
    EXPECT_EQ(ra->pushed, 1u);
    auto rb = b.sync();
    ASSERT_TRUE(rb.ok()) << rb.error();
    EXPECT_EQ(rb->pulled, 1u);
    EXPECT_EQ(b.read("Journal/today.md"), "from A");
    EXPECT_TRUE(b.state().first_sync_done);

    // Both edit the note before syncing; B's edit is the later one.
    a.write("Journal/today.md", "A's edit", 2'000'000);
    b.write("Journal/today.md", "B's edit!", 3'000'000);
    ASSERT_TRUE(a.sync().ok());
    auto second = b.sync();
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(second->conflicts, 1u);
    EXPECT_EQ(second->pushed, 2u);
    // The copy written during the pass is not mistaken for a vanished file.
    EXPECT_EQ(second->deleted, 0u);
    EXPECT_TRUE(second->errors.empty());
    auto ra3 = a.sync();
    ASSERT_TRUE(ra3.ok());
    auto rb3 = b.sync();
    ASSERT_TRUE(rb3.ok());
    EXPECT_TRUE(same_notebooks(a, b));
    const auto files = a.files();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files.at("Journal/today.md"), "B's edit!");
    EXPECT_TRUE(has_conflict_copy(files, "Journal/today" + kMarker + "other device, ", "A's edit"));
    for (const auto& [path, text] : files) {
        if (path != "Journal/today.md") {
            EXPECT_TRUE(path.ends_with(").md")) << path;
        }
    }

    // A quiet run afterwards moves nothing.
    auto quiet = a.sync();
    ASSERT_TRUE(quiet.ok());
    EXPECT_EQ(quiet->pushed + quiet->pulled + quiet->deleted + quiet->conflicts, 0u);
}

TEST_F(SyncRunTest, OlderEditOnTheSecondDeviceBecomesItsOwnCopy) {
    a.write("n.md", "base", 1'000'000);
    ASSERT_TRUE(a.sync().ok());
    ASSERT_TRUE(b.sync().ok());
    b.write("n.md", "B older", 2'000'000);
    a.write("n.md", "A newer", 3'000'000);
    ASSERT_TRUE(a.sync().ok());
    auto rb = b.sync();
    ASSERT_TRUE(rb.ok());
    EXPECT_EQ(rb->conflicts, 1u);
    ASSERT_TRUE(a.sync().ok());
    EXPECT_TRUE(same_notebooks(a, b));
    EXPECT_EQ(a.read("n.md"), "A newer");
    EXPECT_TRUE(has_conflict_copy(a.files(), "n" + kMarker + "B, ", "B older"));
}

TEST_F(SyncRunTest, DeletionsTravelUnlessTheOtherSideEditedTheNote) {
    a.write("gone.md", "bye", 1'000'000);
    a.write("kept.md", "v1", 1'000'000);
    ASSERT_TRUE(a.sync().ok());
    ASSERT_TRUE(b.sync().ok());
    ASSERT_EQ(b.files().size(), 2u);

    fs::remove(a.file("gone.md"));
    fs::remove(a.file("kept.md"));
    b.write("kept.md", "edited on B", 2'000'000);
    auto ra = a.sync();
    ASSERT_TRUE(ra.ok());
    EXPECT_EQ(ra->deleted, 2u);
    EXPECT_TRUE(a.state().files.empty());

    auto rb = b.sync();
    ASSERT_TRUE(rb.ok()) << rb.error();
    EXPECT_FALSE(fs::exists(b.file("gone.md")));
    EXPECT_EQ(b.read("kept.md"), "edited on B");
    // B's edit went up over the tombstone, so A gets the note back.
    ASSERT_TRUE(a.sync().ok());
    EXPECT_EQ(a.read("kept.md"), "edited on B");
}

// The pull passes B's version of a note A edited too, or made too (the local pass settles
// that), but A's upload fails; then A's user deletes the note. B's version, whose feed entry
// A's cursor has passed already, still comes to A.
TEST(SyncRun, ANoteDeletedAfterItsUploadFailedGetsTheVersionThePullPassed) {
    for (const bool tracked : {true, false}) {
        SCOPED_TRACE(tracked ? "edited on both" : "made on both");
        TwoDevices two;
        auto [service, a, b] = two.parts();
        a.write("other.md", "other", 1'000'000);
        if (tracked) a.write("n.md", "v1", 1'000'000);
        ASSERT_TRUE(a.sync().ok());
        ASSERT_TRUE(b.sync().ok());
        a.write("n.md", "A's edit", 2'000'000);
        b.write("n.md", "B's edit", 3'000'000);
        ASSERT_TRUE(b.sync().ok());
        service.add_fault({"PUT", "/sync/blobs/" + a.blob_id("n.md"), 500, R"({"error":"busy"})", {}, 0, 1});
        auto failed = a.sync();
        ASSERT_TRUE(failed.ok()) << failed.error();
        ASSERT_EQ(failed->errors.size(), 1u);
        fs::remove(a.file("n.md"));
        auto rerun = a.sync();
        ASSERT_TRUE(rerun.ok()) << rerun.error();
        EXPECT_TRUE(rerun->errors.empty()) << rerun->errors[0];
        EXPECT_EQ(rerun->deleted, 0u);
        EXPECT_EQ(a.read("n.md"), "B's edit");
        ASSERT_TRUE(b.sync().ok());
        ASSERT_TRUE(a.sync().ok());
        EXPECT_EQ(a.files(), (std::map<std::string, std::string>{{"n.md", "B's edit"}, {"other.md", "other"}}));
        EXPECT_EQ(a.files(), b.files());
    }
}

TEST_F(SyncRunTest, LocalPassReadsOnlyWhatChanged) {
    a.write("n.md", "abc", 1'000'000);
    ASSERT_TRUE(a.sync().ok());
    const FileState first = a.state().files.at("n.md");

    // Touched only: re-hashed, the record takes the new time, nothing goes up.
    set_mtime(a.file("n.md"), 2'000'000);
    auto touched = a.sync();
    ASSERT_TRUE(touched.ok());
    EXPECT_EQ(touched->pushed, 0u);
    EXPECT_EQ(a.state().files.at("n.md").mtime_ms, 2'000'000u);
    EXPECT_EQ(a.state().files.at("n.md").rev, first.rev);

    // Changed with the same size and time: not seen.
    a.write("n.md", "xyz", 2'000'000);
    auto hidden = a.sync();
    ASSERT_TRUE(hidden.ok());
    EXPECT_EQ(hidden->pushed, 0u);

    // Changed for real: uploaded against its revision.
    a.write("n.md", "changed", 3'000'000);
    service.clear_requests();
    auto changed = a.sync();
    ASSERT_TRUE(changed.ok());
    EXPECT_EQ(changed->pushed, 1u);
    EXPECT_EQ(count_requests(service, "PUT", "/sync/blobs/" + a.blob_id("n.md") + "?base_rev=" + std::to_string(first.rev)),
              1u);

    // Renamed: a tombstone for the old path, a new upload for the new one.
    fs::rename(a.file("n.md"), a.file("m.md"));
    auto renamed = a.sync();
    ASSERT_TRUE(renamed.ok());
    EXPECT_EQ(renamed->pushed, 1u);
    EXPECT_EQ(renamed->deleted, 1u);
    EXPECT_EQ(a.state().files.size(), 1u);
    EXPECT_TRUE(a.state().files.count("m.md"));
}

TEST_F(SyncRunTest, TombstoneOutcomes) {
    a.write("stored.md", "1", 1'000'000);
    a.write("raced.md", "2", 1'000'000);
    a.write("failed.md", "3", 1'000'000);
    ASSERT_TRUE(a.sync().ok());
    for (const char* f : {"stored.md", "raced.md", "failed.md"}) fs::remove(a.file(f));
    // B writes raced.md first; the service refuses failed.md's tombstone outright.
    b.seed("raced.md", "2b", 5);
    service.add_fault({"PUT", "/sync/blobs/" + a.blob_id("failed.md"), 500, R"({"error":"nope"})", {}, 0, 1});
    auto r = a.sync();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->deleted, 1u);
    EXPECT_EQ(r->errors, std::vector<std::string>{"failed.md: tombstone: nope (500 Internal Server Error)"});
    const auto files = a.state().files;
    EXPECT_FALSE(files.count("stored.md"));
    // B's edit meets the deletion as an edit: it comes here at once.
    EXPECT_EQ(a.read("raced.md"), "2b");
    EXPECT_TRUE(files.count("raced.md"));
    EXPECT_TRUE(files.count("failed.md"));  // sent again next run
    auto again = a.sync();
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(a.state().files.count("failed.md"));
}

TEST_F(SyncRunTest, OversizedFilesAreNamedAndFailedUploadsReported) {
    a.write("big.bin", std::string(kMaxSyncedFileSize + 1, 'x'), 1'000'000);
    a.write("n.md", "ok", 1'000'000);
    a.write("bad.md", "no", 1'000'000);
    service.add_fault({"PUT", "/sync/blobs/" + a.blob_id("bad.md"), 507, "", {}, 0, 1});
    auto r = a.sync();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->pushed, 1u);
    EXPECT_EQ(r->errors, (std::vector<std::string>{"big.bin: larger than 1048576 bytes, not synced",
                                                   "bad.md: request failed (507 Insufficient Storage)"}));
}

TEST_F(SyncRunTest, FirstRunPullsFirstAndDoesNotUploadWhatItPulled) {
    a.write("x.md", "x", 1'000'000);
    ASSERT_TRUE(a.sync().ok());
    b.write("mine.md", "mine", 1'000'000);
    service.clear_requests();
    auto r = b.sync();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->pulled, 1u);
    EXPECT_EQ(r->pushed, 1u);  // only its own note
    const auto log = service.requests();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[0].target, "/sync/changes?since=0");  // the first-sync pull comes first
    EXPECT_EQ(count_requests(service, "PUT", "/sync/blobs/" + b.blob_id("x.md")), 0u);
    service.clear_requests();
    ASSERT_TRUE(b.sync().ok());
    // A later run pulls only once, after the local pass.
    EXPECT_EQ(count_requests(service, "GET", "/sync/changes"), 1u);
}

TEST_F(SyncRunTest, MissingNotebookFolderEndsTheRunBeforeAnyRequest) {
    a.write("n.md", "x", 1'000'000);
    ASSERT_TRUE(a.sync().ok());
    fs::remove_all(a.root);
    service.clear_requests();
    auto r = a.sync();
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
    EXPECT_EQ(service.request_count(), 0u);
    EXPECT_TRUE(a.state().files.count("n.md"));
    EXPECT_TRUE(service.blob(a.blob_id("n.md")).has_value());
}

TEST_F(SyncRunTest, ServiceErrorsMidPullAndAKilledRunEndWithEveryVersionEverywhere) {
    service.set_page_size(2);
    for (int i = 0; i < 6; ++i) a.write("n" + std::to_string(i) + ".md", "a" + std::to_string(i), 1'000'000);
    // A's run dies after its uploads, before their records reach the state file.
    int saves = 0;
    auto killed = run_sync(a.context, a.key, [&](const SyncState& s) -> orb::Status {
        if (++saves > 1) return orb::err("killed");
        return save_state(a.context.state_file, s);
    });
    EXPECT_EQ(killed.error(), "killed");
    EXPECT_EQ(service.blobs().size(), 6u);
    EXPECT_TRUE(a.state().files.empty());

    // B's first run breaks down in the middle of the feed: one blob fails, then the feed.
    b.write("b.md", "from B", 1'000'000);
    std::string second_in_feed;
    for (const auto& [id, blob] : service.blobs()) {
        if (blob.seq == 2) second_in_feed = id;
    }
    service.add_fault({"GET", "/sync/blobs/" + second_in_feed, 502, "", {}, 0, 1});
    service.add_fault({"GET", "/sync/changes", 503, "", {}, 1, 1});
    EXPECT_EQ(b.sync().error(), "request failed (503 Service Unavailable)");
    EXPECT_FALSE(b.state().first_sync_done);

    // Both run again, and again, until everything has settled.
    for (int round = 0; round < 2; ++round) {
        auto ra = a.sync();
        ASSERT_TRUE(ra.ok()) << ra.error();
        EXPECT_EQ(ra->errors, std::vector<std::string>{});
        auto rb = b.sync();
        ASSERT_TRUE(rb.ok()) << rb.error();
        EXPECT_TRUE(rb->errors.empty());
    }
    EXPECT_TRUE(same_notebooks(a, b));
    const auto files = a.files();
    EXPECT_EQ(files.size(), 7u);  // no conflict copies: the restarted uploads matched
    for (int i = 0; i < 6; ++i) EXPECT_EQ(files.at("n" + std::to_string(i) + ".md"), "a" + std::to_string(i));
    EXPECT_EQ(files.at("b.md"), "from B");
}

// --- sync_now -------------------------------------------------------------------

class SyncNowTest : public ::testing::Test {
protected:
    SyncNowTest() : data_home(tmp.path() / "data") {
        orb::platform::set_credential_store(store);
        root = tmp.path() / "notebook";
        fs::create_directories(root);
        token = "tok";
        service.add_device(token);
    }
    ~SyncNowTest() override { orb::platform::set_credential_store(std::make_shared<orb::platform::MemoryCredentialStore>()); }

    SyncArgs args() const { return SyncArgs{service.base_url(), token, root.string(), "Laptop", {}}; }
    void enable() { ASSERT_TRUE(store_key(kNotebookKeyAccount, random_key(), *store).ok()); }
    fs::path state_file() const { return tmp.path() / "data" / "com.kestrum.orbelin" / kStateFileName; }

    TempDir tmp;
    ScopedDataHome data_home;
    std::shared_ptr<orb::platform::MemoryCredentialStore> store = std::make_shared<orb::platform::MemoryCredentialStore>();
    FakeSyncService service;
    SyncRuntime runtime;
    fs::path root;
    std::string token;
};

TEST_F(SyncNowTest, WithoutAKeyItAnswersAtOnceEvenWhileARunHoldsTheLock) {
    std::lock_guard held(runtime.sync_lock);
    auto r = sync_now(runtime, args(), *store);
    EXPECT_EQ(r.error(), "sync is not enabled on this device");
    store->set_failure("The keyring is locked.");
    EXPECT_EQ(sync_now(runtime, args(), *store).error(), "The keyring is locked.");
    EXPECT_EQ(service.request_count(), 0u);
    EXPECT_FALSE(fs::exists(state_file()));
}

TEST_F(SyncNowTest, BlankFolderAndTheReportThroughTheBridge) {
    enable();
    SyncArgs blank = args();
    blank.orbel_home = "  ";
    EXPECT_EQ(sync_now(runtime, blank, *store).error(), "Set up your notebook folder before turning on sync.");
    EXPECT_EQ(service.request_count(), 0u);

    write_file(root / "n.md", "x");
    orb::lib::AppHandle app;
    auto answer = orb::lib::sync_now(app, runtime, args());
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer->dump(), R"({"pushed":1,"pulled":0,"deleted":0,"conflicts":0,"errors":[]})");
    const SyncState saved = load_state(state_file());
    EXPECT_TRUE(saved.first_sync_done);
    EXPECT_GT(saved.last_sync_ms, 0u);
    EXPECT_EQ(saved.files.size(), 1u);
}

TEST_F(SyncNowTest, KeyIsReadOnceAndCached) {
    enable();
    ASSERT_TRUE(sync_now(runtime, args(), *store).ok());
    // The key stays cached even when the store goes away.
    store->set_failure("gone");
    ASSERT_TRUE(sync_now(runtime, args(), *store).ok());
    store->set_failure(std::nullopt);
    set_cached_notebook_key(runtime, std::nullopt);
    ASSERT_TRUE(store->remove(kKeyService, kNotebookKeyAccount).ok());
    EXPECT_EQ(sync_now(runtime, args(), *store).error(), "sync is not enabled on this device");
}

TEST_F(SyncNowTest, TwoRunsStartedTogetherRunOneAfterTheOther) {
    enable();
    for (int i = 0; i < 5; ++i) write_file(root / ("n" + std::to_string(i) + ".md"), "x");
    service.set_delay_ms(5);
    auto one = [&] { return sync_now(runtime, args(), *store); };
    auto f1 = std::async(std::launch::async, one);
    auto f2 = std::async(std::launch::async, one);
    auto r1 = f1.get();
    auto r2 = f2.get();
    ASSERT_TRUE(r1.ok() && r2.ok());
    // Overlapping runs would both upload (and meet each other's revisions as conflicts).
    EXPECT_EQ(r1->conflicts + r2->conflicts, 0u);
    EXPECT_EQ(r1->pushed + r2->pushed, 5u);  // the second found nothing left to upload
    EXPECT_TRUE(r1->pushed == 0 || r2->pushed == 0);
}

TEST_F(SyncNowTest, TurningSyncOffDuringARunKeepsTheStateFileGone) {
    enable();
    write_file(root / "n.md", "x");
    service.set_request_hook([&](const FakeSyncService::Request& req) {
        if (req.method == "PUT") {
            // What turning sync off does, while the run is under way.
            set_cached_notebook_key(runtime, std::nullopt);
            std::error_code ec;
            fs::remove(state_file(), ec);
        }
    });
    auto r = sync_now(runtime, args(), *store);
    service.set_request_hook({});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(fs::exists(state_file()));
}

}  // namespace

namespace {

// Counts the reads that reach the credential store.
class CountingStore final : public orb::platform::CredentialStore {
public:
    orb::Result<std::optional<std::string>> read(const std::string& s, const std::string& a) override {
        ++reads;
        return inner.read(s, a);
    }
    orb::Status write(const std::string& s, const std::string& a, const std::string& v) override {
        return inner.write(s, a, v);
    }
    orb::Status remove(const std::string& s, const std::string& a) override { return inner.remove(s, a); }
    orb::platform::MemoryCredentialStore inner;
    int reads = 0;
};

TEST(SyncKeyCache, FillsLazilyAndNeverCachesAbsence) {
    SyncRuntime runtime;
    CountingStore store;
    // No entry: nothing, and every lookup asks again.
    for (int i = 0; i < 2; ++i) {
        auto none = cached_notebook_key(runtime, store);
        ASSERT_TRUE(none.ok());
        EXPECT_FALSE(none->has_value());
    }
    EXPECT_EQ(store.reads, 2);

    // A store that cannot be asked: its text, and the cache stays empty.
    store.inner.set_failure("The keyring is locked.");
    EXPECT_EQ(cached_notebook_key(runtime, store).error(), "The keyring is locked.");
    store.inner.set_failure(std::nullopt);

    const Key key = random_key();
    ASSERT_TRUE(store_key(kNotebookKeyAccount, key, store).ok());
    store.reads = 0;
    for (int i = 0; i < 3; ++i) {
        auto found = cached_notebook_key(runtime, store);
        ASSERT_TRUE(found.ok() && found->has_value());
        EXPECT_EQ(**found, key);
    }
    EXPECT_EQ(store.reads, 1);

    // Emptied by hand: the next lookup reads the store again and caches what is there.
    const uint64_t generation = key_generation(runtime);
    set_cached_notebook_key(runtime, std::nullopt);
    EXPECT_NE(key_generation(runtime), generation);
    ASSERT_TRUE(cached_notebook_key(runtime, store).ok());
    EXPECT_EQ(store.reads, 2);

    // A key set directly is served without the store.
    const Key other = random_key();
    set_cached_notebook_key(runtime, other);
    EXPECT_EQ(**cached_notebook_key(runtime, store), other);
    EXPECT_EQ(store.reads, 2);
}

}  // namespace
