// The run's journal ("sync-journal.jsonl" beside the state file): what a sync run changed in
// its tracked files since it last wrote the state file, one JSON line per change, so that a
// run killed before its next save leaves a rerun that knows which files it pulled and
// uploaded. Without it the rerun would take them for local edits: conflicts over text this
// device never edited, and notes another device deleted in the meantime uploaded again.
//
// Lines:
//   {"state": {"ino": N, "size": N, "mtime_ns": N}}   first: the state file it goes with
//                                                     (null when there was none)
//   {"path": P, "file": FileState}                    the record of P set
//   {"path": P, "file": null}                         the record of P dropped
//   {"path": P, "pulling": FileState,                 written before a pulled file's rename:
//    "temp": T, "ino": N, "expect": S}                the record it takes once it is there
//                                                     (its mtime_ms is read back then), the
//                                                     temporary (name in P's folder, inode)
//                                                     that is renamed and the sha256 of what
//                                                     the run read at P ("" for none); the
//                                                     record follows once the rename's
//                                                     displaced file is checked
//   {"path": P, "deleting": T, "expect": S}           written before a note is moved aside to
//                                                     its temporary T for its deletion (S: the
//                                                     sha256 of what the run read); the
//                                                     dropped record follows
//   {"path": P, "uploading": FileState}               written before an upload is sent: the
//                                                     record it takes once the service has
//                                                     stored it (`rev` is the revision the
//                                                     upload is sent over)
//   {"path": P, "waiting": {"blob_id": B, "rev": N, "deleted": D}}
//                                                     another device's change of P that waits
//                                                     for the local note to be settled (the
//                                                     cursor passed it); ended by null, or by
//                                                     a record of P set or dropped after it
//
// An upload whose answer a killed run never got may have landed or not. When it is the last
// line of its path, the next run keeps it as an upload in doubt and settles it from the
// change feed before its local pass (see UploadsInDoubt). An upload the service answered
// with a failure was not stored: the unchanged record (or null) follows it.
//
// Each line is written as the change is made (not flushed): a killed run loses none, while a
// power cut may take the last lines with it (those files are then left to the revision check,
// as without a journal). A last line without its line end is cut off before the next is
// appended. Each save of the state file ends the journal (it is removed, and started again
// with what is still in doubt or unchecked); a journal whose first line does not name the
// state file as it is now (written since by something else) is dropped unread, and one that
// folds to nothing is removed. Versions that do not know the journal leave it alone, and it
// is then dropped. Nothing but a regular file is ever opened as the journal.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "sync/records.hpp"

namespace orb::sync {

inline constexpr const char* kJournalFileName = "sync-journal.jsonl";

// "sync-journal.jsonl" in the state file's folder.
std::filesystem::path journal_path(const std::filesystem::path& state_file);

// An error naming the file when something that is not a regular file stands where the state
// file or "sync-last.json" (links followed) or the journal (no link followed) belongs: a run
// must not open it (a FIFO would hold the run for good, a device would run its driver), nor
// replace it. Nothing there, or a regular file, passes.
Status check_state_files(const std::filesystem::path& state_file);

// The temporary a pulled file's rename takes into place: its name in the note's folder and its
// inode.
struct PulledTemp {
    std::string name;
    uint64_t ino = 0;
    // The sha256_hex of what the run read at the note's path (empty: no regular file), which
    // the exchange displaced.
    std::string expect_sha256;
    bool operator==(const PulledTemp&) const = default;
};

// Appends a run's changes to the journal of one state file. A journal that cannot be written
// is given up for the run (the run then works as without one). One thread at a time.
class StateJournal {
public:
    explicit StateJournal(std::filesystem::path state_file);
    ~StateJournal();
    StateJournal(const StateJournal&) = delete;
    StateJournal& operator=(const StateJournal&) = delete;

    // The record of `path` is now `file` (the file or the upload it stands for is in place).
    void recorded(const std::string& path, const FileState& file);
    // The record of `path` was dropped.
    void forgotten(const std::string& path);
    // A pulled file is about to be renamed into place: the record it takes then.
    void pulling(const std::string& path, const FileState& file);
    // The same with the temporary about to be renamed and what the run read at the path: the
    // next start tells by it whether the rename came (see fold_journal).
    void pulling(const std::string& path, const FileState& file, const PulledTemp& temp);
    // A note is about to be moved aside to the temporary `temp` for its deletion.
    void deleting(const std::string& path, const PulledTemp& temp);
    // An upload is about to be sent: the record it takes once stored, with `rev` the
    // revision it is sent over.
    void uploading(const std::string& path, const FileState& file);
    // Another device's change of `path` waits for the local note (see HeldChange).
    void waiting(const std::string& path, const Change& change);
    // It waits no more.
    void waiting_over(const std::string& path);
    // The state file was written: the journal is done with.
    void clear();

private:
    void append(const std::string& line);
    bool open();

    std::filesystem::path state_file_;
    std::filesystem::path file_;
    int fd_ = -1;
    bool failed_ = false;
};

// An upload a killed run sent without getting its answer: the record it takes if the service
// stored it (`file.rev` is the revision it was sent over).
struct UploadInDoubt {
    std::string path;
    FileState file;
    bool operator==(const UploadInDoubt&) const = default;
};
// The uploads in doubt of a killed run, by blob id. One counts as landed only on proof: the
// feed shows this device's own change of the blob past the revision it was sent over, or the
// service's current version holds exactly what was sent. Without proof the note is left to
// the push pass's revision check, as any note whose base revision is stale: both sides are
// kept (a conflict copy where they differ), and an edit meets a deletion as an edit.
struct UploadsInDoubt {
    std::map<std::string, UploadInDoubt> by_blob;
    bool empty() const { return by_blob.empty(); }
};

// Another device's change that waits for a local note that sync cannot settle yet (too large to
// upload, unreadable, …): the cursor passes it, so that it holds back no later change, and
// each run looks at its blob again once (see SyncEngine::held_notes).
struct HeldChange {
    std::string path;
    Change change;
    bool operator==(const HeldChange&) const = default;
};

// Takes the changes in the journal of `state_file` into `state` (as loaded from that file):
// a record set or dropped as written, a pulled file's record only when the file in the
// notebook folder has that content, or when the entry's temporary is no longer there with its
// inode (the rename came, and the note was edited or deleted since). A temporary still there
// proves that the rename never came; since the run then removes it, a line for the record
// that stands is added to the journal, so that a start after another kill need not tell. Gives how many records it changed. The uploads whose
// answer never came go to `in_doubt` when given. A pulled file's entry that cannot be checked
// (the file cannot be read, or shows neither the pulled content nor the record before it)
// leaves the record before it standing and goes to `unchecked_pulls` when given, for the run
// to keep in the journal. The changes that still wait for their note go to `held` (by blob id)
// when given. A journal that belongs to another version of the state file is removed, and so is
// one whose entries change no record and leave nothing in doubt, unchecked or waiting.
// The temporaries such entries name (see StateJournal::pulling) go to `unchecked_temps` when
// given, so that the run's journal keeps them too. With `device_label`, a file that a killed
// run's exchange displaced and left at its temporary's name, when it is a save that landed
// after that run read the note, becomes a conflict copy under that label (see
// keep_left_displaced).
size_t fold_journal(const std::filesystem::path& state_file, const std::filesystem::path& notebook_root,
                    SyncState& state, UploadsInDoubt* in_doubt = nullptr,
                    std::map<std::string, FileState>* unchecked_pulls = nullptr,
                    std::map<std::string, PulledTemp>* unchecked_temps = nullptr,
                    std::string_view device_label = {},
                    std::map<std::string, HeldChange>* held = nullptr);

}  // namespace orb::sync
