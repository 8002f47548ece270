#include "sync/engine.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "sync/crypto.hpp"
#include "sync/envelope.hpp"
#include "sync/files.hpp"
#include "sync/kept.hpp"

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
    // Trying again cannot help (the blob does not open, or the local path can never take the
    // file), so the cursor passes it. Any other failure (a request, a write that may heal, a
    // deletion) holds the cursor.
    bool permanent = false;
    // The text begins with the note's path, which then stands in the report in place of the
    // blob id.
    bool names_path = false;
    // Not a failure to report: the change only waits (holding the cursor) for a later pull.
    bool quiet = false;
    // The change waits for the local note at this path; once the local pass could not settle
    // it, the change goes to SyncEngine::held_notes instead of holding the cursor, and
    // `held_text` (when any) says why in the report.
    std::string held_path;
    std::string held_text;
};

using ChangeResult = std::optional<ChangeFailure>;

ChangeFailure retryable(std::string text) { return ChangeFailure{std::move(text), false}; }
ChangeFailure permanent(std::string text) { return ChangeFailure{std::move(text), true}; }

// record_file_state with a hash already taken; counts the change for the next save and
// writes it to the journal.
void record(SyncEngine& engine, SyncState& state, const std::string& rel_path, uint64_t size, std::string sha256,
            uint64_t mtime_ms, const std::string& blob_id, uint64_t rev) {
    engine.uploads_in_doubt.by_blob.erase(blob_id);
    engine.unchecked_pulls.erase(rel_path);
    engine.unchecked_temps.erase(rel_path);
    engine.held_notes.erase(blob_id);
    if (!record_file_state(state, rel_path, size, std::move(sha256), mtime_ms, blob_id, rev)) return;
    engine.unsaved += 1;
    if (engine.journal) engine.journal->recorded(rel_path, state.files.at(rel_path));
}

void forget(SyncEngine& engine, SyncState& state, const std::string& rel_path) {
    auto entry = state.files.find(rel_path);
    if (entry == state.files.end()) return;
    engine.uploads_in_doubt.by_blob.erase(entry->second.blob_id);
    engine.unchecked_pulls.erase(rel_path);
    engine.unchecked_temps.erase(rel_path);
    engine.held_notes.erase(entry->second.blob_id);
    state.files.erase(entry);
    engine.unsaved += 1;
    if (engine.journal) engine.journal->forgotten(rel_path);
}

// True when the last request was answered with a failure (not with a success whose body could
// not be read, which may have stored what it carried).
bool refused_by_service(const SyncApiClient& client) {
    const long status = client.last_status();
    return status != 0 && (status < 200 || status > 299);
}

// An upload of `rel_path` was refused: the journal says that its record stays as it is.
void unchanged(SyncEngine& engine, const SyncState& state, const std::string& rel_path) {
    if (!engine.journal) return;
    auto entry = state.files.find(rel_path);
    if (entry == state.files.end()) {
        engine.journal->forgotten(rel_path);
    } else {
        engine.journal->recorded(rel_path, entry->second);
    }
}

// Opens a folder of the notebook (relative, "" for the notebook folder itself) without
// following links; -1 when it cannot be opened.
int open_notebook_folder(const std::filesystem::path& root, const std::string& folder) {
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    size_t start = 0;
    while (fd >= 0 && start < folder.size()) {
        size_t end = folder.find('/', start);
        if (end == std::string::npos) end = folder.size();
        const std::string segment = folder.substr(start, end - start);
        const int next = ::openat(fd, segment.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(fd);
        fd = next;
        start = end + 1;
    }
    return fd;
}

// The names of the conflict copies in a folder of the notebook (see SyncEngine::copy_names).
std::vector<std::string>& copy_names_in(SyncEngine& engine, const std::string& folder) {
    auto [names, added] = engine.copy_names.try_emplace(folder);
    if (!added) return names->second;
    const int fd = open_notebook_folder(engine.context.notebook_root, folder);
    if (fd < 0) return names->second;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return names->second;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name.find(kConflictMarker) != std::string_view::npos) names->second.emplace_back(name);
    }
    ::closedir(dir);
    return names->second;
}

// A conflict copy pulled into a folder whose copies were listed already joins the list.
void note_copy_name(SyncEngine& engine, const std::string& copy) {
    const size_t slash = copy.rfind('/');
    auto names = engine.copy_names.find(slash == std::string::npos ? "" : copy.substr(0, slash));
    if (names == engine.copy_names.end()) return;
    const std::string name = slash == std::string::npos ? copy : copy.substr(slash + 1);
    if (std::find(names->second.begin(), names->second.end(), name) == names->second.end()) names->second.push_back(name);
}

// True when `name` (in the folder of `rel_path`) is the name of a conflict copy of it, under
// any label and time.
bool is_copy_name_of(const std::string& rel_path, std::string_view name) {
    const size_t slash = rel_path.rfind('/');
    const size_t prefix = slash == std::string::npos ? 0 : slash + 1;
    // A short label, and one long enough that the name is cut (as a long note name is with
    // any label but a short one).
    for (const std::string& label : {std::string("x"), std::string(kMaxNameBytes, 'x')}) {
        const std::string pattern = conflict_name(rel_path, label, "\x01").substr(prefix);
        const std::string_view head =
            std::string_view(pattern).substr(0, pattern.find(kConflictMarker) + kConflictMarker.size());
        const std::string_view tail = std::string_view(pattern).substr(pattern.find('\x01') + 1);
        if (name.size() >= head.size() + tail.size() && name.starts_with(head) && name.ends_with(tail)) return true;
    }
    return false;
}

// True when a conflict copy of `rel_path` (under any label and time) holds exactly `content`.
// A conflict is settled in two steps, the copy of one side and then the note's own write (this
// side's upload over the service's version, or the service's side written here); a run killed
// between them leaves a copy whose text the note, or the service under the note's path, still
// holds. What such a copy holds is kept: the note's deletion loses nothing, and the note
// must not end beside a copy of its own text.
bool held_by_copy(SyncEngine& engine, const std::string& rel_path, std::span<const uint8_t> content) {
    const size_t slash = rel_path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : rel_path.substr(0, slash);
    const std::string prefix = folder.empty() ? "" : folder + "/";
    for (const std::string& name : copy_names_in(engine, folder)) {
        if (!is_copy_name_of(rel_path, name)) continue;
        auto held = read_notebook_file(engine.context.notebook_root, prefix + name);
        if (held && std::equal(held->begin(), held->end(), content.begin(), content.end())) return true;
    }
    return false;
}

// How the run's write over `rel_path` or its deletion meets a save that landed after the run
// read the note (`expect_sha256`: what it read, empty for no note): the save becomes a conflict
// copy under this device's label, which the next run uploads as a new file.
PulledWrite checked_write(SyncEngine& engine, const SyncState& state, const std::string& rel_path,
                          std::string expect_sha256, std::string* copied) {
    PulledWrite how;
    how.checked = true;
    how.expect_sha256 = std::move(expect_sha256);
    how.copy_name = [&engine, &state, rel_path] {
        return free_conflict_name(engine.context.notebook_root, state.files, rel_path, engine.context.device_name);
    };
    how.copied_to = copied;
    return how;
}

void landed_save_kept(SyncEngine& engine, SyncReport& report, const std::string& copy) {
    note_copy_name(engine, copy);
    report.conflicts += 1;
}

// Deletes the note `rel_path` that held `local` when the run read it: kept under "sync-kept/"
// first, then moved aside and checked (see remove_notebook_file_checked). True when a note was
// removed, false when there was none; nothing is removed unless it was kept. The conflict copy
// of a landed save goes to `landed` when given (the caller then notes it), else it is noted here.
Result<bool> delete_checked(SyncEngine& engine, const SyncState& state, SyncReport& report, const std::string& rel_path,
                            std::span<const uint8_t> local, std::vector<std::string>* landed = nullptr) {
    const SyncContext& ctx = engine.context;
    if (auto kept = keep_before_replacing(ctx.state_file, rel_path, local); !kept) return err(kept.error());
    std::string copied;
    const PulledWrite how = checked_write(engine, state, rel_path, sha256_hex(local), &copied);
    io_step("kept move");
    auto removed = remove_notebook_file_checked(ctx.notebook_root, rel_path, how.expect_sha256, how.copy_name, &copied,
                                                [&](const std::string& aside) {
                                                    if (engine.journal) {
                                                        engine.journal->deleting(rel_path, PulledTemp{aside, 0, how.expect_sha256});
                                                    }
                                                });
    if (!copied.empty()) {
        if (landed != nullptr) {
            landed->push_back(copied);
        } else {
            landed_save_kept(engine, report, copied);
        }
    }
    return removed;
}

// Keeps `content` (this device's or the service's side of `rel_path`) as a conflict copy
// under `label` and uploads it. A copy of the same path, label and content that is there
// already (made by a run killed before it settled the path) is taken instead of a new one,
// and uploaded only when its record does not hold that content yet.
Status keep_conflict_copy(SyncEngine& engine, SyncState& state, SyncReport& report, const std::string& rel_path,
                          std::span<const uint8_t> content, const std::string& sha256, std::string_view label) {
    const SyncContext& ctx = engine.context;
    const size_t slash = rel_path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : rel_path.substr(0, slash);
    const std::string prefix = folder.empty() ? "" : folder + "/";
    // conflict_name around an empty time: the copies of this path and label begin with its
    // part before the time and end with its part after it.
    const std::string pattern = conflict_name(rel_path, label, "\x01").substr(prefix.size());
    const size_t mark = pattern.find('\x01');
    const std::string_view head = std::string_view(pattern).substr(0, mark);
    const std::string_view tail = std::string_view(pattern).substr(mark + 1);
    std::vector<std::string>& names = copy_names_in(engine, folder);
    for (const std::string& name : names) {
        if (name.size() < head.size() + tail.size() || !name.starts_with(head) || !name.ends_with(tail)) continue;
        const std::string copy = prefix + name;
        auto existing = read_notebook_file(ctx.notebook_root, copy);
        if (!existing || !std::equal(existing->begin(), existing->end(), content.begin(), content.end())) continue;
        auto tracked = state.files.find(copy);
        if (tracked != state.files.end() && tracked->second.sha256 == sha256) return {};
        const uint64_t base_rev = tracked != state.files.end() ? tracked->second.rev : 0;
        return push_file(engine, state, report, copy, content, file_mtime_ms(ctx.notebook_root / copy), base_rev, sha256);
    }
    // A name is free when nothing here holds it and the service holds no content under it:
    // another device may have made a copy of the same name (its label, the same minute) that
    // has not come here yet, which an upload of this copy would otherwise meet as a conflict
    // of copies and write over. (A request that fails leaves the name to the local check.)
    auto taken = [&](const std::string& name) {
        if (state.files.contains(name)) return true;
        struct stat st {};
        if (::fstatat(AT_FDCWD, (ctx.notebook_root / name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
        auto held = engine.client.fetch_blob(path_id(engine.keys.path_key, name));
        return held && held->has_value();
    };
    const std::string copy = conflict_name(rel_path, label, conflict_time_text(std::time(nullptr)), taken);
    if (copy.empty()) {
        return err("no free name for a conflict copy of " + rel_path + " (" + std::to_string(kConflictNameTries) +
                   " names tried), so both versions stay as they are until the next sync");
    }
    PulledWrite fresh;
    fresh.checked = true;  // a file that appeared at the name meanwhile is put back, not replaced
    auto written = write_pulled_file(ctx.notebook_root, copy, content, nullptr, {}, fresh);
    if (!written) return err(written.error());
    names.push_back(copy.substr(prefix.size()));
    return push_file(engine, state, report, copy, content, *written, 0, sha256);
}

// True when a failed read of a local note means there is no note at its path: nothing is there,
// or the path cannot hold a regular file (something else stands in its place, which is never
// opened, or on its way, or the file system refuses the name; a socket's open fails with
// ENXIO). Any other failure (no permission, a failing disk) says nothing of the note, which
// may be there and hold this device's work.
bool no_local_note(int errnum) {
    return errnum == ENOENT || errnum == EINVAL || errnum == ENXIO || is_lasting_write_error(errnum);
}

// A change that met a local note it could not read: the note stays as it is and the change
// waits for a run that can read it.
ChangeFailure held_by_unreadable_note(const std::string& path, const std::string& error) {
    ChangeFailure failure = retryable(path + ": " + error + "; the local file is kept and the change waits for the next sync");
    failure.names_path = true;
    failure.held_path = path;
    return failure;
}

ChangeResult handle_deleted(SyncEngine& engine, SyncState& state, SyncReport& report, const Change& change) {
    auto entry = std::find_if(state.files.begin(), state.files.end(),
                              [&](const auto& kv) { return kv.second.blob_id == change.blob_id; });
    auto doubt = engine.uploads_in_doubt.by_blob.find(change.blob_id);
    std::string path;
    if (entry != state.files.end()) {
        path = entry->first;
    } else if (doubt != engine.uploads_in_doubt.by_blob.end()) {
        path = doubt->second.path;
    } else {
        return std::nullopt;
    }
    if (in_sources(path)) {
        forget(engine, state, path);
        return std::nullopt;
    }
    int read_errno = 0;
    auto local = read_notebook_file(engine.context.notebook_root, path, &read_errno);
    if (!local) {
        // Already gone: the entry stays, and the local pass settles it.
        if (no_local_note(read_errno)) return std::nullopt;
        return held_by_unreadable_note(path, local.error());
    }
    const std::string local_hash = sha256_hex(*local);
    // Edited here since, or sent here and not yet known to have landed: an edit meets the
    // deletion as an edit.
    const bool synced = entry != state.files.end() && entry->second.sha256 == local_hash;
    if (!synced) return std::nullopt;
    // A deletion this device has answered already: it wrote the blob again over it.
    if (entry->second.rev > change.rev) return std::nullopt;
    auto removed = delete_checked(engine, state, report, path, *local);
    if (!removed) {
        ChangeFailure failure = retryable(path + ": " + removed.error());
        failure.names_path = true;
        failure.held_path = path;  // the note stays until it can be kept
        return failure;
    }
    forget(engine, state, path);
    engine.uploads_in_doubt.by_blob.erase(change.blob_id);
    if (*removed) report.deleted += 1;
    return std::nullopt;
}

// A pulled file whose path can never take it locally: the content goes to a conflict copy
// beside the blocked path (beside the file that stands where a folder must be, when that is
// what blocks it), which the local pass then uploads like any new file. Gives the error text.
std::string keep_blocked_content(const SyncContext& ctx, const SyncState& state, const std::string& path,
                                 std::span<const uint8_t> content, const std::string& failure) {
    const std::string blocker = blocking_parent(ctx.notebook_root, path);
    std::string copy = free_conflict_name(ctx.notebook_root, state.files, blocker.empty() ? path : blocker, kOtherDeviceLabel);
    if (copy.empty()) return path + ": " + failure + "; the pulled version could not be kept here (no free name for it)";
    if (!blocker.empty()) copy += path.substr(blocker.size());
    PulledWrite fresh;
    fresh.checked = true;
    if (auto kept = write_pulled_file(ctx.notebook_root, copy, content, nullptr, {}, fresh); !kept) {
        return path + ": " + failure + "; the pulled version could not be kept here (" + kept.error() + ")";
    }
    return path + ": " + failure + "; the pulled version is kept as " + copy;
}

// Removes the conflict copies of `rel_path` that hold exactly `content`, now the note's own
// text (kept under "sync-kept/" first, like any note a run deletes; a copy that cannot be
// kept stays). A run killed between a conflict's copy and the note's own write leaves such a
// copy once the service's version it holds comes to the note after all. The tombstone of a
// copy with a record goes out at once; one that fails leaves the record for the local pass.
void drop_copies_holding(SyncEngine& engine, SyncState& state, SyncReport& report, const std::string& rel_path,
                         std::span<const uint8_t> content) {
    const size_t slash = rel_path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : rel_path.substr(0, slash);
    const std::string prefix = folder.empty() ? "" : folder + "/";
    std::vector<std::string>& names = copy_names_in(engine, folder);
    std::vector<std::string> dropped;
    std::vector<std::string> landed;  // noted once the list is no longer walked
    std::erase_if(names, [&](const std::string& name) {
        if (!is_copy_name_of(rel_path, name)) return false;
        auto held = read_notebook_file(engine.context.notebook_root, prefix + name);
        if (!held || !std::equal(held->begin(), held->end(), content.begin(), content.end())) return false;
        auto removed = delete_checked(engine, state, report, prefix + name, *held, &landed);
        if (!removed || !*removed) return false;
        dropped.push_back(prefix + name);
        return true;
    });
    for (const std::string& copy : landed) landed_save_kept(engine, report, copy);
    for (const std::string& copy : dropped) {
        auto tracked = state.files.find(copy);
        if (tracked == state.files.end()) continue;
        auto outcome = engine.client.store_tombstone(tracked->second.blob_id, tracked->second.rev);
        if (!outcome || !outcome->is_stored()) continue;
        forget(engine, state, copy);
        report.deleted += 1;
    }
}

// Writes the service's version of a file and takes its record. The record it is to take is in
// the journal, with the temporary's name and inode, before the file is renamed into place, and
// the record itself once the rename's displaced file is checked (before the folder's flush): a
// run killed at any point after the rename still knows the file as the service's, not as an
// edit made here, even when the note is deleted before the next run. `replacing` is the local
// note the write goes over, as the run read it, when there is one: unless it holds the same
// content, it is kept first (see kept.hpp), and not written over when it cannot be. A save
// that landed after that read is kept as a conflict copy (see PulledWrite). A conflict copy of
// the path that holds the same content is removed once the file is in place (see
// drop_copies_holding).
Result<uint64_t> write_pulled(SyncEngine& engine, SyncState& state, SyncReport& report, const std::string& rel_path,
                              std::span<const uint8_t> content, const std::string& sha256, const std::string& blob_id,
                              uint64_t rev, int* errnum = nullptr,
                              std::optional<std::span<const uint8_t>> replacing = std::nullopt) {
    if (replacing && !std::equal(replacing->begin(), replacing->end(), content.begin(), content.end())) {
        if (auto kept = keep_before_replacing(engine.context.state_file, rel_path, *replacing); !kept) {
            if (errnum != nullptr) *errnum = 0;
            return err(kept.error());
        }
    }
    std::string copied;
    PulledWrite how = checked_write(engine, state, rel_path, replacing ? sha256_hex(*replacing) : std::string(), &copied);
    how.before_rename = [&](const std::string& temp, uint64_t ino) {
        if (engine.journal) {
            engine.journal->pulling(rel_path, FileState{0, content.size(), sha256, blob_id, rev},
                                    PulledTemp{temp, ino, how.expect_sha256});
        }
    };
    how.gave_up = [&] { unchanged(engine, state, rel_path); };
    auto written = write_pulled_file(
        engine.context.notebook_root, rel_path, content, errnum,
        [&](uint64_t mtime_ms) { record(engine, state, rel_path, content.size(), sha256, mtime_ms, blob_id, rev); }, how);
    if (!copied.empty()) landed_save_kept(engine, report, copied);
    if (!written) return written;
    if (is_conflict_copy(rel_path)) {
        note_copy_name(engine, rel_path);
    } else {
        drop_copies_holding(engine, state, report, rel_path, content);
    }
    return written;
}

// A local deletion of `rel_path` that the service refused: it holds another version. That
// version comes here now, not from the feed, whose entry for it the cursor may have passed
// already (a pull that meets a note edited here leaves it to the local pass, and that note's
// upload may have failed or been cut off before the user deleted it): another device's edit
// meets the deletion as an edit. When a conflict copy here holds that version's text (see
// held_by_copy), the user deleted the note with that text before them, and the deletion is
// sent again over it instead. A request that fails keeps the record, for the next run.
// Failures go into the report.
void settle_refused_deletion(SyncEngine& engine, SyncState& state, SyncReport& report, const std::string& rel_path) {
    const SyncContext& ctx = engine.context;
    const std::string blob_id = state.files.at(rel_path).blob_id;
    auto failed = [&](const std::string& error) { report.errors.push_back(rel_path + ": tombstone: " + error); };
    auto fetched = engine.client.fetch_blob(blob_id);
    if (!fetched) return failed(fetched.error());
    // Deleted there too; or not a version of this note, which the pull reports.
    std::optional<OpenedEnvelope> opened;
    if (fetched->has_value()) {
        if (auto read = open_envelope(engine.keys.content_key, blob_id, (*fetched)->bytes)) opened = std::move(read).value();
    }
    if (!opened || opened->header.path != rel_path) return forget(engine, state, rel_path);
    const uint64_t rev = (*fetched)->rev;
    const Bytes& content = opened->content;
    if (held_by_copy(engine, rel_path, content)) {
        auto again = engine.client.store_tombstone(blob_id, rev);
        if (!again) return failed(again.error());
        // Refused again: a write since, which the feed shows after this run's pulls.
        forget(engine, state, rel_path);
        if (again->is_stored()) report.deleted += 1;
        return;
    }
    // A note put at the path since the scan is left alone: the next run sends it as a new one,
    // which meets this version under the revision check.
    int read_errno = 0;
    if (auto local = read_notebook_file(ctx.notebook_root, rel_path, &read_errno); local || !no_local_note(read_errno)) {
        return forget(engine, state, rel_path);
    }
    int errnum = 0;
    auto written = write_pulled(engine, state, report, rel_path, content, opened->header.sha256, blob_id, rev, &errnum);
    if (written) {
        report.pulled += 1;
    } else if (!is_lasting_write_error(errnum)) {
        report.errors.push_back(rel_path + ": " + written.error());
    } else {
        forget(engine, state, rel_path);
        report.errors.push_back(keep_blocked_content(ctx, state, rel_path, content, written.error()));
    }
}

ChangeResult handle_changed(SyncEngine& engine, SyncState& state, SyncReport& report, const Change& change,
                            bool first_sync) {
    const SyncContext& ctx = engine.context;
    auto fetched = engine.client.fetch_blob(change.blob_id);
    if (!fetched) {
        if (!is_valid_blob_id(change.blob_id) || is_body_too_large(fetched.error())) return permanent(fetched.error());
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

    std::optional<std::span<const uint8_t>> replacing;  // the local note, once read
    auto write_incoming = [&]() -> ChangeResult {
        int errnum = 0;
        auto written = write_pulled(engine, state, report, path, content, content_sha, change.blob_id, rev, &errnum, replacing);
        if (written) {
            report.pulled += 1;
            return std::nullopt;
        }
        // Once the path is known, the failure names it (the blob id tells the user nothing).
        ChangeFailure failure = is_lasting_write_error(errnum)
                                    ? permanent(keep_blocked_content(ctx, state, path, content, written.error()))
                                    : retryable(path + ": " + written.error());
        failure.names_path = true;
        // A write that may heal (or a local version that could not be kept first) waits for
        // this note alone once the local pass is over.
        if (!failure.permanent) failure.held_path = path;
        return failure;
    };

    int read_errno = 0;
    auto local = read_notebook_file(ctx.notebook_root, path, &read_errno);
    if (!local) {
        // A tracked note that is gone was deleted here: the local pass sends its deletion, and
        // the change waits for the pull after it (where it meets an edit of another device's
        // that was newer, once the service refused the deletion).
        if (read_errno == ENOENT && state.files.contains(path)) {
            ChangeFailure waits = retryable({});
            waits.quiet = true;
            waits.held_path = path;
            return waits;
        }
        if (no_local_note(read_errno)) return write_incoming();
        return held_by_unreadable_note(path, local.error());
    }
    replacing = std::span<const uint8_t>(*local);

    const std::string local_hash = sha256_hex(*local);
    if (local_hash == content_sha) {
        record(engine, state, path, content.size(), content_sha, file_mtime_ms(ctx.notebook_root / path),
               change.blob_id, rev);
        return std::nullopt;
    }

    auto entry = state.files.find(path);
    if (entry != state.files.end() && entry->second.sha256 == local_hash) return write_incoming();
    // Edited here since the last sync (or sent, and not known to have landed): the local pass
    // settles it against the service's version (and should its upload fail and the note then be
    // deleted here, the refused deletion brings this version: see settle_refused_deletion).
    if (entry != state.files.end()) return std::nullopt;
    // A note made here that the service holds too: the local pass settles it the same way, but
    // nothing here would remember this version should that fail and the note then go. The
    // change waits (holding the cursor) until the note is settled or gone.
    if (!first_sync) {
        ChangeFailure waits = retryable({});
        waits.quiet = true;
        waits.held_path = path;
        // (An upload that failed says so itself; a note too large to upload is said here.)
        if (local->size() > kMaxSyncedFileSize) {
            waits.held_text = path + ": larger than " + std::to_string(kMaxSyncedFileSize) +
                              " bytes here, so it is not synced, and another device's version of it waits on the "
                              "service until this one is smaller or gone";
        }
        return waits;
    }

    const std::string starter = content_hash(*local);
    if (std::find(ctx.starter_hashes.begin(), ctx.starter_hashes.end(), starter) != ctx.starter_hashes.end()) {
        return write_incoming();
    }
    if (is_conflict_copy(path)) return write_incoming();

    if (auto kept = keep_conflict_copy(engine, state, report, path, *local, local_hash, ctx.device_name); !kept) {
        return retryable(kept.error());
    }
    report.conflicts += 1;
    return write_incoming();
}

// A change of this device's own in the feed: when it is to a blob whose upload a killed run
// sent without getting the answer, past the revision that upload was sent over, it is that
// upload (this device wrote nothing else there since), and the record takes it.
void settle_upload_in_doubt(SyncEngine& engine, SyncState& state, const Change& change) {
    auto found = engine.uploads_in_doubt.by_blob.find(change.blob_id);
    if (found == engine.uploads_in_doubt.by_blob.end() || change.deleted || change.rev <= found->second.file.rev) return;
    const UploadInDoubt upload = found->second;
    auto tracked = state.files.find(upload.path);
    if (tracked != state.files.end() && tracked->second.rev >= change.rev) {
        engine.uploads_in_doubt.by_blob.erase(found);
        return;
    }
    record(engine, state, upload.path, upload.file.size, upload.file.sha256, upload.file.mtime_ms, change.blob_id,
           change.rev);
}

// True when the notebook folder can be opened as a folder; else the system's text.
Status notebook_folder_readable(const std::filesystem::path& root) {
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return err(os_error_text(errno));
    ::close(fd);
    return {};
}

// The state was written: the journal starts anew, with the uploads still in doubt and the
// pulled files not checked yet.
void journal_saved(SyncEngine& engine) {
    if (!engine.journal) return;
    engine.journal->clear();
    for (const auto& [blob_id, upload] : engine.uploads_in_doubt.by_blob) {
        engine.journal->uploading(upload.path, upload.file);
    }
    for (const auto& [path, file] : engine.unchecked_pulls) {
        if (auto temp = engine.unchecked_temps.find(path); temp != engine.unchecked_temps.end()) {
            engine.journal->pulling(path, file, temp->second);
        } else {
            engine.journal->pulling(path, file);
        }
    }
    for (const auto& [blob_id, held] : engine.held_notes) engine.journal->waiting(held.path, held.change);
}

// What becomes of a change of another device's once handled; true when the cursor must stop
// before it. A change that waits for a local note the local pass could not settle goes to the
// held notes (the journal hears of it when it is new there) and the cursor passes it.
bool take_outcome(SyncEngine& engine, SyncReport& report, const Change& change, const ChangeResult& failure) {
    auto say = [&](std::string line) {
        if (engine.pull_errors.insert(line).second) report.errors.push_back(std::move(line));
    };
    auto held = engine.held_notes.find(change.blob_id);
    // (A note known to wait since an earlier run holds no cursor again, not even before the
    // local pass.)
    const bool waits = failure && !failure->held_path.empty() && (engine.local_pass_done || held != engine.held_notes.end());
    if (held != engine.held_notes.end() && (!failure || (failure->permanent && !waits))) {
        if (engine.journal) engine.journal->waiting_over(held->second.path);
        engine.held_notes.erase(held);
    }
    if (!failure) return false;
    if (waits) {
        HeldChange next{failure->held_path, change};
        if (held == engine.held_notes.end() || held->second != next) {
            if (engine.journal) engine.journal->waiting(next.path, next.change);
            engine.held_notes.insert_or_assign(change.blob_id, std::move(next));
        }
        if (!failure->quiet) {
            say("pull " + failure->text);
        } else if (!failure->held_text.empty()) {
            say("pull " + failure->held_text);
        }
        return false;
    }
    if (failure->quiet) return true;
    say("pull " + (failure->names_path ? "" : change.blob_id + ": ") + failure->text);
    return !failure->permanent;
}

// The changes that wait for their notes and that this run's feed did not bring again: each
// blob is looked at once more (a deletion needs no request), and what can be settled now is.
void recheck_held_notes(SyncEngine& engine, SyncState& state, SyncReport& report) {
    std::vector<Change> waiting;
    for (const auto& [blob_id, held] : engine.held_notes) {
        if (!engine.met_blobs.contains(blob_id)) waiting.push_back(held.change);
    }
    for (const Change& change : waiting) {
        engine.met_blobs.insert(change.blob_id);
        ChangeResult failure = change.deleted ? handle_deleted(engine, state, report, change)
                                              : handle_changed(engine, state, report, change, false);
        (void)take_outcome(engine, report, change, failure);
    }
}

}  // namespace

Status save_if_changed(SyncEngine& engine, const SyncState& state) {
    if (engine.unsaved == 0) return {};
    if (auto saved = engine.save(state); !saved) return saved;
    engine.unsaved = 0;
    journal_saved(engine);
    return {};
}

Status checkpoint(SyncEngine& engine, const SyncState& state) {
    if (engine.unsaved * kCheckpointShare < state.files.size()) return {};
    return save_if_changed(engine, state);
}

Status push_file(SyncEngine& engine, SyncState& state, SyncReport& report, const std::string& rel_path,
                 std::span<const uint8_t> content, uint64_t mtime_ms, uint64_t base_rev, std::string_view sha256,
                 SealedFile* sealed_already) {
    const SyncContext& ctx = engine.context;
    // One hash of the content serves every envelope and record below.
    const std::string hash = sha256.empty() ? sha256_hex(content) : std::string(sha256);
    SealedFile sealed =
        sealed_already ? std::move(*sealed_already) : seal_file(engine.keys, rel_path, content, mtime_ms, hash);
    const std::string& blob_id = sealed.identifier;
    auto keep_local = [&](uint64_t rev) { record(engine, state, rel_path, content.size(), hash, mtime_ms, blob_id, rev); };
    // A run killed before the answer leaves its rerun to learn from the feed whether it landed.
    auto sending = [&](uint64_t over_rev) {
        if (engine.journal) engine.journal->uploading(rel_path, FileState{mtime_ms, content.size(), hash, blob_id, over_rev});
    };
    // An upload the service answered with a failure was not stored: nothing is in doubt.
    auto failed = [&](const std::string& error) -> Status {
        if (refused_by_service(engine.client)) unchanged(engine, state, rel_path);
        return err(error);
    };

    sending(base_rev);
    auto first = engine.client.store_blob(blob_id, base_rev, sealed.envelope);
    if (!first) return failed(first.error());
    if (first->is_stored()) {
        keep_local(first->rev);
        report.pushed += 1;
        return {};
    }
    const uint64_t refused_rev = first->rev;
    // Refused under the revision check: this upload is not in doubt either.
    unchanged(engine, state, rel_path);

    auto fetched = engine.client.fetch_blob(blob_id);
    if (!fetched) {
        report.conflicts += 1;
        return err(fetched.error());
    }

    if (!fetched->has_value()) {
        // A copy here holds this very text already (see held_by_copy): the service's deletion
        // goes through, as it would have had the note's own write not been cut off, and the
        // text stays in the copy (the note itself is kept under "sync-kept/" too).
        if (!is_conflict_copy(rel_path) && held_by_copy(engine, rel_path, content)) {
            auto removed = delete_checked(engine, state, report, rel_path, content);
            if (!removed) return err(removed.error());
            forget(engine, state, rel_path);
            if (*removed) report.deleted += 1;
            return {};
        }
        report.conflicts += 1;
        // The service holds a deletion: write over it with the revision it named.
        SealedFile again = seal_file(engine.keys, rel_path, content, mtime_ms, hash);
        sending(refused_rev);
        auto stored = engine.client.store_blob(blob_id, refused_rev, again.envelope);
        if (!stored) return failed(stored.error());
        if (stored->is_conflict()) {
            unchanged(engine, state, rel_path);
            return err(kPushOverTombstoneRacedText);
        }
        keep_local(stored->rev);
        report.pushed += 1;
        return {};
    }

    const uint64_t service_rev = (*fetched)->rev;
    auto opened = open_envelope(engine.keys.content_key, blob_id, (*fetched)->bytes);
    if (!opened) {
        report.conflicts += 1;
        return err(opened.error());
    }
    const Bytes& theirs = opened->content;
    // The envelope opened only because its content matches this hash.
    const std::string& theirs_hash = opened->header.sha256;

    // The service already holds this very content (an upload whose answer was lost, or a run
    // killed before it saved): no conflict, only the revision to take over.
    if (std::equal(theirs.begin(), theirs.end(), content.begin(), content.end())) {
        keep_local(service_rev);
        return {};
    }
    report.conflicts += 1;

    const bool copy_allowed = !is_conflict_copy(rel_path);
    if (opened->header.mtime_ms < mtime_ms) {
        // This side is newer: it stays at the path; the service's side becomes the copy.
        if (copy_allowed) {
            if (auto kept = keep_conflict_copy(engine, state, report, rel_path, theirs, theirs_hash, kOtherDeviceLabel);
                !kept) {
                return kept;
            }
        }
        SealedFile again = seal_file(engine.keys, rel_path, content, mtime_ms, hash);
        sending(service_rev);
        auto stored = engine.client.store_blob(blob_id, service_rev, again.envelope);
        if (!stored) return failed(stored.error());
        if (stored->is_conflict()) {
            unchanged(engine, state, rel_path);
            return err(kPushConflictRacedText);
        }
        keep_local(stored->rev);
        report.pushed += 1;
        return {};
    }

    // The service's side is newer or as new: it takes the path; this side becomes the copy.
    if (copy_allowed) {
        if (auto kept = keep_conflict_copy(engine, state, report, rel_path, content, hash, ctx.device_name); !kept) {
            return kept;
        }
    }
    auto written = write_pulled(engine, state, report, rel_path, theirs, theirs_hash, blob_id, service_rev, nullptr, content);
    if (!written) return err(written.error());
    return {};
}

Status pull_changes(SyncEngine& engine, SyncState& state, SyncReport& report, bool first_sync) {
    // Where the next page starts. It runs ahead of the state's cursor once a change failed in
    // a way that may heal: the saved cursor then stays before that change for the next run.
    uint64_t fetch_cursor = state.cursor;
    bool held = false;
    for (size_t pages = 0;; ++pages) {
        if (pages == engine.max_feed_pages) {
            (void)save_if_changed(engine, state);
            return err("the change feed did not end after " + std::to_string(pages) +
                       " pages; the next sync goes on from here");
        }
        auto page = engine.client.fetch_changes(fetch_cursor);
        if (!page) {
            // What the pages before brought stays for the next run (the feed's text is the answer).
            (void)save_if_changed(engine, state);
            return err(page.error());
        }
        if (!state.device_id && page->device_id) {
            state.device_id = page->device_id;
            engine.unsaved += 1;
        }
        if (page->changes.empty()) return {};

        const uint64_t page_start = fetch_cursor;
        const uint64_t cursor_before = state.cursor;
        auto is_own = [&](const Change& change) {
            return state.device_id && change.device_id && *state.device_id == *change.device_id;
        };
        const bool others = !std::all_of(page->changes.begin(), page->changes.end(), is_own);
        // Handling other devices' changes takes long (each is a download and a write): what
        // waits to be saved (this run's uploads, say) is kept before, so that a run stopped
        // there need not settle it again. Pages of this device's own uploads read back fast;
        // a run stopped there loses no data (the next run finds its uploads on the service).
        if (others) {
            if (auto saved = checkpoint(engine, state); !saved) return saved;
        }
        for (const Change& change : page->changes) {
            if (is_own(change)) {
                settle_upload_in_doubt(engine, state, change);
            } else {
                engine.met_blobs.insert(change.blob_id);
                ChangeResult failure = change.deleted ? handle_deleted(engine, state, report, change)
                                                      : handle_changed(engine, state, report, change, first_sync);
                // A change held in the first pull of a run is met again by the second (its
                // failure is reported once).
                if (take_outcome(engine, report, change, failure)) held = true;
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

namespace {

std::atomic<uint64_t> prepared_twice{0};

// A candidate of the local pass as the upload needs it: read, hashed and (unless its content
// matches the record) sealed.
struct PreparedFile {
    const ScannedFile* file = nullptr;
    Result<Bytes> bytes = Bytes{};
    int read_errno = 0;
    std::string hash;
    std::optional<SealedFile> sealed;
};

// Prepares the candidates in order on a worker thread, a few files ahead of the uploads: the
// reading, hashing and sealing of the next files overlap the current request, while the
// requests themselves still go out one after another from the run's thread. The worker only
// reads notebook files and the hashes copied here; it never touches the state.
//
// The worker runs at the system's idle priority, so that it only takes processor time no
// other thread wants: on a machine with few cores it would otherwise hold up the requests it
// is meant to hide behind (by about half of their time, as measured). When it has fallen
// behind, the run's thread prepares the next file itself; a worker that gets no time at all
// therefore never stops a run. The worker's copy of such a file, if it was working on it,
// is dropped (and counted in files_prepared_twice()).
class FilePreparer {
public:
    // At most this many prepared files wait (each holds its content and its envelope). The
    // worker fills the queue up and sleeps until half of it is taken, so that on a busy
    // machine it is woken once per batch rather than once per file.
    static constexpr size_t kAhead = 16;

    FilePreparer(const SyncContext& ctx, const SyncKeys& keys, std::vector<const ScannedFile*> files,
                 std::vector<std::string> known_hashes)
        : keys_(keys),
          files_(std::move(files)),
          known_(std::move(known_hashes)),
          reader_(ctx.notebook_root),
          worker_reader_(ctx.notebook_root) {
        if (files_.size() < 2) return;
        try {
            // The run's thread prepares the first file itself while the worker starts on the
            // second.
            first_here_ = true;
            taken_ = 1;
            worker_ = std::thread([this] { work(); });
        } catch (const std::system_error&) {
            // No thread to be had: the files are prepared one by one as they are taken.
            first_here_ = false;
            taken_ = 0;
        }
    }
    ~FilePreparer() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        changed_.notify_all();
        if (worker_.joinable()) worker_.join();
    }
    FilePreparer(const FilePreparer&) = delete;
    FilePreparer& operator=(const FilePreparer&) = delete;

    size_t size() const { return files_.size(); }

    // The next file in candidate order.
    PreparedFile next() {
        if (first_here_) {
            first_here_ = false;
            return prepare(0, reader_);
        }
        std::unique_lock lock(mu_);
        if (ready_.empty()) {
            const size_t i = taken_++;
            lock.unlock();
            return prepare(i, reader_);
        }
        PreparedFile out = std::move(ready_.front());
        ready_.pop_front();
        ++taken_;
        const bool wake = ready_.size() == kAhead / 2;
        lock.unlock();
        if (wake) changed_.notify_all();
        return out;
    }

private:
    PreparedFile prepare(size_t i, NotebookFileReader& reader) const {
        PreparedFile out = read(i, reader);
        finish(out, i);
        return out;
    }

    PreparedFile read(size_t i, NotebookFileReader& reader) const {
        PreparedFile out;
        out.file = files_[i];
        out.bytes = reader.read(out.file->path, &out.read_errno);
        return out;
    }

    // Hashes the content read and seals it unless it matches the record.
    void finish(PreparedFile& out, size_t i) const {
        if (!out.bytes) return;
        out.hash = sha256_hex(*out.bytes);
        if (out.hash != known_[i]) out.sealed = seal_file(keys_, out.file->path, *out.bytes, out.file->mtime_ms, out.hash);
    }

    // Whether file `i` is the next the queue wants (rather than taken by the run's thread).
    bool is_next(size_t i) {
        std::lock_guard lock(mu_);
        return i == taken_ + ready_.size();
    }

    void work() {
        sched_param idle{};
        (void)pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle);  // without it, only slower
        for (size_t i = 0;; ++i) {
            {
                std::unique_lock lock(mu_);
                if (ready_.size() >= kAhead) changed_.wait(lock, [&] { return stop_ || ready_.size() <= kAhead / 2; });
                if (stop_) return;
                // The queue holds the files from `taken_` on without a gap: the next one is
                // the first after it.
                i = std::max(i, taken_ + ready_.size());
                if (i >= files_.size()) return;
            }
            PreparedFile prepared = read(i, worker_reader_);
            const bool hashing = static_cast<bool>(prepared.bytes);
            // Taken by the run's thread while it was read, the file is given up.
            if (hashing && !is_next(i)) continue;
            finish(prepared, i);
            std::lock_guard lock(mu_);
            if (i == taken_ + ready_.size()) {
                ready_.push_back(std::move(prepared));
            } else if (hashing) {
                prepared_twice.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }

    const SyncKeys& keys_;
    const std::vector<const ScannedFile*> files_;
    const std::vector<std::string> known_;  // the record's sha256 per file, empty when untracked
    NotebookFileReader reader_;             // the run's thread's
    NotebookFileReader worker_reader_;      // the worker's
    std::mutex mu_;
    std::condition_variable changed_;
    std::deque<PreparedFile> ready_;  // the files from taken_ on, in order
    size_t taken_ = 0;                // how many files next() gave out or is preparing itself
    bool first_here_ = false;         // the run's thread prepares the first file (its own)
    bool stop_ = false;
    std::thread worker_;
};

}  // namespace

uint64_t files_prepared_twice() { return prepared_twice.load(std::memory_order_relaxed); }

Status push_local_changes(SyncEngine& engine, SyncState& state, SyncReport& report) {
    auto scan = scan_notebook(engine.context.notebook_root);
    if (!scan) return err(scan.error());
    return push_local_changes(engine, state, report, *scan);
}

Status push_local_changes(SyncEngine& engine, SyncState& state, SyncReport& report, const NotebookScan& scan) {
    const SyncContext& ctx = engine.context;
    remove_leftover_temporaries(ctx.notebook_root, scan);
    for (const auto& rel : scan.oversized) {
        report.errors.push_back(rel + ": larger than " + std::to_string(kMaxSyncedFileSize) + " bytes, not synced");
    }
    for (const auto& [rel, reason] : scan.unsyncable) report.errors.push_back(rel + ": " + reason + ", not synced");
    for (const auto& rel : scan.unreadable_folders) {
        report.errors.push_back(rel + ": the folder cannot be read, its files are not synced");
    }

    // The files that may have changed; the others match their records and are done.
    std::vector<const ScannedFile*> candidates;
    std::vector<std::string> known_hashes;
    size_t tracked_seen = 0;
    for (const ScannedFile& file : scan.files) {
        auto record = state.files.find(file.path);
        if (record == state.files.end()) {
            candidates.push_back(&file);
            known_hashes.emplace_back();
            continue;
        }
        ++tracked_seen;
        if (record->second.mtime_ms != file.mtime_ms || record->second.size != file.size) {
            candidates.push_back(&file);
            known_hashes.push_back(record->second.sha256);
        }
    }

    // Only records that existed before the uploads can have vanished (a conflict copy written
    // during this pass is not in the scan, yet it is there), so they are picked now. When the
    // scan met every record, none did.
    std::vector<std::string> vanished;
    if (tracked_seen < state.files.size()) {
        std::set<std::string> scanned;
        for (const ScannedFile& file : scan.files) scanned.insert(file.path);
        for (auto& [path, record] : vanished_files(state.files, scanned, scan.unreadable_folders)) {
            vanished.push_back(std::move(path));
        }
    }

    FilePreparer prepared(ctx, engine.keys, std::move(candidates), std::move(known_hashes));
    for (size_t i = 0; i < prepared.size(); ++i) {
        PreparedFile next = prepared.next();
        const ScannedFile* file = next.file;
        if (!next.bytes) {
            // Gone since the scan: nothing to say. Anything else is tried again next run.
            if (next.read_errno != ENOENT) report.errors.push_back(file->path + ": " + next.bytes.error() + ", not synced");
            continue;
        }
        auto record = state.files.find(file->path);
        if (record != state.files.end() && record->second.sha256 == next.hash) {
            record->second.mtime_ms = file->mtime_ms;
            record->second.size = file->size;
            engine.unsaved += 1;
            continue;
        }
        const uint64_t base_rev = record != state.files.end() ? record->second.rev : 0;
        if (auto pushed = push_file(engine, state, report, file->path, *next.bytes, file->mtime_ms, base_rev, next.hash,
                                    next.sealed ? &*next.sealed : nullptr);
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
        if (outcome->is_conflict()) {
            settle_refused_deletion(engine, state, report, path);
            continue;
        }
        forget(engine, state, path);
        report.deleted += 1;
    }
    return {};
}

Result<SyncReport> run_sync(const SyncContext& context, const Key& notebook_key, StateSaver save,
                            StampSaver save_stamp) {
    // A notebook folder that is missing or cannot be read would look empty, and every tracked
    // file would look deleted: stop before anything is sent.
    if (auto readable = notebook_folder_readable(context.notebook_root); !readable) return err(readable.error());
    if (auto usable = check_state_files(context.state_file); !usable) return err(usable.error());

    SyncApiClient client = sync_api_client(context.api_base, context.device_token);
    const SyncKeys keys = derive_sync_keys(notebook_key);
    if (!save) {
        save = [&context](const SyncState& state) { return save_run_state(context.state_file, state); };
        if (!save_stamp) {
            save_stamp = [&context](uint64_t last_sync_ms) { return save_last_sync(context.state_file, last_sync_ms); };
        }
    }
    SyncEngine engine{client, context, keys, std::move(save), std::move(save_stamp)};
    StateJournal journal(context.state_file);

    // The folder is scanned while the state loads: the two take about the same time, and a
    // run that changes nothing is little more than both.
    auto early_scan = std::async(std::launch::async | std::launch::deferred,
                                 [&context] { return scan_notebook(context.notebook_root); });
    SyncState state = load_state(context.state_file);
    const Status pruned = prune_kept(context.state_file, std::time(nullptr));
    // What a run killed before its save had pulled and uploaded is this device's own.
    engine.unsaved += fold_journal(context.state_file, context.notebook_root, state, &engine.uploads_in_doubt,
                                   &engine.unchecked_pulls, &engine.unchecked_temps, context.device_name,
                                   &engine.held_notes);
    engine.journal = &journal;
    Result<NotebookScan> scan = early_scan.get();
    // Nor is anything pulled into a notebook folder whose entries cannot be examined.
    if (!scan) return err(scan.error());
    SyncReport report;
    if (!pruned) report.errors.push_back(pruned.error());

    // A first sync pulls before it uploads; so does a run after one killed with uploads in
    // doubt, so that the feed settles them before the local pass takes them for local edits.
    if (!state.first_sync_done || !engine.uploads_in_doubt.empty()) {
        const bool first_sync = !state.first_sync_done;
        if (auto pulled = pull_changes(engine, state, report, first_sync); !pulled) return err(pulled.error());
        // The feed was read to its end: an upload it did not show never landed.
        engine.uploads_in_doubt.by_blob.clear();
        if (first_sync) {
            state.first_sync_done = true;
            engine.unsaved += 1;
        }
        if (auto saved = save_if_changed(engine, state); !saved) return err(saved.error());
        // The state file holds everything now and no upload is in doubt any more: the journal
        // starts anew (else every run whose uploads get no answer would add to it for good).
        journal_saved(engine);
        // Every file the pull wrote or deleted shows in the report (counted, or as an error
        // when it went wrong part-way): then the local pass needs the folder as it is now.
        const bool touched = report.pulled != 0 || report.deleted != 0 || report.pushed != 0 ||
                             report.conflicts != 0 || !report.errors.empty();
        if (touched) scan = scan_notebook(context.notebook_root);
    }
    if (!scan) return err(scan.error());
    if (auto pushed = push_local_changes(engine, state, report, *scan); !pushed) return err(pushed.error());
    engine.local_pass_done = true;
    // The uploads are saved with the cursor at the end of the second pull, or before it
    // handles another device's changes.
    if (auto pulled = pull_changes(engine, state, report, false); !pulled) return err(pulled.error());
    recheck_held_notes(engine, state, report);
    state.last_sync_ms = now_ms();
    if (engine.unsaved == 0 && engine.save_stamp) {
        if (auto saved = engine.save_stamp(state.last_sync_ms); !saved) return err(saved.error());
    } else {
        if (auto saved = engine.save(state); !saved) return err(saved.error());
        journal_saved(engine);
    }
    return report;
}

}  // namespace orb::sync
