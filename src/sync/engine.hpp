// The sync run and its passes: the pull of the service's change feed, the upload of one file
// with its conflict copies, and the local pass over the notebook folder.
//
// Everything here runs inside one sync run, which holds the sync lock: requests go out one at
// a time, and the state and report are changed in memory. The state file is written only
// when the state changed: after the first-sync pull, at checkpoints (a page of a pull that
// held other devices' changes, the end of the local pass) once enough changes wait for it,
// and at the end of the run. A run that changed nothing but the time of the last sync writes
// only that time, to its own small file. In between, every record the run sets or drops goes
// to the journal beside the state file (a pulled file's announced before its rename and set
// right after it), which the next run takes in when this one was killed before its save.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "sync/api.hpp"
#include "sync/bytes.hpp"
#include "sync/envelope.hpp"
#include "sync/files.hpp"
#include "sync/journal.hpp"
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
// Writes only the time of the last sync (the state file stays as it is). The run's default
// calls `save_last_sync` for `context.state_file`; without one the whole state is saved.
using StampSaver = std::function<Status(uint64_t last_sync_ms)>;

// A checkpoint writes the state once the changes waiting for it reach this fraction of the
// tracked files (one page of changes always suffices for a small notebook). Each write then
// costs at most this many times the bytes of the records it brings, so the bytes written grow
// linearly with the notebook; a run killed in between repeats only the work since the last
// write, which finds the files already in place.
inline constexpr uint64_t kCheckpointShare = 8;

// What a run hands to its passes.
struct SyncEngine {
    SyncApiClient& client;
    const SyncContext& context;
    const SyncKeys& keys;
    StateSaver save;
    StampSaver save_stamp = {};
    size_t max_feed_pages = kMaxFeedPages;
    // Changes made to the state since it was last written.
    uint64_t unsaved = 0;
    // Where the run's changes to the records go until the next save (none: nowhere).
    StateJournal* journal = nullptr;
    // Uploads a killed run sent without getting their answer, until the change feed shows
    // whether they landed (see journal.hpp). Kept in the journal across saves.
    UploadsInDoubt uploads_in_doubt;
    // Pulled files a killed run renamed into place or not, which the start could not check
    // (see fold_journal), by path: kept in the journal across saves until the path's record
    // is set or dropped again.
    std::map<std::string, FileState> unchecked_pulls;
    // The temporaries their entries named, by path (kept with them).
    std::map<std::string, PulledTemp> unchecked_temps;
    // The names of conflict copies in each folder looked at, as listed when first needed and
    // with the copies made since (so that a copy a killed run made is found, not made again).
    std::map<std::string, std::vector<std::string>> copy_names;
    // The pull failures the report holds already (each is reported once per run).
    std::set<std::string> pull_errors;
    // Other devices' changes that wait for a local note the run's local pass could not settle
    // (too large to upload, unreadable, its upload failed), by blob id: the cursor passes them,
    // so that no later change is fetched again for their sake, and each run looks at each
    // such blob once more, after its last pull. Kept in the journal across saves until the
    // note is settled.
    std::map<std::string, HeldChange> held_notes;
    // The blobs whose changes this run's pulls handled.
    std::set<std::string> met_blobs;
    // The local pass is over: a change that still waits for its note holds the cursor no more.
    bool local_pass_done = false;
};

// Writes the state when it changed since the last write (then nothing waits any more).
Status save_if_changed(SyncEngine& engine, const SyncState& state);
// The same, once the waiting changes reach 1/kCheckpointShare of the tracked files.
Status checkpoint(SyncEngine& engine, const SyncState& state);

// Uploads one file under a revision check; on a refusal settles the conflict (the newer side
// stays at the path, the other is saved and uploaded as a conflict copy). On success the
// file's record is in the state and the counters are raised.
// `sha256` is the content's sha256_hex when the caller has it already (empty: computed here);
// `sealed`, when given, is the seal_file of the same path, content, time and hash, and is
// taken over for the first upload.
Status push_file(SyncEngine& engine, SyncState& state, SyncReport& report, const std::string& rel_path,
                 std::span<const uint8_t> content, uint64_t mtime_ms, uint64_t base_rev,
                 std::string_view sha256 = {}, SealedFile* sealed = nullptr);

// Brings the service's changes after the state's cursor into the notebook folder, page by
// page, with a checkpoint after each page that held other devices' changes (a page that only
// echoes this device's own uploads moves the cursor and waits for the run's final save). Failures of single changes go
// into the report; a failed feed request or save ends the pass with its text.
//
// The cursor stops before the first change whose download, write or deletion failed, or
// whose local note could not be read (which then stays as it is), so the next run fetches it
// again; the rest of the feed is still handled in this pass. Failures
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
//
// The files to upload are read, hashed and sealed a few files ahead on a worker thread, so
// that this work overlaps the request before; the requests still go out one at a time.
Status push_local_changes(SyncEngine& engine, SyncState& state, SyncReport& report);

// The same over a scan of the notebook folder already made.
Status push_local_changes(SyncEngine& engine, SyncState& state, SyncReport& report, const NotebookScan& scan);

// How many files the uploads' worker thread read and hashed in vain, because the run's thread
// had to prepare them itself meanwhile (the worker had fallen behind). Counts every run.
uint64_t files_prepared_twice();

// One whole run: first-sync pull when it has never completed, the local pass, the second pull
// and the final save (the whole state when it changed, else only the time of the last sync).
// `save` defaults to writing the context's state file, `save_stamp` to `save_last_sync`.
Result<SyncReport> run_sync(const SyncContext& context, const Key& notebook_key, StateSaver save = {},
                            StampSaver save_stamp = {});

}  // namespace orb::sync
