// The device roster: the account's list of devices that hold the notebook key, kept on the
// sync service as one sealed blob beside the notebook's files (".orbel/devices").
//
// Every edit reads the whole list and writes it back under the revision it was read at; a
// write that finds the roster changed in between fails and is not repeated.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/credential_store.hpp"
#include "platform/result.hpp"
#include "sync/api.hpp"
#include "sync/bytes.hpp"
#include "sync/records.hpp"

namespace orb::sync {

// The notebook-relative path of the roster blob. The scan and the pull pass never touch it
// (its first segment begins with a dot).
inline constexpr std::string_view kRosterPath = ".orbel/devices";
inline constexpr const char* kRosterConflictText = "roster changed concurrently \xE2\x80\x94 try approving again";
inline constexpr const char* kNoDeviceKeyText = "this device has no sync key yet";

struct FetchedRoster {
    Roster entries;
    uint64_t rev = 0;  // 0 when the service holds no roster blob
};

// The blob id of the roster under a path key.
std::string roster_blob_id(const Key& path_key);

// The roster and its revision; an empty list at revision 0 when there is no roster blob.
Result<FetchedRoster> fetch_roster(SyncApiClient& client, const Key& content_key, const Key& path_key);
// derive_sync_keys, then fetch_roster.
Result<FetchedRoster> load_roster(SyncApiClient& client, const Key& notebook_key);

// The sealed roster blob of the entries (header mtime_ms = `mtime_ms`).
Bytes seal_roster(const Key& content_key, const Key& path_key, const Roster& entries, uint64_t mtime_ms);

// Writes the whole list under `base_rev`. A concurrent change fails with kRosterConflictText.
Status store_roster(SyncApiClient& client, const Key& content_key, const Key& path_key, const Roster& entries,
                    uint64_t base_rev);

// This device's entry (name as given, platform kDevicePlatform, enrolled now); nothing when the
// device has no device key.
Result<std::optional<RosterEntry>> self_roster_entry(std::string_view device_name,
                                                     platform::CredentialStore& store = platform::credential_store());

// The first entry with the same pubkey takes the new name (and the new platform when it has
// one) and keeps its enrolled_at_ms and position; otherwise the entry is appended.
void upsert_roster_entry(Roster& entries, RosterEntry entry);

// Removes every entry with exactly this pubkey; the others keep their order.
void forget_roster_entry(Roster& entries, std::string_view pubkey);

// Adds or refreshes this device's entry: one read and one write, never retried. Fails with
// kNoDeviceKeyText, sending nothing, when the device has no device key.
Status record_self_in_roster(SyncApiClient& client, const Key& notebook_key, std::string_view device_name,
                             platform::CredentialStore& store = platform::credential_store());

}  // namespace orb::sync
