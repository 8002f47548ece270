#include "platform/file_replace.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>

namespace orb::platform {

namespace {

std::mutex g_seam_mu;
std::function<void(ReplaceStep, int, const char*)> g_seam;
std::atomic<bool> g_has_seam{false};
std::atomic<unsigned> g_refused_flags{0};

struct Counters {
    std::atomic<std::uint64_t> replaced{0}, changed{0}, put_back{0}, copies{0}, moved_aside{0};
};
Counters g_counts;

void bump(std::atomic<std::uint64_t>& n) { n.fetch_add(1, std::memory_order_relaxed); }

void at_step(ReplaceStep step, int dir, const char* name) {
    if (!g_has_seam.load(std::memory_order_acquire)) return;
    std::function<void(ReplaceStep, int, const char*)> seam;
    {
        std::lock_guard lock(g_seam_mu);
        seam = g_seam;
    }
    if (seam) seam(step, dir, name);
}

// renameat2: 0 or the errno.
int rename2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    if ((flags & g_refused_flags.load(std::memory_order_relaxed)) != 0) return EINVAL;
    for (;;) {
        if (::renameat2(from_dir, from, to_dir, to, flags) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

// The answers of a file system that lacks a rename flag.
bool unsupported(int code) { return code == EINVAL || code == ENOSYS || code == EOPNOTSUPP; }

bool same_inode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The same file, not written since: inode, size and modification time. (The change time
// cannot tell: the rename that displaced the file moved it.)
bool same_file(const struct stat& a, const struct stat& b) {
    return same_inode(a, b) && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Renames `from` to `to` only where no `to` exists: 0, EEXIST when one does, or an errno.
// Without the no-replace rename, a hard link stands in (it fails where the name is taken);
// without hard links either, the name is looked at just before a plain rename. `ours`: only
// this process uses the name `from`; otherwise, once linked, `from` is unlinked only while it
// still is the linked file.
int place_noreplace(int from_dir, const char* from, int to_dir, const char* to, bool ours) {
    const int rc = rename2(from_dir, from, to_dir, to, RENAME_NOREPLACE);
    if (!unsupported(rc)) return rc;
    if (::linkat(from_dir, from, to_dir, to, 0) == 0) {
        struct stat a {}, b {};
        const bool still = ours || (::fstatat(from_dir, from, &a, AT_SYMLINK_NOFOLLOW) == 0 &&
                                    ::fstatat(to_dir, to, &b, AT_SYMLINK_NOFOLLOW) == 0 && same_inode(a, b));
        if (still) ::unlinkat(from_dir, from, 0);
        return 0;
    }
    if (errno == EEXIST || errno == ENOENT) return errno;
    struct stat st {};
    if (::fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    return rename2(from_dir, from, to_dir, to, 0);
}

// Reads the whole file of `size` bytes (it may have grown since) from offset 0, straight into
// `out`; 0 or an errno.
int read_all(int fd, std::uint64_t size, std::uint64_t cap, std::string& out) {
    out.assign(static_cast<std::size_t>(size) + 1, '\0');  // one more, to see that it ended
    std::size_t have = 0;
    for (;;) {
        if (have == out.size()) {
            if (out.size() > cap) return EFBIG;
            const std::uint64_t more = static_cast<std::uint64_t>(out.size()) * 2;
            out.resize(static_cast<std::size_t>(cap < more ? cap + 1 : more));  // one past the cap at most
        }
        const ssize_t n = ::pread(fd, out.data() + have, out.size() - have, static_cast<off_t>(have));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    out.resize(have);
    return have > cap ? EFBIG : 0;
}

bool digest_is(std::string_view bytes, const std::array<unsigned char, 32>& want) {
    std::array<unsigned char, 32> got{};
    unsigned len = 0;
    return EVP_Digest(bytes.data(), bytes.size(), got.data(), &len, EVP_sha256(), nullptr) == 1 && len == got.size() &&
           got == want;
}

// True when the file at `name` is the held one, not written since it was held.
bool is_held(int dir, const char* name, const HeldFile& held) {
    struct stat st {};
    return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && same_file(st, held.st);
}

// True while `name` still is the held file, unchanged since it was held, its change time
// included: the last look before the rename that moves it (which moves its change time).
bool held_unchanged(int dir, const char* name, const HeldFile& held) {
    struct stat st {};
    return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && same_file(st, held.st) &&
           st.st_ctim.tv_sec == held.st.st_ctim.tv_sec && st.st_ctim.tv_nsec == held.st.st_ctim.tv_nsec;
}

// Moves `from` to the first free conflict-copy name in `to_dir`; true when it was kept so.
bool keep_copy(int from_dir, const char* from, int to_dir, const std::function<std::string(int)>& copy_name,
               std::string* kept) {
    for (int n = 1; n <= 100 && copy_name; ++n) {
        const std::string name = copy_name(n);
        const int rc = place_noreplace(from_dir, from, to_dir, name.c_str(), true);
        if (rc == 0) {
            bump(g_counts.copies);
            if (kept != nullptr) *kept = name;
            return true;
        }
        if (rc != EEXIST) break;
    }
    return false;
}

// A name beside `name` for the old file while the new one is put in place without the exchange.
std::string aside_name(std::string_view name) { return "." + std::string(name.substr(0, 200)) + ".aside-" + random_hex_part(); }

// The replace on a file system without the exchange: the old file is moved aside, checked
// there and the new file put in its place without replacing what may have landed meanwhile.
int replace_aside(int dir, const char* name, const char* temp, const HeldFile& held,
                  const std::function<std::string(int)>& copy_name, std::string* kept) {
    bump(g_counts.moved_aside);
    std::string aside;
    int rc = EEXIST;
    for (int attempt = 0; rc == EEXIST && attempt < 16; ++attempt) {
        aside = aside_name(name);
        rc = place_noreplace(dir, name, dir, aside.c_str(), false);
    }
    if (rc != 0) {
        ::unlinkat(dir, temp, 0);
        if (rc == ENOENT) {
            bump(g_counts.changed);
            return kFileChanged;
        }
        return rc;
    }
    at_step(ReplaceStep::AfterExchange, dir, name);
    if (!is_held(dir, aside.c_str(), held)) {
        bump(g_counts.changed);
        if (place_noreplace(dir, aside.c_str(), dir, name, true) == 0) {
            bump(g_counts.put_back);
            at_step(ReplaceStep::AfterPutBack, dir, name);
        } else {
            keep_copy(dir, aside.c_str(), dir, copy_name, kept);
        }
        ::unlinkat(dir, temp, 0);
        return kFileChanged;
    }
    rc = place_noreplace(dir, temp, dir, name, true);
    if (rc == 0) {
        ::unlinkat(dir, aside.c_str(), 0);
        bump(g_counts.replaced);
        return 0;
    }
    ::unlinkat(dir, temp, 0);
    if (rc == EEXIST) {
        // A file was put at the name while the old one was aside: it stays, and the old file
        // is kept beside it, since nothing tells that the new one was made on it.
        keep_copy(dir, aside.c_str(), dir, copy_name, kept);
        bump(g_counts.changed);
        return kFileChanged;
    }
    if (place_noreplace(dir, aside.c_str(), dir, name, true) != 0) keep_copy(dir, aside.c_str(), dir, copy_name, kept);
    return rc;
}

}  // namespace

std::string random_hex_part() {
    unsigned char rnd[6];
    randombytes_buf(rnd, sizeof rnd);
    char hex[sizeof rnd * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, rnd, sizeof rnd);
    return hex;
}

double stat_mtime_ms(const struct stat& st) {
    return static_cast<double>(st.st_mtim.tv_sec) * 1000.0 + static_cast<double>(st.st_mtim.tv_nsec) / 1e6;
}

double stat_ctime_ms(const struct stat& st) {
    return static_cast<double>(st.st_ctim.tv_sec) * 1000.0 + static_cast<double>(st.st_ctim.tv_nsec) / 1e6;
}

int hold_file(int dir, const char* name, const FileExpect* expect, HeldFile& out, std::string* bytes, std::uint64_t cap) {
    out.fd.reset();
    out.st = {};
    const int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        const int code = errno;
        if (code == ENOENT) return expect != nullptr && expect->kind != FileExpect::Kind::Absent ? kFileChanged : 0;
        // A link at the name is no file the writer read.
        if (code == ELOOP && expect != nullptr) return kFileChanged;
        return code;
    }
    out.fd.reset(fd);
    if (::fstat(fd, &out.st) != 0) return errno;
    if (expect != nullptr) {
        if (expect->kind == FileExpect::Kind::Absent || !S_ISREG(out.st.st_mode)) return kFileChanged;
        if (expect->kind == FileExpect::Kind::Stat &&
            (static_cast<std::uint64_t>(out.st.st_size) != expect->size || stat_mtime_ms(out.st) != expect->mtime_ms ||
             (expect->ctime_ms && stat_ctime_ms(out.st) != *expect->ctime_ms) ||
             (expect->ino && static_cast<std::uint64_t>(out.st.st_ino) != *expect->ino)))
            return kFileChanged;
    }
    const bool digest = expect != nullptr && expect->kind == FileExpect::Kind::Digest;
    if ((bytes == nullptr && !digest) || !S_ISREG(out.st.st_mode)) return 0;
    if (static_cast<std::uint64_t>(out.st.st_size) > cap) return EFBIG;
    std::string content;
    if (const int code = read_all(fd, static_cast<std::uint64_t>(out.st.st_size), cap, content)) return code;
    struct stat after {};
    if (::fstat(fd, &after) != 0) return errno;
    if (!same_file(after, out.st) || content.size() != static_cast<std::size_t>(out.st.st_size)) return kFileChanged;
    if (digest && !digest_is(content, expect->sha256)) return kFileChanged;
    if (bytes != nullptr) *bytes = std::move(content);
    return 0;
}

int replace_held(int dir, const char* name, const char* temp, const HeldFile& held,
                 const std::function<std::string(int)>& copy_name, std::string* kept) {
    struct stat mine {};
    if (::fstatat(dir, temp, &mine, AT_SYMLINK_NOFOLLOW) != 0) {
        const int code = errno;
        ::unlinkat(dir, temp, 0);
        return code;
    }
    at_step(ReplaceStep::BeforePlace, dir, name);
    if (held.absent()) {
        const int rc = place_noreplace(dir, temp, dir, name, true);
        if (rc == 0) {
            bump(g_counts.replaced);
            return 0;
        }
        ::unlinkat(dir, temp, 0);
        if (rc != EEXIST) return rc;
        bump(g_counts.changed);
        return kFileChanged;
    }
    if (!held_unchanged(dir, name, held)) {
        ::unlinkat(dir, temp, 0);
        bump(g_counts.changed);
        return kFileChanged;
    }
    at_step(ReplaceStep::AfterLastLook, dir, name);
    const int rc = rename2(dir, temp, dir, name, RENAME_EXCHANGE);
    if (unsupported(rc)) return replace_aside(dir, name, temp, held, copy_name, kept);
    if (rc != 0) {
        ::unlinkat(dir, temp, 0);
        if (rc != ENOENT) return rc;
        bump(g_counts.changed);  // the file is gone from its name since it was held
        return kFileChanged;
    }
    at_step(ReplaceStep::AfterExchange, dir, name);
    // `temp` now names the file the exchange displaced.
    if (is_held(dir, temp, held)) {
        ::unlinkat(dir, temp, 0);
        bump(g_counts.replaced);
        return 0;
    }
    bump(g_counts.changed);
    const int back = rename2(dir, temp, dir, name, RENAME_EXCHANGE);
    if (back == 0) {
        bump(g_counts.put_back);
        at_step(ReplaceStep::AfterPutBack, dir, name);
        // `temp` names what stood at the name: the new file, or a save that replaced it there.
        struct stat now {};
        if (::fstatat(dir, temp, &now, AT_SYMLINK_NOFOLLOW) != 0) return kFileChanged;
        if (same_inode(now, mine)) ::unlinkat(dir, temp, 0);
        else keep_copy(dir, temp, dir, copy_name, kept);
        return kFileChanged;
    }
    if (back == ENOENT && place_noreplace(dir, temp, dir, name, true) == 0) {
        bump(g_counts.put_back);
        at_step(ReplaceStep::AfterPutBack, dir, name);
        return kFileChanged;
    }
    keep_copy(dir, temp, dir, copy_name, kept);
    return kFileChanged;
}

int move_held(int from_dir, const char* from, int to_dir, const char* to, const HeldFile& held,
              const std::function<std::string(int)>& copy_name, std::string* kept) {
    if (held.absent()) return ENOENT;
    at_step(ReplaceStep::BeforePlace, from_dir, from);
    if (!held_unchanged(from_dir, from, held)) {
        bump(g_counts.changed);
        return kFileChanged;
    }
    at_step(ReplaceStep::AfterLastLook, from_dir, from);
    const int rc = place_noreplace(from_dir, from, to_dir, to, false);
    if (rc == ENOENT) {
        bump(g_counts.changed);
        return kFileChanged;
    }
    if (rc != 0) return rc;
    at_step(ReplaceStep::AfterExchange, to_dir, to);
    if (is_held(to_dir, to, held)) {
        bump(g_counts.replaced);
        return 0;
    }
    bump(g_counts.changed);
    if (place_noreplace(to_dir, to, from_dir, from, false) == 0) {
        bump(g_counts.put_back);
        at_step(ReplaceStep::AfterPutBack, from_dir, from);
    } else {
        keep_copy(to_dir, to, from_dir, copy_name, kept);
    }
    return kFileChanged;
}

int rename_noreplace(int from_dir, const char* from, int to_dir, const char* to) {
    return place_noreplace(from_dir, from, to_dir, to, false);
}

void set_replace_seam(std::function<void(ReplaceStep, int, const char*)> seam) {
    std::lock_guard lock(g_seam_mu);
    g_has_seam.store(static_cast<bool>(seam), std::memory_order_release);
    g_seam = std::move(seam);
}

void set_refused_rename_flags(unsigned flags) { g_refused_flags.store(flags, std::memory_order_relaxed); }

ReplaceCounts replace_counts() {
    return {g_counts.replaced.load(), g_counts.changed.load(), g_counts.put_back.load(), g_counts.copies.load(),
            g_counts.moved_aside.load()};
}

}  // namespace orb::platform
