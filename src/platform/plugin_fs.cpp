// The file service, scoped to the home folder. Runs on the worker pool.
#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/builtin_services.hpp"
#include "platform/file_replace.hpp"
#include "platform/plugin_grants.hpp"
#include "platform/plugin_internal.hpp"
#include "platform/posix_io.hpp"
#include "platform/task_pool.hpp"

namespace orb::platform {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

Error io_error(const std::string& what, const std::string& path, int e) {
    return err("Could not " + what + " " + path + ": " + std::strerror(e) + ".");
}

// The folder on the way that was missing when the entry was opened, as the call's failure.
#define ORB_NEED_FOLDER(entry, what, shown) \
    if ((entry).error() != 0) return io_error(what, shown, (entry).error())

using Fd = UniqueFd;

std::string with_thousands(std::uint64_t n) {
    std::string digits = std::to_string(n);
    for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) digits.insert(static_cast<std::size_t>(i), ",");
    return digits;
}

// Opens the entry for reading and reads it whole. Only a regular file is read: the open does
// not wait (a named pipe would block it for good) and the type is checked on the open file.
// `seen`, when given, gets the open file's stat, taken before the read. `admit`, when given,
// is asked with that stat before anything is read; a false answer leaves the result empty
// and `*declined` true.
Result<std::string> read_entry(const ScopedEntry& e, const std::string& shown, std::uint64_t cap,
                               struct stat* seen = nullptr,
                               const std::function<bool(const struct stat&)>& admit = {}, bool* declined = nullptr) {
    ORB_NEED_FOLDER(e, "read", shown);
    Fd fd(::openat(e.dir(), e.name(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) return io_error("read", shown, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return io_error("read", shown, errno);
    if (!S_ISREG(st.st_mode)) {
        return err("Could not read " + shown + ": " + (S_ISDIR(st.st_mode) ? "it is a folder" : "it is not a regular file") +
                   ".");
    }
    if (seen != nullptr) *seen = st;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    auto too_large = [&](std::uint64_t n) {
        return err("Could not read " + shown + ": the file is " + with_thousands(n) + " bytes, more than the limit of " +
                   with_thousands(cap) + " bytes.");
    };
    if (size > cap) return too_large(size);
    if (admit && !admit(st)) {
        if (declined != nullptr) *declined = true;
        return std::string();
    }
    std::string out;
    out.reserve(static_cast<std::size_t>(size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return io_error("read", shown, errno);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        // The file may have grown since the size test.
        if (out.size() > cap) return too_large(out.size());
    }
    return out;
}

// The atomic write's temporary files are named ".<name>.orbelin-<12 hex digits>.tmp": the
// marker keeps them apart from the temporaries of other programs, which are never touched.
constexpr std::string_view kTempMarker = ".orbelin-";
constexpr std::size_t kTempHex = 12;

std::string temp_name(std::string_view name, const char* hex) {
    return "." + std::string(name.substr(0, 200)) + std::string(kTempMarker) + hex + ".tmp";
}

// True for a name the atomic write gives its temporary files.
bool is_temp_name(std::string_view n) {
    constexpr std::size_t tail = kTempMarker.size() + kTempHex + 4;
    if (n.size() < 2 + tail || n.front() != '.' || !n.ends_with(".tmp")) return false;
    if (n.substr(n.size() - tail, kTempMarker.size()) != kTempMarker) return false;
    const std::string_view hex = n.substr(n.size() - 4 - kTempHex, kTempHex);
    return std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A temporary file of ours that a write killed between its write and its rename left behind:
// our name form, a regular file of this user, untouched for longer than any write takes.
constexpr time_t kStaleTempSeconds = 15 * 60;
bool is_stale_temp(std::string_view name, const struct stat& st) {
    return is_temp_name(name) && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
           st.st_mtim.tv_sec + kStaleTempSeconds < ::time(nullptr);
}

// True when the folder is due for its sweep of stale temporaries, which it then is not again
// for a minute: writes and scans that pass a folder often list it for that at most once a minute.
std::mutex g_sweep_mu;
std::map<std::pair<dev_t, ino_t>, std::chrono::steady_clock::time_point> g_swept;

bool sweep_due(dev_t dev, ino_t ino) {
    auto& last = g_swept;
    const auto now = std::chrono::steady_clock::now();
    constexpr auto kEvery = std::chrono::minutes(1);
    std::lock_guard lock(g_sweep_mu);
    if (last.size() > 4096) std::erase_if(last, [&](const auto& kv) { return now - kv.second >= kEvery; });
    auto [it, fresh] = last.try_emplace({dev, ino}, now);
    if (fresh) return true;
    if (now - it->second < kEvery) return false;
    it->second = now;
    return true;
}

// Removes the stale temporary files of a folder (`dir` may be a path handle).
void remove_stale_temps(int dir) {
    Fd listing_fd(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (listing_fd.get() < 0) return;
    DIR* d = ::fdopendir(listing_fd.get());
    if (d == nullptr) return;
    const int fd = listing_fd.release();
    std::unique_ptr<DIR, int (*)(DIR*)> closer(d, &::closedir);
    while (const dirent* de = ::readdir(d)) {
        if (!is_temp_name(de->d_name)) continue;
        struct stat st {};
        if (::fstatat(fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && is_stale_temp(de->d_name, st)) {
            ::unlinkat(fd, de->d_name, 0);
        }
    }
}

// The length of the longest prefix of `s` made of whole valid UTF-8 sequences (no overlong
// forms, surrogates or values past U+10FFFF). `*bad` is set when the first byte after it
// can start no valid sequence; otherwise what is left is the start of a cut sequence.
std::size_t utf8_prefix(std::string_view s, bool* bad) {
    const auto* begin = reinterpret_cast<const unsigned char*>(s.data());
    const auto* p = begin;
    const auto* end = p + s.size();
    *bad = false;
    while (p < end) {
        const unsigned c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int more = 0;
        unsigned lo = 0x80, hi = 0xbf;
        if (c >= 0xc2 && c <= 0xdf) more = 1;
        else if (c == 0xe0) more = 2, lo = 0xa0;
        else if (c == 0xed) more = 2, hi = 0x9f;
        else if (c >= 0xe1 && c <= 0xef) more = 2;
        else if (c == 0xf0) more = 3, lo = 0x90;
        else if (c >= 0xf1 && c <= 0xf3) more = 3;
        else if (c == 0xf4) more = 3, hi = 0x8f;
        else return *bad = true, static_cast<std::size_t>(p - begin);
        for (int i = 1; i <= more; ++i) {
            if (p + i >= end) return static_cast<std::size_t>(p - begin);  // cut at the end
            const unsigned lo_i = i == 1 ? lo : 0x80, hi_i = i == 1 ? hi : 0xbf;
            if (p[i] < lo_i || p[i] > hi_i) return *bad = true, static_cast<std::size_t>(p - begin);
        }
        p += more + 1;
    }
    return s.size();
}

std::atomic<std::uint64_t> g_check_bytes{0};

// True when the entry is a regular file whose bytes are not all valid UTF-8. The file is read
// a block at a time and the check stops at the first bad byte: it never reads more than the
// file's own read did, and never holds the file whole.
bool fd_holds_invalid_utf8(int fd) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (static_cast<std::uint64_t>(st.st_size) > kMaxReadBytes) return false;  // not readable as a note either
    char buf[65536];
    std::size_t kept = 0;  // the start of a sequence cut by the last block
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, buf + kept, sizeof buf - kept, static_cast<off_t>(total));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        g_check_bytes.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
        total += static_cast<std::uint64_t>(n);
        const std::size_t have = kept + static_cast<std::size_t>(n);
        bool bad = false;
        const std::size_t ok = utf8_prefix(std::string_view(buf, have), &bad);
        if (bad) return true;
        if (n == 0) return ok != have;  // a sequence cut by the end of the file
        if (total > kMaxReadBytes) return false;
        kept = have - ok;  // at most three bytes
        std::memmove(buf, buf + ok, kept);
    }
}

bool holds_invalid_utf8(const ScopedEntry& e) {
    if (e.error() != 0) return false;
    Fd fd(::openat(e.dir(), e.name(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    return fd_holds_invalid_utf8(fd.get());
}

// The bytes a text takes in the answer: JSON-escaped, as the bridge sends it (bytes that are
// not UTF-8 become U+FFFD, three bytes each at most).
std::uint64_t sent_size(std::string_view s) {
    std::uint64_t n = 0;
    std::size_t at = 0;
    while (at < s.size()) {
        bool bad = false;
        const std::size_t ok = utf8_prefix(s.substr(at), &bad);
        for (std::size_t i = at; i < at + ok; ++i) {
            const auto c = static_cast<unsigned char>(s[i]);
            if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') n += 2;
            else if (c < 0x20) n += 6;
            else n += 1;
        }
        at += ok;
        if (at < s.size()) {
            n += 3;
            ++at;
        }
    }
    return n;
}

// Removes the stale temporaries of the entry's folder when it is due for that.
void sweep_folder(const ScopedEntry& e) {
    if (struct stat folder {}; ::fstat(e.dir(), &folder) == 0 && sweep_due(folder.st_dev, folder.st_ino)) {
        remove_stale_temps(e.dir());
    }
}

// Writes `data` to a new temporary file beside the entry (`bits` >= 0: its permission bits)
// and flushes it to disk; `tmp` gets its name and `fd` its descriptor. 0, or the errno of the
// failure, the temporary then removed.
int write_temp(const ScopedEntry& e, std::string_view data, int bits, std::string& tmp, Fd& fd) {
    int raw = -1;
    for (int attempt = 0; raw < 0 && attempt < 16; ++attempt) {
        tmp = temp_name(e.name(), random_hex_part().c_str());
        raw = ::openat(e.dir(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (raw < 0 && errno != EEXIST) break;
    }
    if (raw < 0) return errno;
    fd.reset(raw);
    int code = 0;
    if (bits >= 0 && ::fchmod(raw, static_cast<mode_t>(bits)) != 0) code = errno;
    if (code == 0) code = write_fully(raw, data.data(), data.size());
    if (code == 0 && ::fsync(raw) != 0) code = errno;
    if (code != 0) {
        ::unlinkat(e.dir(), tmp.c_str(), 0);
        fd.reset();
    }
    return code;
}

// The renames in the entry's folder reach the disk with the folder (the walk's descriptor is
// a path handle, which cannot be synced: the folder is opened once more for that).
void sync_folder(const ScopedEntry& e) {
    Fd folder(::openat(e.dir(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0) ::fsync(folder.get());
}

// Replaces the entry's whole content: a temporary file beside it is written in full and
// flushed to disk, then renamed over the target, so a failure at any point (a full disk, the
// program ending) leaves the old content as it was. `mode` >= 0: the permission bits the
// file gets; otherwise an existing file keeps its own and a new one gets 0644 (less the umask).
// `written`, when given, gets the new file's stat (what a later scan sees until someone else
// changes it). A file the user may not write is refused; stale temporary files that killed
// writes left in the folder are removed.
Status replace_entry(const ScopedEntry& e, const std::string& shown, const std::string& data, int mode,
                     struct stat* written = nullptr) {
    ORB_NEED_FOLDER(e, "write", shown);
    struct stat old {};
    const bool existed = ::fstatat(e.dir(), e.name(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (existed && S_ISDIR(old.st_mode)) return io_error("write", shown, EISDIR);
    // A file the user may not write is refused as a write in place would be (the rename
    // would replace it regardless of its own permissions).
    if (existed && S_ISREG(old.st_mode)) {
        Fd probe(::openat(e.dir(), e.name(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
        if (probe.get() < 0) return io_error("write", shown, errno);
    }
    sweep_folder(e);
    const int bits = mode >= 0 ? mode : existed && S_ISREG(old.st_mode) ? static_cast<int>(old.st_mode & 07777) : -1;
    std::string tmp;
    Fd fd(-1);
    if (const int code = write_temp(e, data, bits, tmp, fd)) return io_error("write", shown, code);
    if (::renameat(e.dir(), tmp.c_str(), e.dir(), e.name()) != 0) {
        const int code = errno;
        ::unlinkat(e.dir(), tmp.c_str(), 0);
        return io_error("write", shown, code);
    }
    // The stat after the rename, which changes the file's change time.
    if (written != nullptr) ::fstat(fd.get(), written);
    fd.reset();
    sync_folder(e);
    return {};
}

// Removes a folder's content and then the folder, never following a link: links are removed
// as entries. 0, or the errno of the first failure. The walk keeps its own stack, so a tree of
// any depth is removed; it holds open only the last `kOpenLevels` folders and every
// `kOpenLevels`-th above them, and opens a closed one again by name, from the nearest open one
// above it, only while it is still the same folder.
int remove_tree_at(int parent, const char* name) {
    constexpr std::size_t kOpenLevels = 32;
    struct Level {
        int fd = -1;
        std::string name;  // in its parent
        dev_t dev = 0;
        ino_t ino = 0;
        std::vector<std::pair<std::string, bool>> entries;  // name, is a folder
        std::size_t next = 0;
        int failed = 0;
    };
    std::vector<Level> levels;
    const auto close_all = [&] {
        for (auto& l : levels) {
            if (l.fd >= 0) ::close(l.fd);
        }
    };
    // Opens `n` in `at` as a folder (no link followed) and lists it; the errno when it cannot.
    const auto enter = [&](int at, const std::string& n) -> int {
        Fd dir(::openat(at, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dir.get() < 0) return errno;
        struct stat self {};
        if (::fstat(dir.get(), &self) != 0) return errno;
        const int listing_fd = ::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (listing_fd < 0) return errno;
        DIR* d = ::fdopendir(listing_fd);
        if (d == nullptr) {
            const int code = errno;
            ::close(listing_fd);
            return code;
        }
        Level l;
        l.name = n;
        l.dev = self.st_dev;
        l.ino = self.st_ino;
        while (const dirent* de = ::readdir(d)) {
            const std::string e = de->d_name;
            if (e == "." || e == "..") continue;
            struct stat st {};
            if (::fstatat(dir.get(), e.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            l.entries.emplace_back(e, S_ISDIR(st.st_mode));
        }
        ::closedir(d);
        l.fd = dir.release();
        levels.push_back(std::move(l));
        const std::size_t below = levels.size() - 1;
        if (below > kOpenLevels && (below - kOpenLevels) % kOpenLevels != 0) {
            Level& far = levels[below - kOpenLevels];
            if (far.fd >= 0) ::close(far.fd);
            far.fd = -1;
        }
        return 0;
    };
    // The descriptor of levels[i], opened again when it was let go; -1 with `code` set when a
    // folder on the way is gone or is another one now.
    const auto level_fd = [&](std::size_t i, int& code) -> int {
        if (levels[i].fd >= 0) return levels[i].fd;
        std::size_t j = i;
        while (levels[j].fd < 0) --j;  // the first is always open
        for (std::size_t k = j + 1; k <= i; ++k) {
            const int fd = ::openat(levels[k - 1].fd, levels[k].name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            code = errno;
            struct stat st {};
            if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_dev != levels[k].dev || st.st_ino != levels[k].ino) {
                if (fd >= 0) ::close(fd);
                if (fd >= 0 || code == ELOOP || code == ENOTDIR) code = ENOENT;
                return -1;
            }
            levels[k].fd = fd;
        }
        return levels[i].fd;
    };
    if (const int code = enter(parent, name); code != 0) return code;
    while (true) {
        const std::size_t i = levels.size() - 1;
        int code = 0;
        const int fd = level_fd(i, code);
        if (fd < 0) {
            close_all();
            return code;
        }
        Level& l = levels[i];
        if (l.next < l.entries.size()) {
            const auto [n, is_dir] = l.entries[l.next++];
            code = is_dir ? enter(fd, n) : (::unlinkat(fd, n.c_str(), 0) == 0 ? 0 : errno);
            if (code != 0 && code != ENOENT && l.failed == 0) l.failed = code;
            continue;
        }
        // This folder is empty now, unless something in it failed: it goes from its parent.
        const Level done = std::move(levels.back());
        levels.pop_back();
        if (done.fd >= 0) ::close(done.fd);
        int up = 0;
        const int at = levels.empty() ? parent : level_fd(levels.size() - 1, up);
        if (at < 0) {
            close_all();
            return up;
        }
        code = done.failed != 0 ? done.failed : (::unlinkat(at, done.name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno);
        if (levels.empty()) return code;
        if (code != 0 && code != ENOENT && levels.back().failed == 0) levels.back().failed = code;
    }
}

// The entry a removal or a rename acts on is the one the path names last, never one a link
// leads to: "." or ".." there would name a folder through whatever link stands before it.
bool names_no_entry(std::string_view path) {
    while (path.ends_with('/')) path.remove_suffix(1);
    const auto slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    return last == "." || last == "..";
}
constexpr const char* kNoEntryOfItsOwn = "a path that ends in \".\" or \"..\" names no entry of its own.";

std::string to_base64(const std::string& bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

// Reads `key` as a path and opens it in the home scope.
Result<ScopedEntry> scoped(const PluginCall& c, std::string_view key, bool keep_last_link = false,
                           bool create_folders = false) {
    auto p = c.string(key);
    if (!p) return err(p.error());
    return open_in_home_scope(*p, keep_last_link, create_folders);
}

// {size, mtime, ctime, ino}: what a write answers, and what a later write can expect.
ordered_json stat_answer(const struct stat& st) {
    ordered_json out = ordered_json::object();
    out["size"] = static_cast<std::uint64_t>(st.st_size);
    out["mtime"] = stat_mtime_ms(st);
    out["ctime"] = stat_ctime_ms(st);
    out["ino"] = static_cast<std::uint64_t>(st.st_ino);
    return out;
}

// What a write or a rename carries of what its caller read: "expect" ("absent", the read's
// stat {size, mtime, ctime?, ino?} or {sha256}), or the older "unchangedSince" (a stat).
// Nothing when neither is given.
Result<std::optional<FileExpect>> parse_expect(const PluginCall& c) {
    const auto given = [&](const char* key) {
        const auto* v = c.find(key);
        return v != nullptr && !v->is_null() ? v : nullptr;
    };
    const auto* v = given("expect");
    const bool older = v == nullptr;
    if (older) v = given("unchangedSince");
    if (v == nullptr) return std::optional<FileExpect>();
    const auto bad = [&] {
        return older ? c.bad_arg("unchangedSince", "expected the size and mtime the file had")
                     : c.bad_arg("expect", "expected \"absent\", the stat the file had when it was read or the SHA-256 of its bytes");
    };
    FileExpect e;
    if (!older && v->is_string() && v->get<std::string>() == "absent") return std::optional<FileExpect>(e);
    if (!v->is_object()) return bad();
    if (!older && v->contains("sha256")) {
        const auto& hex = (*v)["sha256"];
        if (!hex.is_string()) return bad();
        const std::string h = hex.get<std::string>();
        if (h.size() != 64 || !std::all_of(h.begin(), h.end(), [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); }))
            return bad();
        sodium_hex2bin(e.sha256.data(), e.sha256.size(), h.data(), h.size(), nullptr, nullptr, nullptr);
        e.kind = FileExpect::Kind::Digest;
        return std::optional<FileExpect>(e);
    }
    const auto number = [&](const char* name, bool whole) -> std::optional<double> {
        const auto it = v->find(name);
        if (it == v->end() || !it->is_number()) return std::nullopt;
        const double d = it->template get<double>();
        if (whole && (d < 0 || d != static_cast<double>(static_cast<std::uint64_t>(d)))) return std::nullopt;
        return d;
    };
    const auto present = [&](const char* name) { return v->contains(name) && !(*v)[name].is_null(); };
    const auto size = number("size", true), time = number("mtime", false);
    const auto ctime = number("ctime", false), ino = number("ino", true);
    if (!size || !time || (present("ctime") && !ctime) || (present("ino") && !ino)) return bad();
    e.kind = FileExpect::Kind::Stat;
    e.size = static_cast<std::uint64_t>(*size);
    e.mtime_ms = *time;
    e.ctime_ms = ctime;
    if (ino) e.ino = static_cast<std::uint64_t>(*ino);
    return std::optional<FileExpect>(e);
}

// The names a displaced file that cannot go back is kept under, beside the note: as the
// notebook's conflict copies are named, "<stem> (conflict — this device, <time>)<ext>", then
// with " 2", " 3", … after the time.
std::function<std::string(int)> conflict_copy_names(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    std::string stem(name), ext;
    if (dot != std::string_view::npos && dot > 0) {
        stem = std::string(name.substr(0, dot));
        ext = std::string(name.substr(dot));
    }
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    char when[32];
    const std::size_t n = std::strftime(when, sizeof when, "%Y-%m-%d %H%M", &local);
    const std::string head = " (conflict \xE2\x80\x94 this device, " + std::string(when, n);
    // A name the file system takes: the stem is cut (at a character's start) to fit.
    constexpr std::size_t kMostName = 255;
    const std::size_t room = kMostName > head.size() + ext.size() + 8 ? kMostName - head.size() - ext.size() - 8 : 0;
    if (stem.size() > room) {
        std::size_t cut = room;
        while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xc0) == 0x80) --cut;
        stem.resize(cut);
    }
    return [stem, ext, head](int k) { return stem + head + (k > 1 ? " " + std::to_string(k) : "") + ")" + ext; };
}

// How often an append without an expectation is made again on a note that another program
// saved while it was being made.
constexpr int kAppendTries = 8;

// A whole write or an append that replaces only what was read: with `expect`, the note must
// still be that; an append without one is made on the bytes it replaces. The new file (the
// old bytes and the new ones, for an append) is written beside the note and exchanged with
// it, so an append never writes into a file in place (a note with another name elsewhere
// keeps that file as it was). `written` gets the new file's stat.
Status write_checked(const ScopedEntry& e, const std::string& shown, const std::string& data, int mode,
                     const std::optional<FileExpect>& expect, bool append, struct stat* written) {
    ORB_NEED_FOLDER(e, "write", shown);
    const auto changed = [&] { return err("Could not write " + shown + ": it changed on disk since it was read."); };
    if (struct stat old {}; ::fstatat(e.dir(), e.name(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(old.st_mode)) return io_error("write", shown, EISDIR);
        if (S_ISREG(old.st_mode)) {
            Fd probe(::openat(e.dir(), e.name(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
            if (probe.get() < 0) return io_error("write", shown, errno);
        }
    }
    sweep_folder(e);
    const FileExpect* want = expect ? &*expect : nullptr;
    for (int attempt = 0; attempt < kAppendTries; ++attempt) {
        HeldFile held;
        std::string bytes;
        // The bytes are read for an append, and for a digest anyway: the UTF-8 check then
        // looks at them in memory.
        const bool read_bytes = append || (want != nullptr && want->kind == FileExpect::Kind::Digest);
        int rc = hold_file(e.dir(), e.name(), want, held, read_bytes ? &bytes : nullptr, kMaxReadBytes);
        if (rc == kFileChanged) {
            if (want != nullptr) return changed();
            continue;
        }
        if (rc == EFBIG) {
            return err("Could not write " + shown + ": the file is " + with_thousands(static_cast<std::uint64_t>(held.st.st_size)) +
                       " bytes, more than the limit of " + with_thousands(kMaxReadBytes) + " bytes.");
        }
        if (rc != 0) return io_error("write", shown, rc);
        if (!held.absent() && !S_ISREG(held.st.st_mode)) return err("Could not write " + shown + ": it is not a regular file.");
        // The page reads a note as UTF-8 text, replacing bytes that are not; writing its text
        // back would rewrite those bytes, so such a note is not replaced (an append keeps them).
        bool bad = false;
        if (!append && !held.absent() &&
            (read_bytes ? utf8_prefix(bytes, &bad) != bytes.size() || bad : fd_holds_invalid_utf8(held.fd.get()))) {
            return err("Could not write " + shown +
                       ": the file holds bytes that are not valid UTF-8 text, which the write would not keep.");
        }
        if (append) bytes += data;
        else bytes.clear();
        const int bits = mode >= 0 ? mode : held.absent() ? -1 : static_cast<int>(held.st.st_mode & 07777);
        std::string tmp;
        Fd fd(-1);
        if (const int code = write_temp(e, append ? std::string_view(bytes) : std::string_view(data), bits, tmp, fd))
            return io_error("write", shown, code);
        rc = replace_held(e.dir(), e.name(), tmp.c_str(), held, conflict_copy_names(e.name()));
        if (rc == 0) {
            if (written != nullptr) ::fstat(fd.get(), written);
            fd.reset();
            sync_folder(e);
            return {};
        }
        if (rc != kFileChanged) return io_error("write", shown, rc);
        sync_folder(e);  // a displaced file put back, or kept beside the note
        if (want != nullptr) return changed();
    }
    return changed();
}

std::mutex g_scan_seam_mu;
std::function<void(const std::string&)> g_scan_seam;
std::atomic<std::uint64_t> g_scan_calls{0};

// Many files in one call, each under the single read's rules (scope, links, size); one
// answer per path, in order: {path, size, mtime, ctime, ino, text} or {path, error}. The stat
// is taken on the open file before the read, so a file changed in between looks changed again
// the next time. The texts of one answer take at most `kBatchBytes` as sent (JSON-escaped):
// once the next text would pass that, it and the paths left are answered {path, error,
// again: true}, to be asked for in a later call. A file whose text alone takes more is
// answered {path, error, tooLarge: true}, the error naming its size, for the caller to read
// it on its own; so the first file of a call is always answered, and every call makes progress.
PluginAnswer read_text_files(const PluginCall& c) {
    const auto* paths = c.find("paths");
    if (paths == nullptr || !paths->is_array()) return c.bad_arg("paths", "expected a list of paths");
    for (const auto& item : *paths) {
        if (!item.is_string()) return c.bad_arg("paths", "expected a list of paths");
    }
    ordered_json out = ordered_json::array();
    std::uint64_t total = 0;
    bool full = false;
    const auto too_large = [](const std::string& shown, std::uint64_t n) {
        return "Could not read " + shown + ": its text takes " + with_thousands(n) +
               " bytes to send, more than the limit of " + with_thousands(kBatchBytes) + " bytes for one answer.";
    };
    for (const auto& item : *paths) {
        const std::string shown = item.get<std::string>();
        ordered_json e = ordered_json::object();
        e["path"] = shown;
        const auto ask_again = [&] {
            full = true;
            e["error"] = kAskAgainText;
            e["again"] = true;
        };
        if (full) {
            ask_again();
            out.push_back(std::move(e));
            continue;
        }
        struct stat st {};
        bool declined = false;
        // Each byte takes at least one byte to send: what cannot fit is not read.
        const auto admit = [&](const struct stat& s) {
            return static_cast<std::uint64_t>(s.st_size) <= kBatchBytes && total + static_cast<std::uint64_t>(s.st_size) <= kBatchBytes;
        };
        auto entry = open_in_home_scope(shown);
        auto text = entry ? read_entry(*entry, shown, kMaxReadBytes, &st, admit, &declined)
                          : Result<std::string>(err(entry.error()));
        const std::uint64_t sent = text && !declined ? sent_size(*text) : static_cast<std::uint64_t>(st.st_size);
        if ((declined || text) && sent > kBatchBytes) {
            // Left out of every batch: the page reads such a note on its own.
            e["error"] = too_large(shown, sent);
            e["tooLarge"] = true;
        } else if (declined || (text && total + sent > kBatchBytes)) {
            ask_again();
        } else if (text) {
            total += sent;
            e["size"] = static_cast<std::uint64_t>(st.st_size);
            e["mtime"] = stat_mtime_ms(st);
            e["ctime"] = stat_ctime_ms(st);
            e["ino"] = static_cast<std::uint64_t>(st.st_ino);
            e["text"] = std::move(text).value();
        } else {
            e["error"] = text.error();
        }
        out.push_back(std::move(e));
    }
    return out;
}

// A scanned file: [name, size, mtime, ctime, ino].
ordered_json file_tuple(const std::string& name, const struct stat& st) {
    return ordered_json::array({name, static_cast<std::uint64_t>(st.st_size), stat_mtime_ms(st), stat_ctime_ms(st),
                                static_cast<std::uint64_t>(st.st_ino)});
}

// A link met by the scan counts as a note only when it leads to a regular file inside the
// home that lies in no hidden folder (no component below the home starts with ".", the
// file's own name included) and in no folder the scan skips. Its tuple has the target's
// stat, as the single read reads it, and the target's resolved path as a sixth element.
std::optional<ordered_json> linked_note(const std::string& path, const std::vector<std::string>& skip) {
    auto resolved = check_home_scope(path);
    if (!resolved) return std::nullopt;
    const auto parts = home_relative_parts(*resolved);
    if (!parts || parts->empty()) return std::nullopt;
    for (std::size_t i = 0; i < parts->size(); ++i) {
        const std::string& c = (*parts)[i];
        if (c.starts_with('.')) return std::nullopt;
        if (i + 1 < parts->size() && std::find(skip.begin(), skip.end(), c) != skip.end()) return std::nullopt;
    }
    auto target = ScopedEntry::open(*resolved);
    if (!target || target->error() != 0) return std::nullopt;
    struct stat st {};
    if (::fstatat(target->dir(), target->name(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    auto tuple = file_tuple(fs::path(path).filename().string(), st);
    tuple.push_back(resolved->string());
    return tuple;
}

// The regular files under a folder whose names end in `suffix`, depth first with names in
// order, each with its size, modification and change times and inode number, grouped by
// folder to keep the answer small:
// {folders: [{path, files: [[name, size, mtime, ctime, ino(, target)], ...]}], errors: [{path, error}]}.
// The files of a folder that come one after another form one group; a folder comes again,
// after the groups of its subfolders, when more of its files follow them. Each error names
// one folder below the root that could not be listed or entered, or that moved during its
// own walk; such a folder answers nothing else, and the rest is listed. Folders named in
// `skip` are left out. A link counts as a note only as `linked_note` says (its tuple has a
// sixth element, the target's resolved path); links to folders are never followed. Each
// subfolder is opened from its parent's open handle without following links, so a folder
// swapped for a link during the scan is not followed either. Stale temporary files of the
// atomic write are removed on the way.
PluginAnswer scan_files(const PluginCall& c) {
    auto root = c.string("path");
    if (!root) return err(root.error());
    auto suffix = c.optional_string("suffix");
    if (!suffix) return err(suffix.error());
    std::vector<std::string> skip;
    if (const auto* s = c.find("skip"); s != nullptr && !s->is_null()) {
        if (!s->is_array()) return c.bad_arg("skip", "expected a list of folder names");
        for (const auto& n : *s) {
            if (!n.is_string()) return c.bad_arg("skip", "expected a list of folder names");
            skip.push_back(n.get<std::string>());
        }
    }
    const auto skipped = [&](const std::string& name) { return std::find(skip.begin(), skip.end(), name) != skip.end(); };
    const std::string ending = suffix->value_or("");
    const auto wanted = [&](const std::string& name) {
        return name.size() >= ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0;
    };
    const auto seam = [] {
        std::lock_guard lock(g_scan_seam_mu);
        return g_scan_seam;
    }();
    const auto counted = [](auto rc) {
        g_scan_calls.fetch_add(1, std::memory_order_relaxed);
        return rc;
    };
    ordered_json folders = ordered_json::array();
    ordered_json errors = ordered_json::array();
    // The folders from the root down to the one being walked. A folder keeps its descriptor
    // while its subfolders are walked, so that the walk comes back to it without a lookup.
    // To bound what a deep walk holds, only the last `kOpenLevels` folders and every
    // `kOpenLevels`-th one above them stay open; a closed one is opened again from the
    // nearest open one above it, by name, and must still be the same folder.
    struct Level {
        int fd;
        std::string name;  // in its parent
        std::string path;  // as the answer shows it
        dev_t dev;
        ino_t ino;
    };
    constexpr std::size_t kOpenLevels = 32;
    std::vector<Level> levels;
    // Folders already walked (a folder moved during the scan could come again).
    std::set<std::pair<dev_t, ino_t>> visited;
    std::vector<std::pair<dev_t, ino_t>> visited_order;
    std::string failure;  // the error text of the folder the walk gave up
    const auto moved_text = [](const std::string& path) {
        return "Could not read the folder " + path + ": it was moved during the scan.";
    };
    // The descriptor of levels[i], opened again when it was let go; -1 when a folder on the
    // way is gone or is another one now, with `failed` its level and `failure` its text.
    const auto level_fd = [&](std::size_t i, std::size_t& failed) -> int {
        if (levels[i].fd >= 0) return levels[i].fd;
        std::size_t j = i;
        while (levels[j].fd < 0) --j;  // the root is always open
        for (std::size_t k = j + 1; k <= i; ++k) {
            const int fd = counted(::openat(levels[k - 1].fd, levels[k].name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            const int code = errno;
            struct stat st {};
            if (fd < 0 || counted(::fstat(fd, &st)) != 0 || st.st_dev != levels[k].dev || st.st_ino != levels[k].ino) {
                if (fd >= 0) ::close(fd);
                failed = k;
                failure = fd < 0 && code != ENOENT && code != ENOTDIR && code != ELOOP
                              ? io_error("read the folder", levels[k].path, code).message
                              : moved_text(levels[k].path);
                return -1;
            }
            levels[k].fd = fd;
        }
        return levels[i].fd;
    };
    // The walk keeps its own stack, one frame per folder being walked (frames[i] walks
    // levels[i]), so that no depth of folders can exhaust the thread's stack; a folder more
    // than `kMaxScanDepth` below the root is named in the errors and not entered.
    struct Frame {
        std::vector<std::string> names;  // the folder's entries, in order
        std::size_t next = 0;            // the next one to look at
        bool sweep = false;
        bool grouped = false;  // folders.back() is this folder's group of the files that came last
        // What the answer held before the subfolder being walked, to drop what its walk gave
        // when that subfolder is given up.
        std::size_t folders_before = 0, errors_before = 0, visited_before = 0;
    };
    std::vector<Frame> frames;
    // Lists the folder of levels[i]; false, with `failure` set, when it cannot be listed.
    const auto list = [&](std::size_t i, Frame& f) -> bool {
        const std::string& folder = levels[i].path;
        const int listing_fd = counted(::openat(levels[i].fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (listing_fd < 0) {
            failure = io_error("read the folder", folder, errno).message;
            return false;
        }
        DIR* listing = ::fdopendir(listing_fd);
        if (listing == nullptr) {
            const int code = errno;
            ::close(listing_fd);
            failure = io_error("read the folder", folder, code).message;
            return false;
        }
        std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, &::closedir);
        errno = 0;
        while (const dirent* de = counted(::readdir(listing))) {
            const std::string_view name = de->d_name;
            if (name != "." && name != "..") f.names.emplace_back(name);
        }
        if (errno != 0) {
            failure = io_error("read the folder", folder, errno).message;
            return false;
        }
        std::sort(f.names.begin(), f.names.end());
        f.sweep = sweep_due(levels[i].dev, levels[i].ino);
        return true;
    };
    // A name that is not UTF-8 text could not be given back by the page to open it: it is
    // named in the errors instead of listed.
    const auto utf8_name = [](const std::string& name) {
        bool bad = false;
        return utf8_prefix(name, &bad) == name.size();
    };
    const auto not_utf8 = [&](const std::string& path) {
        errors.push_back({{"path", path},
                          {"error", "Could not list " + path + ": its name is not valid UTF-8 text, so it cannot be opened."}});
    };
    // Walks levels[0]. Gives the level of a folder the walk gave up (the root's is 0), with
    // its text in `failure`; nothing when done. A subfolder given up answers nothing but its
    // one error: neither its notes nor those below.
    const auto walk = [&]() -> std::optional<std::size_t> {
        frames.emplace_back();
        if (!list(0, frames.back())) return std::size_t{0};
        // Set when the frame of levels.back() has ended (and been dropped) with this outcome,
        // for its parent, now on top, to take.
        std::optional<std::optional<std::size_t>> ended;
        while (true) {
            const std::size_t i = frames.size() - 1;
            std::optional<std::size_t> gave_up;
            bool done = false;  // this frame ends with `gave_up`
            if (ended) {
                std::optional<std::size_t> below = *ended;
                ended.reset();
                const Level sub = levels.back();
                if (sub.fd >= 0) ::close(sub.fd);
                levels.pop_back();
                if (below && *below <= i) {
                    gave_up = below;  // a folder on the way here is gone
                    done = true;
                } else if (!below) {
                    // Still where it was listed: a folder moved away during its own walk is
                    // given up (its notes are no longer there, and where it went may be
                    // walked later).
                    std::size_t failed = 0;
                    const int back = level_fd(i, failed);
                    struct stat now {};
                    if (back < 0) {
                        gave_up = failed;
                        done = true;
                    } else if (counted(::fstatat(back, sub.name.c_str(), &now, AT_SYMLINK_NOFOLLOW)) != 0 ||
                               now.st_dev != sub.dev || now.st_ino != sub.ino) {
                        below = i + 1;
                        failure = moved_text(sub.path);
                    }
                }
                if (!done && below) {
                    Frame& f = frames.back();
                    folders.erase(folders.begin() + static_cast<std::ptrdiff_t>(f.folders_before), folders.end());
                    errors.erase(errors.begin() + static_cast<std::ptrdiff_t>(f.errors_before), errors.end());
                    for (std::size_t k = f.visited_before; k < visited_order.size(); ++k) visited.erase(visited_order[k]);
                    visited_order.resize(f.visited_before);
                    errors.push_back({{"path", sub.path}, {"error", failure}});
                }
            }
            bool entered = false;
            while (!done && frames.back().next < frames.back().names.size()) {
                Frame& f = frames.back();
                const std::string& folder = levels[i].path;
                const auto add = [&](ordered_json tuple) {
                    if (!f.grouped) {
                        folders.push_back({{"path", folder}, {"files", ordered_json::array()}});
                        f.grouped = true;
                    }
                    folders.back()["files"].push_back(std::move(tuple));
                };
                const std::string name = f.names[f.next++];
                std::size_t failed = 0;
                const int dir = level_fd(i, failed);
                if (dir < 0) {
                    gave_up = failed;
                    done = true;
                    break;
                }
                struct stat st {};
                if (counted(::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW)) != 0) {
                    if (errno == ENOENT) continue;  // removed since the listing
                    failure = io_error("read the folder", folder, errno).message;
                    gave_up = i;
                    done = true;
                    break;
                }
                const std::string path = folder + "/" + name;
                if (S_ISDIR(st.st_mode)) {
                    if (skipped(name)) continue;
                    f.grouped = false;  // the subfolder's groups come next
                    if (!utf8_name(name)) {
                        not_utf8(path);
                        continue;
                    }
                    if (i + 1 > kMaxScanDepth) {
                        errors.push_back({{"path", path},
                                          {"error", "Could not read the folder " + path + ": it lies more than " +
                                                        with_thousands(kMaxScanDepth) +
                                                        " folders deep, and nothing that deep is listed."}});
                        continue;
                    }
                    if (seam) seam(path);
                    const int child = counted(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                    struct stat cst {};
                    if (child < 0 || counted(::fstat(child, &cst)) != 0) {
                        const int code = errno;
                        if (child >= 0) ::close(child);
                        // Swapped for a link (or a file) or removed since it was listed: not followed.
                        if (code != ELOOP && code != ENOTDIR && code != ENOENT) {
                            errors.push_back({{"path", path}, {"error", io_error("read the folder", path, code).message}});
                        }
                        continue;
                    }
                    if (!visited.insert({cst.st_dev, cst.st_ino}).second) {
                        ::close(child);
                        continue;
                    }
                    f.folders_before = folders.size();
                    f.errors_before = errors.size();
                    f.visited_before = visited_order.size();
                    visited_order.emplace_back(cst.st_dev, cst.st_ino);
                    levels.push_back({child, name, path, cst.st_dev, cst.st_ino});
                    const std::size_t below = levels.size() - 1;
                    if (below > kOpenLevels && (below - kOpenLevels) % kOpenLevels != 0) {
                        Level& far = levels[below - kOpenLevels];
                        if (far.fd >= 0) ::close(far.fd);
                        far.fd = -1;
                    }
                    frames.emplace_back();  // `f` is not used past here
                    if (!list(below, frames.back())) {
                        frames.pop_back();
                        ended.emplace(below);
                    }
                    entered = true;
                    break;
                } else if (S_ISREG(st.st_mode)) {
                    if (is_stale_temp(name, st)) {
                        if (f.sweep) counted(::unlinkat(dir, name.c_str(), 0));
                    } else if (wanted(name)) {
                        if (utf8_name(name)) add(file_tuple(name, st));
                        else not_utf8(path);
                    }
                } else if (S_ISLNK(st.st_mode) && wanted(name)) {
                    if (!utf8_name(name)) not_utf8(path);
                    else if (auto tuple = linked_note(path, skip)) add(std::move(*tuple));
                }
            }
            if (entered) continue;
            // This folder is walked (or given up): its parent takes the outcome.
            frames.pop_back();
            if (frames.empty()) return gave_up;
            ended.emplace(gave_up);
        }
    };
    auto top = open_in_home_scope(*root);
    if (!top) return err(top.error());
    if (top->error() != 0) return io_error("read the folder", *root, top->error());
    const int dir = ::openat(top->dir(), top->name(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return io_error("read the folder", *root, errno);
    struct stat rst {};
    if (::fstat(dir, &rst) != 0) {
        const int code = errno;
        ::close(dir);
        return io_error("read the folder", *root, code);
    }
    levels.push_back({dir, "", *root, rst.st_dev, rst.st_ino});
    visited.insert({rst.st_dev, rst.st_ino});
    const auto gave_up = walk();
    for (const auto& l : levels) {
        if (l.fd >= 0) ::close(l.fd);
    }
    if (gave_up) return err(failure);
    ordered_json out = ordered_json::object();
    out["folders"] = std::move(folders);
    out["errors"] = std::move(errors);
    return out;
}

#define ORB_TRY(var, expr)                              \
    auto var##_r = (expr);                              \
    if (!var##_r) return err(var##_r.error());          \
    auto& var = *var##_r

PluginAnswer list_entry(const ScopedEntry& e, const std::string& shown) {
    auto failed = [&](int code) { return err("Could not read the folder " + shown + ": " + std::strerror(code) + "."); };
    if (e.error() != 0) return failed(e.error());
    Fd dir(::openat(e.dir(), e.name(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) return failed(errno);
    DIR* d = ::fdopendir(dir.get());
    if (d == nullptr) return failed(errno);
    const int fd = dir.release();
    std::vector<ordered_json> entries;
    errno = 0;
    while (const dirent* de = ::readdir(d)) {
        const std::string name = de->d_name;
        if (name == "." || name == "..") continue;
        struct stat own {};
        if (::fstatat(fd, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const bool link = S_ISLNK(own.st_mode);
        struct stat st = own;
        // A link is described by what it points to, as a file manager shows it; one that
        // points nowhere is neither a folder nor a file.
        if (link && ::fstatat(fd, name.c_str(), &st, 0) != 0) st.st_mode = S_IFLNK;
        ordered_json entry = ordered_json::object();
        entry["name"] = name;
        entry["isDirectory"] = S_ISDIR(st.st_mode);
        entry["isFile"] = S_ISREG(st.st_mode);
        entry["isSymlink"] = link;
        entries.push_back(std::move(entry));
        errno = 0;
    }
    const int code = errno;
    ::closedir(d);
    if (code != 0) return failed(code);
    std::sort(entries.begin(), entries.end(), [](const ordered_json& a, const ordered_json& b) {
        return a["name"].get<std::string>() < b["name"].get<std::string>();
    });
    ordered_json out = ordered_json::array();
    for (auto& entry : entries) out.push_back(std::move(entry));
    return out;
}

PluginAnswer run_fs(const PluginCall& c) {
    const std::string& cmd = c.command;
    const std::string shown = c.find("path") && c.find("path")->is_string() ? c.find("path")->get<std::string>() : "";
    if (cmd == "read_text_file") {
        ORB_TRY(path, c.string("path"));
        if (!c.flag("withStat")) {
            ORB_TRY(text, read_regular_file(path, kMaxReadBytes));
            return ordered_json(text);
        }
        // The stat of the very descriptor read, taken before its bytes: a write that expects
        // it goes through only while nothing has changed the file since.
        ORB_TRY(entry, open_in_home_scope(path));
        struct stat st {};
        ORB_TRY(text, read_entry(entry, path, kMaxReadBytes, &st));
        ordered_json out = ordered_json::object();
        out["text"] = std::move(text);
        const ordered_json seen = stat_answer(st);
        for (const auto& [k, v] : seen.items()) out[k] = v;
        return out;
    }
    if (cmd == "read_text_files") return read_text_files(c);
    if (cmd == "scan_files") return scan_files(c);
    if (cmd == "read_file") {
        ORB_TRY(entry, scoped(c, "path"));
        ORB_TRY(bytes, read_entry(entry, shown, kMaxReadBytes));
        return ordered_json(to_base64(bytes));
    }
    if (cmd == "write_text_file") {
        ORB_TRY(entry, scoped(c, "path"));
        ORB_TRY(contents, c.string("contents"));
        int mode = -1;
        if (const auto* m = c.find("mode"); m != nullptr && !m->is_null()) {
            const auto bits = as_u64(*m);
            if (!bits || *bits > 07777) return c.bad_arg("mode", "expected permission bits");
            mode = static_cast<int>(*bits);
        }
        ORB_TRY(expect, parse_expect(c));
        const bool append = c.flag("append");
        struct stat written {};
        if (expect || append) {
            if (auto st = write_checked(entry, shown, contents, mode, expect, append, &written); !st) return err(st.error());
            return stat_answer(written);
        }
        // The page reads a note as UTF-8 text, replacing bytes that are not; writing its text
        // back would rewrite those bytes, so such a note is not replaced.
        ORB_NEED_FOLDER(entry, "write", shown);
        if (holds_invalid_utf8(entry)) {
            return err("Could not write " + shown +
                       ": the file holds bytes that are not valid UTF-8 text, which the write would not keep.");
        }
        // A whole-file write answers the file's new stat, so that the page can tell its own
        // write from a later change without reading the file again.
        if (auto st = replace_entry(entry, shown, contents, mode, &written); !st) return err(st.error());
        return stat_answer(written);
    }
    if (cmd == "create") {
        ORB_TRY(entry, scoped(c, "path"));
        if (auto st = replace_entry(entry, shown, "", -1); !st) return err(st.error());
        return ordered_json(nullptr);
    }
    if (cmd == "mkdir") {
        const bool recursive = c.flag("recursive");
        ORB_TRY(entry, scoped(c, "path", false, recursive));
        ORB_NEED_FOLDER(entry, "create the folder", shown);
        if (::mkdirat(entry.dir(), entry.name(), 0755) != 0) {
            const int code = errno;
            struct stat st {};
            const bool is_dir = ::fstatat(entry.dir(), entry.name(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
            if (!(recursive && code == EEXIST && is_dir)) return io_error("create the folder", shown, code);
        }
        return ordered_json(nullptr);
    }
    if (cmd == "read_dir") {
        ORB_TRY(entry, scoped(c, "path"));
        return list_entry(entry, shown);
    }
    if (cmd == "exists") {
        ORB_TRY(entry, scoped(c, "path"));
        struct stat st {};
        return ordered_json(entry.error() == 0 && ::fstatat(entry.dir(), entry.name(), &st, AT_SYMLINK_NOFOLLOW) == 0);
    }
    if (cmd == "remove") {
        if (names_no_entry(shown)) return err("Could not remove " + shown + ": " + kNoEntryOfItsOwn);
        ORB_TRY(entry, scoped(c, "path", true));
        ORB_NEED_FOLDER(entry, "remove", shown);
        struct stat st {};
        if (::fstatat(entry.dir(), entry.name(), &st, AT_SYMLINK_NOFOLLOW) != 0) return io_error("remove", shown, errno);
        int code = 0;
        if (!S_ISDIR(st.st_mode)) code = ::unlinkat(entry.dir(), entry.name(), 0) == 0 ? 0 : errno;
        else if (c.flag("recursive")) code = remove_tree_at(entry.dir(), entry.name());
        else code = ::unlinkat(entry.dir(), entry.name(), AT_REMOVEDIR) == 0 ? 0 : errno;
        if (code != 0) return io_error("remove", shown, code);
        return ordered_json(nullptr);
    }
    if (cmd == "rename") {
        ORB_TRY(from, scoped(c, "oldPath", true));
        ORB_TRY(to, scoped(c, "newPath", true));
        const std::string from_shown = c.find("oldPath")->get<std::string>();
        if (names_no_entry(from_shown)) return err("Could not rename " + from_shown + ": " + kNoEntryOfItsOwn);
        if (const std::string to_shown = c.find("newPath")->get<std::string>(); names_no_entry(to_shown)) {
            return err("Could not rename " + from_shown + " to " + to_shown + ": " + kNoEntryOfItsOwn);
        }
        ORB_NEED_FOLDER(from, "rename", from_shown);
        ORB_NEED_FOLDER(to, "rename", from_shown);
        // With what the caller read of the note, it is moved only while it is still that, and
        // only to a name that is free.
        ORB_TRY(expect, parse_expect(c));
        if (expect) {
            const auto changed = [&] { return err("Could not rename " + from_shown + ": it changed on disk since it was read."); };
            // A link is moved as itself: the file it leads to, which was read, stays where it is.
            if (struct stat own {}; ::fstatat(from.dir(), from.name(), &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(own.st_mode)) {
                if (const int rc = rename_noreplace(from.dir(), from.name(), to.dir(), to.name())) return io_error("rename", from_shown, rc);
                sync_folder(to);
                return ordered_json(nullptr);
            }
            HeldFile held;
            int rc = hold_file(from.dir(), from.name(), &*expect, held);
            if (rc == kFileChanged) return changed();
            if (rc != 0) return io_error("rename", from_shown, rc);
            rc = move_held(from.dir(), from.name(), to.dir(), to.name(), held, conflict_copy_names(from.name()));
            if (rc == kFileChanged) return changed();
            if (rc != 0) return io_error("rename", from_shown, rc);
            sync_folder(to);
            return ordered_json(nullptr);
        }
        // A note the user may not write is not replaced, as a write would not replace it.
        if (struct stat old {}; ::fstatat(to.dir(), to.name(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode)) {
            Fd probe(::openat(to.dir(), to.name(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
            if (probe.get() < 0) return io_error("rename", from_shown, errno);
        }
        if (::renameat(from.dir(), from.name(), to.dir(), to.name()) != 0) return io_error("rename", from_shown, errno);
        return ordered_json(nullptr);
    }
    if (cmd == "copy_file") {
        ORB_TRY(from, scoped(c, "fromPath"));
        ORB_TRY(to, scoped(c, "toPath"));
        ORB_TRY(bytes, read_entry(from, c.find("fromPath")->get<std::string>(), kMaxReadBytes));
        if (auto st = replace_entry(to, c.find("toPath")->get<std::string>(), bytes, -1); !st) return err(st.error());
        return ordered_json(nullptr);
    }
    return err("unreachable");
}

#undef ORB_TRY

}  // namespace

Result<std::string> read_regular_file(const std::string& path, std::uint64_t cap) {
    auto entry = open_in_home_scope(path);
    if (!entry) return err(entry.error());
    return read_entry(*entry, path, cap);
}

void set_scan_seam(std::function<void(const std::string& folder)> seam) {
    std::lock_guard lock(g_scan_seam_mu);
    g_scan_seam = std::move(seam);
}

std::uint64_t scan_calls_made() { return g_scan_calls.load(); }

std::uint64_t utf8_check_bytes_read() { return g_check_bytes.load(); }

void forget_sweeps() {
    std::lock_guard lock(g_sweep_mu);
    g_swept.clear();
}

bool handle_fs(BuiltinServices&, PluginCall& call) {
    static const char* const kOffered[] = {"read_text_file", "read_file", "write_text_file", "create",
                                           "mkdir",          "read_dir",  "exists",          "remove",
                                           "rename",         "copy_file", "read_text_files", "scan_files"};
    if (std::find_if(std::begin(kOffered), std::end(kOffered),
                     [&](const char* n) { return call.command == n; }) == std::end(kOffered)) {
        return false;
    }
    worker_pool().post([call = std::move(call)] {
        try {
            call.answer(run_fs(call));
        } catch (const std::exception& e) {
            call.answer(err(std::string("The file service failed: ") + e.what()));
        }
    });
    return true;
}

}  // namespace orb::platform
