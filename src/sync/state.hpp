// The per-command sync context and the local sync state ("sync-state.json" in the
// application data folder).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/result.hpp"
#include "sync/records.hpp"

namespace orb::sync {

inline constexpr const char* kStateFileName = "sync-state.json";
// Beside the state file: the time of the last sync when only that changed since the state
// file was written, so that a run that changed nothing does not rewrite every record.
inline constexpr const char* kLastSyncFileName = "sync-last.json";
inline constexpr const char* kBlankNotebookText = "Set up your notebook folder before turning on sync.";

// Built fresh for one command call from its SyncArgs. Holds the device token: never log it.
struct SyncContext {
    std::string api_base;
    std::string device_token;
    std::filesystem::path notebook_root;  // orbelHome exactly as sent (surrounding blanks stay)
    std::filesystem::path state_file;
    std::string device_name;
    std::vector<std::string> starter_hashes;
};

// True when `orbel_home` is empty or only Unicode white space.
bool is_blank_notebook_folder(const std::string& orbel_home);

// Fails with kBlankNotebookText for a blank notebook folder, or with state_path's error.
Result<SyncContext> sync_context(const SyncArgs& args);

// app_data_dir()/sync-state.json ("unknown path" when the folder cannot be found). Does not
// create the folder.
Result<std::filesystem::path> state_path();

// The state in the file, or the default state when the file is missing, unreadable, not a
// regular file or not a valid SyncState. Never fails and never touches the file. A later time
// of the last sync in the "sync-last.json" beside it is taken over. The temporary files that
// saves killed before their rename left beside it ("sync-state.json.tmp-" or
// "sync-last.json.tmp-" and 8 characters of [0-9a-z], regular files last written before the
// load) are removed; each save removes them too.
SyncState load_state(const std::filesystem::path& state_file);

// "sync-last.json" in the state file's folder.
std::filesystem::path last_sync_path(const std::filesystem::path& state_file);

// The file's text: the SyncState pretty-printed with two-space indentation, no final newline.
std::string state_file_text(const SyncState& state);

// Creates the folder (0700), writes the whole text to a fresh temporary file beside the state
// file ("sync-state.json.tmp-" and random characters, 0600), flushes it to the disk, renames
// it over the state file and flushes the folder. On failure returns the operating system's
// text; the temporary file is gone and the previous state file stays as it was. Then removes
// "sync-last.json" (the state file holds its time now).
//
// It takes no lock: the writers below do.
Status save_state(const std::filesystem::path& state_file, const SyncState& state);

// Every writer of the state file in this process goes through one lock, held only for its
// load, change and save (never across a request):
//
// The setup commands and the acknowledgement: load, change, save.
Status update_state(const std::filesystem::path& state_file, const std::function<void(SyncState&)>& change);
// A sync run's save: the run never changes `recovery_acked`, so the value on disk (which the
// acknowledgement or a new recovery code may have changed since the run loaded it) is kept.
Status save_run_state(const std::filesystem::path& state_file, const SyncState& state);
// A sync run's save of the time of the last sync alone, to "sync-last.json" in the same way;
// the state file is not touched.
Status save_last_sync(const std::filesystem::path& state_file, uint64_t last_sync_ms);

// For tests: called by every save right before it renames its temporary file into place, with
// the temporary's path.
using StateSaveSeam = void (*)(const std::filesystem::path& temporary);
void set_state_save_seam(StateSaveSeam seam);

// Milliseconds since the Unix epoch; 0 when the clock lies before it.
uint64_t now_ms();

}  // namespace orb::sync
