// The work a sync run does, counted: bytes of state written, digests taken, requests sent.
#include "sync_fixture.hpp"

#include "sync/crypto.hpp"
#include "sync/engine.hpp"

using namespace sync_test;

namespace {

// What one run wrote: whole saves of the state file and saves of the last-sync time alone.
struct Writes {
    size_t saves = 0;
    size_t bytes = 0;
    size_t stamps = 0;
};

orb::Result<SyncReport> counted_sync(Device& d, Writes& w) {
    return run_sync(
        d.context, d.key,
        [&](const SyncState& s) {
            w.saves += 1;
            w.bytes += state_file_text(s).size();
            return save_state(d.context.state_file, s);
        },
        [&](uint64_t ms) {
            w.stamps += 1;
            return save_last_sync(d.context.state_file, ms);
        });
}

class SyncWorkTest : public ::testing::Test {
protected:
    static constexpr size_t kNotes = 160;
    SyncWorkTest() {
        service.set_page_size(4);
        for (size_t i = 0; i < kNotes; ++i) a.write("n" + std::to_string(i) + ".md", "note " + std::to_string(i), 1'000'000);
    }
    size_t state_size(const Device& d) const { return state_file_text(d.state()).size(); }

    TempDir tmp;
    FakeSyncService service;
    Key key = random_key();
    Device a{service, tmp.path(), "A", key};
    Device b{service, tmp.path(), "B", key};
};

TEST_F(SyncWorkTest, StateBytesWrittenStayWithinAFewTimesTheNotebooksState) {
    // The first upload: its own changes come back in 40 pages, none of which is worth a save;
    // the uploads are written out once, with the cursor after them.
    Writes up;
    auto ra = counted_sync(a, up);
    ASSERT_TRUE(ra.ok()) << ra.error();
    ASSERT_EQ(ra->pushed, kNotes);
    EXPECT_LT(up.bytes, 2 * state_size(a)) << up.saves << " saves";

    // A second device pulls all of it, 40 pages of other devices' changes.
    Writes down;
    auto rb = counted_sync(b, down);
    ASSERT_TRUE(rb.ok()) << rb.error();
    ASSERT_EQ(rb->pulled, kNotes);
    EXPECT_LE(down.bytes, (kCheckpointShare + 2) * state_size(b)) << down.saves << " saves";

    // Nothing changed: the state file is not written again, only the time of the last sync.
    const std::string before = *read_file(a.context.state_file);
    const uint64_t last = a.state().last_sync_ms;
    Writes quiet;
    ASSERT_TRUE(counted_sync(a, quiet).ok());
    EXPECT_EQ(quiet.saves, 0u);
    EXPECT_EQ(quiet.stamps, 1u);
    EXPECT_EQ(*read_file(a.context.state_file), before);
    EXPECT_GE(a.state().last_sync_ms, last);
    EXPECT_TRUE(fs::exists(last_sync_path(a.context.state_file)));
}

TEST_F(SyncWorkTest, EachFileIsHashedOncePerRun) {
    // Only a file the uploads' worker had begun when the run's thread had to take it over is
    // hashed twice, once in vain.
    uint64_t before = sha256_count();
    const uint64_t twice_before = files_prepared_twice();
    ASSERT_TRUE(a.sync().ok());
    EXPECT_LE(sha256_count() - before, kNotes + (files_prepared_twice() - twice_before)) << "uploading";

    before = sha256_count();
    auto rb = b.sync();
    ASSERT_TRUE(rb.ok()) << rb.error();
    EXPECT_EQ(rb->pulled, kNotes);
    EXPECT_LE(sha256_count() - before, kNotes) << "pulling";

    before = sha256_count();
    ASSERT_TRUE(a.sync().ok());
    EXPECT_EQ(sha256_count() - before, 0u) << "unchanged";

    // A touched file is read and hashed once; its record takes the new time without an upload.
    a.write("n1.md", "note 1", 2'000'000);
    service.clear_requests();
    before = sha256_count();
    Writes touched;
    auto r = counted_sync(a, touched);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(sha256_count() - before, 1u);
    EXPECT_EQ(r->pushed, 0u);
    EXPECT_EQ(count_requests(service, "PUT", "/sync/blobs/"), 0u);
    EXPECT_EQ(touched.saves, 1u);
    EXPECT_EQ(a.state().files.at("n1.md").mtime_ms, 2'000'000u);
}

TEST_F(SyncWorkTest, UploadsAreKeptBeforeAnotherDevicesChangesArePulled) {
    // Another device's note lands in the feed behind A's uploads, while A reads them back.
    const std::string theirs = a.blob_id("from-b.md");
    size_t feed_requests = 0;
    std::optional<size_t> kept_when_fetched;
    service.set_request_hook([&](const FakeSyncService::Request& request) {
        if (request.path == "/sync/changes" && ++feed_requests == 2) {
            b.seed("from-b.md", "from B", 1'000'000);
        }
        if (request.path == "/sync/blobs/" + theirs && request.method == "GET") {
            kept_when_fetched = a.state().files.size();
        }
    });
    auto r = a.sync();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->pushed, kNotes);
    EXPECT_EQ(r->pulled, 1u);
    EXPECT_EQ(kept_when_fetched, kNotes);
    EXPECT_EQ(a.state().files.size(), kNotes + 1);
}

TEST_F(SyncWorkTest, ARunStoppedInItsSecondPullKeepsItsUploads) {
    // The run dies while it reads its own uploads back.
    service.add_fault({"GET", "/sync/changes", 503, "", {}, 2, 1});
    EXPECT_EQ(a.sync().error(), "request failed (503 Service Unavailable)");
    EXPECT_EQ(a.state().files.size(), kNotes);

    service.clear_requests();
    auto again = a.sync();
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again->pushed + again->conflicts, 0u);
    EXPECT_EQ(count_requests(service, "PUT", "/sync/blobs/"), 0u);
    EXPECT_TRUE(again->errors.empty());
}

}  // namespace
