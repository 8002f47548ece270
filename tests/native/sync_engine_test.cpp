// The push and pull passes against the fake sync service.
#include "sync_fixture.hpp"

using namespace sync_test;

namespace {

// Two devices of one account share one service, so a test can let other change a note and then
// watch how here settles it. The service and the key are declared above the devices because
// members are initialised in that order and both devices are built from them.
class SyncEngineTest : public ::testing::Test {
protected:
    TempDir tmp;
    FakeSyncService service;
    // One key for both devices: blob ids depend on it, so here.blob_id(path) names the very blob
    // that other seeded, and either device can open what the other sealed.
    Key key = random_key();
    Device here{service, tmp.path(), "Laptop", key};
    Device other{service, tmp.path(), "Desk", key};
};

// --- push ---------------------------------------------------------------------

TEST_F(SyncEngineTest, PushNewFileThenChangedFileWithItsRevision) {
    Pass p(here);
    const Bytes v1 = to_bytes("one");
    // The last argument is the revision the upload is based on. 0 stands for a note with no known
    // revision, and the service answers with revision 1.
    ASSERT_TRUE(push_file(p.engine, p.state, p.report, "a.md", v1, 1000, 0).ok());
    EXPECT_EQ(p.report.pushed, 1u);
    // Taken as a copy, since the second push overwrites the entry in the map. It holds time 1000,
    // the 3 bytes of "one", their hash, the blob id and revision 1.
    const FileState rec = p.state.files.at("a.md");
    EXPECT_EQ(rec, (FileState{1000, 3, sha256_hex(v1), here.blob_id("a.md"), 1}));

    // Passing the recorded revision is what makes this a plain update: the request carries
    // base_rev=1, the service still stands at 1, and the blob moves to 2 without a conflict.
    ASSERT_TRUE(push_file(p.engine, p.state, p.report, "a.md", to_bytes("two"), 2000, rec.rev).ok());
    EXPECT_EQ(p.state.files.at("a.md").rev, 2u);
    EXPECT_EQ(p.report.conflicts, 0u);
    EXPECT_EQ(service.requests().back().target, "/sync/blobs/" + here.blob_id("a.md") + "?base_rev=1");
}

// Every case pushes with base revision 0 although the service already has a revision of the blob,
// so the first upload is refused and push_file has to settle it from the two contents and times.
TEST_F(SyncEngineTest, RefusedUploadsAreSettledWithoutLosingEitherSide) {
    struct Case {
        std::string name;
        std::string path;
        std::optional<std::string> service_text;  // nothing: a tombstone
        uint64_t service_mtime;
        uint64_t local_mtime;
        std::string at_path_after;
        std::optional<std::string> copy_label;  // where the losing side goes
        std::string copy_text;
        uint32_t pushed;
    };
    // This path already carries the conflict marker. A losing side at such a path is dropped, so
    // that no copy of a copy appears.
    const std::string copy_path = "n" + kMarker + "x).md";
    // The pushed count tells which uploads settled the case. With the local side newer it is 2,
    // the service's text as a copy and then the note itself; with the service newer it is 1, just
    // the copy of the local text. A copy made from the service's side is labelled "other device",
    // one made from the local side carries this device's name.
    const std::vector<Case> cases = {
        {"same content", "n.md", "local", 5000, 1000, "local", std::nullopt, "", 0},
        {"tombstone", "n.md", std::nullopt, 0, 1000, "local", std::nullopt, "", 1},
        {"local newer", "n.md", "theirs", 1000, 5000, "local", "n" + kMarker + "other device, ", "theirs", 2},
        {"service newer", "n.md", "theirs", 5000, 1000, "theirs", "n" + kMarker + "Laptop, ", "local", 1},
        {"same time counts as service newer", "n.md", "theirs", 3000, 3000, "theirs", "n" + kMarker + "Laptop, ",
         "local", 1},
        {"copy path, local newer", copy_path, "theirs", 1000, 5000, "local", std::nullopt, "", 1},
        {"copy path, service newer", copy_path, "theirs", 5000, 1000, "theirs", std::nullopt, "", 0},
    };
    int index = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Each case in its own folder, so that no copy name of an earlier case is taken.
        const std::string dir = "case" + std::to_string(index++) + "/";
        Case c = k;
        c.path = dir + c.path;
        if (c.copy_label) c.copy_label = dir + *c.copy_label;
        fs::remove_all(here.root);
        fs::create_directories(here.root);
        // The id is computed from the prefixed path, so each case also gets a blob of its own,
        // with no revisions left over from the case before.
        const std::string id = here.blob_id(c.path);
        if (c.service_text) {
            other.seed(c.path, *c.service_text, c.service_mtime);
        } else {
            // A tombstone replaces an existing blob and must name its current revision, so the
            // path is seeded first and that revision is read back from the service.
            other.seed(c.path, "old", 1);
            auto client = sync_api_client(service.base_url(), other.token);
            ASSERT_TRUE(client.store_tombstone(id, service.blob(id)->rev).ok());
        }
        // The note goes to disk as well as into the call below, because a newer service version
        // replaces the file at this path, and the checks read the folder.
        here.write(c.path, "local", c.local_mtime);
        Pass p(here);
        auto r = push_file(p.engine, p.state, p.report, c.path, to_bytes("local"), c.local_mtime, 0);
        ASSERT_TRUE(r.ok()) << r.error();
        // A refusal over the very same content is no conflict: only the revision is taken over.
        EXPECT_EQ(p.report.conflicts, c.service_text == "local" ? 0u : 1u);
        EXPECT_EQ(p.report.pushed, c.pushed);
        EXPECT_EQ(here.read(c.path), c.at_path_after);
        const auto files = here.files();
        if (c.copy_label) {
            ASSERT_EQ(files.size(), 2u);
            EXPECT_TRUE(has_conflict_copy(files, *c.copy_label, c.copy_text));
            // The copy has its own record and blob.
            for (const auto& [path, text] : files) {
                if (path == c.path) continue;
                ASSERT_TRUE(p.state.files.count(path));
                EXPECT_TRUE(service.blob(here.blob_id(path)).has_value());
            }
        } else {
            EXPECT_EQ(files.size(), 1u);
        }
        // The record describes what the path holds now, at the service's latest revision.
        const FileState& rec = p.state.files.at(c.path);
        EXPECT_EQ(rec.sha256, sha256_hex(c.at_path_after));
        EXPECT_EQ(rec.rev, service.blob(id)->rev);
        // The service holds the path's content.
        auto opened = open_envelope(here.keys.content_key, id, to_bytes(service.blob(id)->bytes));
        ASSERT_TRUE(opened.ok());
        EXPECT_EQ(to_string(opened->content), c.at_path_after);
    }
}

// Both halves let the service change once more while push_file is settling a refusal. It must then
// give up with a fixed text instead of looping, and the different texts show which branch gave up.
TEST_F(SyncEngineTest, SecondRefusalAfterSettlingEndsWithTheFixedTexts) {
    // Local newer: the store after the copy is refused again.
    other.seed("n.md", "theirs", 1000);
    here.write("n.md", "local", 5000);
    const std::string id = here.blob_id("n.md");
    service.race_blob_writes("/sync/blobs/" + id, 1, 1);  // the first store is refused anyway
    Pass p(here);
    auto r = push_file(p.engine, p.state, p.report, "n.md", to_bytes("local"), 5000, 0);
    EXPECT_EQ(r.error(), "push conflict raced twice; will retry next sync");
    // No record may remain after the failure. A record would claim that the service holds this
    // text, and the next sync could then take the note for settled.
    EXPECT_FALSE(p.state.files.count("n.md"));

    // Over a tombstone: another device writes between the refusal and the second store.
    const std::string id2 = here.blob_id("t.md");
    other.seed("t.md", "x", 1);
    auto c = sync_api_client(service.base_url(), other.token);
    // The seed above was the blob's first store, so 1 is the revision that the tombstone replaces.
    ASSERT_TRUE(c.store_tombstone(id2, 1).ok());
    service.race_blob_writes("/sync/blobs/" + id2, 1, 1, "");
    // The race writes a blob over the tombstone between the refusal and the second store.
    Pass q(here);
    auto r2 = push_file(q.engine, q.state, q.report, "t.md", to_bytes("mine"), 10, 0);
    EXPECT_EQ(r2.error(), "push over tombstone raced; will retry next sync");
}

// --- pull ---------------------------------------------------------------------

class PullTest : public SyncEngineTest {
protected:
    // The first-sync flag is given by the caller and not read from the state, so each test picks
    // the mode. Counters and errors gather in the pass's own report.
    orb::Status pull(Pass& p, bool first_sync) { return pull_changes(p.engine, p.state, p.report, first_sync); }
};

TEST_F(PullTest, ChangedFileDecisionTable) {
    struct Case {
        std::string name;
        std::optional<std::string> local;  // nothing: no local file
        // None leaves the path without a record. Matching records the hash of the local text, so
        // the file counts as untouched; Stale records the hash of some other text, so it counts as
        // edited.
        enum { None, Matching, Stale } entry;
        bool first_sync;
        bool starter;
        std::string path;
        std::string after;
        uint32_t pulled, conflicts, pushed;
        bool copy;
        bool holds_cursor = false;  // the change waits for the local pass to settle the note
    };
    const std::string incoming = "incoming";
    const std::string copy_path = "n" + kMarker + "Desk, 2024-01-01 1200).md";
    // The three numbers are pulled, conflicts and pushed. A recorded but edited note is left alone
    // even in a first sync, and the cursor moves on; an untracked one in normal mode is left alone
    // too, but holds the cursor. In a first sync the untracked note gives way: the incoming text
    // takes the path, and the local text is kept as a copy and uploaded, hence 1, 1, 1.
    const std::vector<Case> cases = {
        {"missing", std::nullopt, Case::None, false, false, "d/n.md", incoming, 1, 0, 0, false},
        {"same content", incoming, Case::Stale, false, false, "n.md", incoming, 0, 0, 0, false},
        {"untouched since last sync", "old", Case::Matching, false, false, "n.md", incoming, 1, 0, 0, false},
        {"edited since last sync", "edited", Case::Stale, true, false, "n.md", "edited", 0, 0, 0, false},
        {"untracked, normal mode", "mine", Case::None, false, false, "n.md", "mine", 0, 0, 0, false, true},
        {"untracked starter note", "---\nupdated: 2024-01-01\n---\nWelcome\n", Case::None, true, true, "n.md", incoming,
         1, 0, 0, false},
        {"untracked conflict copy", "mine", Case::None, true, false, copy_path, incoming, 1, 0, 0, false},
        {"untracked, first sync", "mine", Case::None, true, false, "n.md", incoming, 1, 1, 1, true},
    };
    int index = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string dir = "case" + std::to_string(index++) + "/";
        Case c = k;
        c.path = dir + c.path;
        fs::remove_all(here.root);
        fs::create_directories(here.root);
        Pass p(here);
        // The service lives through all cases. Starting at its present head leaves just this
        // case's seed ahead of the cursor, and the value is kept for the row that must not
        // advance.
        const uint64_t before = p.state.cursor = service.head_seq();
        other.seed(c.path, incoming, 1234);
        // Read before the pull, because the first-sync row uploads its conflict copy during the
        // pull. The cursor is expected at the seeded change, not at whatever the head is
        // afterwards.
        const uint64_t seeded = service.head_seq();
        if (c.starter) {
            // The hash is taken from a text with another updated date than the local note has. The
            // row therefore passes only if content_hash gives both the same value, leaving that
            // line out of account.
            here.context.starter_hashes = {content_hash("---\nupdated: 1999-09-09\n---\nWelcome\n")};
        } else {
            here.context.starter_hashes.clear();
        }
        // The local time 777000 is far later than the 1234 of the incoming note, yet several rows
        // expect the incoming text to win. The pull must not decide these by comparing times.
        if (c.local) here.write(c.path, *c.local, 777000);
        if (c.entry != Case::None) {
            // Matching reads the local text, so a row with that entry needs a local file. The
            // record's time of 1 differs from the 777000 on disk, which leaves the hash as the
            // proof that the note is untouched.
            const std::string recorded = c.entry == Case::Matching ? *c.local : "something else";
            record_file_state(p.state, c.path, to_bytes(recorded), 1, here.blob_id(c.path), 1);
        }
        ASSERT_TRUE(pull(p, c.first_sync).ok());
        EXPECT_EQ(p.report.errors, std::vector<std::string>{});
        EXPECT_EQ(here.read(c.path), c.after);
        EXPECT_EQ(p.report.pulled, c.pulled);
        EXPECT_EQ(p.report.conflicts, c.conflicts);
        EXPECT_EQ(p.report.pushed, c.pushed);
        const auto files = here.files();
        EXPECT_EQ(files.size(), c.copy ? 2u : (c.local || c.pulled ? 1u : 0u));
        if (c.copy) {
            EXPECT_TRUE(has_conflict_copy(files, dir + "n" + kMarker + "Laptop, ", *c.local));
        }
        const uint64_t rev = service.blob(here.blob_id(c.path))->rev;
        // This covers the row with the same content as well: nothing is pulled there, but its
        // stale record must still be brought to the service's revision and to the file's real
        // time.
        if (c.after == incoming) {
            ASSERT_TRUE(p.state.files.count(c.path));
            EXPECT_EQ(p.state.files.at(c.path).rev, rev);
            EXPECT_EQ(p.state.files.at(c.path).mtime_ms, file_mtime_ms(here.file(c.path)));
        }
        EXPECT_EQ(p.state.cursor, c.holds_cursor ? before : seeded);
    }
}

TEST_F(PullTest, DeletedChangeDecisionTable) {
    struct Case {
        std::string name;
        std::string path;
        std::optional<std::string> local;
        bool tracked;
        bool file_stays;
        bool entry_stays;
        uint32_t deleted;
    };
    // The record, where there is one, describes "v1". A file that still matches it is deleted
    // along with its record; a local "v2" keeps both. For a file already gone the record stays,
    // and under Sources the file stays while the record is dropped.
    const std::vector<Case> cases = {
        {"unchanged here", "n.md", "v1", true, false, false, 1},
        {"changed here", "n.md", "v2", true, true, true, 0},
        {"already gone", "n.md", std::nullopt, true, false, true, 0},
        {"untracked", "n.md", "v1", false, true, false, 0},
        {"under Sources", "Sources/s.md", "v1", true, true, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(here.root);
        fs::create_directories(here.root);
        const std::string id = here.blob_id(c.path);
        other.seed(c.path, "v1", 1);
        auto oc = sync_api_client(service.base_url(), other.token);
        // Several rows share n.md, so its revision climbs from row to row and has to be read
        // afresh.
        ASSERT_TRUE(oc.store_tombstone(id, service.blob(id)->rev).ok());
        Pass p(here);
        // One step before the head leaves the tombstone as the next change, so the pull does not
        // meet the seeds of this and earlier rows.
        p.state.cursor = service.head_seq() - 1;
        if (c.local) here.write(c.path, *c.local);
        if (c.tracked) record_file_state(p.state, c.path, to_bytes("v1"), 1, id, 1);
        ASSERT_TRUE(pull(p, false).ok());
        EXPECT_TRUE(p.report.errors.empty());
        EXPECT_EQ(fs::exists(here.file(c.path)), c.file_stays);
        EXPECT_EQ(p.state.files.count(c.path) == 1, c.entry_stays);
        EXPECT_EQ(p.report.deleted, c.deleted);
    }
}

TEST_F(PullTest, OwnChangesAreSkippedAndTheDeviceIdIsTakenOnce) {
    here.seed("mine.md", "x", 1);
    other.seed("theirs.md", "y", 1);
    Pass p(here);
    ASSERT_TRUE(pull(p, false).ok());
    EXPECT_EQ(p.state.device_id, here.device_id);
    EXPECT_EQ(here.files(), (std::map<std::string, std::string>{{"theirs.md", "y"}}));
    // One download for two listed changes: the device's own blob is recognised from the feed and
    // never fetched, while the cursor still passes both and ends at 2.
    EXPECT_EQ(count_requests(service, "GET", "/sync/blobs/"), 1u);
    EXPECT_EQ(p.state.cursor, 2u);
    EXPECT_EQ(load_state(here.context.state_file).cursor, 2u);  // saved after the page

    // A later page naming another device leaves the state's id alone.
    Pass q(here);
    q.state.device_id = 99;
    ASSERT_TRUE(pull(q, false).ok());
    EXPECT_EQ(q.state.device_id, 99);
}

TEST_F(PullTest, PassedOverWithoutATrace) {
    // A blob gone since the feed listed it, the device roster, an unsafe path.
    other.seed("gone.md", "x", 1);
    service.add_fault({"GET", "/sync/blobs/" + here.blob_id("gone.md"), 404, "", {}, 0, 1});
    other.seed(".orbel/devices", "[]", 1);
    other.seed("../escape.md", "x", 1);
    other.seed("a\nb.md", "x", 1);
    other.seed("Sources/x.md", "x", 1);
    Pass p(here);
    ASSERT_TRUE(pull(p, false).ok());
    EXPECT_TRUE(p.report.errors.empty());
    EXPECT_TRUE(here.files().empty());
    EXPECT_TRUE(p.state.files.empty());
    EXPECT_EQ(p.state.cursor, service.head_seq());
    // A write through "../" would land outside the notebook folder, so the target is looked up
    // directly as well.
    EXPECT_FALSE(fs::exists(tmp.path() / "escape.md"));
}

TEST_F(PullTest, RefusedBlobsAreReportedAndPassed) {
    // A feed entry whose blob id is not a blob id, and an envelope filed under another path's id.
    service.put_blob("../../etc/passwd", "x", other.device_id);
    const Bytes x = to_bytes("x");
    // Sealed with the account's real key and for the id it is stored under, so authentication
    // succeeds. Just the comparison of the header's path, real.md, with that id can expose it.
    const Bytes forged = seal_envelope(other.keys.content_key, here.blob_id("claimed.md"), kEnvelopeKind,
                                       Header{1, "real.md", 1, 1, sha256_hex(x)}, x);
    service.put_blob(here.blob_id("claimed.md"), to_string(forged), other.device_id);
    // An envelope under a key this account does not use.
    Device stranger(service, tmp.path(), "Stranger", random_key());
    stranger.seed("s.md", "x", 1);
    Pass p(here);
    ASSERT_TRUE(pull(p, false).ok());
    ASSERT_EQ(p.report.errors.size(), 3u);
    EXPECT_EQ(p.report.errors[0], "pull ../../etc/passwd: invalid blob id");
    EXPECT_EQ(p.report.errors[1], "pull " + here.blob_id("claimed.md") + ": envelope path does not match its blob id");
    EXPECT_EQ(p.report.errors[2], "pull " + stranger.blob_id("s.md") + ": envelope authentication failed");
    // The malformed id has to be refused before a URL is built from it, so no request for it may
    // reach the service.
    EXPECT_EQ(count_requests(service, "GET", "/sync/blobs/../"), 0u);
    EXPECT_TRUE(here.files().empty());
    EXPECT_EQ(p.state.cursor, service.head_seq());  // nothing to try again
}

TEST_F(PullTest, FailedDownloadIsReportedAndFetchedAgainNextTime) {
    // Two changes a page puts a and b on the first page and c and d on the second, so the failure
    // at b must not stop the next page, nor may that page's save carry the cursor past b.
    service.set_page_size(2);
    other.seed("a.md", "a", 1);
    other.seed("b.md", "b", 1);
    other.seed("c.md", "c", 1);
    other.seed("d.md", "d", 1);
    service.add_fault({"GET", "/sync/blobs/" + here.blob_id("b.md"), 500, R"({"error":"disk on fire"})", {}, 0, 1});
    Pass p(here);
    ASSERT_TRUE(pull(p, false).ok());
    EXPECT_EQ(p.report.errors,
              std::vector<std::string>{"pull " + here.blob_id("b.md") + ": disk on fire (500 Internal Server Error)"});
    // Everything after the failure is still handled …
    EXPECT_EQ(here.files().size(), 3u);
    // … but the saved cursor waits before the failed change.
    EXPECT_EQ(load_state(here.context.state_file).cursor, 1u);

    Pass q(here);
    // From cursor 1 the feed lists b, c and d again. The files of c and d already hold the same
    // content, so pulled rises by one for b alone and the cursor reaches 4.
    q.state = load_state(here.context.state_file);
    ASSERT_TRUE(pull(q, false).ok());
    EXPECT_TRUE(q.report.errors.empty());
    EXPECT_EQ(q.report.pulled, 1u);  // only b was missing
    EXPECT_EQ(here.files(), (std::map<std::string, std::string>{{"a.md", "a"}, {"b.md", "b"}, {"c.md", "c"}, {"d.md", "d"}}));
    EXPECT_EQ(q.state.cursor, 4u);
}

TEST_F(PullTest, FeedFailuresEndThePassAndAStalledFeedStops) {
    service.set_page_size(1);
    other.seed("a.md", "a", 1);
    other.seed("b.md", "b", 1);
    service.add_fault({"GET", "/sync/changes", 503, "", {}, 1, 1});
    Pass p(here);
    // A feed failure is returned as the result of the pass, unlike a failed blob download, which
    // goes into the report and lets the pass continue.
    EXPECT_EQ(pull(p, false).error(), "request failed (503 Service Unavailable)");
    EXPECT_EQ(load_state(here.context.state_file).cursor, 1u);  // the first page stays saved

    service.set_stall_feed(true);
    service.clear_requests();
    Pass q(here);
    ASSERT_TRUE(pull(q, false).ok());
    // Two requests and a successful end: the pass notices that the feed no longer moves on and
    // stops asking.
    EXPECT_EQ(count_requests(service, "GET", "/sync/changes"), 2u);

    service.set_stall_feed(false);
    service.add_fault({"GET", "/sync/changes", 200, R"({"seq":1,"changes":[],"more":true})", {}, 0, 1});
    Pass e(here);
    ASSERT_TRUE(pull(e, false).ok());  // an empty page ends the pass even with more
}

}  // namespace
