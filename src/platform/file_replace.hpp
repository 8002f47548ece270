// Replacing a file only while it is still what its writer read.
//
// A writer reads a file, works, and writes its result. Another program may save the file in
// between, by writing a temporary and renaming it over the file or by writing in place. The
// replace here never destroys such a save: the new file (a temporary written in full and
// flushed beside the target) is exchanged with the old one in one step
// (`renameat2(RENAME_EXCHANGE)`), and the file that the exchange displaced is checked against
// the one the writer held. A displaced file that is not the one held is exchanged back, or,
// when that cannot be done, kept under a conflict-copy name the caller gives: it is never
// removed. Where the file system has no exchange, the old file is first moved aside under a
// name of its own, checked there, and the new one put in its place without replacing
// anything (`RENAME_NOREPLACE`, else a hard link): a save that lands meanwhile is kept, and
// the note is missing from its path for the time between the two renames.
//
// Nothing here knows what the files are; the callers name the conflict copies.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/posix_io.hpp"

namespace orb::platform {

// 12 random hexadecimal characters, for the names of temporary files beside a target.
std::string random_hex_part();

// Modification and change times in milliseconds, as the file service answers them.
double stat_mtime_ms(const struct stat& st);
double stat_ctime_ms(const struct stat& st);

// What a writer read of a file: that there was none, the stat its read answered, or the
// SHA-256 of the bytes it read.
struct FileExpect {
    enum class Kind { Absent, Stat, Digest };
    Kind kind = Kind::Absent;
    std::uint64_t size = 0;
    double mtime_ms = 0;
    std::optional<double> ctime_ms;
    std::optional<std::uint64_t> ino;
    std::array<unsigned char, 32> sha256{};
};

// The file at a name as a replace found it: its open descriptor and stat at the check, or no
// descriptor when there was no file.
struct HeldFile {
    UniqueFd fd{-1};
    struct stat st {};
    bool absent() const { return fd.get() < 0; }
};

// The answers besides 0 (done) and an errno: the file is not what the writer read.
inline constexpr int kFileChanged = -1;

// Opens `name` in `dir` (no link followed, without blocking) and holds it in `out`; a missing
// file is held as absent. With `expect`, the file must match it: kFileChanged otherwise (a
// file where none was read, none where one was, another stat, other bytes). `bytes`, when
// given, gets the file's content read from the held descriptor; a file larger than `cap`
// answers EFBIG before anything is read. A file whose size or time moved while it was read
// answers kFileChanged. Else 0 or the errno of the failure.
int hold_file(int dir, const char* name, const FileExpect* expect, HeldFile& out, std::string* bytes = nullptr,
              std::uint64_t cap = UINT64_MAX);

// Puts the file `temp` (in `dir`, written in full and flushed) at `name` while `name` still
// holds the file `held` held (for an absent one: while there is none). Answers 0 when the new
// file is in place, kFileChanged when the file there was another one (nothing of it is lost:
// it is where it was, or, when it could not be put back, kept under `copy_name(1)`,
// `copy_name(2)`, … in the same folder, `*kept` getting the name), or an errno. The held
// file is looked at once more (its change time too) right before the exchange, and the
// displaced one must be it, with the size and modification time it had when it was held.
// However it ends, `temp` is gone from the folder.
int replace_held(int dir, const char* name, const char* temp, const HeldFile& held,
                 const std::function<std::string(int)>& copy_name, std::string* kept = nullptr);

// Renames `from` to `to` (which must not exist: EEXIST otherwise) while `from` still holds
// the file `held` held. kFileChanged when another file was there: it is moved back, or kept
// beside `from` under `copy_name(n)` when its name is taken again; 0 or an errno otherwise.
int move_held(int from_dir, const char* from, int to_dir, const char* to, const HeldFile& held,
              const std::function<std::string(int)>& copy_name, std::string* kept = nullptr);

// Renames `from` to `to` only where no `to` exists: 0, EEXIST when one does, or an errno
// (without the no-replace rename, a hard link stands in; without either, the name is looked
// at just before a plain rename).
int rename_noreplace(int from_dir, const char* from, int to_dir, const char* to);

// Where a replace is, for tests that land another program's save at that moment.
enum class ReplaceStep {
    BeforePlace,    // the file is held and the new one written; nothing moved yet
    AfterLastLook,  // the held file was looked at once more; the exchange comes next
    AfterExchange,  // the new file is in place; the displaced one is not checked yet
    AfterPutBack,   // a displaced file that was not the held one has been put back
};
void set_replace_seam(std::function<void(ReplaceStep, int dir, const char* name)> seam);

// Makes renameat2 answer EINVAL for these flags, as a file system without them does (tests).
void set_refused_rename_flags(unsigned flags);

// What the replaces of this process did, counted (tests and benchmarks report them).
struct ReplaceCounts {
    std::uint64_t replaced = 0;   // new files put in place
    std::uint64_t changed = 0;    // replaces that found another file than the held one
    std::uint64_t put_back = 0;   // displaced files put back at their name
    std::uint64_t copies = 0;     // displaced files kept as conflict copies
    std::uint64_t moved_aside = 0;  // replaces done without the exchange
};
ReplaceCounts replace_counts();

}  // namespace orb::platform
