// The plain records of sync and their JSON forms.
//
// Writers emit compact JSON with every field in declaration order (absent optional values as
// null). Readers accept the keys in any order, skip keys they do not declare, refuse a declared
// key met twice ("duplicate field `k`"), report the first missing required key in declaration
// order ("missing field `k`"), and check types and ranges strictly ("invalid type: …, expected
// …", "invalid value: …, expected …"). Readers that take JSON text end their error texts with
// " at line L column C"; the SyncArgs reader works on an already parsed value and has no
// position.
//
// camelCase keys for the records exchanged with the page, snake_case for everything stored or
// sent to the sync service or to other devices.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace orb::sync {

// This build's device platform, written into roster entries and enrollment requests.
inline constexpr const char* kDevicePlatform = "linux";

// Arguments of the sync commands ("args"). Holds the device token: never log it.
struct SyncArgs {
    std::string api_base;       // apiBase
    std::string device_token;   // deviceToken (may be empty)
    std::string orbel_home;     // orbelHome
    std::string device_name;    // deviceName
    std::vector<std::string> starter_hashes;  // starterHashes (missing: empty)
};

struct FileState {
    uint64_t mtime_ms = 0;
    uint64_t size = 0;
    std::string sha256;
    std::string blob_id;
    uint64_t rev = 0;
    bool operator==(const FileState&) const = default;
};

// Ordered by the byte values of the paths (std::string compares as unsigned char).
using FileMap = std::map<std::string, FileState>;

// "sync-state.json".
struct SyncState {
    uint64_t cursor = 0;
    std::optional<int64_t> device_id;
    bool first_sync_done = false;
    bool recovery_acked = false;
    uint64_t last_sync_ms = 0;
    FileMap files;
    bool operator==(const SyncState&) const = default;
};

// The header inside every envelope.
struct Header {
    uint8_t v = 1;
    std::string path;
    uint64_t mtime_ms = 0;
    uint64_t size = 0;
    std::string sha256;
    bool operator==(const Header&) const = default;
};

// One entry of the change feed.
struct Change {
    std::string blob_id;
    uint64_t rev = 0;
    uint64_t seq = 0;
    uint64_t size = 0;
    bool deleted = false;
    std::optional<int64_t> device_id;
    bool operator==(const Change&) const = default;
};

// One page of the change feed.
struct Changes {
    uint64_t seq = 0;
    bool more = false;  // missing: false
    std::optional<int64_t> device_id;
    std::vector<Change> changes;
    bool operator==(const Changes&) const = default;
};

struct RosterEntry {
    std::string name;
    std::string pubkey;  // standard Base64 of the X25519 public key (44 characters)
    uint64_t enrolled_at_ms = 0;
    std::optional<std::string> platform;
    bool operator==(const RosterEntry&) const = default;
};

using Roster = std::vector<RosterEntry>;

struct EnrollRequest {
    std::string name;
    std::string pubkey;
    std::optional<std::string> platform;
    bool operator==(const EnrollRequest&) const = default;
};

// Holds the notebook key (nk): never log it.
struct EnrollGrant {
    std::string nk;  // standard Base64 of the 32-byte notebook key
    Roster roster;
    bool operator==(const EnrollGrant&) const = default;
};

// Results of the commands (written only).
struct SyncStatus {
    bool enabled = false;
    bool first_sync_done = false;  // firstSyncDone
    bool recovery_acked = false;   // recoveryAcked
    uint64_t last_sync_ms = 0;     // lastSyncMs
    uint64_t tracked_files = 0;    // trackedFiles
};

struct SyncReport {
    uint32_t pushed = 0;
    uint32_t pulled = 0;
    uint32_t deleted = 0;
    uint32_t conflicts = 0;
    std::vector<std::string> errors;
};

struct RosterSnapshot {
    bool known = false;
    std::optional<std::string> self_pubkey;  // selfPubkey
    Roster entries;
};

struct EnrollRequestSummary {
    std::string name;
    std::string code_tail;  // codeTail
};

// --- readers ----------------------------------------------------------------

Result<SyncArgs> read_sync_args(const nlohmann::json& value);
Result<SyncState> read_sync_state(std::string_view text);
// The quick way through read_sync_state for a state file as this program writes it: the same
// state, or nothing for any text it leaves to the strict reader (escapes, negative numbers,
// unknown or repeated members, faults).
std::optional<SyncState> read_plain_sync_state(std::string_view text);
// read_sync_state without the quick way.
Result<SyncState> read_sync_state_strictly(std::string_view text);
Result<FileState> read_file_state(std::string_view text);
Result<Header> read_header(std::string_view text);
Result<Change> read_change(std::string_view text);
Result<Changes> read_changes(std::string_view text);
Result<Roster> read_roster(std::string_view text);
Result<RosterEntry> read_roster_entry(std::string_view text);
Result<EnrollRequest> read_enroll_request(std::string_view text);
Result<EnrollGrant> read_enroll_grant(std::string_view text);

// --- writers ----------------------------------------------------------------

nlohmann::ordered_json to_json_value(const FileState& r);
nlohmann::ordered_json to_json_value(const SyncState& r);
nlohmann::ordered_json to_json_value(const Header& r);
nlohmann::ordered_json to_json_value(const RosterEntry& r);
nlohmann::ordered_json to_json_value(const Roster& r);
nlohmann::ordered_json to_json_value(const EnrollRequest& r);
nlohmann::ordered_json to_json_value(const EnrollGrant& r);
nlohmann::ordered_json to_json_value(const SyncStatus& r);
nlohmann::ordered_json to_json_value(const SyncReport& r);
nlohmann::ordered_json to_json_value(const RosterSnapshot& r);
nlohmann::ordered_json to_json_value(const EnrollRequestSummary& r);

// Compact JSON text of a record (any of the types above).
template <typename T>
std::string to_json(const T& record) {
    return to_json_value(record).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace orb::sync
