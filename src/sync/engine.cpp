#include "sync/engine.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <vector>

#include "sync/crypto.hpp"
#include "sync/envelope.hpp"
#include "sync/files.hpp"

namespace orb::sync {

namespace {

bool in_sources(std::string_view rel_path) {
    return rel_path == kSourcesFolder ||
           (rel_path.size() > kSourcesFolder.size() && rel_path.starts_with(kSourcesFolder) &&
            rel_path[kSourcesFolder.size()] == '/');
}

// Why one change of the feed could not be handled.
struct ChangeFailure {
    std::string text;
    // The blob itself is at fault (it does not open): trying again cannot help, so the
    // cursor passes it. Any other failure (a request, a write, a deletion) holds the cursor.
    bool permanent = false;
};

using ChangeResult = std::optional<ChangeFailure>;

ChangeFailure retryable(std::string text) { return ChangeFailure{std::move(text), false}; }
ChangeFailure permanent(std::string text) { return ChangeFailure{std::move(text), true}; }

// record_file_state with a hash already taken; counts the change for the next save.
void record(SyncEngine& engine, SyncState& state, const std::string& rel_path, uint64_t size, std::string sha256,
            uint64_t mtime_ms, const std::string& blob_id, uint64_t rev) {
    if (record_file_state(state, rel_path, size, std::move(sha256), mtime_ms, blob_id, rev)) engine.unsaved += 1;
}

void forget(SyncEngine& engine, SyncState& state, const std::string& rel_path) {
    if (state.files.erase(rel_path) != 0) engine.unsaved += 1;
}

ChangeResult handle_deleted(SyncEngine& engine, SyncState& state, SyncReport& report, const Change& change) {
    auto entry = std::find_if(state.files.begin(), state.files.end(),
                              [&](const auto& kv) { return kv.second.blob_id == change.blob_id; });
    if (entry == state.files.end()) return std::nullopt;
    const std::string path = entry->first;
    if (in_sources(path)) {
        forget(engine, state, path);
        return std::nullopt;
    }
    auto local = read_notebook_file(engine.context.notebook_root, path);
    if (!local) return std::nullopt;  // already gone, or unreadable: the entry stays
    if (sha256_hex(*local) != entry->second.sha256) return std::nullopt;  // edited here since
    auto removed = remove_notebook_file(engine.context.notebook_root, path);
    if (!removed) return retryable(removed.error());
    forget(engine, state, path);
    if (*removed) report.deleted += 1;
    return std::nullopt;
}

ChangeResult handle_changed(SyncEngine& engine, SyncState& state, SyncReport& report, const Change& change,
                            bool first_sync) {
    const SyncContext& ctx = engine.context;
    auto fetched = engine.client.fetch_blob(change.blob_id);
    if (!fetched) {
        if (!is_valid_blob_id(change.blob_id)) return permanent(fetched.error());
        return retryable(fetched.error());
    }
    if (!fetched->has_value()) return std::nullopt;  // gone since the feed listed it
    const uint64_t rev = (*fetched)->rev;

    auto opened = open_envelope(engine.keys.content_key, change.blob_id, (*fetched)->bytes);
    if (!opened) return permanent(opened.error());
    const std::string path = opened->header.path;
    const Bytes& content = opened->content;
    // The envelope opened only because its content matches this hash.
    const std::string& content_sha = opened->header.sha256;
    // The blob id is the keyed identifier of the path: an envelope filed under another
    // path's id is not what it claims to be.
    if (path_id(engine.keys.path_key, path) != change.blob_id) return permanent(kEnvelopePathMismatchText);
    if (!is_safe_rel_path(path) || in_sources(path)) return std::nullopt;

    auto write_incoming = [&]() -> ChangeResult {
        auto written = write_pulled_file(ctx.notebook_root, path, content);
        if (!written) return retryable(written.error());
        record(engine, state, path, content.size(), content_sha, *written, change.blob_id, rev);
        report.pulled += 1;
        return std::nullopt;
    };

    auto local = read_notebook_file(ctx.notebook_root, path);
    if (!local) return write_incoming();

    const std::string local_hash = sha256_hex(*local);
    if (local_hash == content_sha) {
        record(engine, state, path, content.size(), content_sha, file_mtime_ms(ctx.notebook_root / path),
               change.blob_id, rev);
        return std::nullopt;
    }

    auto entry = state.files.find(path);
    if (entry != state.files.end()) {
        if (entry->second.sha256 == local_hash) return write_incoming();
        return std::nullopt;  // edited here since the last sync: the local pass settles it
    }
    if (!first_sync) return std::nullopt;

    const std::string starter = content_hash(*local);
    if (std::find(ctx.starter_hashes.begin(), ctx.starter_hashes.end(), starter) != ctx.starter_hashes.end()) {
        return write_incoming();
    }
    if (is_conflict_copy(path)) return write_incoming();

    const std::string copy = conflict_name_on_disk(ctx.notebook_root, path, ctx.device_name);
    auto copy_written = write_pulled_file(ctx.notebook_root, copy, *local);
    if (!copy_written) return retryable(copy_written.error());
    if (auto pushed = push_file(engine, state, report, copy, *local, *copy_written, 0, local_hash); !pushed) {
        return retryable(pushed.error());
    }
    report.conflicts += 1;
    return write_incoming();
}

// True when the notebook folder can be opened as a folder; else the system's text.
Status notebook_folder_readable(const std::filesystem::path& root) {
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return err(os_error_text(errno));
    ::close(fd);
    return {};
}

}  // namespace

Status save_if_changed(SyncEngine& engine, const SyncState& state) {
    if (engine.unsaved == 0) return {};
    if (auto saved = engine.save(state); !saved) return saved;
    engine.unsaved = 0;
    return {};
}

Status checkpoint(SyncEngine& engine, const SyncState& state) {
    if (engine.unsaved * kCheckpointShare < state.files.size()) return {};
    return save_if_changed(engine, state);
}

Status push_file(SyncEngine& engine, SyncState& state, SyncReport& report, const std::string& rel_path,
                 std::span<const uint8_t> content, uint64_t mtime_ms, uint64_t base_rev, std::string_view sha256) {
    const SyncContext& ctx = engine.context;
    // One hash of the content serves every envelope and record below.
    const std::string hash = sha256.empty() ? sha256_hex(content) : std::string(sha256);
    SealedFile sealed = seal_file(engine.keys, rel_path, content, mtime_ms, hash);
    const std::string& blob_id = sealed.identifier;
    auto keep_local = [&](uint64_t rev) { record(engine, state, rel_path, content.size(), hash, mtime_ms, blob_id, rev); };

    auto first = engine.client.store_blob(blob_id, base_rev, sealed.envelope);
    if (!first) return err(first.error());
    if (first->is_stored()) {
        keep_local(first->rev);
        report.pushed += 1;
        return {};
    }
    const uint64_t refused_rev = first->rev;
    report.conflicts += 1;

    auto fetched = engine.client.fetch_blob(blob_id);
    if (!fetched) return err(fetched.error());

    if (!fetched->has_value()) {
        // The service holds a deletion: write over it with the revision it named.
        SealedFile again = seal_file(engine.keys, rel_path, content, mtime_ms, hash);
        auto stored = engine.client.store_blob(blob_id, refused_rev, again.envelope);
        if (!stored) return err(stored.error());
        if (stored->is_conflict()) return err(kPushOverTombstoneRacedText);
        keep_local(stored->rev);
        report.pushed += 1;
        return {};
    }

    const uint64_t service_rev = (*fetched)->rev;
    auto opened = open_envelope(engine.keys.content_key, blob_id, (*fetched)->bytes);
    if (!opened) return err(opened.error());
    const Bytes& theirs = opened->content;
    // The envelope opened only because its content matches this hash.
    const std::string& theirs_hash = opened->header.sha256;

    if (std::equal(theirs.begin(), theirs.end(), content.begin(), content.end())) {
        keep_local(service_rev);
        return {};
    }

    const bool copy_allowed = !is_conflict_copy(rel_path);
    if (opened->header.mtime_ms < mtime_ms) {
        // This side is newer: it stays at the path; the service's side becomes the copy.
        if (copy_allowed) {
            const std::string copy = conflict_name_on_disk(ctx.notebook_root, rel_path, kOtherDeviceLabel);
            auto written = write_pulled_file(ctx.notebook_root, copy, theirs);
            if (!written) return err(written.error());
            if (auto pushed = push_file(engine, state, report, copy, theirs, *written, 0, theirs_hash); !pushed) {
                return pushed;
            }
        }
        SealedFile again = seal_file(engine.keys, rel_path, content, mtime_ms, hash);
        auto stored = engine.client.store_blob(blob_id, service_rev, again.envelope);
        if (!stored) return err(stored.error());
        if (stored->is_conflict()) return err(kPushConflictRacedText);
        keep_local(stored->rev);
        report.pushed += 1;
        return {};
    }

    // The service's side is newer or as new: it takes the path; this side becomes the copy.
    if (copy_allowed) {
        const std::string copy = conflict_name_on_disk(ctx.notebook_root, rel_path, ctx.device_name);
        auto written = write_pulled_file(ctx.notebook_root, copy, content);
        if (!written) return err(written.error());
        if (auto pushed = push_file(engine, state, report, copy, content, *written, 0, hash); !pushed) return pushed;
    }
    auto written = write_pulled_file(ctx.notebook_root, rel_path, theirs);
    if (!written) return err(written.error());
    record(engine, state, rel_path, theirs.size(), theirs_hash, *written, blob_id, service_rev);
    return {};
}

Status pull_changes(SyncEngine& engine, SyncState& state, SyncReport& report, bool first_sync) {
    // Where the next page starts. It runs ahead of the state's cursor once a change failed in
    // a way that may heal: the saved cursor then stays before that change for the next run.
    uint64_t fetch_cursor = state.cursor;
    bool held = false;
    while (true) {
        auto page = engine.client.fetch_changes(fetch_cursor);
        if (!page) return err(page.error());
        if (!state.device_id && page->device_id) {
            state.device_id = page->device_id;
            engine.unsaved += 1;
        }
        if (page->changes.empty()) return {};

        const uint64_t page_start = fetch_cursor;
        const uint64_t cursor_before = state.cursor;
        bool others = false;
        for (const Change& change : page->changes) {
            const bool own = state.device_id && change.device_id && *state.device_id == *change.device_id;
            if (!own) {
                others = true;
                ChangeResult failure = change.deleted ? handle_deleted(engine, state, report, change)
                                                      : handle_changed(engine, state, report, change, first_sync);
                if (failure) {
                    report.errors.push_back("pull " + change.blob_id + ": " + failure->text);
                    if (!failure->permanent) held = true;
                }
            }
            fetch_cursor = change.seq;
            if (!held) state.cursor = change.seq;
        }
        if (state.cursor != cursor_before) engine.unsaved += 1;
        // A page of this device's own uploads brings nothing that a restart could lose.
        if (others) {
            if (auto saved = checkpoint(engine, state); !saved) return saved;
        }
        if (!page->more) return {};
        // A page that leads nowhere would be asked for again and again.
        if (fetch_cursor <= page_start) return {};
    }
}

Status push_local_changes(SyncEngine& engine, SyncState& state, SyncReport& report) {
    const SyncContext& ctx = engine.context;
    auto scan = scan_notebook(ctx.notebook_root);
    if (!scan) return err(scan.error());

    for (const auto& rel : scan->oversized) {
        report.errors.push_back(rel + ": larger than " + std::to_string(kMaxSyncedFileSize) + " bytes, not synced");
    }

    // The files that may have changed; the others match their records and are done.
    std::vector<const ScannedFile*> candidates;
    size_t tracked_seen = 0;
    for (const ScannedFile& file : scan->files) {
        auto record = state.files.find(file.path);
        if (record == state.files.end()) {
            candidates.push_back(&file);
            continue;
        }
        ++tracked_seen;
        if (record->second.mtime_ms != file.mtime_ms || record->second.size != file.size) candidates.push_back(&file);
    }

    // Only records that existed before the uploads can have vanished (a conflict copy written
    // during this pass is not in the scan, yet it is there), so they are picked now. When the
    // scan met every record, none did.
    std::vector<std::string> vanished;
    if (tracked_seen < state.files.size()) {
        std::set<std::string> scanned;
        for (const ScannedFile& file : scan->files) scanned.insert(file.path);
        for (auto& [path, record] : vanished_files(state.files, scanned, scan->unreadable_folders)) {
            vanished.push_back(std::move(path));
        }
    }

    for (const ScannedFile* file : candidates) {
        auto bytes = read_notebook_file(ctx.notebook_root, file->path);
        if (!bytes) continue;  // held open elsewhere, or gone: looked at again next run
        const std::string hash = sha256_hex(*bytes);
        auto record = state.files.find(file->path);
        if (record != state.files.end() && record->second.sha256 == hash) {
            record->second.mtime_ms = file->mtime_ms;
            record->second.size = file->size;
            engine.unsaved += 1;
            continue;
        }
        const uint64_t base_rev = record != state.files.end() ? record->second.rev : 0;
        if (auto pushed = push_file(engine, state, report, file->path, *bytes, file->mtime_ms, base_rev, hash);
            !pushed) {
            report.errors.push_back(file->path + ": " + pushed.error());
        }
    }

    for (const std::string& path : vanished) {
        auto record = state.files.find(path);
        if (record == state.files.end()) continue;
        auto outcome = engine.client.store_tombstone(record->second.blob_id, record->second.rev);
        if (!outcome) {
            report.errors.push_back(path + ": tombstone: " + outcome.error());
            continue;
        }
        forget(engine, state, path);
        if (outcome->is_stored()) report.deleted += 1;
    }
    return {};
}

Result<SyncReport> run_sync(const SyncContext& context, const Key& notebook_key, StateSaver save,
                            StampSaver save_stamp) {
    // A notebook folder that is missing or cannot be read would look empty, and every tracked
    // file would look deleted: stop before anything is sent.
    if (auto readable = notebook_folder_readable(context.notebook_root); !readable) return err(readable.error());

    SyncApiClient client = sync_api_client(context.api_base, context.device_token);
    const SyncKeys keys = derive_sync_keys(notebook_key);
    if (!save) {
        save = [&context](const SyncState& state) { return save_state(context.state_file, state); };
        if (!save_stamp) {
            save_stamp = [&context](uint64_t last_sync_ms) { return save_last_sync(context.state_file, last_sync_ms); };
        }
    }
    SyncEngine engine{client, context, keys, std::move(save), std::move(save_stamp)};

    SyncState state = load_state(context.state_file);
    SyncReport report;

    if (!state.first_sync_done) {
        if (auto pulled = pull_changes(engine, state, report, true); !pulled) return err(pulled.error());
        state.first_sync_done = true;
        engine.unsaved += 1;
        if (auto saved = save_if_changed(engine, state); !saved) return err(saved.error());
    }
    if (auto pushed = push_local_changes(engine, state, report); !pushed) return err(pushed.error());
    // Many uploads are kept before the second pull, so that a run stopped there need not
    // settle them again.
    if (auto saved = checkpoint(engine, state); !saved) return err(saved.error());
    if (auto pulled = pull_changes(engine, state, report, false); !pulled) return err(pulled.error());
    state.last_sync_ms = now_ms();
    if (engine.unsaved == 0 && engine.save_stamp) {
        if (auto saved = engine.save_stamp(state.last_sync_ms); !saved) return err(saved.error());
    } else {
        if (auto saved = engine.save(state); !saved) return err(saved.error());
    }
    return report;
}

}  // namespace orb::sync
