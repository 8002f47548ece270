// Sync runs killed for real (SIGKILL, in a process of its own) at a chosen request, then other
// devices acting before the rerun: the rerun must take what the killed run pulled or
// uploaded as this device's own, so that it neither reports false conflicts, nor makes
// copies of text this device never edited, nor brings back notes another device deleted.
#include "sync_kill_fixture.hpp"

#include "sync/journal.hpp"

#include <thread>
#include <tuple>
#include <vector>

using namespace sync_test;

namespace {

std::string note(int i) { return "Journal/n" + std::to_string(i) + ".md"; }

FileState record_of(const std::string& text, uint64_t rev) {
    return FileState{1'000, text.size(), sha256_hex(std::string_view(text)), "id-" + text, rev};
}

constexpr int kNotes = 20;
constexpr int kKilledAfter = 10;

std::string proc_file(pid_t pid, const char* name) { return read_file(fs::path("/proc") / std::to_string(pid) / name).value_or(""); }

// The program that runs a device's sync for these tests gets the notebook key and the token
// through its input alone (neither on its command line nor in its environment, which other
// users' tools can read), and its run is a real one.
TEST(SyncKill, TheClientProgramGetsItsSecretsOnlyThroughItsInput) {
    TwoDevices d;
    d.a.write("Notes/a.md", "a", 1'000'000);
    ClientProcess client(d.a);
    ASSERT_GT(client.pid(), 0);
    // The program waits for its input; it may still be starting (the sanitizers' run-time can
    // start it again), when the kernel shows no command line yet.
    std::string cmdline;
    while (cmdline.find("sync_test_client") == std::string::npos) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        cmdline = proc_file(client.pid(), "cmdline");
    }
    ASSERT_NE(cmdline.find("sync_test_client"), std::string::npos);
    const std::string seen = cmdline + proc_file(client.pid(), "environ");
    const std::string key_hex = hex_lower(std::span<const uint8_t>(d.a.key.bytes));
    EXPECT_EQ(seen.find(key_hex), std::string::npos);
    EXPECT_EQ(seen.find(d.a.token), std::string::npos);
    ASSERT_TRUE(client.go());
    EXPECT_EQ(client.outcome(), "ok");
    const int status = client.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    auto pulled = d.b.sync();
    ASSERT_TRUE(pulled.ok()) << pulled.error();
    EXPECT_EQ(d.b.files(), (std::map<std::string, std::string>{{"Notes/a.md", "a"}}));
}

// Of the notes the killed run handled (pulled or uploaded), B edits the first half again and
// deletes the second half; then A runs again, then B. Checks both notebooks.
//
// `in_doubt` is a note among them whose upload landed without its answer, when the feed no
// longer shows it (B wrote the blob since): nothing proves that it landed, so A keeps its text
// (`in_doubt_text`): in a conflict copy beside B's edit, or back at its path over B's deletion.
void other_device_acts_then_rerun(Device& a, Device& b, const std::vector<std::string>& handled,
                                  const std::map<std::string, std::string>& expected_rest,
                                  const std::string& in_doubt = {}, const std::string& in_doubt_text = {}) {
    auto before = b.sync();
    ASSERT_TRUE(before.ok()) << before.error();
    std::map<std::string, std::string> expected = expected_rest;
    for (size_t i = 0; i < handled.size(); ++i) {
        if (i < handled.size() / 2) {
            b.write(handled[i], "B again " + handled[i], 9'000'000);
            expected[handled[i]] = "B again " + handled[i];
        } else {
            fs::remove(b.file(handled[i]));
            expected.erase(handled[i]);
        }
    }
    auto edits = b.sync();
    ASSERT_TRUE(edits.ok()) << edits.error();

    const bool copy_expected = !in_doubt.empty() && expected.contains(in_doubt);
    if (!in_doubt.empty() && !copy_expected) expected[in_doubt] = in_doubt_text;

    auto rerun = a.sync();
    ASSERT_TRUE(rerun.ok()) << rerun.error();
    EXPECT_EQ(rerun->conflicts, in_doubt.empty() ? 0u : 1u);
    EXPECT_TRUE(rerun->errors.empty()) << rerun->errors[0];
    auto settle = b.sync();
    ASSERT_TRUE(settle.ok()) << settle.error();
    std::map<std::string, std::string> files = a.files();
    EXPECT_EQ(copies_in(files), copy_expected ? 1u : 0u);
    if (copy_expected) {
        EXPECT_TRUE(has_conflict_copy(files, in_doubt.substr(0, in_doubt.size() - 3) + kMarker, in_doubt_text));
        std::erase_if(files, [](const auto& kv) { return kv.first.find(kMarker) != std::string::npos; });
    }
    EXPECT_EQ(files, expected);
    EXPECT_EQ(b.files(), a.files());
}

TEST(SyncKill, PullKilledThenTheOtherDeviceEditsAndDeletesRevivesNothing) {
    // A's killed pull brings new notes (its first sync) or new versions of tracked ones.
    for (const bool tracked_before : {false, true}) {
        SCOPED_TRACE(tracked_before ? "later pull" : "first sync");
        TwoDevices two;
        auto [service, a, b] = two.parts();
        for (int i = 0; i < kNotes; ++i) b.write(note(i), "v1 " + note(i), 1'000'000);
        ASSERT_TRUE(b.sync().ok());
        if (tracked_before) {
            ASSERT_TRUE(a.sync().ok());
            for (int i = 0; i < kNotes; ++i) b.write(note(i), "v2 " + note(i), 2'000'000);
            ASSERT_TRUE(b.sync().ok());
        }
        const std::string version = tracked_before ? "v2 " : "v1 ";
        std::map<std::string, std::string> by_blob;
        for (int i = 0; i < kNotes; ++i) by_blob[b.blob_id(note(i))] = note(i);

        // Killed when it asks for the blob after the first kKilledAfter, which it has written.
        std::vector<std::string> pulled;
        ASSERT_TRUE(sync_killed_at(a, service, [&](const Request& req) {
            if (!is_blob_request(req, "GET")) return false;
            if (pulled.size() == static_cast<size_t>(kKilledAfter)) return true;
            pulled.push_back(by_blob.at(blob_of(req)));
            return false;
        }));
        for (const auto& path : pulled) ASSERT_EQ(a.read(path), version + path);

        std::map<std::string, std::string> rest;
        for (int i = 0; i < kNotes; ++i) rest[note(i)] = version + note(i);
        for (const auto& path : pulled) rest.erase(path);
        other_device_acts_then_rerun(a, b, pulled, rest);
    }
}

TEST(SyncKill, RunKilledDuringItsUploadsRevivesNothing) {
    // Killed as it sends the upload after the first kKilledAfter: in a first sync (new notes)
    // or in a later one (edits of tracked notes), with that upload refused or stored by the
    // service. Stored, only its answer is lost: the killed run never learns that it landed,
    // and B then edits or deletes that very note. A feed that keeps every change still shows
    // that upload; one that keeps only each blob's latest does not.
    struct Case {
        bool later;
        bool stored;
        bool cut_edited;  // by B, else deleted by B (when stored)
        bool every_change = false;
    };
    for (const Case c : {Case{false, false, false}, Case{false, true, false}, Case{false, true, true},
                         Case{true, false, false}, Case{true, true, false}, Case{true, true, true},
                         Case{false, true, false, true}, Case{true, true, true, true}}) {
        SCOPED_TRACE(std::string(c.later ? "later sync" : "first sync") +
                     (c.stored ? (c.cut_edited ? ", cut upload stored, then edited" : ", cut upload stored, then deleted")
                               : "") +
                     (c.every_change ? ", every change kept" : ""));
        TwoDevices two;
        auto [service, a, b] = two.parts();
        if (c.every_change) service.set_feed(FakeSyncService::Feed::EveryChange);
        std::map<std::string, std::string> by_blob, all;
        if (c.later) {
            for (int i = 0; i < kNotes; ++i) a.write(note(i), "v1 " + note(i), 1'000'000);
            ASSERT_TRUE(a.sync().ok());
            ASSERT_TRUE(b.sync().ok());
        }
        for (int i = 0; i < kNotes; ++i) {
            a.write(note(i), "from A " + note(i), 2'000'000);
            by_blob[a.blob_id(note(i))] = note(i);
            all[note(i)] = "from A " + note(i);
        }
        const uint64_t blobs_before = service.blobs().size();
        std::vector<std::string> uploaded;
        std::string cut;
        ASSERT_TRUE(sync_killed_at(
            a, service,
            [&](const Request& req) {
                if (!is_blob_request(req, "PUT")) return false;
                if (uploaded.size() == static_cast<size_t>(kKilledAfter)) {
                    cut = by_blob.at(blob_of(req));
                    return true;
                }
                uploaded.push_back(by_blob.at(blob_of(req)));
                return false;
            },
            c.stored));
        // The upload the kill cut off landed too: it is A's as much as the others. B edits
        // the first half of these and deletes the rest.
        std::vector<std::string> handled = uploaded;
        if (c.stored) handled.insert(c.cut_edited ? handled.begin() : handled.end(), cut);
        if (!c.later) {
            ASSERT_EQ(service.blobs().size(), blobs_before + handled.size());
        }
        for (const auto& path : handled) all.erase(path);
        const bool unproven = c.stored && !c.every_change;
        other_device_acts_then_rerun(a, b, handled, all, unproven ? cut : "", "from A " + cut);
    }
}

TEST(SyncKill, FirstSyncKilledAroundAConflictCopyUploadMakesOneCopyPerNote) {
    // Killed as the first copy's upload arrives, which the service then stores or not.
    for (const bool stored : {false, true}) {
        SCOPED_TRACE(stored ? "the copy stored" : "the copy not stored");
        TwoDevices two;
        auto [service, a, b] = two.parts();
        constexpr int kColliding = 10;
        for (int i = 0; i < kColliding; ++i) {
            b.write(note(i), "B's " + note(i), 5'000'000);
            a.write(note(i), "A's " + note(i), 1'000'000);
        }
        ASSERT_TRUE(b.sync().ok());
        ASSERT_TRUE(sync_killed_at(a, service, [&](const Request& req) { return is_blob_request(req, "PUT"); }, stored));
        EXPECT_EQ(copies_in(a.files()), 1u);
        EXPECT_EQ(service.blobs().size(), kColliding + (stored ? 1u : 0u));

        auto rerun = a.sync();
        ASSERT_TRUE(rerun.ok()) << rerun.error();
        EXPECT_TRUE(rerun->errors.empty()) << rerun->errors[0];
        ASSERT_TRUE(b.sync().ok());
        const auto files = a.files();
        EXPECT_EQ(files, b.files());
        EXPECT_EQ(copies_in(files), static_cast<size_t>(kColliding));
        EXPECT_EQ(files.size(), 2u * kColliding);
        for (int i = 0; i < kColliding; ++i) {
            EXPECT_EQ(files.at(note(i)), "B's " + note(i));
            EXPECT_TRUE(has_conflict_copy(files, "Journal/n" + std::to_string(i) + kMarker + "A, ", "A's " + note(i)));
        }
    }
}

TEST(SyncKill, AnUploadThatNeverLandedKeepsTheEditWhenAnotherDeviceDeletesTheOldVersion) {
    TwoDevices two;
    auto [service, a, b] = two.parts();
    std::map<std::string, std::string> by_blob;
    for (int i = 0; i < kNotes; ++i) {
        a.write(note(i), "v1 " + note(i), 1'000'000);
        by_blob[a.blob_id(note(i))] = note(i);
    }
    ASSERT_TRUE(a.sync().ok());
    ASSERT_TRUE(b.sync().ok());
    for (int i = 0; i < kNotes; ++i) a.write(note(i), "from A " + note(i), 2'000'000);
    int puts = 0;
    std::string cut;
    ASSERT_TRUE(sync_killed_at(a, service, [&](const Request& req) {
        if (!is_blob_request(req, "PUT") || ++puts <= kKilledAfter) return false;
        cut = by_blob.at(blob_of(req));
        return true;
    }));
    // B never saw A's edit of that note: it deletes the version before it.
    fs::remove(b.file(cut));
    ASSERT_TRUE(b.sync().ok());

    auto rerun = a.sync();
    ASSERT_TRUE(rerun.ok()) << rerun.error();
    EXPECT_TRUE(rerun->errors.empty()) << rerun->errors[0];
    ASSERT_TRUE(b.sync().ok());
    EXPECT_EQ(a.read(cut), "from A " + cut);
    EXPECT_EQ(b.files(), a.files());
    EXPECT_EQ(a.files().size(), static_cast<size_t>(kNotes));
}

TEST(SyncKill, RunKilledDuringItsTombstonesDeletesWhatItDeletedAndKeepsAnotherDevicesEdit) {
    // A deletes every note; killed as it sends the tombstone after the first kKilledAfter,
    // which the service stores or refuses; B then edits that note or leaves it.
    struct Case {
        bool stored;
        bool cut_edited;
    };
    for (const Case c : {Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}}) {
        SCOPED_TRACE(std::string(c.stored ? "cut tombstone stored" : "cut tombstone refused") +
                     (c.cut_edited ? ", then edited by B" : ""));
        TwoDevices two;
        auto [service, a, b] = two.parts();
        std::map<std::string, std::string> by_blob;
        for (int i = 0; i < kNotes; ++i) {
            a.write(note(i), "v1 " + note(i), 1'000'000);
            by_blob[a.blob_id(note(i))] = note(i);
        }
        ASSERT_TRUE(a.sync().ok());
        ASSERT_TRUE(b.sync().ok());
        for (int i = 0; i < kNotes; ++i) fs::remove(a.file(note(i)));
        int tombstones = 0;
        std::string cut;
        ASSERT_TRUE(sync_killed_at(
            a, service,
            [&](const Request& req) {
                if (!is_blob_request(req, "PUT") || !req.query.contains("deleted") || ++tombstones <= kKilledAfter) return false;
                cut = by_blob.at(blob_of(req));
                return true;
            },
            c.stored));
        std::map<std::string, std::string> expected;
        if (c.cut_edited) {
            b.write(cut, "B again " + cut, 9'000'000);
            expected[cut] = "B again " + cut;
        }
        ASSERT_TRUE(b.sync().ok());

        auto rerun = a.sync();
        ASSERT_TRUE(rerun.ok()) << rerun.error();
        EXPECT_TRUE(rerun->errors.empty()) << rerun->errors[0];
        ASSERT_TRUE(b.sync().ok());
        EXPECT_EQ(a.files(), expected);
        EXPECT_EQ(b.files(), expected);
    }
}

// A conflict is settled in two steps: the copy of one side, then the note's own write (this
// side's upload over the service's revision, or the service's side written here). A run
// killed as it uploads the copy, which the service then stores or not, leaves the copy and an
// unsettled note; then the note is deleted (by A's user when A's side was newer and stays at
// the note, by B when B's side was newer and A's went to the copy). Every text stays, once:
// no conflict copy ends beside a note holding the same text.
TEST(SyncKill, ANoteDeletedAfterARunKilledAtItsConflictCopyLeavesNoCopyOfItsOwnText) {
    struct Case {
        const char* what;
        bool a_newer;
        bool stored;
    };
    for (const Case c : {Case{"A newer, deleted on A", true, false}, Case{"A newer, deleted on A, copy stored", true, true},
                         Case{"B newer, deleted on B", false, false}, Case{"B newer, deleted on B, copy stored", false, true}}) {
        SCOPED_TRACE(c.what);
        TwoDevices two;
        auto [service, a, b] = two.parts();
        a.write("Notes/y.md", "v1", 1'000'000);
        ASSERT_TRUE(a.sync().ok());
        ASSERT_TRUE(b.sync().ok());
        a.write("Notes/y.md", "A's edit", c.a_newer ? 3'000'000 : 2'000'000);
        b.write("Notes/y.md", "B's edit", c.a_newer ? 2'000'000 : 3'000'000);
        ASSERT_TRUE(b.sync().ok());
        const std::string y = a.blob_id("Notes/y.md");
        ASSERT_TRUE(sync_killed_at(
            a, service, [&](const Request& req) { return is_blob_request(req, "PUT") && blob_of(req) != y; }, c.stored));
        ASSERT_EQ(copies_in(a.files()), 1u);
        fs::remove((c.a_newer ? a : b).file("Notes/y.md"));
        if (!c.a_newer) {
            ASSERT_TRUE(b.sync().ok());
        }
        sync_in_turn({&a, &b, &a, &b});
        if (HasFatalFailure()) return;
        const auto files = a.files();
        EXPECT_EQ(b.files(), files);
        // The deletion stands; the side that was in the copy is there still.
        EXPECT_FALSE(files.contains("Notes/y.md"));
        ASSERT_EQ(copies_in(files), 1u);
        EXPECT_TRUE(has_conflict_copy(files, "Notes/y" + kMarker, c.a_newer ? "B's edit" : "A's edit"));
    }
}

// The same with a note new on A: A's run is killed at the upload of the copy of B's note at
// that path (A's is newer and was to take the path); then A's user renames A's note away. B's
// note comes to the path on A, and the copy of it goes (everywhere, once it was uploaded).
TEST(SyncKill, ANewNoteMovedAwayAfterARunKilledAtItsConflictCopyLeavesNoCopyOfItsOwnText) {
    for (const bool stored : {false, true}) {
        SCOPED_TRACE(stored ? "copy stored" : "copy not stored");
        TwoDevices two;
        auto [service, a, b] = two.parts();
        a.write("Notes/other.md", "other", 1'000'000);
        ASSERT_TRUE(a.sync().ok());
        b.write("Notes/y.md", "B's note", 2'000'000);
        ASSERT_TRUE(b.sync().ok());
        a.write("Notes/y.md", "A's note", 3'000'000);
        const std::string y = a.blob_id("Notes/y.md");
        const std::string other = a.blob_id("Notes/other.md");
        ASSERT_TRUE(sync_killed_at(
            a, service,
            [&](const Request& req) { return is_blob_request(req, "PUT") && blob_of(req) != y && blob_of(req) != other; },
            stored));
        ASSERT_EQ(copies_in(a.files()), 1u);
        fs::rename(a.file("Notes/y.md"), a.file("Notes/z.md"));
        sync_in_turn({&a, &b, &a, &b});
        if (HasFatalFailure()) return;
        const auto files = a.files();
        EXPECT_EQ(b.files(), files);
        EXPECT_EQ(files, (std::map<std::string, std::string>{
                             {"Notes/other.md", "other"}, {"Notes/y.md", "B's note"}, {"Notes/z.md", "A's note"}}));
    }
}

// --- the journal itself -------------------------------------------------------------

TEST(SyncJournal, TakesWhatHoldsAndDropsWhatBelongsToAnotherStateFile) {
    TempDir tmp;
    const fs::path state_file = tmp.path() / "state" / kStateFileName;
    const fs::path root = tmp.path() / "notebook";
    SyncState saved;
    saved.files["a.md"] = record_of("a0", 1);
    saved.files["gone.md"] = record_of("g", 1);
    ASSERT_TRUE(save_state(state_file, saved).ok());
    write_file(root / "a.md", "a1");
    write_file(root / "b.md", "b1");
    {
        StateJournal journal(state_file);
        journal.recorded("a.md", record_of("a1", 2));
        // Killed before the rename: the record before it stands.
        journal.pulling("a.md", record_of("a2", 3));
        // Renamed into place: taken, with the file's time.
        journal.pulling("b.md", record_of("b1", 4));
        journal.forgotten("gone.md");
        // A name that JSON must escape.
        journal.recorded("Notes/\"q\" \xC3\xA9.md", record_of("q", 5));
    }
    std::ofstream(journal_path(state_file), std::ios::app) << R"({"path":"c.md","file":{"mtime_ms":1)";

    SyncState state = load_state(state_file);
    EXPECT_EQ(fold_journal(state_file, root, state), 4u);
    FileState b = record_of("b1", 4);
    b.mtime_ms = file_mtime_ms(root / "b.md");
    EXPECT_EQ(state.files,
              (FileMap{{"a.md", record_of("a1", 2)}, {"b.md", b}, {"Notes/\"q\" \xC3\xA9.md", record_of("q", 5)}}));

    // Written since by another writer, the state file is not the one the journal goes with.
    ASSERT_TRUE(save_state(state_file, saved).ok());
    SyncState other = load_state(state_file);
    EXPECT_EQ(fold_journal(state_file, root, other), 0u);
    EXPECT_EQ(other, saved);
    EXPECT_FALSE(fs::exists(journal_path(state_file)));
}

TEST(SyncJournal, AnUploadSentLastIsInDoubt) {
    TempDir tmp;
    const fs::path state_file = tmp.path() / "state" / kStateFileName;
    ASSERT_TRUE(save_state(state_file, SyncState{}).ok());
    {
        StateJournal journal(state_file);
        journal.uploading("a.md", record_of("a", 3));
        journal.recorded("a.md", record_of("a", 4));
        journal.uploading("b.md", record_of("b", 0));
        // Sent again after a refusal, then killed: the last one is in doubt.
        journal.uploading("c.md", record_of("c", 0));
        journal.uploading("c.md", record_of("c", 5));
    }
    SyncState state = load_state(state_file);
    UploadsInDoubt in_doubt;
    EXPECT_EQ(fold_journal(state_file, tmp.path() / "notebook", state, &in_doubt), 1u);
    EXPECT_EQ(state.files, (FileMap{{"a.md", record_of("a", 4)}}));
    EXPECT_EQ(in_doubt.by_blob, (std::map<std::string, UploadInDoubt>{{"id-b", {"b.md", record_of("b", 0)}},
                                                                       {"id-c", {"c.md", record_of("c", 5)}}}));
}

}  // namespace
