/*
 * Reads, edits and writes the device list, which is stored as one sealed blob. Reading fetches the
 * blob, opens its envelope and parses the content; writing runs the reverse path. The revision
 * returned by a fetch must be handed back with the edited list, since it is how the service
 * detects a change made in between. The two edit functions work on a list in memory and send
 * nothing; record_self_in_roster joins all the steps for this device.
 */
#include "sync/roster.hpp"

#include <algorithm>
#include <utility>

#include "sync/crypto.hpp"
#include "sync/envelope.hpp"
#include "sync/keys.hpp"
#include "sync/state.hpp"

namespace orb::sync {

// Reading and writing both take the id from here, so they address the same blob as long as the
// path key is the same.
std::string roster_blob_id(const Key& path_key) { return path_id(path_key, kRosterPath); }

Result<FetchedRoster> fetch_roster(SyncApiClient& client, const Key& content_key, const Key& path_key) {
    const std::string blob_id = roster_blob_id(path_key);
    auto fetched = client.fetch_blob(blob_id);
    if (!fetched) return err(fetched.error());
    // No blob is a normal result, not an error: revision 0 then serves as the base of the first
    // write.
    if (!fetched->has_value()) return FetchedRoster{};
    auto opened = open_envelope(content_key, blob_id, (*fetched)->bytes);
    if (!opened) return err(opened.error());
    // One unreadable entry fails the whole fetch. A shortened list would otherwise be written back
    // later and lose devices.
    auto entries = read_roster(to_string(opened->content));
    if (!entries) return err(entries.error());
    // Entries and revision come from the same response, so the pair is consistent.
    return FetchedRoster{std::move(entries).value(), (*fetched)->rev};
}

Result<FetchedRoster> load_roster(SyncApiClient& client, const Key& notebook_key) {
    const SyncKeys keys = derive_sync_keys(notebook_key);
    return fetch_roster(client, keys.content_key, keys.path_key);
}

Bytes seal_roster(const Key& content_key, const Key& path_key, const Roster& entries, uint64_t mtime_ms) {
    const std::string content = to_json(entries);
    // Only the envelope is kept from the sealing result; the blob id is computed separately by
    // store_roster.
    return seal_file(SyncKeys{content_key, path_key}, kRosterPath, as_bytes(content), mtime_ms).envelope;
}

Status store_roster(SyncApiClient& client, const Key& content_key, const Key& path_key, const Roster& entries,
                    uint64_t base_rev) {
    const Bytes envelope = seal_roster(content_key, path_key, entries, now_ms());
    auto outcome = client.store_blob(roster_blob_id(path_key), base_rev, envelope);
    if (!outcome) return err(outcome.error());
    // A conflict arrives as a successful outcome, so it needs its own test after the error check.
    if (outcome->is_conflict()) return err(kRosterConflictText);
    return {};
}

Result<std::optional<RosterEntry>> self_roster_entry(std::string_view device_name, platform::CredentialStore& store) {
    auto pubkey = device_pubkey(store);
    if (!pubkey) return err(pubkey.error());
    // The result has two layers: an error means the store could not be read, an empty optional
    // means there is no key yet.
    if (!pubkey->has_value()) return std::optional<RosterEntry>{};
    RosterEntry entry;
    entry.name = std::string(device_name);
    entry.pubkey = std::move(**pubkey);
    entry.enrolled_at_ms = now_ms();
    entry.platform = kDevicePlatform;
    return std::optional<RosterEntry>{std::move(entry)};
}

// Devices are matched by pubkey, so two with the same name stay separate entries.
void upsert_roster_entry(Roster& entries, RosterEntry entry) {
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const RosterEntry& e) { return e.pubkey == entry.pubkey; });
    if (it == entries.end()) {
        entries.push_back(std::move(entry));
        return;
    }
    it->name = std::move(entry.name);
    // An entry without a platform leaves the known one in place.
    if (entry.platform) it->platform = std::move(entry.platform);
}

void forget_roster_entry(Roster& entries, std::string_view pubkey) {
    std::erase_if(entries, [&](const RosterEntry& e) { return e.pubkey == pubkey; });
}

Status record_self_in_roster(SyncApiClient& client, const Key& notebook_key, std::string_view device_name,
                             platform::CredentialStore& store) {
    // The local key is looked up before any request, so a device without one fails early.
    auto self = self_roster_entry(device_name, store);
    if (!self) return err(self.error());
    if (!self->has_value()) return err(kNoDeviceKeyText);
    const SyncKeys keys = derive_sync_keys(notebook_key);
    auto roster = fetch_roster(client, keys.content_key, keys.path_key);
    if (!roster) return err(roster.error());
    upsert_roster_entry(roster->entries, std::move(**self));
    // Passes on the revision from the fetch above; a newer one would hide a concurrent edit and
    // overwrite it.
    return store_roster(client, keys.content_key, keys.path_key, roster->entries, roster->rev);
}

}  // namespace orb::sync
