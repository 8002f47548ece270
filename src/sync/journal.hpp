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
//   {"path": P, "pulling": FileState}                 written before a pulled file's rename:
//                                                     the record it takes once it is there
//                                                     (its mtime_ms is read back then)
//
// Each line is written as the change is made (not flushed): a killed run loses none, while a
// power cut may take the last lines with it (those files are then left to the revision check,
// as without a journal). Each save of the state file ends the journal (it is removed); a
// journal whose first line does not name the state file as it is now (written since by
// something else) is dropped unread. Versions that do not know the journal leave it alone,
// and it is then dropped.
#pragma once

#include <filesystem>
#include <string>

#include "sync/records.hpp"

namespace orb::sync {

inline constexpr const char* kJournalFileName = "sync-journal.jsonl";

// "sync-journal.jsonl" in the state file's folder.
std::filesystem::path journal_path(const std::filesystem::path& state_file);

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

// Takes the changes in the journal of `state_file` into `state` (as loaded from that file):
// a record set or dropped as written, a pulled file's record only when the file in the
// notebook folder has that content. Gives how many records it changed. A journal that belongs
// to another version of the state file is removed.
size_t fold_journal(const std::filesystem::path& state_file, const std::filesystem::path& notebook_root,
                    SyncState& state);

}  // namespace orb::sync
