// The local versions a sync run deleted or wrote over: "sync-kept/<date key>/<notebook-relative
// path>" in the application-data folder (beside the state file), so that no deletion or
// version the service hands out, true or not, destroys a note's last local text. Files there
// are 0600 in 0700 folders, never in the notebook folder and never synced; a date folder older
// than kKeptDays is removed by a later run.
//
// A second version of one path on one day is kept beside the first as "<stem> (2)<ext>", and so
// on; a version that is there already (the same bytes) is not kept twice.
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

// "sync-kept" beside the state file.
std::filesystem::path kept_folder(const std::filesystem::path& state_file);

// The local date key "YYYY-MM-DD" of `when`.
std::string local_date_key(std::time_t when);

// Deletes a notebook note whose content is `local`, keeping it under "sync-kept/" (moved there
// when both lie on one file system, else copied and then removed). True when a note was
// removed, false when there was none; nothing is removed unless it was kept.
Result<bool> delete_keeping(const std::filesystem::path& notebook_root, const std::filesystem::path& state_file,
                            const std::string& rel_path, std::span<const uint8_t> local);

// A local version kept before it is written over.
class KeptVersion {
public:
    KeptVersion() = default;
    KeptVersion(std::filesystem::path path, bool linked) : path_(std::move(path)), linked_(linked) {}
    // Call once the write over the note is done (`replaced`) or failed: a second name of the
    // note is then made private, or taken back when the note stays as it was.
    void finish(bool replaced);

private:
    std::filesystem::path path_;
    bool linked_ = false;
};

// Keeps `local`, the note at `rel_path` that is about to be written over (a second name where
// both lie on one file system, else a copy).
Result<KeptVersion> keep_before_replacing(const std::filesystem::path& notebook_root,
                                          const std::filesystem::path& state_file, const std::string& rel_path,
                                          std::span<const uint8_t> local);

// Removes the date folders under "sync-kept/" older than kKeptDays at `now`.
void prune_kept(const std::filesystem::path& state_file, std::time_t now);

}  // namespace orb::sync
