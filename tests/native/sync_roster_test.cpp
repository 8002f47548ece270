// The encrypted device roster and the roster commands, against the fake sync service.
#include <gtest/gtest.h>

#include "sync/api.hpp"
#include "sync/crypto.hpp"
#include "sync/envelope.hpp"
#include "sync/roster.hpp"
#include "sync_device_fixture.hpp"

using namespace orb::sync;
using orb::fakes::FakeSyncService;
using orb::synctest::SimDevice;

namespace {

// Exercises the list edits in memory, then the roster commands of a simulated device against a
// fake service that stores blobs and logs requests. A roster is fetched with its revision and
// stored against that revision, so a write based on an old read is refused. Tests seed a roster,
// clear the request log, run one command, then check its result, the number of requests and the
// stored list. The log also records the helpers' own traffic, so the order of clearing, counting
// and reading back matters.
RosterEntry entry(std::string name, std::string pubkey, uint64_t at, std::optional<std::string> platform = "linux") {
    return RosterEntry{std::move(name), std::move(pubkey), at, std::move(platform)};
}

// Counts what the log holds since it was last cleared, so callers clear it right before the
// command they measure.
size_t count_method(const FakeSyncService& service, const std::string& method) {
    size_t n = 0;
    for (const auto& r : service.requests()) n += r.method == method ? 1 : 0;
    return n;
}

// Each test gets a new service and a device "Desk" on which sync is already enabled. GoogleTest
// skips the test body when the ASSERT in SetUp fails, so the bodies can rely on a stored notebook
// key.
class SyncRoster : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(sync_enable(a.runtime, a.device, a.args).ok()); }

    // The first value() unwraps the outcome of the load and the second the key inside it. It needs
    // the notebook key in the store, so it must not be called after a test has removed that key.
    Key notebook_key() const { return load_key(kNotebookKeyAccount, *a.store).value().value(); }
    SyncKeys keys() const { return derive_sync_keys(notebook_key()); }
    SyncApiClient client() const { return sync_api_client(a.args.api_base, a.args.device_token); }

    // Writes a roster as another device would.
    void seed(const orb::sync::Roster& entries) {
        // Fetching first supplies the revision the write needs, 0 when there is no roster yet, so
        // seeding works over an existing list and replaces it whole. A failed ASSERT here returns
        // only from this helper and does not stop the calling test. Arm a write race after
        // seeding, or it would meet this write instead.
        SyncApiClient c = client();
        auto current = fetch_roster(c, keys().content_key, keys().path_key);
        ASSERT_TRUE(current.ok()) << current.error();
        ASSERT_TRUE(store_roster(c, keys().content_key, keys().path_key, entries, current->rev).ok());
    }
    orb::sync::Roster stored() {
        // Reads through the service, which adds a request to the log, so take counts before
        // calling this.
        SyncApiClient c = client();
        return load_roster(c, notebook_key()).value().entries;
    }

    // The service is declared before the device built on it, so it is constructed first and
    // destroyed last.
    FakeSyncService service;
    SimDevice a{service, "token-a", "Desk"};
};

}  // namespace

// Pure list edits, with no service or keys. The list starts with the key "ka" twice, which shows
// that an upsert touches the first match only while forgetting removes both.
TEST(RosterEdits, UpsertAndForget) {
    orb::sync::Roster list{entry("A", "ka", 10), entry("B", "kb", 20, std::nullopt), entry("A2", "ka", 30)};

    // The first entry with the key takes the new name and platform; position, time and the
    // later duplicate stay.
    upsert_roster_entry(list, entry("A new", "ka", 99, "other"));
    // The time stays 10 although the new entry carries 99: an upsert never moves the time a device
    // joined.
    EXPECT_EQ(list[0], entry("A new", "ka", 10, "other"));
    EXPECT_EQ(list[2], entry("A2", "ka", 30));
    // An entry without a platform keeps the stored one.
    upsert_roster_entry(list, entry("A newer", "ka", 99, std::nullopt));
    EXPECT_EQ(list[0], entry("A newer", "ka", 10, "other"));
    // A new key is appended with its own time.
    upsert_roster_entry(list, entry("C", "kc", 40));
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[3], entry("C", "kc", 40));

    // Forgetting compares exact texts and removes every match.
    forget_roster_entry(list, "KA");
    // "KA" differs from "ka" in case only and removes nothing.
    EXPECT_EQ(list.size(), 4u);
    forget_roster_entry(list, "missing");
    EXPECT_EQ(list.size(), 4u);
    forget_roster_entry(list, "ka");
    // Both "ka" entries go, at positions 0 and 2, so four entries become two and the rest keep
    // their order.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].pubkey, "kb");
    EXPECT_EQ(list[1].pubkey, "kc");
}

TEST_F(SyncRoster, BlobIsASealedEnvelopeOfTheJsonList) {
    SyncApiClient c = client();
    auto empty = fetch_roster(c, keys().content_key, keys().path_key);
    ASSERT_TRUE(empty.ok()) << empty.error();
    EXPECT_TRUE(empty->entries.empty());
    // A roster that does not exist reads as an empty list at revision 0, not as an error; passing
    // that 0 back to store_roster creates the blob.
    EXPECT_EQ(empty->rev, 0u);

    const orb::sync::Roster list{entry("Desk", "k1", 5), entry("Old", "k2", 6, std::nullopt)};
    ASSERT_TRUE(store_roster(c, keys().content_key, keys().path_key, list, 0).ok());

    // The blob id is derived from the path key and a fixed path, so devices with the same notebook
    // key find the same blob without exchanging its id.
    const std::string blob_id = path_id(keys().path_key, ".orbel/devices");
    EXPECT_EQ(roster_blob_id(keys().path_key), blob_id);
    auto blob = service.blob(blob_id);
    ASSERT_TRUE(blob.has_value());
    // Opening takes the blob id as well as the key, the same pair the blob is sealed with.
    auto opened = open_envelope(keys().content_key, blob_id, as_bytes(blob->bytes));
    ASSERT_TRUE(opened.ok()) << opened.error();
    const std::string content = to_string(opened->content);
    EXPECT_EQ(content,
              R"([{"name":"Desk","pubkey":"k1","enrolled_at_ms":5,"platform":"linux"},)"
              R"({"name":"Old","pubkey":"k2","enrolled_at_ms":6,"platform":null}])");
    EXPECT_EQ(opened->header.path, ".orbel/devices");
    // Size and hash in the header describe the JSON text before sealing, not the stored bytes.
    EXPECT_EQ(opened->header.size, content.size());
    EXPECT_EQ(opened->header.sha256, sha256_hex(content));
    // The time comes from the clock, so only its being set can be checked.
    EXPECT_GT(opened->header.mtime_ms, 0u);

    auto again = fetch_roster(c, keys().content_key, keys().path_key);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->entries, list);
    EXPECT_EQ(again->rev, blob->rev);

    // Another notebook key looks under another blob id and finds no roster.
    Key other;
    other.bytes.fill(7);
    auto foreign = load_roster(c, other);
    ASSERT_TRUE(foreign.ok());
    EXPECT_TRUE(foreign->entries.empty());
    EXPECT_EQ(foreign->rev, 0u);
}

// An unreadable roster must give an error, not an empty list: a caller that took it for empty
// could write a new list over the old one.
TEST_F(SyncRoster, DamagedRosterContentIsAnError) {
    const std::string blob_id = roster_blob_id(keys().path_key);
    SyncApiClient c = client();
    // An object where a list belongs, a second value after the list, and a list element that is no
    // record.
    for (const std::string content : {R"({"name":"x"})", R"([] [])", "[1]"}) {
        // Size and hash match the content and the blob is sealed with the right key, so the
        // refusal has to come from reading the JSON and not from opening the envelope.
        Header h{1, ".orbel/devices", 1, content.size(), sha256_hex(content)};
        service.put_blob(blob_id, to_string(seal_envelope(keys().content_key, blob_id, 1, h, as_bytes(content))));
        auto r = fetch_roster(c, keys().content_key, keys().path_key);
        EXPECT_FALSE(r.ok()) << content;
    }
    service.put_blob(blob_id, "not an envelope at all, but long enough to be read as one........");
    EXPECT_EQ(fetch_roster(c, keys().content_key, keys().path_key).error(), "bad envelope magic");
}

TEST_F(SyncRoster, ConcurrentWriteIsRefusedAndNotRetried) {
    seed({entry("Other", "k9", 1)});
    service.race_blob_writes();  // another device writes the roster between read and write
    SyncApiClient c = client();
    auto current = fetch_roster(c, keys().content_key, keys().path_key);
    ASSERT_TRUE(current.ok());
    // The revision passed here is out of date by the time of the write, so the store is refused.
    orb::Status s = store_roster(c, keys().content_key, keys().path_key, {entry("Mine", "k1", 2)}, current->rev);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "roster changed concurrently \xE2\x80\x94 try approving again");
    // The list is as it was before the attempt: the refused entry "Mine" is neither written nor
    // merged in.
    EXPECT_EQ(stored(), (orb::sync::Roster{entry("Other", "k9", 1)}));
}

TEST_F(SyncRoster, RecordSelfNeedsADeviceKey) {
    ASSERT_TRUE(a.store->remove(kKeyService, kDeviceSecretAccount).ok());
    service.clear_requests();
    SyncApiClient c = client();
    EXPECT_EQ(record_self_in_roster(c, notebook_key(), "Desk", *a.store).error(), "this device has no sync key yet");
    // The missing key is noticed before the service is contacted.
    EXPECT_EQ(service.request_count(), 0u);
}

TEST_F(SyncRoster, SyncRosterWithSyncOffAsksNothing) {
    // This second device shares the service but never had sync enabled. Listing then succeeds with
    // an unknown, empty snapshot, while the two commands that would write return an error. The
    // request count is taken before those two and covers the listing only.
    SimDevice off{service, "token-off", "Off"};
    service.clear_requests();
    auto snapshot = sync_roster(off.runtime, off.device, off.args);
    ASSERT_TRUE(snapshot.ok());
    EXPECT_EQ(to_json(*snapshot), R"({"known":false,"selfPubkey":null,"entries":[]})");
    EXPECT_EQ(service.request_count(), 0u);
    EXPECT_EQ(sync_roster_record_self(off.runtime, off.device, off.args).error(), "sync is not enabled on this device");
    EXPECT_EQ(sync_roster_forget(off.runtime, off.device, off.args, "k").error(), "sync is not enabled on this device");
}

TEST_F(SyncRoster, FirstSyncRosterRecordsThisDevice) {
    // Taken before the call, so the recorded time can be checked to lie between this moment and
    // now.
    const uint64_t before = now_ms();
    service.clear_requests();
    auto snapshot = sync_roster(a.runtime, a.device, a.args);
    ASSERT_TRUE(snapshot.ok()) << snapshot.error();
    EXPECT_TRUE(snapshot->known);
    ASSERT_EQ(snapshot->entries.size(), 1u);
    const RosterEntry& self = snapshot->entries[0];
    EXPECT_EQ(self.name, "Desk");
    EXPECT_EQ(self.pubkey, a.pubkey());
    EXPECT_EQ(self.platform, "linux");
    EXPECT_GE(self.enrolled_at_ms, before);
    EXPECT_LE(self.enrolled_at_ms, now_ms());
    EXPECT_EQ(snapshot->self_pubkey, a.pubkey());
    // The first listing also records the device, which costs three reads and one write. Once it is
    // listed, the same call below makes a single request.
    EXPECT_EQ(count_method(service, "GET"), 3u);
    EXPECT_EQ(count_method(service, "PUT"), 1u);

    // Listed under an older name: the stored name comes back and nothing is written.
    service.clear_requests();
    SyncArgs renamed = a.args;
    renamed.device_name = "Desk (new)";
    auto listed = sync_roster(a.runtime, a.device, renamed);
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ(listed->entries[0].name, "Desk");
    EXPECT_EQ(service.request_count(), 1u);

    // Recording again renames the entry in place and keeps the time it joined.
    seed({entry("First", "k0", 1), self, entry("Last", "k2", 3)});
    ASSERT_TRUE(sync_roster_record_self(a.runtime, a.device, renamed).ok());
    auto after = stored();
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[1].name, "Desk (new)");
    EXPECT_EQ(after[1].enrolled_at_ms, self.enrolled_at_ms);
    EXPECT_EQ(after[0].pubkey, "k0");
    EXPECT_EQ(after[2].pubkey, "k2");
}

TEST_F(SyncRoster, WithoutADeviceKey) {
    seed({entry("Other", "k9", 1)});
    // Only the device secret is removed. The notebook key stays, so sync still counts as enabled
    // and the roster can still be read.
    ASSERT_TRUE(a.store->remove(kKeyService, kDeviceSecretAccount).ok());
    service.clear_requests();
    auto snapshot = sync_roster(a.runtime, a.device, a.args);
    ASSERT_TRUE(snapshot.ok()) << snapshot.error();
    EXPECT_TRUE(snapshot->known);
    EXPECT_FALSE(snapshot->self_pubkey.has_value());
    EXPECT_EQ(snapshot->entries.size(), 1u);
    // With no public key of its own the device cannot add itself, so listing writes nothing.
    EXPECT_EQ(count_method(service, "PUT"), 0u);

    EXPECT_EQ(sync_roster_record_self(a.runtime, a.device, a.args).error(), "this device has no sync key yet");
    // No own key to protect: forgetting any key goes ahead.
    auto forgot = sync_roster_forget(a.runtime, a.device, a.args, "k9");
    ASSERT_TRUE(forgot.ok()) << forgot.error();
    // The value tells whether an entry was removed; a key that is not listed gives false, not an
    // error.
    EXPECT_TRUE(*forgot);
    EXPECT_TRUE(stored().empty());
}

TEST_F(SyncRoster, ForgetOtherDevices) {
    ASSERT_TRUE(sync_roster(a.runtime, a.device, a.args).ok());
    // The listing above has recorded this device, so the stored list has a first entry to take.
    const RosterEntry self = stored()[0];

    service.clear_requests();
    auto own = sync_roster_forget(a.runtime, a.device, a.args, a.pubkey());
    ASSERT_FALSE(own.ok());
    EXPECT_EQ(own.error(), "that's this device \xE2\x80\x94 turn sync off here instead");
    // The length is in bytes: the text has 47 characters, and its dash takes three bytes in UTF-8,
    // which gives 49.
    EXPECT_EQ(std::string_view(kForgetSelfText).size(), 49u);
    // The device's own key is refused before the roster is fetched.
    EXPECT_EQ(service.request_count(), 0u);

    seed({self, entry("Twin", "kt", 2), entry("Keep", "kk", 3), entry("Twin again", "kt", 4)});
    service.clear_requests();
    // Keys match by exact case, so "KT" finds neither twin. One read settles that, and an
    // unchanged list is not written back.
    auto missing = sync_roster_forget(a.runtime, a.device, a.args, "KT");
    ASSERT_TRUE(missing.ok());
    EXPECT_FALSE(*missing);
    EXPECT_EQ(count_method(service, "GET"), 1u);
    EXPECT_EQ(count_method(service, "PUT"), 0u);

    service.clear_requests();
    auto twins = sync_roster_forget(a.runtime, a.device, a.args, "kt");
    ASSERT_TRUE(twins.ok());
    EXPECT_TRUE(*twins);
    // Both twins go in one write, so no stored list ever holds just one of them.
    EXPECT_EQ(count_method(service, "PUT"), 1u);
    EXPECT_EQ(stored(), (orb::sync::Roster{self, entry("Keep", "kk", 3)}));

    // A concurrent change: the other writer's list stays.
    seed({self, entry("Gone", "kg", 5)});
    service.race_blob_writes();
    EXPECT_EQ(sync_roster_forget(a.runtime, a.device, a.args, "kg").error(), kRosterConflictText);
    // Both seeded entries remain, "Gone" included, because the refused write changed nothing.
    EXPECT_EQ(stored().size(), 2u);
}

// The key passed is the device's own, yet the answer is that sync is off, so the check for sync
// comes before the check for the own key.
TEST_F(SyncRoster, ForgetOwnKeyWithSyncOffIsNotEnabled) {
    const std::string own = a.pubkey();
    ASSERT_TRUE(a.store->remove(kKeyService, kNotebookKeyAccount).ok());
    // The runtime holds a cached copy of the notebook key besides the one in the store, so both
    // are cleared to turn sync off.
    set_cached_notebook_key(a.runtime, std::nullopt);
    EXPECT_EQ(sync_roster_forget(a.runtime, a.device, a.args, own).error(), "sync is not enabled on this device");
}
