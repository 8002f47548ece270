// The sync run and its passes: the pull of the service's change feed, the upload of one file
// with its conflict copies, and the local pass over the notebook folder.
//
// Everything here runs inside one sync run, which holds the sync lock: requests go out one at
// a time, and the state and report are changed in memory; the state file is written after
// every page of a pull, after the first-sync pull and at the end of the run.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "platform/result.hpp"
#include "sync/api.hpp"
#include "sync/bytes.hpp"
#include "sync/keys.hpp"
#include "sync/records.hpp"
#include "sync/state.hpp"

namespace orb::sync {

inline constexpr const char* kOtherDeviceLabel = "other device";
inline constexpr const char* kPushOverTombstoneRacedText = "push over tombstone raced; will retry next sync";
inline constexpr const char* kPushConflictRacedText = "push conflict raced twice; will retry next sync";
inline constexpr const char* kEnvelopePathMismatchText = "envelope path does not match its blob id";

// Writes the state file. The run's default writes `context.state_file`; `sync_now` passes one
// that stops writing once sync was turned off during the run.
using StateSaver = std::function<Status(const SyncState&)>;

// What a run hands to its passes.
struct SyncEngine {
    SyncApiClient& client;
    const SyncContext& context;
    const SyncKeys& keys;
    StateSaver save;
};

// Uploads one file under a revision check; on a refusal settles the conflict (the newer side
// stays at the path, the other is saved and uploaded as a conflict copy). On success the
// file's record is in the state and the counters are raised.
Status push_file(SyncEngine& engine, SyncState& state, SyncReport& report, const std::string& rel_path,
                 std::span<const uint8_t> content, uint64_t mtime_ms, uint64_t base_rev);

// Brings the service's changes after the state's cursor into the notebook folder, page by
// page, saving the state after each page that held changes. Failures of single changes go
// into the report; a failed feed request or save ends the pass with its text.
//
// The cursor stops before the first change whose download, write or deletion failed, so the
// next run fetches it again (a change whose envelope cannot be opened is passed for good); the
// rest of the feed is still handled in this pass. A page that does not move past the previous
// one ends the pass.
Status pull_changes(SyncEngine& engine, SyncState& state, SyncReport& report, bool first_sync);

// The local pass: uploads new and changed files and sends tombstones for tracked files that
// are gone. Fails only when the notebook folder itself cannot be read (then nothing is sent).
// Oversized files are named in the report's errors.
Status push_local_changes(SyncEngine& engine, SyncState& state, SyncReport& report);

// One whole run: first-sync pull when it has never completed, the local pass, the second pull
// and the final save. `save` defaults to writing the context's state file.
Result<SyncReport> run_sync(const SyncContext& context, const Key& notebook_key, StateSaver save = {});

}  // namespace orb::sync
