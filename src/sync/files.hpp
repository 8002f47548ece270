// The notebook scan and the file rules that the pull and push passes share. Paths handed in
// and out are notebook-relative texts with "/" between segments; the notebook folder itself
// is passed where a function touches the disk.
//
// Inside the notebook nothing is read, written or deleted through a symbolic link: every
// folder below the notebook folder is opened without following links.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/posix_io.hpp"
#include "platform/result.hpp"
#include "sync/bytes.hpp"
#include "sync/records.hpp"

namespace orb::sync {

// The deepest folder below the notebook that a scan lists (256 folders), as the file
// service's scan: one past it counts as unreadable (nothing under it is taken as deleted).
inline constexpr size_t kMaxNotebookDepth = 256;

// Files of this size are synced; larger ones are not.
inline constexpr uint64_t kMaxSyncedFileSize = 1'048'576;
// The top-level folder whose files never sync.
inline constexpr std::string_view kSourcesFolder = "Sources";
// " (conflict — " with U+2014 EM DASH: 15 bytes.
inline constexpr std::string_view kConflictMarker = " (conflict \xE2\x80\x94 ";
static_assert(kConflictMarker.size() == 15);
inline constexpr std::string_view kPulledTempExtension = "orbelin-sync-tmp";
// A pulled file is written through "." + this prefix + 12 random characters of [0-9a-z] in
// the target's folder: a dot name, so the scan never lists it, and a fresh one per write,
// so it never meets a user's file.
inline constexpr std::string_view kPulledTempPrefix = "orbelin-sync-tmp-";
inline constexpr size_t kPulledTempRandomChars = 12;

// `n` random characters of [0-9a-z], for temporary file names.
std::string random_name_chars(size_t n);

// True for a name that write_pulled_file uses for its temporary files.
bool is_pulled_temp_name(std::string_view name);

// The operating system's message for an error code followed by " (os error N)".
using platform::os_error_text;

struct ScannedFile {
    std::string path;  // relative, "/" separators, no leading "/"
    uint64_t mtime_ms = 0;
    uint64_t size = 0;
    bool operator==(const ScannedFile&) const = default;
};

struct NotebookScan {
    // Regular files that take part in sync, in walk order: each folder's files in listing
    // order, then its subfolders, the last-listed first.
    std::vector<ScannedFile> files;
    // Regular files passed over for being larger than kMaxSyncedFileSize.
    std::vector<std::string> oversized;
    // Folders below the notebook folder that could not be listed, whose listing broke off, or
    // whose entries could not be examined (relative paths). Files tracked under them must not
    // be taken as deleted.
    std::vector<std::string> unreadable_folders;
    // Files and folders whose names cannot travel as a notebook path (not UTF-8, "\", ":"
    // or a control character), each with its readable path and the reason; a folder's
    // contents are not walked.
    std::vector<std::pair<std::string, std::string>> unsyncable;
    // Temporary files of pulled writes that a killed run left behind, as paths of raw
    // segments below the notebook folder.
    std::vector<std::vector<std::string>> leftover_temporaries;
};

// Walks the notebook folder. Passed over: names beginning with "." (files and folders),
// symbolic links, anything that is not a regular file or a folder (FIFOs, sockets, devices),
// files above the size limit, and the top-level "Sources" folder and file. A notebook folder
// that cannot be opened is an error (the operating system's text), never an empty list; so is
// one whose listing breaks off or whose entries cannot be examined (a text naming the folder).
Result<NotebookScan> scan_notebook(const std::filesystem::path& notebook_root);

// For tests: asked before each read of a folder's listing during a scan, with the folder's
// relative path ("" for the notebook folder) and the entries read from it so far; a nonzero
// answer is taken as the system's error of that read, as if the listing broke off there.
using ListingFault = int (*)(std::string_view folder, size_t entries_read);
void set_listing_fault(ListingFault fault);

// Tracked paths the scan did not return, in path order, with a copy of their FileState.
// Paths inside one of `unreadable_folders` are left out: they may still exist.
std::vector<std::pair<std::string, FileState>> vanished_files(const FileMap& files,
                                                              const std::set<std::string>& scanned,
                                                              const std::vector<std::string>& unreadable_folders = {});

// sha256_hex of the text with every line dropped that begins, after leading white space,
// with "updated:". Lines split at "\n" (a "\r" before it belongs to the break); invalid UTF-8
// becomes U+FFFD first.
std::string content_hash(std::span<const uint8_t> bytes);
inline std::string content_hash(std::string_view text) { return content_hash(as_bytes(text)); }

// Removes the scan's leftover temporaries (never through a link); failures are passed over.
void remove_leftover_temporaries(const std::filesystem::path& notebook_root, const NotebookScan& scan);

// Writes a pulled file: creates the missing folders, writes the whole content to a fresh
// temporary file next to the target, flushes it to the disk, renames it over the target and
// flushes the folder. An existing target keeps its permission bits. On any failure before the
// rename the temporary file is gone and the target is as it was. Returns the written file's
// mtime_ms. Refuses paths that fail is_safe_rel_path. `errnum`, when given, receives the system
// error number of a failure (0 for a refused path). `renamed`, when given, is called with the
// file's mtime_ms right after the rename, before the folder is flushed (whose failure still
// fails the write, with the new file in place).
Result<uint64_t> write_pulled_file(const std::filesystem::path& notebook_root, std::string_view rel_path,
                                   std::span<const uint8_t> bytes, int* errnum = nullptr,
                                   const std::function<void(uint64_t mtime_ms)>& renamed = {});

// How a pulled write meets what stands at its path. The new file takes the path in one step
// with whatever is there (`renameat2` with RENAME_EXCHANGE; RENAME_NOREPLACE when nothing is),
// and the file it displaced is checked: one that holds what the run read (`expect_sha256`, the
// sha256_hex of those bytes; empty when the run found no regular file there) or the new
// content itself is removed, as is anything that is not a regular file. Any other file is a
// save that landed after the run read the note: it is renamed to the conflict copy name
// `copy_name` gives (a notebook-relative path in the same folder), or put back when that
// cannot be done (the write then fails with EAGAIN); it is never removed. Where the file
// system cannot exchange, the path is read once more right before a plain rename.
struct PulledWrite {
    // False: whatever stands at the path is replaced unchecked (for tests and names that
    // nothing else writes).
    bool checked = false;
    std::string expect_sha256;
    std::function<std::string()> copy_name;
    // Called with the temporary's name and inode once it is written and flushed, right before
    // the exchange (the journal's proof of whether the exchange came: see fold_journal).
    std::function<void(const std::string& temp_name, uint64_t ino)> before_rename;
    // Called when the write fails after `before_rename`, before the temporary is removed.
    std::function<void()> gave_up;
    // Set to the conflict copy a landed save was renamed to, when there was one.
    std::string* copied_to = nullptr;
};

// For tests: every renameat2 flag fails with EINVAL, as on a file system without them.
void set_no_rename_flags(bool on);

// write_pulled_file with the displaced file checked (see PulledWrite).
Result<uint64_t> write_pulled_file(const std::filesystem::path& notebook_root, std::string_view rel_path,
                                   std::span<const uint8_t> bytes, int* errnum,
                                   const std::function<void(uint64_t mtime_ms)>& renamed, const PulledWrite& how);

// A pulled write's temporary `temp_name` in the folder of `rel_path` that no longer is the
// file the write made (inode `ino`; 0 for a deletion's temporary): the exchange (or the move
// aside) of a run killed before its check left the displaced file there. One that holds neither what that run read (`expect_sha256`, empty for
// no regular file) nor what it wrote (`written_sha256`) is a save that landed in between: it
// is renamed to the conflict copy name `copy_name` gives, which is given back (else nothing is
// done, and the scan's leftovers are removed as ever).
std::string keep_left_displaced(const std::filesystem::path& notebook_root, std::string_view rel_path,
                                const std::string& temp_name, uint64_t ino, const std::string& expect_sha256,
                                const std::string& written_sha256, const std::function<std::string()>& copy_name);

// Deletes a notebook note that is to hold the bytes of `expect_sha256`: it is first renamed to
// a fresh temporary in its folder (a dot name, never listed), which is then checked; only what
// holds those bytes is removed. Anything else there (a save that landed after the run read the
// note) is renamed to the conflict copy name `copy_name` gives and `copied_to` set to it, or
// put back when that cannot be done (an error then). True when the note was removed.
// `before_move`, when given, is called with the temporary's name right before the move.
Result<bool> remove_notebook_file_checked(const std::filesystem::path& notebook_root, std::string_view rel_path,
                                          const std::string& expect_sha256,
                                          const std::function<std::string()>& copy_name,
                                          std::string* copied_to = nullptr,
                                          const std::function<void(const std::string& temp_name)>& before_move = {});

// True for write failures that trying again cannot heal: the path is a folder, a folder on
// the way is a file or a link, or the file system refuses the name.
bool is_lasting_write_error(int errnum);

// For a path whose write failed lastingly: the first folder on its way that exists and is not
// a folder (a file or a link), as a relative path; empty when there is none.
std::string blocking_parent(const std::filesystem::path& notebook_root, std::string_view rel_path);

// Reads a whole regular notebook file. Anything else at the path (a folder, a link, a FIFO, a
// socket, a device) is never opened: its kind is looked at first, without following a link,
// and it fails with EINVAL. `errnum`, when given, receives the system error number of a
// failure.
Result<Bytes> read_notebook_file(const std::filesystem::path& notebook_root, std::string_view rel_path,
                                 int* errnum = nullptr);

// Reads notebook files one after another, as read_notebook_file does, keeping the notebook
// folder and the folder of the last file open: the files of one folder, read in a row as the
// scan lists them, then cost an open, a stat, the reads and a close each. One thread at a time.
class NotebookFileReader {
public:
    explicit NotebookFileReader(std::filesystem::path notebook_root);
    ~NotebookFileReader();
    NotebookFileReader(const NotebookFileReader&) = delete;
    NotebookFileReader& operator=(const NotebookFileReader&) = delete;

    Result<Bytes> read(std::string_view rel_path, int* errnum = nullptr);

private:
    void close_folder();

    std::filesystem::path root_;
    int root_fd_ = -1;
    int folder_fd_ = -1;
    std::string folder_;  // the open folder's relative path ("" for the notebook folder)
};

// Deletes a notebook file (a link is removed itself, never its target). True when a file was
// removed, false when there was none.
Result<bool> remove_notebook_file(const std::filesystem::path& notebook_root, std::string_view rel_path);

// Tests only: `seam` is called with the step's name at each file system step of a run that a
// kill may hit (the state load, the journal fold, a pulled file's rename and the moment after
// it, a state save, a kept version put in place, the move of a note being deleted and the moment
// after it); none by default. Set before a run, not during one.
void set_io_seam(void (*seam)(const char* step));
void io_step(const char* step);

// False for the empty path, a leading "/", any "\", an empty segment, a segment beginning
// with "." or holding ":", and any control character.
bool is_safe_rel_path(std::string_view rel_path);

// The device label as it may appear in a file name: "/", "\", ":" and control characters
// removed, then leading "."; "this device" when nothing is left.
std::string clean_device_label(std::string_view label);

// "%Y-%m-%d %H%M" in local time.
std::string conflict_time_text(std::time_t when);

// The longest name of one folder entry (bytes).
inline constexpr size_t kMaxNameBytes = 255;
// A name cut to fit kMaxNameBytes keeps its extension only up to this length (a longer one
// counts as part of the name).
inline constexpr size_t kCutNameExtensionRoom = 32;
// How many names a conflict copy may try (each may cost a request to the service).
inline constexpr size_t kConflictNameTries = 16;

// `text` cut to at most `max_bytes`, never inside a UTF-8 sequence.
std::string cut_utf8(std::string_view text, size_t max_bytes);

// stem + " (conflict — " + label + ", " + time + ")" + extension. When `taken` says the name
// exists, " 2", " 3", … follow the time inside the parentheses, up to kConflictNameTries names;
// empty when every one is taken. The label is cleaned first. A name that would not fit in
// kMaxNameBytes (with room for the number) has its stem and label cut, the stem the same
// length for every label and time.
std::string conflict_name(std::string_view rel_path, std::string_view device_label, std::string_view time_text,
                          const std::function<bool(const std::string&)>& taken = {});
// The same at the current time (empty when no name is free), with names that exist in the
// notebook folder or have a record in `tracked` counted as taken (a tracked copy deleted here still holds its name on the
// service until its tombstone is stored).
std::string free_conflict_name(const std::filesystem::path& notebook_root, const FileMap& tracked,
                               std::string_view rel_path, std::string_view device_label);

// True when the path contains the conflict marker.
bool is_conflict_copy(std::string_view rel_path);

// Sets the FileState of `rel_path`: the given mtime, the content's size and sha256_hex, the
// blob id and the revision.
void record_file_state(SyncState& state, const std::string& rel_path, std::span<const uint8_t> content,
                       uint64_t mtime_ms, const std::string& blob_id, uint64_t rev);
// The same with the content's sha256_hex already at hand. True when the record changed.
bool record_file_state(SyncState& state, const std::string& rel_path, uint64_t size, std::string sha256,
                       uint64_t mtime_ms, const std::string& blob_id, uint64_t rev);

// Modification time in milliseconds since the epoch; 0 on any failure or before the epoch.
uint64_t file_mtime_ms(const std::filesystem::path& path);

}  // namespace orb::sync
