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
// Feed pages one pull reads at most: far more than any real backlog needs (a page holds up to
// the service's page size of changes); past it the pull ends with an error, and the next run
// goes on from the last saved page.
inline constexpr size_t kMaxFeedPages = 10'000;

// Writes the state file. The run's default writes `context.state_file`; `sync_now` passes one
// that stops writing once sync was turned off during the run.
using StateSaver = std::function<Status(const SyncState&)>;

// What a run hands to its passes.
struct SyncEngine {
    SyncApiClient& client;
    const SyncContext& context;
    const SyncKeys& keys;
    StateSaver save;
    size_t max_feed_pages = kMaxFeedPages;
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
// next run fetches it again; the rest of the feed is still handled in this pass. Failures
// that trying again cannot heal pass the cursor for good: a blob that does not open or is
// too large, and a local path that cannot take a file (a folder in its place, a file where a
// folder must be, a name the file system refuses); the pulled content is then kept as a
// conflict copy beside the blocked path where that is possible. A page that does not move
// past the previous one ends the pass; more than `max_feed_pages` pages end it with an error.
Status pull_changes(SyncEngine& engine, SyncState& state, SyncReport& report, bool first_sync);

// The local pass: uploads new and changed files and sends tombstones for tracked files that
// are gone. Fails only when the notebook folder itself cannot be read (then nothing is sent).
// Every file it passes over for a reason the user can act on is named in the report's
// errors: oversized files, names that cannot travel, files and folders that cannot be read.
// Temporary files that a killed run left behind are removed.
Status push_local_changes(SyncEngine& engine, SyncState& state, SyncReport& report);

// One whole run: first-sync pull when it has never completed, the local pass, the second pull
// and the final save. `save` defaults to writing the context's state file.
Result<SyncReport> run_sync(const SyncContext& context, const Key& notebook_key, StateSaver save = {});

}  // namespace orb::sync
