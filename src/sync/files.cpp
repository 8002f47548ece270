#include "sync/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/file_replace.hpp"
#include "platform/posix_io.hpp"
#include "sync/crypto.hpp"
#include "sync/text.hpp"

namespace orb::sync {
namespace {

using Fd = platform::UniqueFd;

Error os_error(int errnum) { return err(os_error_text(errnum)); }

uint64_t to_ms(const struct timespec& ts) {
    if (ts.tv_sec < 0) return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1'000'000;
}

std::vector<std::string> split_segments(std::string_view rel) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t slash = rel.find('/', start);
        out.emplace_back(rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

// Keeps the system error number of a failure for callers that judge it.
Error os_error(int errnum, int* keep) {
    if (keep != nullptr) *keep = errnum;
    return os_error(errnum);
}

Result<Fd> open_root(const std::filesystem::path& root, int* keep = nullptr) {
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return os_error(errno, keep);
    return Fd(fd);
}

// Opens the folder made of `segments` below `dir` without following links, creating missing
// folders when asked.
Result<Fd> open_dirs_nofollow(int dir, std::span<const std::string> segments, bool create, int* keep = nullptr) {
    Fd current;
    int at = dir;
    for (const std::string& seg : segments) {
        int fd = ::openat(at, seg.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT && create) {
            if (::mkdirat(at, seg.c_str(), 0777) != 0 && errno != EEXIST) return os_error(errno, keep);
            fd = ::openat(at, seg.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0) return os_error(errno, keep);
        current = Fd(fd);
        at = current.get();
    }
    if (!current.ok()) {
        int fd = ::dup(dir);
        if (fd < 0) return os_error(errno, keep);
        current = Fd(fd);
    }
    return current;
}

// The parent folder of a notebook file (opened without following links) and its file name.
struct ParentDir {
    Fd root;
    Fd dir;
    std::string name;
};

Result<ParentDir> open_parent(const std::filesystem::path& root, std::string_view rel, bool create,
                              int* keep = nullptr) {
    if (!is_safe_rel_path(rel)) return err("refusing unsafe path " + std::string(rel));
    auto segments = split_segments(rel);
    auto root_fd = open_root(root, keep);
    if (!root_fd) return err(root_fd.error());
    auto dir = open_dirs_nofollow(root_fd->get(), std::span(segments).first(segments.size() - 1), create, keep);
    if (!dir) return err(dir.error());
    return ParentDir{std::move(root_fd).value(), std::move(dir).value(), segments.back()};
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

constexpr std::string_view kTempAlphabet = "0123456789abcdefghijklmnopqrstuvwxyz";

std::string fresh_temp_name() { return "." + std::string(kPulledTempPrefix) + random_name_chars(kPulledTempRandomChars); }

// Why a name cannot travel as a segment of a notebook path, or nothing.
std::optional<std::string> unsyncable_reason(std::string_view raw_name) {
    if (utf8_lossy(raw_name) != raw_name) return "the name is not valid UTF-8";
    if (raw_name.find('\\') != std::string_view::npos) return "the name holds \"\\\"";
    for (char32_t c : decode_utf8_lossy(raw_name)) {
        if (is_control(c)) return "the name holds a control character";
    }
    if (raw_name.find(':') != std::string_view::npos) return "the name holds \":\"";
    return std::nullopt;
}

// Printable ASCII without "\\" or ":": valid, kept as it is and never refused (most names).
bool plain_name(std::string_view raw_name) {
    for (unsigned char c : raw_name) {
        if (c < 0x20 || c >= 0x7F || c == '\\' || c == ':') return false;
    }
    return true;
}

// A path as it may be shown: control characters become U+FFFD.
std::string shown_path(std::string_view rel) {
    std::u32string text = decode_utf8_lossy(rel);
    for (char32_t& c : text) {
        if (is_control(c)) c = 0xFFFD;
    }
    return encode_utf8(text);
}

std::atomic<ListingFault> listing_fault{nullptr};

// At most this many threads list folders at once, the calling one included.
constexpr unsigned kScanThreads = 4;

// One folder of the notebook scan.
struct FolderScan {
    std::vector<std::string> raw;  // segments as on disk
    std::string rel;               // the same as text
    // The parent folder, held open until this one is opened from it.
    std::shared_ptr<const Fd> parent;
    // This folder's own part of the scan, and its subfolders in listing order.
    NotebookScan found;
    // The system error number that left the folder unreadable part-way (its listing broke
    // off, or an entry could not be examined), or 0.
    int broken = 0;
    std::vector<FolderScan*> subfolders;
};

// Lists the folder open as `dir_fd` into folder.found, and its subfolders into `subfolders`
// (which then share one descriptor of this folder to be opened from). Nonzero when the folder
// cannot be listed at all: then the system error number. A listing that breaks off, or an
// entry that cannot be examined (a folder that may be listed but not entered, as at mode
// 644), leaves the folder unreadable as well: its files that were not listed may be there.
int list_folder(FolderScan& folder, Fd dir_fd, std::vector<FolderScan>& subfolders) {
    DIR* dir = ::fdopendir(dir_fd.get());
    if (dir == nullptr) return errno;
    dir_fd.release();  // the DIR owns the descriptor now
    const int fd = ::dirfd(dir);
    NotebookScan& scan = folder.found;
    const ListingFault fault = listing_fault.load(std::memory_order_relaxed);
    size_t entries_read = 0;  // besides "." and ".."
    while (true) {
        errno = 0;
        const int injected = fault != nullptr ? fault(folder.rel, entries_read) : 0;
        if (injected != 0) errno = injected;
        const dirent* entry = injected != 0 ? nullptr : ::readdir(dir);
        if (entry == nullptr) {
            if (errno != 0 && folder.broken == 0) folder.broken = errno;
            break;
        }
        const std::string_view raw_name = entry->d_name;
        if (raw_name.empty() || raw_name == "." || raw_name == "..") continue;
        ++entries_read;
        if (raw_name[0] == '.') {
            if (is_pulled_temp_name(raw_name)) {
                auto raw = folder.raw;
                raw.emplace_back(raw_name);
                scan.leftover_temporaries.push_back(std::move(raw));
            }
            continue;
        }
        struct stat st {};
        if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // Gone since it was listed, it is simply not there.
            if (errno != ENOENT && folder.broken == 0) folder.broken = errno;
            continue;
        }
        const bool plain = plain_name(raw_name);
        std::string rel;
        rel.reserve(folder.rel.size() + 1 + raw_name.size());
        if (!folder.rel.empty()) {
            rel = folder.rel;
            rel += '/';
        }
        if (plain) {
            rel += raw_name;
        } else {
            rel += utf8_lossy(raw_name);
        }
        if (!plain && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
            if (auto reason = unsyncable_reason(raw_name)) {
                scan.unsyncable.emplace_back(shown_path(rel), *reason);
                continue;
            }
        }
        if (S_ISDIR(st.st_mode)) {
            // Nothing in the top-level Sources folder is ever listed.
            if (rel == kSourcesFolder) continue;
            if (folder.raw.size() + 1 > kMaxNotebookDepth) {
                scan.unreadable_folders.push_back(std::move(rel));
                continue;
            }
            FolderScan sub{folder.raw, std::move(rel), nullptr, {}, {}};
            sub.raw.emplace_back(raw_name);
            subfolders.push_back(std::move(sub));
            continue;
        }
        if (!S_ISREG(st.st_mode)) continue;  // links, FIFOs, sockets, devices
        if (rel == kSourcesFolder) continue;
        const uint64_t size = static_cast<uint64_t>(st.st_size);
        if (size > kMaxSyncedFileSize) {
            scan.oversized.push_back(rel);
            continue;
        }
        scan.files.push_back(ScannedFile{std::move(rel), to_ms(st.st_mtim), size});
    }
    if (folder.broken != 0 && !folder.rel.empty()) scan.unreadable_folders.push_back(folder.rel);
    if (!subfolders.empty()) {
        // A descriptor that cannot be had leaves the subfolders unreadable, as they would be
        // when opened by path with no descriptor to spare.
        auto self = std::make_shared<const Fd>(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        for (FolderScan& sub : subfolders) sub.parent = self;
    }
    ::closedir(dir);
    return 0;
}

// Opens a subfolder from its parent's descriptor without following a link, and lists it.
void scan_subfolder(FolderScan& folder, std::vector<FolderScan>& subfolders) {
    const std::shared_ptr<const Fd> parent = std::move(folder.parent);
    Fd fd;
    if (parent && parent->ok()) {
        fd = Fd(::openat(parent->get(), folder.raw.back().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!fd.ok() || list_folder(folder, std::move(fd), subfolders) != 0) folder.found.unreadable_folders.push_back(folder.rel);
}

// The folders of one scan: those waiting to be listed, taken last-found first by every
// thread that works on the walk, and all of them kept for stitching the result together.
class FolderWalk {
public:
    FolderWalk() { folders_.emplace_back(); }
    FolderScan& root() { return folders_.front(); }

    // Records the subfolders that `folder`'s listing found and queues them; `taken` when the
    // folder came from take().
    void done(FolderScan& folder, std::vector<FolderScan>& subfolders, bool taken) {
        {
            std::lock_guard lock(mu_);
            if (taken) --busy_;
            for (FolderScan& sub : subfolders) {
                folders_.push_back(std::move(sub));
                folder.subfolders.push_back(&folders_.back());
                waiting_.push_back(&folders_.back());
            }
        }
        changed_.notify_all();
    }

    // Lists queued folders until every folder is listed.
    void work() {
        std::vector<FolderScan> subfolders;
        while (FolderScan* folder = take()) {
            subfolders.clear();
            try {
                scan_subfolder(*folder, subfolders);
            } catch (...) {
                std::lock_guard lock(mu_);
                if (!failure_) failure_ = std::current_exception();
            }
            done(*folder, subfolders, true);
        }
    }

    // Passes on the first exception a worker met.
    void rethrow() const {
        if (failure_) std::rethrow_exception(failure_);
    }

    // The folders' parts in walk order: each folder's own, then its subfolders', the
    // last-listed first.
    NotebookScan stitch() {
        NotebookScan scan;
        auto append = [](auto& to, auto& from) {
            to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
        };
        std::vector<FolderScan*> order{&root()};
        while (!order.empty()) {
            FolderScan* folder = order.back();
            order.pop_back();
            append(scan.files, folder->found.files);
            append(scan.oversized, folder->found.oversized);
            append(scan.unreadable_folders, folder->found.unreadable_folders);
            append(scan.unsyncable, folder->found.unsyncable);
            append(scan.leftover_temporaries, folder->found.leftover_temporaries);
            order.insert(order.end(), folder->subfolders.begin(), folder->subfolders.end());
        }
        return scan;
    }

private:
    // The next folder to list, or null once none waits and none is being listed.
    FolderScan* take() {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [&] { return !waiting_.empty() || busy_ == 0; });
        if (waiting_.empty()) return nullptr;
        FolderScan* folder = waiting_.back();
        waiting_.pop_back();
        ++busy_;
        return folder;
    }

    std::mutex mu_;
    std::condition_variable changed_;
    std::deque<FolderScan> folders_;  // stable addresses
    std::vector<FolderScan*> waiting_;
    size_t busy_ = 0;
    std::exception_ptr failure_;
};

}  // namespace

void set_listing_fault(ListingFault fault) { listing_fault.store(fault, std::memory_order_relaxed); }

std::string random_name_chars(size_t n) {
    std::vector<uint8_t> noise(n);
    random_bytes(noise);
    std::string out;
    for (uint8_t b : noise) out.push_back(kTempAlphabet[b % kTempAlphabet.size()]);
    return out;
}

bool is_pulled_temp_name(std::string_view name) {
    if (!name.starts_with('.')) return false;
    name.remove_prefix(1);
    if (!name.starts_with(kPulledTempPrefix)) return false;
    name.remove_prefix(kPulledTempPrefix.size());
    return name.size() == kPulledTempRandomChars &&
           std::all_of(name.begin(), name.end(), [](char c) { return kTempAlphabet.find(c) != std::string_view::npos; });
}

// Folders are listed on up to kScanThreads threads, the calling one included, once the
// notebook folder has a subfolder; the result is the same as one thread's walk.
Result<NotebookScan> scan_notebook(const std::filesystem::path& notebook_root) {
    auto root_fd = open_root(notebook_root);
    if (!root_fd) return err(root_fd.error());
    FolderWalk walk;
    FolderScan& root = walk.root();
    std::vector<FolderScan> subfolders;
    if (int errnum = list_folder(root, std::move(root_fd).value(), subfolders); errnum != 0) return os_error(errnum);
    if (root.broken != 0) {
        return err(notebook_root.string() + ": the notebook folder cannot be read (" + os_error_text(root.broken) + ")");
    }
    if (!subfolders.empty()) {
        walk.done(root, subfolders, false);
        // The calling thread works too; a helper that cannot be started is simply not there.
        const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
        const unsigned workers = std::min(kScanThreads, hardware);
        std::vector<std::thread> helpers;
        for (unsigned i = 1; i < workers; ++i) {
            try {
                helpers.emplace_back([&walk] { walk.work(); });
            } catch (const std::system_error&) {
                break;
            }
        }
        walk.work();
        for (std::thread& helper : helpers) helper.join();
        walk.rethrow();
    }
    return walk.stitch();
}

std::vector<std::pair<std::string, FileState>> vanished_files(const FileMap& files,
                                                              const std::set<std::string>& scanned,
                                                              const std::vector<std::string>& unreadable_folders) {
    std::vector<std::pair<std::string, FileState>> out;
    for (const auto& [path, state] : files) {
        if (scanned.contains(path)) continue;
        bool hidden = false;
        for (const std::string& folder : unreadable_folders) {
            if (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/') {
                hidden = true;
                break;
            }
        }
        if (!hidden) out.emplace_back(path, state);
    }
    return out;
}

std::string content_hash(std::span<const uint8_t> bytes) {
    const std::u32string text = decode_utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    std::u32string kept;
    kept.reserve(text.size());
    bool first = true;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find(U'\n', start);
        size_t end = nl == std::u32string::npos ? text.size() : nl;
        size_t line_end = end;
        if (nl != std::u32string::npos && line_end > start && text[line_end - 1] == U'\r') --line_end;
        std::u32string_view line(text.data() + start, line_end - start);
        size_t lead = 0;
        while (lead < line.size() && is_unicode_space(line[lead])) ++lead;
        if (line.substr(lead).rfind(U"updated:", 0) != 0) {
            if (!first) kept.push_back(U'\n');
            kept.append(line);
            first = false;
        }
        if (nl == std::u32string::npos) break;
        start = nl + 1;
    }
    return sha256_hex(encode_utf8(kept));
}

void remove_leftover_temporaries(const std::filesystem::path& notebook_root, const NotebookScan& scan) {
    if (scan.leftover_temporaries.empty()) return;
    auto root = open_root(notebook_root);
    if (!root) return;
    for (const auto& raw : scan.leftover_temporaries) {
        auto dir = open_dirs_nofollow(root->get(), std::span(raw).first(raw.size() - 1), false);
        if (dir) ::unlinkat(dir->get(), raw.back().c_str(), 0);
    }
}

namespace {

Result<Bytes> read_file_in(int dir, const std::string& name, int* errnum);

// A fresh temporary in `dir` holding `bytes`, flushed to the disk and closed: its name and inode,
// or the error number.
struct WrittenTemp {
    std::string name;
    uint64_t ino = 0;
    int error = 0;
};

WrittenTemp write_temp_in(int dir, std::span<const uint8_t> bytes, std::optional<mode_t> mode) {
    WrittenTemp out;
    Fd fd;
    for (int attempt = 0; attempt < 8 && !fd.ok(); ++attempt) {
        out.name = fresh_temp_name();
        fd = Fd(::openat(dir, out.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!fd.ok() && errno != EEXIST) break;
    }
    if (!fd.ok()) {
        out.error = errno;
        return out;
    }
    struct stat st {};
    int e = platform::write_fully(fd.get(), bytes.data(), bytes.size());
    if (e == 0 && mode && ::fchmod(fd.get(), *mode) != 0) e = errno;
    if (e == 0 && ::fsync(fd.get()) != 0) e = errno;
    if (e == 0 && ::fstat(fd.get(), &st) != 0) e = errno;
    if (::close(fd.release()) != 0 && e == 0) e = errno;
    if (e != 0) {
        ::unlinkat(dir, out.name.c_str(), 0);
        out.error = e;
        return out;
    }
    out.ino = static_cast<uint64_t>(st.st_ino);
    return out;
}

std::atomic<bool> g_no_rename_flags{false};

// renameat2 within one folder; EINVAL for any flag where a test plays a file system without them.
int rename2(int dir, const char* from, const char* to, unsigned flags) {
    if (flags != 0 && g_no_rename_flags.load(std::memory_order_relaxed)) {
        errno = EINVAL;
        return -1;
    }
    return ::renameat2(dir, from, dir, to, flags);
}

// Renames `from` to `to` in `dir` only when nothing is at `to`: 0, or the error number.
int rename_noreplace(int dir, const char* from, const char* to) { return platform::rename_noreplace(dir, from, dir, to); }

// What a checked write or deletion found in a file it moved away from a note's path.
struct Judged {
    enum class Kind { Gone, Folder, Ours, Landed } kind = Kind::Gone;
    Bytes bytes;          // a landed save's content
    bool shared = false;  // the landed save has other names (its bytes are copied, not renamed)
};

// Judges the file `name` in `dir`: Ours when it is no regular file (it holds no note) or holds
// what the run read (`expect_sha256`, empty for "no regular file") or `also`; Landed for
// anything else, a file that cannot be read included.
Judged judge_moved(int dir, const std::string& name, const std::string& expect_sha256,
                   std::optional<std::span<const uint8_t>> also) {
    Judged out;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return out;
    if (S_ISDIR(st.st_mode)) {
        out.kind = Judged::Kind::Folder;
        return out;
    }
    out.kind = Judged::Kind::Ours;
    if (!S_ISREG(st.st_mode)) return out;
    out.shared = st.st_nlink > 1;
    auto read = read_file_in(dir, name, nullptr);
    if (read) {
        if (also && std::equal(read->begin(), read->end(), also->begin(), also->end())) return out;
        if (!expect_sha256.empty() && read->size() == static_cast<size_t>(st.st_size) &&
            sha256_hex(*read) == expect_sha256) {
            return out;
        }
        out.bytes = std::move(read).value();
    } else {
        out.shared = false;  // not copied from bytes that could not be read: renamed
    }
    out.kind = Judged::Kind::Landed;
    return out;
}

// Gives the landed save `name` in `dir` (the folder of `rel_path`) a conflict copy's name from
// `copy_name`: renamed, or copied when it has other names (a second name under "sync-kept/"
// must not become the copy's). 0, or the error number; the copy's relative path in `copy`.
int keep_as_copy(int dir, const std::string& name, std::string_view rel_path, const Judged& judged,
                 const std::function<std::string()>& copy_name, std::string& copy) {
    if (!copy_name) return EEXIST;
    const size_t slash = rel_path.rfind('/');
    const std::string_view folder = slash == std::string_view::npos ? std::string_view() : rel_path.substr(0, slash + 1);
    for (int attempt = 0; attempt < 8; ++attempt) {
        copy = copy_name();
        if (copy.empty()) return EEXIST;  // no free name left
        if (!copy.starts_with(folder) || copy.find('/', folder.size()) != std::string::npos || !is_safe_rel_path(copy)) {
            return EINVAL;
        }
        const std::string base = copy.substr(folder.size());
        int e = 0;
        if (!judged.shared) {
            e = rename_noreplace(dir, name.c_str(), base.c_str());
        } else {
            const WrittenTemp fresh = write_temp_in(dir, judged.bytes, std::nullopt);
            if (fresh.error != 0) return fresh.error;
            e = rename_noreplace(dir, fresh.name.c_str(), base.c_str());
            if (e == 0) {
                ::unlinkat(dir, name.c_str(), 0);
            } else {
                ::unlinkat(dir, fresh.name.c_str(), 0);
            }
        }
        if (e != EEXIST) return e;
    }
    return EEXIST;
}

}  // namespace

void set_no_rename_flags(bool on) {
    g_no_rename_flags = on;
    platform::set_refused_rename_flags(on ? RENAME_NOREPLACE | RENAME_EXCHANGE : 0);
}

Result<uint64_t> write_pulled_file(const std::filesystem::path& notebook_root, std::string_view rel_path,
                                   std::span<const uint8_t> bytes, int* errnum,
                                   const std::function<void(uint64_t mtime_ms)>& renamed) {
    return write_pulled_file(notebook_root, rel_path, bytes, errnum, renamed, PulledWrite{});
}

Result<uint64_t> write_pulled_file(const std::filesystem::path& notebook_root, std::string_view rel_path,
                                   std::span<const uint8_t> bytes, int* errnum,
                                   const std::function<void(uint64_t mtime_ms)>& renamed, const PulledWrite& how) {
    if (errnum != nullptr) *errnum = 0;
    auto parent = open_parent(notebook_root, rel_path, true, errnum);
    if (!parent) return err(parent.error());
    const int dir = parent->dir.get();
    const char* target = parent->name.c_str();

    // A folder in the target's place is never replaced; a file keeps its permission bits.
    struct stat existing {};
    std::optional<mode_t> keep_mode;
    bool there = false;
    if (::fstatat(dir, target, &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(existing.st_mode)) return os_error(EISDIR, errnum);
        if (S_ISREG(existing.st_mode)) keep_mode = existing.st_mode & 07777;
        there = true;
    }

    const WrittenTemp temp = write_temp_in(dir, bytes, keep_mode);
    if (temp.error != 0) return os_error(temp.error, errnum);
    const char* tmp = temp.name.c_str();
    bool announced = false;
    auto fail = [&](int e) {
        if (announced && how.gave_up) how.gave_up();
        ::unlinkat(dir, tmp, 0);
        return os_error(e, errnum);
    };
    if (how.before_rename) {
        how.before_rename(temp.name, temp.ino);
        announced = true;
    }
    io_step("pulled rename");
    bool displaced = false;
    if (!how.checked) {
        if (::renameat(dir, tmp, dir, target) != 0) return fail(errno);
    } else {
        // Without the exchange: what stands there is judged once more right before a plain
        // rename (the one window left is between the two).
        auto without_exchange = [&]() -> int {
            const Judged standing = judge_moved(dir, parent->name, how.expect_sha256, bytes);
            if (standing.kind == Judged::Kind::Folder) return EISDIR;
            if (standing.kind == Judged::Kind::Landed) {
                std::string copy;
                if (const int e = keep_as_copy(dir, parent->name, rel_path, standing, how.copy_name, copy)) return e;
                if (how.copied_to != nullptr) *how.copied_to = copy;
            }
            return ::renameat(dir, tmp, dir, target) == 0 ? 0 : errno;
        };
        // An exchange where something stood, a rename that replaces nothing where nothing did;
        // each turns to the other when the path changed meanwhile.
        int e = EAGAIN;
        for (int attempt = 0; attempt < 4 && e == EAGAIN; ++attempt) {
            if (rename2(dir, tmp, target, there ? RENAME_EXCHANGE : RENAME_NOREPLACE) == 0) {
                e = 0;
                displaced = there;
            } else if (errno == (there ? ENOENT : EEXIST)) {
                there = !there;
            } else if (errno == EINVAL || errno == ENOSYS) {
                e = without_exchange();
            } else {
                e = errno;
            }
        }
        if (e != 0) return fail(e);
    }
    io_step("pulled renamed");
    if (displaced) {
        const Judged moved = judge_moved(dir, temp.name, how.expect_sha256, bytes);
        int e = 0;
        if (moved.kind == Judged::Kind::Folder) {
            e = EISDIR;
        } else if (moved.kind == Judged::Kind::Ours) {
            ::unlinkat(dir, tmp, 0);
        } else if (moved.kind == Judged::Kind::Landed) {
            std::string copy;
            e = keep_as_copy(dir, temp.name, rel_path, moved, how.copy_name, copy);
            if (e == 0 && how.copied_to != nullptr) *how.copied_to = copy;
            if (e != 0 && e != EISDIR) e = EAGAIN;
        }
        if (e != 0) {
            // What was displaced goes back; the temporary then holds the pulled file again.
            if (rename2(dir, tmp, target, RENAME_EXCHANGE) != 0) {
                if (announced && how.gave_up) how.gave_up();
                return os_error(errno, errnum);
            }
            return fail(e);
        }
    }
    struct stat st {};
    if (::fstatat(dir, target, &st, AT_SYMLINK_NOFOLLOW) != 0) return os_error(errno, errnum);
    const uint64_t mtime_ms = to_ms(st.st_mtim);
    if (renamed) renamed(mtime_ms);
    // The new name must survive a crash as well as the content.
    if (::fsync(dir) != 0 && errno != EINVAL) return os_error(errno, errnum);
    return mtime_ms;
}

std::string keep_left_displaced(const std::filesystem::path& notebook_root, std::string_view rel_path,
                                const std::string& temp_name, uint64_t ino, const std::string& expect_sha256,
                                const std::string& written_sha256, const std::function<std::string()>& copy_name) {
    if (!is_pulled_temp_name(temp_name)) return {};
    auto parent = open_parent(notebook_root, rel_path, false);
    if (!parent) return {};
    const int dir = parent->dir.get();
    struct stat st {};
    if (::fstatat(dir, temp_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || static_cast<uint64_t>(st.st_ino) == ino) {
        return {};
    }
    const Judged left = judge_moved(dir, temp_name, expect_sha256, std::nullopt);
    if (left.kind != Judged::Kind::Landed) return {};
    if (left.bytes.size() == static_cast<size_t>(st.st_size) && sha256_hex(left.bytes) == written_sha256) return {};
    std::string copy;
    if (keep_as_copy(dir, temp_name, rel_path, left, copy_name, copy) != 0) return {};
    (void)::fsync(dir);
    return copy;
}

Result<bool> remove_notebook_file_checked(const std::filesystem::path& notebook_root, std::string_view rel_path,
                                          const std::string& expect_sha256,
                                          const std::function<std::string()>& copy_name, std::string* copied_to,
                                          const std::function<void(const std::string& temp_name)>& before_move) {
    int errnum = 0;
    auto parent = open_parent(notebook_root, rel_path, false, &errnum);
    if (!parent) {
        if (errnum == ENOENT) return false;
        return err(parent.error());
    }
    const int dir = parent->dir.get();
    // A fresh dot name beside it: nothing else writes there, and the scan never lists it.
    const std::string aside = fresh_temp_name();
    if (before_move) before_move(aside);
    if (::renameat(dir, parent->name.c_str(), dir, aside.c_str()) != 0) {
        if (errno == ENOENT) return false;
        return os_error(errno);
    }
    io_step("deletion moved");
    const Judged moved = judge_moved(dir, aside, expect_sha256, std::nullopt);
    int e = 0;
    if (moved.kind == Judged::Kind::Folder) {
        e = EISDIR;
    } else if (moved.kind == Judged::Kind::Landed) {
        std::string copy;
        e = keep_as_copy(dir, aside, rel_path, moved, copy_name, copy);
        if (e == 0 && copied_to != nullptr) *copied_to = copy;
    } else if (moved.kind == Judged::Kind::Ours && ::unlinkat(dir, aside.c_str(), 0) != 0) {
        e = errno;
    }
    if (e != 0) {
        // Back where it was (a file put at the path meanwhile stays too).
        if (rename_noreplace(dir, aside.c_str(), parent->name.c_str()) != 0) {
            std::string copy;
            if (keep_as_copy(dir, aside, rel_path, Judged{Judged::Kind::Landed, {}, false}, copy_name, copy) == 0 &&
                copied_to != nullptr) {
                *copied_to = copy;
            }
        }
        return os_error(e);
    }
    if (::fsync(dir) != 0 && errno != EINVAL) return os_error(errno);
    return true;
}

bool is_lasting_write_error(int errnum) {
    switch (errnum) {
        case EISDIR:
        case ENOTDIR:
        case ELOOP:
        case ENAMETOOLONG:
        case EILSEQ:
        case EEXIST:
        case ENOTEMPTY:
            return true;
        default:
            return false;
    }
}

std::string blocking_parent(const std::filesystem::path& notebook_root, std::string_view rel_path) {
    const auto segments = split_segments(rel_path);
    std::string prefix;
    for (size_t i = 0; i + 1 < segments.size(); ++i) {
        prefix += (i == 0 ? "" : "/") + segments[i];
        struct stat st {};
        if (::fstatat(AT_FDCWD, (notebook_root / prefix).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
        if (!S_ISDIR(st.st_mode)) return prefix;
    }
    return {};
}

namespace {

// Reads the regular file `name` in the open folder `dir` whole. Anything else there (a
// folder, a link, a FIFO, a socket, a device) fails with EINVAL and is never opened: a
// device's open would run its driver.
Result<Bytes> read_file_in(int dir, const std::string& name, int* errnum) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return os_error(errno, errnum);
    if (!S_ISREG(st.st_mode)) return os_error(EINVAL, errnum);
    // Should the entry be replaced in between: O_NONBLOCK keeps a FIFO from blocking the open
    // (to a regular file's reads it means nothing), a socket's open fails with ENXIO, and
    // whatever was opened is refused below.
    Fd in(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in.ok()) return os_error(errno == ENXIO || errno == ELOOP ? EINVAL : errno, errnum);
    if (::fstat(in.get(), &st) != 0) return os_error(errno, errnum);
    if (!S_ISREG(st.st_mode)) return os_error(EINVAL, errnum);
    // Room for one byte more than the stat saw, so that a file that grew since shows it.
    Bytes out(static_cast<size_t>(st.st_size) + 1);
    size_t used = 0;
    while (true) {
        if (used == out.size()) out.resize(out.size() * 2);
        const ssize_t n = ::read(in.get(), out.data() + used, out.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno, errnum);
        }
        if (n == 0) break;
        used += static_cast<size_t>(n);
    }
    out.resize(used);
    return out;
}

}  // namespace

Result<Bytes> read_notebook_file(const std::filesystem::path& notebook_root, std::string_view rel_path,
                                 int* errnum) {
    return NotebookFileReader(notebook_root).read(rel_path, errnum);
}

NotebookFileReader::NotebookFileReader(std::filesystem::path notebook_root) : root_(std::move(notebook_root)) {}

NotebookFileReader::~NotebookFileReader() {
    close_folder();
    if (root_fd_ >= 0) ::close(root_fd_);
}

void NotebookFileReader::close_folder() {
    if (folder_fd_ >= 0) ::close(folder_fd_);
    folder_fd_ = -1;
    folder_.clear();
}

Result<Bytes> NotebookFileReader::read(std::string_view rel_path, int* errnum) {
    if (!is_safe_rel_path(rel_path)) return err("refusing unsafe path " + std::string(rel_path));
    if (root_fd_ < 0) {
        auto root = open_root(root_, errnum);
        if (!root) return err(root.error());
        root_fd_ = root->release();
    }
    const size_t slash = rel_path.rfind('/');
    const std::string_view folder = slash == std::string_view::npos ? std::string_view() : rel_path.substr(0, slash);
    if (folder_fd_ < 0 || folder != folder_) {
        close_folder();
        const auto segments = folder.empty() ? std::vector<std::string>() : split_segments(folder);
        auto dir = open_dirs_nofollow(root_fd_, segments, false, errnum);
        if (!dir) return err(dir.error());
        folder_fd_ = dir->release();
        folder_ = std::string(folder);
    }
    return read_file_in(folder_fd_, std::string(slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1)),
                        errnum);
}

Result<bool> remove_notebook_file(const std::filesystem::path& notebook_root, std::string_view rel_path) {
    auto parent = open_parent(notebook_root, rel_path, false);
    if (!parent) {
        // A missing folder means there is no file either.
        if (parent.error() == os_error_text(ENOENT)) return false;
        return err(parent.error());
    }
    if (::unlinkat(parent->dir.get(), parent->name.c_str(), 0) != 0) {
        if (errno == ENOENT) return false;
        return os_error(errno);
    }
    return true;
}

namespace {
void (*g_io_seam)(const char*) = nullptr;
}  // namespace

void set_io_seam(void (*seam)(const char* step)) { g_io_seam = seam; }

void io_step(const char* step) {
    if (g_io_seam != nullptr) g_io_seam(step);
}

bool is_safe_rel_path(std::string_view rel_path) {
    if (rel_path.empty() || rel_path.front() == '/') return false;
    if (rel_path.find('\\') != std::string_view::npos) return false;
    for (char32_t c : decode_utf8_lossy(rel_path)) {
        if (is_control(c)) return false;
    }
    for (const std::string& seg : split_segments(rel_path)) {
        if (seg.empty() || seg.front() == '.' || seg.find(':') != std::string::npos) return false;
    }
    return true;
}

std::string clean_device_label(std::string_view label) {
    std::u32string kept;
    for (char32_t c : decode_utf8_lossy(label)) {
        if (c == U'/' || c == U'\\' || c == U':' || is_control(c)) continue;
        kept.push_back(c);
    }
    size_t dots = 0;
    while (dots < kept.size() && kept[dots] == U'.') ++dots;
    kept.erase(0, dots);
    if (kept.empty()) return "this device";
    return encode_utf8(kept);
}

std::string conflict_time_text(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H%M", &local);
    return std::string(buf, n);
}

std::string cut_utf8(std::string_view text, size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    size_t end = max_bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end));
}

namespace {

// What a conflict name keeps room for besides the note's name and the label: the marker, ", ",
// the time ("YYYY-MM-DD HHMM"), a " N" of a taken name and the ")".
constexpr size_t kConflictTimeRoom = 15;
constexpr size_t kConflictNumberRoom = 3;
static_assert(kConflictNameTries < 100, "the number of a taken name fits its room");
// A name that would be too long keeps this much of the label.
constexpr size_t kConflictLabelRoom = 64;

}  // namespace

std::string conflict_name(std::string_view rel_path, std::string_view device_label, std::string_view time_text,
                          const std::function<bool(const std::string&)>& taken) {
    const size_t slash = rel_path.rfind('/');
    const size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
    const size_t dot = rel_path.rfind('.');
    std::string_view stem = rel_path, ext;
    if (dot != std::string_view::npos && dot > name_start) {
        stem = rel_path.substr(0, dot);
        ext = rel_path.substr(dot);
    }
    std::string name_part(stem.substr(name_start));
    std::string extension(ext);
    std::string label = clean_device_label(device_label);
    // Too long for one folder entry: the name and the label are cut (between characters). How
    // far the name is cut depends on the name alone, so that every label and time cuts it alike.
    const size_t fixed = kConflictMarker.size() + 2 + std::max(time_text.size(), kConflictTimeRoom) +
                         kConflictNumberRoom + 1;
    if (name_part.size() + label.size() + extension.size() + fixed > kMaxNameBytes) {
        if (extension.size() > kCutNameExtensionRoom) {
            name_part += extension;
            extension.clear();
        }
        label = cut_utf8(label, kConflictLabelRoom);
        name_part = cut_utf8(name_part, kMaxNameBytes - fixed - kConflictLabelRoom - extension.size());
    }
    const std::string head = std::string(rel_path.substr(0, name_start)) + name_part + std::string(kConflictMarker) +
                             label + ", " + std::string(time_text);
    std::string name = head + ")" + extension;
    if (!taken) return name;
    for (size_t n = 2; taken(name); ++n) {
        if (n > kConflictNameTries) return {};
        name = head + " " + std::to_string(n) + ")" + extension;
    }
    return name;
}

std::string free_conflict_name(const std::filesystem::path& notebook_root, const FileMap& tracked,
                               std::string_view rel_path, std::string_view device_label) {
    auto exists = [&](const std::string& rel) {
        if (tracked.contains(rel)) return true;
        struct stat st {};
        return ::fstatat(AT_FDCWD, (notebook_root / rel).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    };
    return conflict_name(rel_path, device_label, conflict_time_text(std::time(nullptr)), exists);
}

bool is_conflict_copy(std::string_view rel_path) { return rel_path.find(kConflictMarker) != std::string_view::npos; }

void record_file_state(SyncState& state, const std::string& rel_path, std::span<const uint8_t> content,
                       uint64_t mtime_ms, const std::string& blob_id, uint64_t rev) {
    record_file_state(state, rel_path, content.size(), sha256_hex(content), mtime_ms, blob_id, rev);
}

bool record_file_state(SyncState& state, const std::string& rel_path, uint64_t size, std::string sha256,
                       uint64_t mtime_ms, const std::string& blob_id, uint64_t rev) {
    FileState next{mtime_ms, size, std::move(sha256), blob_id, rev};
    auto [entry, added] = state.files.try_emplace(rel_path);
    if (!added && entry->second == next) return false;
    entry->second = std::move(next);
    return true;
}

uint64_t file_mtime_ms(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return to_ms(st.st_mtim);
}

}  // namespace orb::sync
