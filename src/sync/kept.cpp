#include "sync/kept.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "platform/file_replace.hpp"
#include "platform/posix_io.hpp"
#include "sync/crypto.hpp"
#include "sync/files.hpp"

namespace orb::sync {

namespace {

using platform::UniqueFd;

// The index of a kept folder: one line "<sha256 hex> <name>" per version kept there, the last
// line of a name telling what it holds. A dot name, which no note has.
constexpr const char* kIndexName = ".kept-index";
// An index longer than this is not read (nor written to): keeping then works without it.
constexpr size_t kMaxIndexBytes = 1 << 20;
// A folder of a note whose name a kept file holds already is tried as "<name> (2)" and so on.
constexpr int kFolderNameTries = 8;

std::atomic<uint64_t> bytes_compared{0};

// The sentence for something at `shown` that is not a real folder of this user.
std::string refusal(const std::filesystem::path& shown) {
    return shown.string() +
           ": not a folder of this user (a link, a file or another user's folder), so sync keeps no local version in "
           "it and removes nothing from it; move it away and sync again";
}

// Opens `name` in `parent` as a folder of this user without following a link (made 0700 first
// when `create` and missing). A folder that others may enter is made private.
Result<UniqueFd> open_own_folder(int parent, const std::string& name, const std::filesystem::path& shown, bool create) {
    if (create && ::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) return err(os_error_text(errno));
    UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ELOOP || errno == ENOTDIR) return err(refusal(shown));
        return err(os_error_text(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return err(os_error_text(errno));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return err(refusal(shown));
    if ((st.st_mode & 077) != 0) (void)::fchmod(fd.get(), 0700);
    return fd;
}

// "sync-kept" beside the state file, opened (and made when `create`).
Result<UniqueFd> open_kept_root(const std::filesystem::path& state_file, bool create) {
    const std::filesystem::path base = kept_folder(state_file);
    // The state file's folder is made private by the first save; before that it is made here.
    if (create) (void)::mkdir(base.parent_path().c_str(), 0700);
    UniqueFd parent(::open(base.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.get() < 0) return err(os_error_text(errno));
    return open_own_folder(parent.get(), kKeptFolderName, base, create);
}

// `stem` + `suffix` + `ext` in at most kMaxNameBytes: the stem is cut (between characters);
// an extension too long to leave room counts as part of the stem.
std::string fitted_name(std::string stem, const std::string& suffix, std::string ext) {
    if (stem.size() + suffix.size() + ext.size() <= kMaxNameBytes) return stem + suffix + ext;
    if (ext.size() > kCutNameExtensionRoom) {
        stem += ext;
        ext.clear();
    }
    return cut_utf8(stem, kMaxNameBytes - suffix.size() - ext.size()) + suffix + ext;
}

// The names a version of a note named `name` may take in its folder: the name itself, then
// "<stem> (2)<ext>" … "<stem> (N)<ext>".
std::vector<std::string> slot_names(const std::string& name) {
    const std::filesystem::path as_path(name);
    const std::string stem = as_path.stem().string();
    const std::string ext = as_path.extension().string();
    std::vector<std::string> names{name};
    for (size_t n = 2; n <= kKeptVersionsPerDay; ++n) names.push_back(fitted_name(stem, " (" + std::to_string(n) + ")", ext));
    return names;
}

// The folder for the versions of a note in folder `segments` (below the day's folder): each
// folder on the way made or opened, one whose name a kept file holds taken as "<name> (2)"…
Result<UniqueFd> open_note_folder(UniqueFd day, const std::vector<std::string>& segments, std::filesystem::path shown) {
    UniqueFd at = std::move(day);
    for (const std::string& segment : segments) {
        std::optional<UniqueFd> next;
        for (int n = 1; n <= kFolderNameTries && !next; ++n) {
            const std::string name = n == 1 ? segment : fitted_name(segment, " (" + std::to_string(n) + ")", "");
            struct stat st {};
            if (::fstatat(at.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) continue;
            auto opened = open_own_folder(at.get(), name, shown / name, true);
            if (!opened) return err(opened.error());
            shown /= name;
            next.emplace(std::move(opened).value());
        }
        if (!next) return err("no folder name free for " + (shown / segment).string());
        at = std::move(*next);
    }
    return at;
}

// The folder's index, by name: what each kept file holds (as its last line says).
std::map<std::string, std::string> read_index(int dir) {
    std::map<std::string, std::string> out;
    UniqueFd fd(::openat(dir, kIndexName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        static_cast<uint64_t>(st.st_size) > kMaxIndexBytes) {
        return out;
    }
    std::string text;
    char buf[65536];
    while (text.size() <= kMaxIndexBytes) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        if (end == std::string::npos) break;  // a line a killed run did not finish
        const std::string_view line = std::string_view(text).substr(start, end - start);
        if (line.size() > 65 && line[64] == ' ') out[std::string(line.substr(65))] = std::string(line.substr(0, 64));
        start = end + 1;
    }
    return out;
}

void add_to_index(int dir, const std::string& name, const std::string& sha256) {
    UniqueFd fd(::openat(dir, kIndexName, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) > kMaxIndexBytes) {
        return;
    }
    const std::string line = sha256 + " " + name + "\n";
    (void)platform::write_fully(fd.get(), line.data(), line.size());
}

// True when the regular file `name` in `dir` holds exactly `bytes` (read back to tell).
bool holds_exactly(int dir, const std::string& name, std::span<const uint8_t> bytes) {
    UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) != bytes.size()) {
        return false;
    }
    std::vector<uint8_t> buf(std::min<size_t>(bytes.size() + 1, 1 << 20) + 1);
    size_t at = 0;
    while (true) {
        const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        bytes_compared += static_cast<uint64_t>(n);
        const size_t got = static_cast<size_t>(n);
        if (at + got > bytes.size() || !std::equal(buf.begin(), buf.begin() + n, bytes.begin() + at)) return false;
        at += got;
    }
    return at == bytes.size();
}

// Writes `bytes` to a new private file in `dir` and gives it the name `name` (over what holds
// it, when `replace`): the kept file is 0600 and an inode of its own from its first moment. A
// run killed before the rename leaves a dot-named temporary, which goes with its day's folder.
Status write_kept_file(int dir, const std::string& name, std::span<const uint8_t> bytes, bool replace) {
    const std::string temp = ".kept-" + random_name_chars(12) + ".tmp";
    UniqueFd fd(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return err(os_error_text(errno));
    int e = platform::write_fully(fd.get(), bytes.data(), bytes.size());
    if (e == 0 && ::fsync(fd.get()) != 0) e = errno;
    if (::close(fd.release()) != 0 && e == 0) e = errno;
    if (e == 0) {
        if (replace) {
            if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) e = errno;
        } else {
            e = platform::rename_noreplace(dir, temp.c_str(), dir, name.c_str());
        }
    }
    if (e != 0) {
        ::unlinkat(dir, temp.c_str(), 0);
        return err(os_error_text(e));
    }
    (void)::fsync(dir);
    io_step("kept");
    return {};
}

// Keeps `local`, the text of the note at `rel_path`, under today's folder: once per path and
// day (a version kept already there is found by the folder's index and one comparison), in one
// of kKeptVersionsPerDay names (when all are taken, the oldest but the day's first gives way).
Status keep_version(const std::filesystem::path& state_file, const std::string& rel_path,
                    std::span<const uint8_t> local) {
    auto root = open_kept_root(state_file, true);
    if (!root) return err(root.error());
    const std::string key = local_date_key(std::time(nullptr));
    const std::filesystem::path shown_day = kept_folder(state_file) / key;
    auto day = open_own_folder(root->get(), key, shown_day, true);
    if (!day) return err(day.error());
    const size_t slash = rel_path.rfind('/');
    std::vector<std::string> segments;
    if (slash != std::string::npos) {
        for (const auto& part : std::filesystem::path(rel_path.substr(0, slash))) segments.push_back(part.string());
    }
    auto folder = open_note_folder(std::move(day).value(), segments, shown_day);
    if (!folder) return err(folder.error());
    const int dir = folder->get();

    const std::string sha = sha256_hex(local);
    const auto index = read_index(dir);
    const std::vector<std::string> names = slot_names(slash == std::string::npos ? rel_path : rel_path.substr(slash + 1));
    for (const std::string& name : names) {
        auto entry = index.find(name);
        if (entry == index.end() || entry->second != sha) continue;
        if (holds_exactly(dir, name, local)) return {};
        break;  // one comparison: the index is out of date there, and the version is kept anew
    }
    // The first free name; else the oldest kept file but the day's first (the oldest of all).
    std::optional<std::string> free_name;
    std::vector<std::pair<struct timespec, std::string>> taken;
    for (size_t i = 0; i < names.size() && !free_name; ++i) {
        struct stat st {};
        if (::fstatat(dir, names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) return err(os_error_text(errno));
            free_name = names[i];
        } else if (S_ISREG(st.st_mode)) {
            taken.emplace_back(st.st_mtim, names[i]);
        }
    }
    std::sort(taken.begin(), taken.end(), [](const auto& x, const auto& y) {
        return x.first.tv_sec != y.first.tv_sec ? x.first.tv_sec < y.first.tv_sec : x.first.tv_nsec < y.first.tv_nsec;
    });
    const std::string name = free_name ? *free_name : taken.size() >= 2 ? taken[1].second : std::string();
    if (name.empty()) return err("no free name for a kept version of " + rel_path);
    if (auto written = write_kept_file(dir, name, local, !free_name); !written) return written;
    add_to_index(dir, name, sha);
    return {};
}

// Removes the folder `name` in `parent` and everything in it, never through a link (a link is
// removed itself). The walk keeps its own path (names and identities, one folder open at a
// time) instead of recursing, and goes back up by "..", checked to be the folder it came from;
// it stops at the first thing it cannot remove or that moved.
void remove_tree(int parent, const std::string& name) {
    struct Frame {
        std::string name;
        dev_t dev;
        ino_t ino;
    };
    std::vector<Frame> path;
    int cur = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (cur < 0) return;
    if (::fstat(cur, &st) != 0) {
        ::close(cur);
        return;
    }
    path.push_back({name, st.st_dev, st.st_ino});
    while (cur >= 0) {
        std::string sub;
        bool failed = false;
        const int listed = ::dup(cur);
        DIR* dir = listed >= 0 ? ::fdopendir(listed) : nullptr;
        if (dir == nullptr) {
            if (listed >= 0) ::close(listed);
            break;
        }
        ::rewinddir(dir);
        while (const dirent* entry = ::readdir(dir)) {
            const std::string n = entry->d_name;
            if (n == "." || n == "..") continue;
            struct stat est {};
            if (::fstatat(cur, n.c_str(), &est, AT_SYMLINK_NOFOLLOW) != 0) {
                failed = true;
                break;
            }
            if (S_ISDIR(est.st_mode)) {
                sub = n;
                break;
            }
            if (::unlinkat(cur, n.c_str(), 0) != 0) {
                failed = true;
                break;
            }
        }
        ::closedir(dir);
        if (failed) break;
        if (!sub.empty()) {
            const int next = ::openat(cur, sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0 || ::fstat(next, &st) != 0) {
                if (next >= 0) ::close(next);
                break;
            }
            path.push_back({sub, st.st_dev, st.st_ino});
            ::close(cur);
            cur = next;
            continue;
        }
        // Empty now: removed from the folder above it.
        const Frame done = path.back();
        path.pop_back();
        const int up = path.empty() ? ::dup(parent) : ::openat(cur, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(cur);
        cur = -1;
        if (up < 0) break;
        if (!path.empty() && (::fstat(up, &st) != 0 || st.st_dev != path.back().dev || st.st_ino != path.back().ino)) {
            ::close(up);
            break;
        }
        if (::unlinkat(up, done.name.c_str(), AT_REMOVEDIR) != 0 || path.empty()) {
            ::close(up);
            break;
        }
        cur = up;
    }
    if (cur >= 0) ::close(cur);
}

}  // namespace

uint64_t kept_bytes_compared() { return bytes_compared.load(); }

std::filesystem::path kept_folder(const std::filesystem::path& state_file) {
    return state_file.parent_path() / kKeptFolderName;
}

std::string local_date_key(std::time_t when) {
    std::tm local{};
    ::localtime_r(&when, &local);
    char key[16];
    std::strftime(key, sizeof key, "%Y-%m-%d", &local);
    return key;
}

Status keep_before_replacing(const std::filesystem::path& state_file, const std::string& rel_path,
                             std::span<const uint8_t> local) {
    if (auto kept = keep_version(state_file, rel_path, local); !kept) {
        return err("the local version could not be kept (" + kept.error() + "), so it stays");
    }
    return {};
}

Status prune_kept(const std::filesystem::path& state_file, std::time_t now) {
    struct stat st {};
    if (::lstat(kept_folder(state_file).c_str(), &st) != 0 && errno == ENOENT) return {};
    auto root = open_kept_root(state_file, false);
    if (!root) return err(root.error());
    const std::string oldest = local_date_key(now - static_cast<std::time_t>(kKeptDays) * 86'400);
    std::vector<std::string> old;
    const int listed = ::dup(root->get());
    DIR* dir = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (dir == nullptr) {
        if (listed >= 0) ::close(listed);
        return err(os_error_text(errno));
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        const bool is_key = name.size() == 10 && name[4] == '-' && name[7] == '-' &&
                            std::all_of(name.begin(), name.end(), [](char c) { return c == '-' || (c >= '0' && c <= '9'); });
        if (is_key && name < oldest) old.push_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : old) {
        if (::fstatat(root->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            remove_tree(root->get(), name);
        } else {
            ::unlinkat(root->get(), name.c_str(), 0);
        }
    }
    return {};
}

}  // namespace orb::sync
