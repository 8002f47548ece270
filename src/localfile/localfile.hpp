// Reading files and folders of the user's home folder on behalf of the page, and resolving
// paths to their canonical form.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/posix_io.hpp"
#include "platform/result.hpp"

namespace orb::localfile {

inline constexpr std::size_t kMaxFileBytes = 524288;   // 512 KB
inline constexpr std::size_t kBinaryProbeBytes = 1024;
inline constexpr std::size_t kMaxTextChars = 24000;

// $HOME, else $USERPROFILE, else "no home directory". Nothing about the folder is tested.
Result<std::filesystem::path> home_dir();

// The canonical form of `path` (links and "." / ".." resolved), as text; no other test.
Result<std::string> canonicalize_path(const std::string& path);

// The text of a file inside the home folder (at most 24000 characters), or the listing of
// a folder there; refuses hidden, outside, over-large and binary files.
Result<std::string> read_local_file(const std::string& path);

// The displayed names of a folder's entries, in the order the folder gives them: folders
// end in "/", names beginning with "." are left out, unreadable entries are skipped.
Result<std::vector<std::string>> list_directory_names(const std::filesystem::path& folder);

// "<strerror text> (os error N)"
using platform::os_error_text;

}  // namespace orb::localfile
