// The local versions a sync run deleted or wrote over: "sync-kept/<date key>/<notebook-relative
// path>" in the application-data folder (beside the state file), so that no deletion or
// version the service hands out, true or not, destroys a note's last local text. Files there
// are 0600 in 0700 folders, never in the notebook folder and never synced; a date folder older
// than kKeptDays is removed by a later run.
//
// "sync-kept" and every folder below it is used only when it is a folder of this user, opened
// without following a link; anything else there (a link, a file, another user's folder) is
// refused by a sentence naming it, and nothing is kept in it or removed from it. Each kept file
// is written as a new private file (a temporary, then renamed into place), never as a second
// name of the note.
//
// A second version of one path on one day is kept beside the first as "<stem> (2)<ext>", and so
// on up to kKeptVersionsPerDay names; after that the oldest but the day's first gives way. So
// sync-kept/ holds at most kKeptVersionsPerDay versions of a note a day, for kKeptDays days. A
// version that is there already (the same bytes) is not kept twice: each folder's index
// (".kept-index", the digest of what each name holds) names the one candidate, which one
// comparison confirms. Names that would not fit in a folder entry are cut; a folder of a note
// whose name a kept file holds already is taken as "<name> (2)" and so on.
#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace orb::sync {

inline constexpr const char* kKeptFolderName = "sync-kept";
inline constexpr int kKeptDays = 30;
inline constexpr size_t kKeptVersionsPerDay = 10;

// "sync-kept" beside the state file.
std::filesystem::path kept_folder(const std::filesystem::path& state_file);

// The local date key "YYYY-MM-DD" of `when`.
std::string local_date_key(std::time_t when);

// Keeps `local`, the note at `rel_path` that is about to be written over or deleted, as a copy
// of its own (complete once this returns, whatever then becomes of the note).
Status keep_before_replacing(const std::filesystem::path& state_file, const std::string& rel_path,
                             std::span<const uint8_t> local);

// Tests: how many bytes of kept versions were read back to compare them with a version to keep.
uint64_t kept_bytes_compared();

// Removes the date folders under "sync-kept/" older than kKeptDays at `now` (a link there is
// removed itself). An error names "sync-kept" when it is not a folder of this user.
Status prune_kept(const std::filesystem::path& state_file, std::time_t now);

}  // namespace orb::sync
