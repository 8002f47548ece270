#include "sync/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/posix_io.hpp"
#include "sync/crypto.hpp"
#include "sync/files.hpp"
#include "sync/state.hpp"

namespace orb::sync {

namespace {

// The state file as it is now, as the journal's first line names it (null when missing).
nlohmann::json state_identity(const std::filesystem::path& state_file) {
    struct stat st {};
    if (::stat(state_file.c_str(), &st) != 0) return nullptr;
    nlohmann::json id = nlohmann::json::object();
    id["ino"] = static_cast<uint64_t>(st.st_ino);
    id["size"] = static_cast<uint64_t>(st.st_size);
    id["mtime_ns"] = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(st.st_mtim.tv_nsec);
    return id;
}

// Appends a JSON string; false for a text that JSON cannot carry unchanged (not UTF-8).
bool append_string(std::string& out, const std::string& text) {
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b >= 0x20 && b < 0x80 && b != '"' && b != '\\';
    });
    if (plain) {
        out += '"';
        out += text;
        out += '"';
        return true;
    }
    try {
        out += nlohmann::json(text).dump();
        return true;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

// One line {"path": P, "<key>": <record or null>} (the record's members as to_json_value
// writes them), or nothing when a text cannot travel in JSON. Written by hand: one goes out
// for every upload and pulled file.
std::optional<std::string> line_of(const std::string& path, std::string_view key, const FileState* file) {
    std::string out;
    out.reserve(path.size() + 200);
    out += "{\"path\":";
    if (!append_string(out, path)) return std::nullopt;
    out += ",\"";
    out += key;
    out += "\":";
    if (file == nullptr) {
        out += "null}\n";
        return out;
    }
    out += "{\"mtime_ms\":" + std::to_string(file->mtime_ms) + ",\"size\":" + std::to_string(file->size) +
           ",\"sha256\":";
    if (!append_string(out, file->sha256)) return std::nullopt;
    out += ",\"blob_id\":";
    if (!append_string(out, file->blob_id)) return std::nullopt;
    out += ",\"rev\":" + std::to_string(file->rev) + "}}\n";
    return out;
}

// The journal's text; nothing when there is none, or when what stands at its path is not a
// regular file (never opened then: a FIFO would block the read, a device would run its driver).
std::optional<std::string> read_all(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string text;
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

// Cuts off a last line without its line end (one a killed run did not finish), so that the
// next line appended does not run into it. False when the journal cannot be read or cut.
bool cut_unfinished_line(int fd, off_t size) {
    char buf[4096];
    off_t end = size;
    while (end > 0) {
        const off_t start = end > static_cast<off_t>(sizeof buf) ? end - static_cast<off_t>(sizeof buf) : 0;
        const ssize_t n = ::pread(fd, buf, static_cast<size_t>(end - start), start);
        if (n < 0 && errno == EINTR) continue;
        if (n != end - start) return false;
        for (ssize_t i = n; i > 0; --i) {
            if (buf[i - 1] != '\n') continue;
            const off_t keep = start + i;
            return keep == size || ::ftruncate(fd, keep) == 0;
        }
        end = start;
    }
    return ::ftruncate(fd, 0) == 0;
}

// A FileState as the journal writes it; nothing for anything else.
std::optional<FileState> file_state_of(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    auto read = read_file_state(value.dump());
    if (!read) return std::nullopt;
    return std::move(read).value();
}

struct Entry {
    enum class Kind { Set, Dropped, Pulling, Uploading, Deleting, Waiting, WaitingOver } kind = Kind::Set;
    FileState file;
    PulledTemp temp;   // a pulled file's temporary (no name when the line names none)
    bool expect = false;  // the line names what the run read
    Change change;        // of Waiting
};

// What a pulled file's temporary says of its rename.
enum class RenameProof { Unknown, Renamed, NotRenamed };

RenameProof rename_proof(const std::filesystem::path& notebook_root, const std::string& path, const Entry& entry) {
    if (!is_pulled_temp_name(entry.temp.name)) return RenameProof::Unknown;
    const size_t slash = path.rfind('/');
    const std::filesystem::path folder = slash == std::string::npos ? notebook_root : notebook_root / path.substr(0, slash);
    // The folder itself must be there to be asked: a folder deleted since says nothing.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return RenameProof::Unknown;
    struct stat st {};
    const int got = ::fstatat(dir, entry.temp.name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    const int e = errno;
    ::close(dir);
    if (got == 0) return static_cast<uint64_t>(st.st_ino) == entry.temp.ino ? RenameProof::NotRenamed : RenameProof::Renamed;
    return e == ENOENT ? RenameProof::Renamed : RenameProof::Unknown;
}

// Appends whole lines to the journal (after cutting off an unfinished last line).
void append_lines(const std::filesystem::path& file, const std::string& lines) {
    if (lines.empty()) return;
    const int fd = ::open(file.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && cut_unfinished_line(fd, st.st_size)) {
        (void)platform::write_fully(fd, lines.data(), lines.size());
    }
    ::close(fd);
}

// One line {"path": P, "waiting": {...}}, or nothing when a text cannot travel in JSON.
std::optional<std::string> waiting_line(const std::string& path, const Change& change) {
    std::string out = "{\"path\":";
    if (!append_string(out, path)) return std::nullopt;
    out += ",\"waiting\":{\"blob_id\":";
    if (!append_string(out, change.blob_id)) return std::nullopt;
    out += ",\"rev\":" + std::to_string(change.rev) + ",\"deleted\":" + (change.deleted ? "true" : "false") + "}}\n";
    return out;
}

// A waiting change as the journal writes it; nothing for anything else.
std::optional<Change> change_of(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    auto id = value.find("blob_id");
    auto rev = value.find("rev");
    auto deleted = value.find("deleted");
    if (id == value.end() || !id->is_string() || rev == value.end() || !rev->is_number_unsigned() ||
        deleted == value.end() || !deleted->is_boolean()) {
        return std::nullopt;
    }
    Change change;
    change.blob_id = id->get<std::string>();
    change.rev = rev->get<uint64_t>();
    change.deleted = deleted->get<bool>();
    return change;
}

// Removes the journal; anything else found at its path is left alone.
void remove_journal(const std::filesystem::path& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(file.c_str());
}

// An error naming `path` when something that is not a regular file stands there (links
// followed when `follow`); nothing when there is a regular file or nothing at all.
Status refuse_unless_regular(const std::filesystem::path& path, bool follow) {
    struct stat st {};
    if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
        if (errno == ENOENT) return {};
        return err(path.string() + ": " + os_error_text(errno));
    }
    if (S_ISREG(st.st_mode)) return {};
    return err(path.string() + ": not a regular file, so sync cannot use it; move it away and sync again");
}

}  // namespace

Status check_state_files(const std::filesystem::path& state_file) {
    if (auto usable = refuse_unless_regular(state_file, true); !usable) return usable;
    if (auto usable = refuse_unless_regular(last_sync_path(state_file), true); !usable) return usable;
    return refuse_unless_regular(journal_path(state_file), false);
}

std::filesystem::path journal_path(const std::filesystem::path& state_file) {
    return state_file.parent_path() / kJournalFileName;
}

StateJournal::StateJournal(std::filesystem::path state_file)
    : state_file_(std::move(state_file)), file_(journal_path(state_file_)) {}

StateJournal::~StateJournal() {
    if (fd_ >= 0) ::close(fd_);
}

bool StateJournal::open() {
    if (fd_ >= 0) return true;
    if (failed_) return false;
    // The state file's folder is made private by the first save; before that the journal
    // makes it (0700) when it is the only one missing.
    (void)::mkdir(file_.parent_path().c_str(), 0700);
    // Not blocking: what is not a regular file is given up below without being written to.
    fd_ = ::open(file_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd_ < 0) {
        failed_ = true;
        return false;
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_size > 0 && !cut_unfinished_line(fd_, st.st_size)) ||
        ::fstat(fd_, &st) != 0) {
        ::close(fd_);
        fd_ = -1;
        failed_ = true;
        return false;
    }
    if (st.st_size == 0) {
        nlohmann::json head = nlohmann::json::object();
        head["state"] = state_identity(state_file_);
        const std::string line = head.dump() + "\n";
        if (platform::write_fully(fd_, line.data(), line.size()) != 0) {
            ::close(fd_);
            fd_ = -1;
            failed_ = true;
            ::unlink(file_.c_str());
            return false;
        }
    }
    return true;
}

void StateJournal::append(const std::string& line) {
    if (!open()) return;
    if (platform::write_fully(fd_, line.data(), line.size()) != 0) {
        // A journal with a gap would be worse than none.
        ::close(fd_);
        fd_ = -1;
        failed_ = true;
        ::unlink(file_.c_str());
    }
}

void StateJournal::recorded(const std::string& path, const FileState& file) {
    if (auto line = line_of(path, "file", &file)) append(*line);
}

void StateJournal::forgotten(const std::string& path) {
    if (auto line = line_of(path, "file", nullptr)) append(*line);
}

void StateJournal::pulling(const std::string& path, const FileState& file) {
    if (auto line = line_of(path, "pulling", &file)) append(*line);
}

void StateJournal::pulling(const std::string& path, const FileState& file, const PulledTemp& temp) {
    auto line = line_of(path, "pulling", &file);
    if (!line) return;
    line->resize(line->size() - 2);  // the closing brace and the line end
    *line += ",\"temp\":";
    if (!append_string(*line, temp.name)) return;
    *line += ",\"ino\":" + std::to_string(temp.ino) + ",\"expect\":";
    if (!append_string(*line, temp.expect_sha256)) return;
    *line += "}\n";
    append(*line);
}

void StateJournal::deleting(const std::string& path, const PulledTemp& temp) {
    std::string line = "{\"path\":";
    if (!append_string(line, path)) return;
    line += ",\"deleting\":";
    if (!append_string(line, temp.name)) return;
    line += ",\"expect\":";
    if (!append_string(line, temp.expect_sha256)) return;
    line += "}\n";
    append(line);
}

void StateJournal::uploading(const std::string& path, const FileState& file) {
    if (auto line = line_of(path, "uploading", &file)) append(*line);
}

void StateJournal::waiting(const std::string& path, const Change& change) {
    if (auto line = waiting_line(path, change)) append(*line);
}

void StateJournal::waiting_over(const std::string& path) {
    if (auto line = line_of(path, "waiting", nullptr)) append(*line);
}

void StateJournal::clear() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    remove_journal(file_);
}

size_t fold_journal(const std::filesystem::path& state_file, const std::filesystem::path& notebook_root,
                    SyncState& state, UploadsInDoubt* in_doubt, std::map<std::string, FileState>* unchecked_pulls,
                    std::map<std::string, PulledTemp>* unchecked_temps, std::string_view device_label,
                    std::map<std::string, HeldChange>* held) {
    io_step("journal fold");
    const std::filesystem::path file = journal_path(state_file);
    auto text = read_all(file);
    if (!text) return 0;

    // Each path's entries in the order written.
    std::map<std::string, std::vector<Entry>> entries;
    size_t start = 0;
    bool head = true;
    while (start < text->size()) {
        size_t end = text->find('\n', start);
        // A line without its end is one the killed run did not finish.
        if (end == std::string::npos) break;
        const nlohmann::json value = nlohmann::json::parse(std::string_view(*text).substr(start, end - start), nullptr, false);
        start = end + 1;
        if (head) {
            head = false;
            if (!value.is_object() || !value.contains("state") ||
                value["state"] != state_identity(state_file)) {
                remove_journal(file);
                return 0;
            }
            continue;
        }
        if (!value.is_object() || !value.contains("path") || !value["path"].is_string()) continue;
        const std::string path = value["path"].get<std::string>();
        if (!is_safe_rel_path(path)) continue;
        Entry entry;
        if (auto f = value.find("file"); f != value.end()) {
            if (f->is_null()) {
                entry.kind = Entry::Kind::Dropped;
            } else if (auto read = file_state_of(*f)) {
                entry.file = std::move(*read);
            } else {
                continue;
            }
        } else if (auto p = value.find("pulling"); p != value.end()) {
            auto read = file_state_of(*p);
            if (!read) continue;
            entry.kind = Entry::Kind::Pulling;
            entry.file = std::move(*read);
            if (auto t = value.find("temp"); t != value.end() && t->is_string()) {
                if (auto i = value.find("ino"); i != value.end() && i->is_number_unsigned()) {
                    entry.temp.name = t->get<std::string>();
                    entry.temp.ino = i->get<uint64_t>();
                    if (auto x = value.find("expect"); x != value.end() && x->is_string()) {
                        entry.temp.expect_sha256 = x->get<std::string>();
                        entry.expect = true;
                    }
                }
            }
        } else if (auto d = value.find("deleting"); d != value.end()) {
            auto x = value.find("expect");
            if (!d->is_string() || x == value.end() || !x->is_string()) continue;
            entry.kind = Entry::Kind::Deleting;
            entry.temp.name = d->get<std::string>();
            entry.temp.expect_sha256 = x->get<std::string>();
            entry.expect = true;
        } else if (auto u = value.find("uploading"); u != value.end()) {
            auto read = file_state_of(*u);
            if (!read) continue;
            entry.kind = Entry::Kind::Uploading;
            entry.file = std::move(*read);
        } else if (auto w = value.find("waiting"); w != value.end()) {
            if (w->is_null()) {
                entry.kind = Entry::Kind::WaitingOver;
            } else if (auto change = change_of(*w)) {
                entry.kind = Entry::Kind::Waiting;
                entry.change = std::move(*change);
            } else {
                continue;
            }
        } else {
            continue;
        }
        entries[path].push_back(std::move(entry));
    }

    size_t changed = 0;
    size_t doubts = 0;
    size_t unchecked = 0;
    size_t waiting = 0;
    NotebookFileReader reader(notebook_root);
    std::vector<std::string> not_renamed;  // paths whose last entry is a pull proven not renamed
    std::map<std::string, Change> waits;   // the change each path still waits with
    for (auto& [path, list] : entries) {
        // A save the killed run's exchange displaced (or its deletion moved aside), not checked
        // yet, is kept before the run's cleanup of temporaries would take it.
        if (const Entry& last = list.back();
            (last.kind == Entry::Kind::Pulling || last.kind == Entry::Kind::Deleting) && last.expect &&
            !device_label.empty()) {
            (void)keep_left_displaced(notebook_root, path, last.temp.name, last.temp.ino, last.temp.expect_sha256,
                                      last.file.sha256, [&, path = path] {
                                          return free_conflict_name(notebook_root, state.files, path, device_label);
                                      });
        }
        // A deletion's move aside says nothing of the record (the drop follows it when done).
        std::erase_if(list, [](const Entry& e) { return e.kind == Entry::Kind::Deleting; });
        if (list.empty()) continue;
        // A change that waits for its note, unless something settled the note after it (a
        // record set or dropped: a pulled file's entry alone may be of a write a kill cut off,
        // and an upload's of one whose answer never came).
        for (auto it = list.rbegin(); it != list.rend(); ++it) {
            if (it->kind == Entry::Kind::Uploading || it->kind == Entry::Kind::Pulling) continue;
            if (it->kind == Entry::Kind::Waiting) {
                ++waiting;
                waits[path] = it->change;
                if (held) (*held)[it->change.blob_id] = HeldChange{path, it->change};
            }
            break;
        }
        // An upload sent last, without its answer, may have landed: the feed tells.
        if (list.back().kind == Entry::Kind::Uploading) {
            ++doubts;
            if (in_doubt) in_doubt->by_blob[list.back().file.blob_id] = UploadInDoubt{path, list.back().file};
        }
        // The last entry that holds: a pulled file's only when it was renamed into place
        // (else the record before it stands), an upload's only once its answer came.
        std::optional<Bytes> content;
        int read_errno = 0;
        bool looked = false;
        const FileState* last_pulled = nullptr;  // the last pulled file's entry, when it did not hold
        const Entry* last_pulled_entry = nullptr;
        const FileState* before = nullptr;       // the entry that holds in its place
        bool settled = false;
        for (auto it = list.rbegin(); it != list.rend(); ++it) {
            if (it->kind == Entry::Kind::Uploading || it->kind == Entry::Kind::Waiting ||
                it->kind == Entry::Kind::WaitingOver) {
                continue;
            }
            if (it->kind == Entry::Kind::Dropped) {
                changed += state.files.erase(path);
                settled = true;
                break;
            }
            FileState next = it->file;
            if (it->kind == Entry::Kind::Pulling) {
                if (!looked) {
                    looked = true;
                    auto got = reader.read(path, &read_errno);
                    if (got) content = std::move(got).value();
                }
                if (!content || content->size() != next.size || sha256_hex(*content) != next.sha256) {
                    const RenameProof proof = rename_proof(notebook_root, path, *it);
                    if (proof == RenameProof::NotRenamed) {
                        if (&*it == &list.back()) not_renamed.push_back(path);
                        continue;
                    }
                    if (proof == RenameProof::Unknown) {
                        if (last_pulled == nullptr) {
                            last_pulled = &it->file;
                            last_pulled_entry = &*it;
                        }
                        continue;
                    }
                    // Renamed into place, then edited or deleted here: the record is the pulled
                    // file's, and what became of it is this device's own change (a time no file
                    // has, so that the local pass reads the note whatever its stat).
                    next.mtime_ms = 0;
                } else {
                    next.mtime_ms = file_mtime_ms(notebook_root / path);
                }
            }
            before = &it->file;
            auto [found, added] = state.files.try_emplace(path, next);
            if (added || found->second != next) {
                found->second = std::move(next);
                ++changed;
            }
            settled = true;
            break;
        }
        if (last_pulled == nullptr) continue;
        // A pulled file that did not show its content. When the file shows the record that holds
        // (or is not there at all), the rename never came. Anything else cannot tell yet (the file
        // cannot be read, or it was edited since, over either): the entry waits for a start
        // that can, since the file may be the service's version, which taken for an edit made
        // here would become a conflict copy once another device writes the note again.
        if (!settled) {
            auto record = state.files.find(path);
            before = record != state.files.end() ? &record->second : nullptr;
        }
        const bool absent = !content && (read_errno == ENOENT || read_errno == ENOTDIR || read_errno == ELOOP ||
                                          read_errno == EINVAL);
        const bool as_before = content && before != nullptr && sha256_hex(*content) == before->sha256;
        if (absent || as_before) continue;
        ++unchecked;
        if (unchecked_pulls) (*unchecked_pulls)[path] = *last_pulled;
        if (unchecked_temps && !last_pulled_entry->temp.name.empty()) (*unchecked_temps)[path] = last_pulled_entry->temp;
    }
    // A journal that says nothing the state file does not say would only be read again at
    // every start (until a save), however long it grew.
    if (changed == 0 && doubts == 0 && unchecked == 0 && waiting == 0) {
        remove_journal(file);
    } else {
        std::string lines;
        for (const std::string& path : not_renamed) {
            auto record = state.files.find(path);
            if (auto line = line_of(path, "file", record != state.files.end() ? &record->second : nullptr)) lines += *line;
            // The record's line would end the wait before it: the change waits on after it.
            if (auto w = waits.find(path); w != waits.end()) {
                if (auto line = waiting_line(path, w->second)) lines += *line;
            }
        }
        append_lines(file, lines);
    }
    return changed;
}

}  // namespace orb::sync
