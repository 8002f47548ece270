// An upload in doubt is settled only by proof, a deletion this device already answered or made
// is not undone, and whatever a run deletes or writes over locally is kept under "sync-kept/":
// against services that number revisions in any of their ways and feeds that keep every change.
#include "sync_kill_fixture.hpp"

#include <sys/stat.h>

#include <ctime>
#include <optional>
#include <tuple>

using namespace sync_test;

namespace {

using Revisions = FakeSyncService::Revisions;
using Feed = FakeSyncService::Feed;

void synced(Device& d) {
    auto run = d.sync();
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_TRUE(run->errors.empty()) << run->errors[0];
}

fs::path kept_root(const Device& d) { return d.context.state_file.parent_path() / "sync-kept"; }

// Everything kept under "sync-kept/" (the folders' own indexes aside), by path below its date
// folder.
std::map<std::string, std::string> kept_files(const Device& d) {
    std::map<std::string, std::string> out;
    const fs::path root = kept_root(d);
    if (!fs::exists(root)) return out;
    for (const auto& day : fs::directory_iterator(root)) {
        for (const auto& [path, text] : notebook_files(day.path())) {
            if (fs::path(path).filename() != ".kept-index") out[path] = text;
        }
    }
    return out;
}

bool any_copy_holds(const std::map<std::string, std::string>& files, const std::string& text) {
    for (const auto& [path, content] : files) {
        if (path.find(kMarker) != std::string::npos && content == text) return true;
    }
    return false;
}

// Whether `text` is at `path` or in a conflict copy.
bool holds(const std::map<std::string, std::string>& files, const std::string& path, const std::string& text) {
    auto at = files.find(path);
    return (at != files.end() && at->second == text) || any_copy_holds(files, text);
}

TEST(SyncProof, AnEditPushedOverATombstoneStaysWhenTheFeedKeepsEveryChange) {
    TwoDevices two;
    auto [service, a, b] = two.parts();
    service.set_feed(Feed::EveryChange);
    a.write("Notes/x.md", "v1", 1'000'000);
    synced(a);
    synced(b);
    fs::remove(b.file("Notes/x.md"));
    synced(b);
    a.write("Notes/x.md", "edited on A", 2'000'000);
    synced(a);
    EXPECT_EQ(a.read("Notes/x.md"), "edited on A");
    synced(a);
    synced(b);
    EXPECT_EQ(a.read("Notes/x.md"), "edited on A");
    EXPECT_EQ(b.read("Notes/x.md"), "edited on A");
    // A later deletion by B still deletes it here.
    fs::remove(b.file("Notes/x.md"));
    synced(b);
    synced(a);
    EXPECT_FALSE(a.read("Notes/x.md"));
}

// A's run is killed while y's upload is held and not stored; B then writes y (edits it once or
// twice, or edits and deletes it) and syncs after each write; A reruns. A's edit must be on
// both devices, at y or in a conflict copy.
TEST(SyncProof, AnUploadInDoubtIsNotTakenAsLandedWhileAnotherDeviceWritesTheNote) {
    struct Case {
        const char* what;
        Revisions revisions;
        Feed feed;
        std::vector<std::string> b_writes;  // "" deletes
    };
    const std::vector<Case> cases = {
        {"two edits, per blob", Revisions::PerBlob, Feed::Latest, {"B one", "B two"}},
        {"edit then delete, per blob", Revisions::PerBlob, Feed::Latest, {"B one", ""}},
        {"one edit, global counter", Revisions::Global, Feed::Latest, {"B one"}},
        {"one delete, global counter", Revisions::Global, Feed::Latest, {""}},
        {"two edits, steps of two", Revisions::StepsOfTwo, Feed::Latest, {"B one", "B two"}},
        {"two edits, every change kept", Revisions::PerBlob, Feed::EveryChange, {"B one", "B two"}},
        {"edit then delete, every change kept", Revisions::Global, Feed::EveryChange, {"B one", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TwoDevices two;
        auto [service, a, b] = two.parts();
        service.set_revisions(c.revisions);
        service.set_feed(c.feed);
        // Other blobs move a global counter on between y's writes.
        a.write("Notes/other.md", "other", 500'000);
        a.write("Notes/y.md", "v1", 1'000'000);
        synced(a);
        synced(b);
        // a.md is the last blob written; its upload in the killed run is answered (the scan
        // lists the notebook folder's files before those of its folders).
        a.write("a.md", "a1", 600'000);
        synced(a);
        synced(b);
        a.write("a.md", "a2", 700'000);
        a.write("Notes/y.md", "A's edit", 2'000'000);
        const std::string y = a.blob_id("Notes/y.md");
        const std::string first = a.blob_id("a.md");
        bool answered_first = false;
        ASSERT_TRUE(sync_killed_at(a, service, [&](const Request& req) {
            if (is_blob_request(req, "PUT") && blob_of(req) == first) answered_first = true;
            return is_blob_request(req, "PUT") && blob_of(req) == y;
        }));
        ASSERT_TRUE(answered_first);
        uint64_t when = 3'000'000;
        for (const std::string& text : c.b_writes) {
            if (text.empty()) {
                fs::remove(b.file("Notes/y.md"));
            } else {
                b.write("Notes/y.md", text, when += 1'000'000);
            }
            b.write("Notes/other.md", "other " + std::to_string(when), when);
            b.write("a.md", "a " + std::to_string(when), when);
            synced(b);
        }
        synced(a);
        synced(b);
        synced(a);
        EXPECT_TRUE(holds(a.files(), "Notes/y.md", "A's edit"));
        EXPECT_TRUE(holds(b.files(), "Notes/y.md", "A's edit"));
        EXPECT_EQ(a.files(), b.files());
        if (c.b_writes.back().empty()) continue;
        EXPECT_TRUE(holds(a.files(), "Notes/y.md", c.b_writes.back()));
    }
}

TEST(SyncProof, AnUploadInDoubtThatLandedIsTakenOnProofWithoutACopy) {
    // The kill hits the first upload of a run: the service stored it, the answer is lost.
    for (const Revisions revisions : {Revisions::PerBlob, Revisions::Global, Revisions::StepsOfTwo}) {
        for (const Feed feed : {Feed::Latest, Feed::EveryChange}) {
            TwoDevices two;
            auto [service, a, b] = two.parts();
            service.set_revisions(revisions);
            service.set_feed(feed);
            a.write("Notes/y.md", "v1", 1'000'000);
            synced(a);
            synced(b);
            a.write("Notes/y.md", "A's edit", 2'000'000);
            ASSERT_TRUE(sync_killed_at(a, service, [&](const Request& req) { return is_blob_request(req, "PUT"); }, true));
            auto rerun = a.sync();
            ASSERT_TRUE(rerun.ok()) << rerun.error();
            EXPECT_EQ(rerun->conflicts, 0u);
            EXPECT_EQ(rerun->pushed, 0u);
            synced(b);
            EXPECT_EQ(a.files(), (std::map<std::string, std::string>{{"Notes/y.md", "A's edit"}}));
            EXPECT_EQ(b.files(), a.files());
        }
    }
}

TEST(SyncProof, ALocalDeletionBeforeARerunWithUploadsInDoubtIsNotUndone) {
    TempDir tmp;
    EXPECT_UNPRIVILEGED_RUN_PASSES(tmp.path(), [&] {
        DevicesIn devices(tmp.path());
        auto [service, a, b] = devices.parts();
        a.write("Notes/held.md", "held", 1'000'000);
        a.write("Notes/x.md", "x1", 1'000'000);
        a.write("Notes/z.md", "z1", 1'000'000);
        synced(a);
        synced(b);
        // A cannot read held.md: its change holds A's cursor, so the feed brings x again later.
        ::chmod(a.file("Notes/held.md").c_str(), 0);
        b.write("Notes/held.md", "held by B", 2'000'000);
        synced(b);
        b.write("Notes/x.md", "x by B", 2'000'000);
        synced(b);
        ASSERT_TRUE(a.sync().ok());
        ASSERT_EQ(a.read("Notes/x.md"), "x by B");
        fs::remove(a.file("Notes/x.md"));
        a.write("Notes/z.md", "z by A", 3'000'000);
        ASSERT_TRUE(sync_killed_at(a, service, [&](const Request& req) { return is_blob_request(req, "PUT"); }));
        auto rerun = a.sync();
        ASSERT_TRUE(rerun.ok()) << rerun.error();
        EXPECT_FALSE(a.read("Notes/x.md"));
        EXPECT_EQ(rerun->pulled, 0u);
        ::chmod(a.file("Notes/held.md").c_str(), 0644);
        synced(a);
        synced(b);
        EXPECT_FALSE(a.read("Notes/x.md"));
        EXPECT_FALSE(b.read("Notes/x.md"));
        EXPECT_EQ(a.read("Notes/z.md"), "z by A");
        EXPECT_EQ(b.files(), a.files());
    });
}

// A folder on another file system than the temporary folder's, when there is one.
std::optional<fs::path> other_file_system_folder(const fs::path& than) {
    struct stat here {}, there {};
    if (::stat(than.c_str(), &here) != 0 || ::stat("/dev/shm", &there) != 0 || here.st_dev == there.st_dev) {
        return std::nullopt;
    }
    std::string name = "/dev/shm/orbelin-kept.XXXXXX";
    if (::mkdtemp(name.data()) == nullptr) return std::nullopt;
    return fs::path(name);
}

TEST(SyncProof, ALocalDeletionMeetsANewerEditOfAnotherDeviceAfterARerunWithUploadsInDoubt) {
    TwoDevices two;
    auto [service, a, b] = two.parts();
    a.write("Notes/x.md", "x1", 1'000'000);
    a.write("Notes/z.md", "z1", 1'000'000);
    synced(a);
    synced(b);
    // B edits x after A's last pull; A's user deletes x and edits z; A's run is killed as it
    // sends z.
    b.write("Notes/x.md", "x by B", 2'000'000);
    synced(b);
    fs::remove(a.file("Notes/x.md"));
    a.write("Notes/z.md", "z by A", 3'000'000);
    ASSERT_TRUE(sync_killed_at(a, service, [&](const Request& req) { return is_blob_request(req, "PUT"); }));
    synced(a);
    synced(b);
    // The service refused the deletion under B's newer edit, which then comes here too.
    EXPECT_EQ(a.read("Notes/x.md"), "x by B");
    EXPECT_EQ(b.read("Notes/x.md"), "x by B");
    EXPECT_EQ(b.read("Notes/z.md"), "z by A");
    EXPECT_EQ(a.files(), b.files());
}

TEST(SyncProof, AForgedTombstoneForEveryBlobLeavesEveryTextUnderSyncKept) {
    // The application-data folder beside the notebook (the notes are moved) or on another file
    // system (they are copied).
    for (const bool elsewhere : {false, true}) {
        SCOPED_TRACE(elsewhere ? "on another file system" : "on the notebook's file system");
        TwoDevices two;
        auto [service, a, b] = two.parts();
        std::optional<fs::path> other;
        if (elsewhere) {
            other = other_file_system_folder(two.tmp.path());
            if (!other) continue;
            a.context.state_file = *other / "state" / kStateFileName;
        }
        std::map<std::string, std::string> notes;
        for (int i = 0; i < 6; ++i) notes["Notes/n" + std::to_string(i) + ".md"] = "text " + std::to_string(i);
        notes["Deep/er/binary.bin"] = std::string("\0\x01\xff tail", 8);
        for (const auto& [path, text] : notes) a.write(path, text, 1'000'000);
        synced(a);
        for (const auto& [id, blob] : service.blobs()) service.put_tombstone(id, b.device_id);
        auto forged = a.sync();
        ASSERT_TRUE(forged.ok()) << forged.error();
        EXPECT_EQ(forged->deleted, notes.size());
        EXPECT_TRUE(a.files().empty());
        EXPECT_EQ(kept_files(a), notes);

        // 0600 files in 0700 folders, never in the notebook folder.
        for (const auto& e : fs::recursive_directory_iterator(kept_root(a))) {
            struct stat st {};
            ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, e.is_directory() ? 0700u : 0600u) << e.path();
        }
        struct stat st {};
        ASSERT_EQ(::lstat(kept_root(a).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        // The folder is named by the local date.
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        ::localtime_r(&now, &local);
        char key[16];
        std::strftime(key, sizeof key, "%Y-%m-%d", &local);
        EXPECT_TRUE(fs::is_directory(kept_root(a) / key));
        if (other) fs::remove_all(*other);
    }
}

TEST(SyncProof, AReplayedOlderEnvelopeKeepsTheTextItReplacedUnderSyncKept) {
    TwoDevices two;
    auto [service, a, b] = two.parts();
    a.write("Notes/y.md", "v1", 1'000'000);
    synced(a);
    const std::string id = a.blob_id("Notes/y.md");
    const std::string old_envelope = service.blob(id)->bytes;
    a.write("Notes/y.md", "v2 of y", 2'000'000);
    synced(a);
    service.put_blob(id, old_envelope, b.device_id);
    synced(a);
    EXPECT_EQ(a.read("Notes/y.md"), "v1");
    EXPECT_EQ(kept_files(a), (std::map<std::string, std::string>{{"Notes/y.md", "v2 of y"}}));
    // Replayed once more: the same text is kept once, a new one beside it.
    a.write("Notes/y.md", "v3 of y", 3'000'000);
    synced(a);
    service.put_blob(id, old_envelope, b.device_id);
    synced(a);
    EXPECT_EQ(a.read("Notes/y.md"), "v1");
    const auto kept = kept_files(a);
    EXPECT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept.at("Notes/y.md"), "v2 of y");
    EXPECT_EQ(kept.at("Notes/y (2).md"), "v3 of y");
}

TEST(SyncProof, KeptCopiesOlderThanThirtyDaysAreRemovedByALaterRun) {
    TwoDevices two;
    auto [service, a, b] = two.parts();
    a.write("Notes/y.md", "y", 1'000'000);
    synced(a);
    write_file(kept_root(a) / "2000-01-01" / "Notes" / "old.md", "old");
    const std::time_t recent_time = std::time(nullptr) - 29 * 86'400;
    std::tm local{};
    ::localtime_r(&recent_time, &local);
    char recent[16];
    std::strftime(recent, sizeof recent, "%Y-%m-%d", &local);
    write_file(kept_root(a) / recent / "Notes" / "recent.md", "recent");
    write_file(kept_root(a) / "not a date" / "x.md", "x");
    synced(a);
    EXPECT_FALSE(fs::exists(kept_root(a) / "2000-01-01"));
    EXPECT_TRUE(fs::exists(kept_root(a) / recent / "Notes" / "recent.md"));
    EXPECT_TRUE(fs::exists(kept_root(a) / "not a date" / "x.md"));
}

}  // namespace
