// The notebook scan and the file helpers of the sync passes.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>

#include "desktop_fixture.hpp"
#include "own_process.hpp"
#include "sync/crypto.hpp"
#include "sync/files.hpp"
#include "sync/state.hpp"
#include "sync/text.hpp"

using namespace orb::sync;
using orb::testing::read_file;
using orb::testing::TempDir;
using orb::testing::write_file;
namespace fs = std::filesystem;

namespace {

// Returns sorted paths so that a comparison does not depend on listing order, which the file
// system leaves open. The sort is by byte, so "Notes/..." comes before "exact.bin": capitals
// precede small letters.
std::vector<std::string> paths_of(const NotebookScan& scan) {
    std::vector<std::string> out;
    for (const auto& f : scan.files) out.push_back(f.path);
    std::sort(out.begin(), out.end());
    return out;
}

// The text is searched for anywhere in the name, so this matches a dotted temporary as well as a
// user's "busy.orbelin-sync-tmp". A test that creates such a file has to remove it before asking.
bool has_temp_file(const fs::path& root) {
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.path().filename().string().find("orbelin-sync-tmp") != std::string::npos) return true;
    }
    return false;
}


// Takes decoded characters, not bytes. The em dash is E2 80 94 in UTF-8, and two of those bytes
// would fall into the 0x7F to 0x9F range if they were tested singly.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The first rule that matches gives the reason, and scan_text prints it, so both the order and the
// wording must equal what scan_notebook reports. A name with both a backslash and a colon is
// reported for its backslash.
std::optional<std::string> unsyncable_reason(std::string_view name) {
    // Lossy decoding alters a name just where its bytes are not valid UTF-8, so any difference
    // from the input means invalid bytes.
    if (utf8_lossy(name) != name) return "the name is not valid UTF-8";
    if (name.find('\\') != std::string_view::npos) return "the name holds \"\\\"";
    for (char32_t c : decode_utf8_lossy(name)) {
        if (is_control(c)) return "the name holds a control character";
    }
    if (name.find(':') != std::string_view::npos) return "the name holds \":\"";
    return std::nullopt;
}

// The notebook scan as a single thread walks it by path: each folder's entries in listing
// order, then its subfolders, the last-listed first.
NotebookScan reference_scan(const fs::path& root) {
    NotebookScan out;
    struct Folder {
        // The on-disk names from the root down, one per level. They build the path to open and
        // become the segments of a leftover temporary's entry.
        std::vector<std::string> raw;
        // The same place as "/"-joined text, as the scan reports it; empty for the root.
        std::string rel;
    };
    // The inner braces put one empty Folder on the stack, which stands for the root. With an empty
    // stack the loop would never start.
    std::vector<Folder> stack{{}};
    while (!stack.empty()) {
        // Moved out before the pop because the listing below pushes subfolders onto the same
        // vector, which may reallocate and would leave a reference into it dangling.
        const Folder folder = std::move(stack.back());
        stack.pop_back();
        fs::path path = root;
        for (const std::string& seg : folder.raw) path /= seg;
        DIR* dir = ::opendir(path.c_str());
        if (dir == nullptr) {
            out.unreadable_folders.push_back(folder.rel);
            continue;
        }
        bool broken = false;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            // This also drops "." and "..", without which the walk would go round for ever. It
            // comes before lstat, so a hidden entry cannot mark its folder as broken.
            if (name[0] == '.') {
                if (is_pulled_temp_name(name)) {
                    out.leftover_temporaries.push_back(folder.raw);
                    out.leftover_temporaries.back().push_back(name);
                }
                continue;
            }
            struct stat st {};
            // lstat describes a link itself, so a link is neither a folder nor a regular file
            // below and is not followed.
            if (::lstat((path / name).c_str(), &st) != 0) {
                // ENOENT means that the entry went away between listing and lstat, which is no
                // fault of the folder. Another error, such as EACCES in a folder that may be
                // listed but not searched, marks the folder as unreadable once its listing ends.
                broken = broken || errno != ENOENT;
                continue;
            }
            const std::string rel = (folder.rel.empty() ? "" : folder.rel + "/") + utf8_lossy(name);
            // Links and pipes are left out of the scan anyway, so a bad name on one of them is not
            // reported.
            const bool dir_or_file = S_ISDIR(st.st_mode) || S_ISREG(st.st_mode);
            // Tested before the folder branch, so a folder with a bad name gives one unsyncable
            // entry and is not entered: "Journal/back\slash" is reported and its inside.md is not.
            // "Sources" is compared with the whole relative path, so just the top-level one is
            // skipped.
            if (auto reason = unsyncable_reason(name); reason && dir_or_file) {
                std::u32string shown = decode_utf8_lossy(rel);
                // Control characters become U+FFFD in the reported path, so the file "ctl\x01.md"
                // is shown as "ctl\xEF\xBF\xBD.md".
                for (char32_t& c : shown) c = is_control(c) ? 0xFFFD : c;
                out.unsyncable.emplace_back(encode_utf8(shown), *reason);
            } else if (rel == "Sources") {
            } else if (S_ISDIR(st.st_mode)) {
                // A subfolder waits on the stack until the current listing is finished, which puts
                // a folder's own files ahead of those below it.
                stack.push_back({folder.raw, rel});
                stack.back().raw.push_back(name);
            } else if (!S_ISREG(st.st_mode)) {
            } else if (static_cast<uint64_t>(st.st_size) > kMaxSyncedFileSize) {
                out.oversized.push_back(rel);
            } else {
                // Nanoseconds are cut down to whole milliseconds, not rounded: 1 s and 999,999,999
                // ns give 1999.
                const uint64_t ms = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
                out.files.push_back({rel, ms, static_cast<uint64_t>(st.st_size)});
            }
        }
        ::closedir(dir);
        // Files that could be examined before the error stay in the result, so a folder can be
        // unreadable and still have entries in files.
        if (broken) out.unreadable_folders.push_back(folder.rel);
    }
    return out;
}

// A scan as lines of text, one per entry, in order, each beginning with its field's name.
std::string scan_text(const NotebookScan& scan) {
    std::ostringstream out;
    // Entries are written in scan order without sorting, so comparing two texts also compares the
    // order of the walks. The space after the path lets a search for "file x.md " match that whole
    // path and not a longer one.
    for (const auto& f : scan.files) out << "file " << f.path << " " << f.mtime_ms << " " << f.size << "\n";
    for (const auto& p : scan.oversized) out << "oversized " << p << "\n";
    for (const auto& p : scan.unreadable_folders) out << "unreadable " << p << "\n";
    for (const auto& [p, why] : scan.unsyncable) out << "unsyncable " << p << " / " << why << "\n";
    // Leftovers are printed as segments with spaces between them, so one two folders down reads
    // "leftover Journal 2024 " and then its name.
    for (const auto& raw : scan.leftover_temporaries) {
        out << "leftover";
        for (const auto& seg : raw) out << " " << seg;
        out << "\n";
    }
    return out.str();
}
}  // namespace

TEST(SyncScan, KeepsOnlyRegularSyncedFiles) {
    TempDir dir;
    const fs::path root = dir.path() / "notebook";
    write_file(root / "Journal/a.md", "a");
    write_file(root / "Journal/deep/er/b.md", "b");
    write_file(root / "Sources/feed.md", "s");
    // A lower-case "sources" folder and a "Sources" folder further down are both ordinary, and
    // their files are expected in the result.
    write_file(root / "sources/x.md", "x");
    write_file(root / "Notes/Sources/x.md", "x");
    write_file(root / ".git/config", "c");
    write_file(root / "notes/.hidden.md", "h");
    write_file(root / "big.bin", std::string(2'000'000, 'b'));
    // Exactly 1,048,576 bytes is still synced, while the 2,000,000 bytes of big.bin go to the
    // oversized list. This pins the size limit as inclusive.
    write_file(root / "exact.bin", std::string(1'048'576, 'e'));
    write_file(dir.path() / "outside/secret.md", "o");
    ASSERT_EQ(::mkfifo((root / "pipe.md").c_str(), 0600), 0);
    fs::create_symlink(root / "Journal/a.md", root / "link.md");
    // If the scan followed this link, "linked-folder/secret.md" would appear among the files.
    fs::create_directory_symlink(dir.path() / "outside", root / "linked-folder");

    auto scan = scan_notebook(root);
    ASSERT_TRUE(scan.ok()) << scan.error();
    EXPECT_EQ(paths_of(*scan), (std::vector<std::string>{"Journal/a.md", "Journal/deep/er/b.md", "Notes/Sources/x.md",
                                                          "exact.bin", "sources/x.md"}));
    EXPECT_EQ(scan->oversized, std::vector<std::string>{"big.bin"});
    EXPECT_TRUE(scan->unreadable_folders.empty());
    for (const auto& f : scan->files) {
        if (f.path == "exact.bin") {
            EXPECT_EQ(f.size, 1'048'576u);
        }
        // The scan and file_mtime_ms must give the same milliseconds for an untouched file, or
        // comparing a time from one with a time from the other would show a change where there was
        // none.
        EXPECT_EQ(f.mtime_ms, file_mtime_ms(root / f.path)) << f.path;
        EXPECT_GT(f.mtime_ms, 0u);
    }
    // Each folder's files come before those of its subfolders.
    auto pos = [&](const std::string& p) {
        return std::find_if(scan->files.begin(), scan->files.end(), [&](const ScannedFile& f) { return f.path == p; });
    };
    // Positions are compared as iterators, and a missing path would yield end(). The full path
    // list checked above rules that out.
    EXPECT_LT(pos("exact.bin"), pos("Journal/a.md"));
    EXPECT_LT(pos("Journal/a.md"), pos("Journal/deep/er/b.md"));
}

TEST(SyncScan, TopLevelSourcesFileAndMissingFolder) {
    TempDir dir;
    write_file(dir.path() / "Sources", "not synced");
    // Shows that the exclusion goes by the whole name and not by the prefix "Sources".
    write_file(dir.path() / "Sourcesx.md", "synced");
    auto scan = scan_notebook(dir.path());
    ASSERT_TRUE(scan.ok()) << scan.error();
    EXPECT_EQ(paths_of(*scan), std::vector<std::string>{"Sourcesx.md"});

    // A folder that is missing, or is no folder, has to be an error. An empty scan in its place
    // would look like a notebook in which every file had been deleted.
    auto missing = scan_notebook(dir.path() / "nowhere");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
    auto not_folder = scan_notebook(dir.path() / "Sources");
    ASSERT_FALSE(not_folder.ok());
    EXPECT_EQ(not_folder.error(), "Not a directory (os error 20)");
}

TEST(SyncScan, UnreadableFolderIsReportedNotDropped) {
    TempDir dir;
    const fs::path root = dir.path() / "notebook";
    write_file(root / "locked/a.md", "a");
    write_file(root / "listable/c.md", "c");
    write_file(root / "listable/inner/d.md", "d");
    write_file(root / "b.md", "b");
    // The temporary folder and the notebook are opened to others so that user 65534 can reach the
    // tree. Without this the scan would fail at the top and not at the folders under test.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(root, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(root / "locked", fs::perms::none);
    // Listed, but its entries cannot be examined.
    const fs::perms mode_644 = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
    fs::permissions(root / "listable", mode_644);
    // Root reads every folder, so each scan runs in a process of its own without privileges;
    // it answers with its exit code.
    auto as_nobody = [](const std::function<int()>& check) {
        return orb::testing::run_in_own_process([&] {
            // The group is dropped first, because after setuid the process no longer has the right
            // to change it. The change cannot be undone, hence the separate process; 64 lies
            // outside the results 0 to 3 that the checks return.
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 64;
            return check();
        });
    };
    const int scanned = as_nobody([&] {
        auto scan = scan_notebook(root);
        std::vector<std::string> unreadable = scan.ok() ? scan->unreadable_folders : std::vector<std::string>{};
        std::sort(unreadable.begin(), unreadable.end());
        // The two checks are separate bits, so the exit code tells which failed: 1 for the files,
        // 2 for the unreadable folders, 3 for both.
        return (!scan.ok() || paths_of(*scan) != std::vector<std::string>{"b.md"} ? 1 : 0) |
               (unreadable != std::vector<std::string>{"listable", "locked"} ? 2 : 0);
    });
    EXPECT_EQ(scanned, 0) << "1: files, 2: unreadable folders";
    // The notebook folder itself at 644 is an error naming it, never a scan without files.
    fs::permissions(root, mode_644);
    const int whole = as_nobody([&] {
        auto scan = scan_notebook(root);
        return !scan.ok() && scan.error() == root.string() + ": the notebook folder cannot be read (Permission denied (os error 13))" ? 0 : 1;
    });
    EXPECT_EQ(whole, 0);
    // The notebook comes first: until it can be searched again, an unprivileged run could not
    // reach "locked" and "listable" to restore them.
    fs::permissions(root, fs::perms::owner_all);
    fs::permissions(root / "locked", fs::perms::owner_all);
    fs::permissions(root / "listable", fs::perms::owner_all);
}

TEST(SyncScan, ListingThatBreaksOffLeavesItsFolderUnreadable) {
    TempDir dir;
    for (const char* p : {"a.md", "b.md", "c.md", "Journal/x.md", "Journal/y.md", "Journal/z.md"}) write_file(dir.path() / p, p);
    // The hook gets the folder's relative path and the number of entries read so far, and a result
    // other than 0 stands in for the errno of the listing. From one entry on it returns EIO, so
    // the listing breaks off after a partial result.
    set_listing_fault([](std::string_view folder, size_t read) { return folder == "Journal" && read >= 1 ? EIO : 0; });
    auto sub = scan_notebook(dir.path());
    // The empty path is the notebook folder itself.
    set_listing_fault([](std::string_view folder, size_t read) { return folder.empty() && read >= 1 ? EIO : 0; });
    auto whole = scan_notebook(dir.path());
    // The hook is taken out before the first ASSERT, which returns from the test when it fails and
    // would leave the fault in place for later tests.
    set_listing_fault(nullptr);
    ASSERT_TRUE(sub.ok()) << sub.error();
    EXPECT_EQ(sub->unreadable_folders, std::vector<std::string>{"Journal"});
    // Which of the three files is listed first is up to the file system, so the count is checked
    // and not the name.
    EXPECT_EQ(std::count_if(sub->files.begin(), sub->files.end(), [](const ScannedFile& f) { return f.path.starts_with("Journal/"); }), 1);
    // For the notebook folder itself the same break fails the whole scan, although one entry had
    // already been read.
    ASSERT_FALSE(whole.ok());
    EXPECT_EQ(whole.error(), dir.path().string() + ": the notebook folder cannot be read (Input/output error (os error 5))");
}

TEST(SyncScan, ParallelWalkMatchesTheSingleThreadedOrder) {
    TempDir dir;
    const fs::path root = dir.path() / "notebook";
    // How each path of the tree below is made. kFolder is a folder left empty, which should add
    // nothing to the scan.
    enum Kind { kFile, kBig, kFolder, kLink, kPipe };
    const std::pair<std::string, Kind> tree[] = {
        {"a.md", kFile},
        {"Sources/s.md", kFile},
        {"Notes/Sources/x.md", kFile},
        {"Notes/linked", kLink},
        {"Notes/pipe", kPipe},
        {"Journal/big.bin", kBig},
        {"Journal/2024/01/d.md", kFile},
        {"Journal/2024/.orbelin-sync-tmp-0123456789ab", kFile},
        {".orbelin-sync-tmp-abcdefghijkl", kFile},
        {".git/config", kFile},
        {"bad:name.md", kFile},
        {"Journal/back\\slash/inside.md", kFile},
        {"Journal/ctl\x01.md", kFile},
        {"Journal/\xFF.md", kFile},
        {"Journal/empty", kFolder},
        {"Locked/hidden.md", kFile},
        {"Locked/deeper/more.md", kFile},
        {"Listable/seen-not-entered.md", kFile},
    };
    for (const auto& [path, kind] : tree) {
        const fs::path p = root / path;
        fs::create_directories(p.parent_path());
        if (kind == kFile) write_file(p, path);
        if (kind == kBig) {
            write_file(p, "");
            // Sets the size without writing the content. One byte over the limit is the smallest
            // file that counts as oversized.
            fs::resize_file(p, kMaxSyncedFileSize + 1);
        }
        if (kind == kFolder) fs::create_directory(p);
        // The link points at a folder that contains the notebook, so a walk that followed it would
        // come back to its own start.
        if (kind == kLink) fs::create_directory_symlink(dir.path(), p);
        if (kind == kPipe) {
            ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
        }
    }
    // Enough folders, nested, for every worker to take some.
    for (int i = 0; i < 24; ++i) {
        const fs::path topic = root / "Topics" / ("t" + std::to_string(i));
        write_file(topic / "note.md", "n");
        write_file(topic / "sub/deep.md", "d");
        write_file(topic / "sub/deeper/x.md", "x");
        write_file(topic / "other/y.md", "y");
    }
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(root / "Locked", fs::perms::none);
    // Readable but not searchable: names can be listed, yet lstat on them fails, so the folder is
    // unreadable without any of its files being reported.
    fs::permissions(root / "Listable", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

    // Root reads every folder, so both walks run in a process of its own without privileges
    // (run_in_own_process), which holds every scan to the reference walk.
    const int code = orb::testing::run_in_own_process([&] {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 64;
        // Failures recorded in the child do not reach the parent's test result. The child compares
        // its count before and after and passes the difference on as its exit code.
        const int before = orb::testing::failures_so_far();
        // One reference serves all the runs, since nothing changes the tree meanwhile. It is made
        // after the privileges are dropped, so both walks meet the same locked folders.
        const std::string reference = scan_text(reference_scan(root));
        std::string parallel;
        // Workers may share out the folders differently on each run, so one match proves little.
        // Stopping at the first mismatch keeps that text for the comparison below.
        for (int run = 0; run < 8; ++run) {
            auto scan = scan_notebook(root);
            parallel = scan.ok() ? scan_text(*scan) : "error " + scan.error();
            if (parallel != reference) break;
        }
        // With no thread to be had, the calling thread walks alone.
        const rlimit no_threads{0, 0};
        // The limit does not bind root, so this relies on the change of user above. The step is
        // skipped after a mismatch, which it would otherwise overwrite with a new result.
        if (parallel == reference && ::setrlimit(RLIMIT_NPROC, &no_threads) == 0) {
            auto scan = scan_notebook(root);
            parallel = scan.ok() ? scan_text(*scan) : "error " + scan.error();
        }
        EXPECT_EQ(parallel, reference);
        // The tree shows up in every field of the scan.
        for (const char* line : {"file Topics/t7/sub/deeper/x.md ", "oversized Journal/big.bin\n", "unreadable Locked\n", "unreadable Listable\n",
                                 "unsyncable bad:name.md / ", "unsyncable Journal/back\\slash / ",
                                 "unsyncable Journal/ctl\xEF\xBF\xBD.md / ", "unsyncable Journal/\xEF\xBF\xBD.md / ",
                                 "leftover .orbelin-sync-tmp-abcdefghijkl\n",
                                 "leftover Journal 2024 .orbelin-sync-tmp-0123456789ab\n"}) {
            EXPECT_NE(reference.find(line), std::string::npos) << line;
        }
        // These are searched for in the whole text, so a skipped entry must not turn up in any
        // list, not even as unsyncable or unreadable.
        for (const char* absent : {"Sources/s.md", "linked", "pipe", "hidden.md", "inside.md", "config", "seen-not-entered"}) {
            EXPECT_EQ(reference.find(absent), std::string::npos) << absent;
        }
        return orb::testing::failures_so_far() != before ? 1 : 0;
    });
    fs::permissions(root / "Locked", fs::perms::owner_all);
    fs::permissions(root / "Listable", fs::perms::owner_all);
    EXPECT_EQ(code, 0) << "the walks' failures are printed above";
}

TEST(SyncFiles, VanishedFiles) {
    // The state's values are modification time, size, content hash, blob id and revision, in that
    // order.
    FileMap files{{"a.md", {1, 1, "h1", "b1", 1}},
                  {"b.md", {2, 2, "h2", "b2", 2}},
                  {"c.md", {3, 3, "h3", "b3", 3}},
                  {"locked/d.md", {4, 4, "h4", "b4", 4}},
                  {"lockedx.md", {5, 5, "h5", "b5", 5}}};
    // The second argument is what the scan found, the third the folders it could not read. Of five
    // known files, b.md was seen and locked/d.md cannot be judged, which leaves three.
    // "lockedx.md" counts as gone because "locked" covers a folder's content and not a name
    // prefix.
    auto gone = vanished_files(files, {"b.md"}, {"locked"});
    ASSERT_EQ(gone.size(), 3u);
    EXPECT_EQ(gone[0].first, "a.md");
    EXPECT_EQ(gone[0].second, files["a.md"]);
    EXPECT_EQ(gone[1].first, "c.md");
    EXPECT_EQ(gone[2].first, "lockedx.md");
    // With no unreadable folder given, locked/d.md counts as gone too: five less b.md is four.
    EXPECT_EQ(vanished_files(files, {"b.md"}).size(), 4u);
}

TEST(SyncFiles, ContentHashIgnoresUpdatedLines) {
    // The plain hash of "x\ny" is the yardstick: each variant below must be reduced to these three
    // bytes before it is hashed.
    const std::string base = sha256_hex(std::string_view("x\ny"));
    // Together the variants show that an "updated:" line is dropped with or without a value and
    // behind any of these indents, an em space included, that CRLF counts as LF, and that one
    // final line break makes no difference.
    for (const std::string text : {"x\nupdated: 2025-03-01\ny", "x\r\n  updated: 2025-04-02\r\ny", "x\ny\n",
                                   "x\n\xE2\x80\x83updated:\ny", "x\r\ny"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(content_hash(text), base);
    }
    // The key is case-sensitive: "Updated:" is content, so changing that line changes the hash.
    EXPECT_NE(content_hash(std::string_view("x\nUpdated: 2025-03-01\ny")), base);
    EXPECT_EQ(content_hash(std::string_view("")), sha256_hex(std::string_view("")));
    EXPECT_EQ(content_hash(std::string_view("a\r")), sha256_hex(std::string_view("a\r")));  // a lone CR stays
    EXPECT_EQ(content_hash(std::string_view("a\n\nb")), sha256_hex(std::string_view("a\n\nb")));
    // An invalid byte is hashed as U+FFFD, so the two texts share one hash although their bytes
    // differ.
    EXPECT_EQ(content_hash(std::string_view("a\xFF")), sha256_hex(std::string_view("a\xEF\xBF\xBD")));
}

TEST(SyncFiles, SafeRelativePaths) {
    // A segment that starts with a dot is refused, which covers "..", "." and hidden names alike.
    // Backslash, colon and control characters are refused as in the scan, so a pulled path cannot
    // create a file that the next scan would leave out. The em dash passes although two of its
    // bytes look like C1 controls.
    struct Case {
        const char* path;
        bool safe;
    } cases[] = {
        {"Journal/a.md", true},
        {"Journal/a (conflict \xE2\x80\x94 Laptop, 2025-03-07 0905).md", true},
        {"caf\xC3\xA9/n.md", true},
        {"", false},
        {"/etc/passwd", false},
        {"a\\b.md", false},
        {"a//b.md", false},
        {"a/", false},
        {"../a.md", false},
        {"a/./b.md", false},
        {".orbel/devices", false},
        {"a/.hidden", false},
        {"C:/a.md", false},
        {"a/b:c.md", false},
        {"a\nb.md", false},
        {"a\tb.md", false},
        {"a\x7F.md", false},
        {"a\xC2\x85.md", false},  // U+0085, a C1 control
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(is_safe_rel_path(c.path), c.safe);
    }
}

// A conflict copy's name keeps to the file system's 255 bytes a name, for a note and a device
// label of any length (UTF-8 cut only between characters), with the " N" of a taken name too;
// and once a few names are all taken, none is given rather than one that is.
TEST(SyncFiles, ConflictNamesFitTheNameLimit) {
    const std::string e_acute = "\xC3\xA9";
    std::string accents;
    // 125 characters of two bytes make 250 bytes, and 253 with ".md". That fits by itself but has
    // no room for the conflict text, so the cut falls among two-byte characters.
    for (int i = 0; i < 125; ++i) accents += e_acute;
    // The conflict text for "Laptop" takes 39 bytes. With 200 bytes and ".md" the name comes to
    // 242 and fits; with 226 it would be 268 and has to lose 13. The other rows leave little or
    // nothing to cut from the stem: a 250-byte extension, or labels of 300 and 500 bytes.
    struct Case {
        std::string path;
        std::string label;
    } cases[] = {
        {"a.md", "L"},
        {std::string(200, 'x') + ".md", "Laptop"},
        {"Journal/" + std::string(226, 'x') + ".md", "Laptop"},
        {std::string(252, 'x') + ".md", "Laptop"},
        {std::string(255, 'x'), "Laptop"},
        {"N/" + accents + ".md", "Laptop"},
        {"a." + std::string(250, 'e'), "L"},
        {std::string(200, 'x') + ".md", std::string(300, 'L')},
        {"a.md", accents + accents},
    };
    const char* t = "2025-03-07 0905";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.substr(0, 12) + "… (" + std::to_string(c.path.size()) + " bytes)");
        // The callback calls the first taken_names candidates taken. None taken gives a name
        // without a number, one gives " 2" and five give " 6".
        for (int taken_names : {0, 1, 5}) {
            int asked = 0;
            const std::string name =
                conflict_name(c.path, c.label, t, [&](const std::string&) { return ++asked <= taken_names; });
            // The limit is per name and not per path, so just the last segment is measured.
            // Without a slash, rfind returns npos and adding 1 wraps to 0, which selects the whole
            // name.
            const std::string last = name.substr(name.rfind('/') + 1);
            EXPECT_LE(last.size(), 255u) << name;
            EXPECT_TRUE(is_valid_utf8(name));
            EXPECT_TRUE(is_conflict_copy(name));
            EXPECT_TRUE(is_safe_rel_path(name));
            // Shortening must not touch the folder part. For a top-level name both sides are
            // empty, by the same wrap to 0.
            EXPECT_EQ(name.substr(0, name.rfind('/') + 1), c.path.substr(0, c.path.rfind('/') + 1));
            EXPECT_NE(name.find(std::string(t) + (taken_names ? " " + std::to_string(taken_names + 1) : "") + ")"),
                      std::string::npos)
                << name;
        }
    }
    // Short names stay as they were.
    EXPECT_EQ(conflict_name("a.md", "L", t), "a (conflict \xE2\x80\x94 L, 2025-03-07 0905).md");
    int asked = 0;
    // The callback calls every name taken, so the search has to give up by itself. It answers with
    // an empty string, which a caller must check before using it as a path.
    EXPECT_EQ(conflict_name("a.md", "L", t, [&](const std::string&) { return ++asked > 0; }), "");
    EXPECT_LE(asked, 16);
}

TEST(SyncFiles, ConflictNames) {
    const char* t = "2025-03-07 0905";
    // The conflict text goes before the last extension: "a.tar.gz" keeps just ".gz" behind it. A
    // dot in a folder's name or at the start of a file's name begins no extension. A label loses
    // its separators, colon, control characters and leading dots, and "this device" takes its
    // place when nothing remains.
    struct Case {
        const char* path;
        const char* label;
        const char* expected;
    } cases[] = {
        {"Journal/2025-03-07.md", "Laptop", "Journal/2025-03-07 (conflict \xE2\x80\x94 Laptop, 2025-03-07 0905).md"},
        {"Notes/README", "Laptop", "Notes/README (conflict \xE2\x80\x94 Laptop, 2025-03-07 0905)"},
        {"Notes/.env", "L", "Notes/.env (conflict \xE2\x80\x94 L, 2025-03-07 0905)"},
        {"a.tar.gz", "L", "a.tar (conflict \xE2\x80\x94 L, 2025-03-07 0905).gz"},
        {"notes.old/README", "L", "notes.old/README (conflict \xE2\x80\x94 L, 2025-03-07 0905)"},
        {"a.md", "other device", "a (conflict \xE2\x80\x94 other device, 2025-03-07 0905).md"},
        {"a.md", "../My/Lap:top\\\n", "a (conflict \xE2\x80\x94 MyLaptop, 2025-03-07 0905).md"},
        {"a.md", "./", "a (conflict \xE2\x80\x94 this device, 2025-03-07 0905).md"},
        {"a.md", "", "a (conflict \xE2\x80\x94 this device, 2025-03-07 0905).md"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string name = conflict_name(c.path, c.label, t);
        EXPECT_EQ(name, c.expected);
        EXPECT_TRUE(is_conflict_copy(name));
    }
    EXPECT_TRUE(is_safe_rel_path(conflict_name("Journal/a.md", "../My/Lap:top\\\n", t)));
    // The marker needs the em dash, so a user's own name with a plain hyphen is not taken for a
    // conflict copy.
    EXPECT_FALSE(is_conflict_copy("a (conflict - L).md"));

    // The unnumbered name and the one with " 2" are both taken, so the search must go on to " 3".
    std::set<std::string> taken{"a (conflict \xE2\x80\x94 L, 2025-03-07 0905).md",
                                "a (conflict \xE2\x80\x94 L, 2025-03-07 0905 2).md"};
    EXPECT_EQ(conflict_name("a.md", "L", t, [&](const std::string& n) { return taken.contains(n); }),
              "a (conflict \xE2\x80\x94 L, 2025-03-07 0905 3).md");

    // On disk: the time is the local time now, and an existing copy is skipped.
    TempDir dir;
    const FileMap none;
    const std::string first = free_conflict_name(dir.path(), none, "n/a.md", "L");
    // Just the first ten characters, the date, are compared, so a minute that passes between the
    // two calls does not matter.
    EXPECT_NE(first.find(conflict_time_text(std::time(nullptr)).substr(0, 10)), std::string::npos);
    // Puts the first copy on disk, since the second call can learn from the disk alone that the
    // name is used: the file map it gets is empty.
    ASSERT_TRUE(write_pulled_file(dir.path(), first, as_bytes("1")).ok());
    const std::string second = free_conflict_name(dir.path(), none, "n/a.md", "L");
    EXPECT_NE(second, first);  // " 2" added, or the minute changed in between

    std::tm tm{};
    // A tm counts years from 1900 and months from 0, so 2 is March. With tm_isdst at -1, mktime
    // works out daylight saving itself, and since both directions use local time the result does
    // not depend on the machine's time zone.
    tm.tm_year = 2025 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 7;
    tm.tm_hour = 9;
    tm.tm_min = 5;
    tm.tm_isdst = -1;
    EXPECT_EQ(conflict_time_text(std::mktime(&tm)), t);
}

TEST(SyncFiles, WritePulledFile) {
    TempDir dir;
    const fs::path root = dir.path();
    // The folders "new" and "new/folder" do not exist yet and are made by the write. On success it
    // returns the file's modification time in milliseconds.
    auto mtime = write_pulled_file(root, "new/folder/plan.md", as_bytes("plan"));
    ASSERT_TRUE(mtime.ok()) << mtime.error();
    EXPECT_EQ(read_file(root / "new/folder/plan.md"), "plan");
    EXPECT_EQ(*mtime, file_mtime_ms(root / "new/folder/plan.md"));
    ASSERT_TRUE(write_pulled_file(root, "new/folder/plan.md", as_bytes("second")).ok());
    ASSERT_TRUE(write_pulled_file(root, "README", as_bytes("r")).ok());
    EXPECT_EQ(read_file(root / "new/folder/plan.md"), "second");
    EXPECT_FALSE(has_temp_file(root));

    // A failed write leaves no temporary file and the target unchanged, and a user's file
    // named like the old temporary form is never touched.
    fs::create_directories(root / "busy.md/inside");
    write_file(root / "busy.orbelin-sync-tmp", "mine");
    int errnum = 0;
    auto failed = write_pulled_file(root, "busy.md", as_bytes("x"), &errnum);
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().find("(os error "), std::string::npos);
    // The error number tells a lasting obstacle from one that may pass. A folder in the way is
    // lasting.
    EXPECT_TRUE(is_lasting_write_error(errnum));
    EXPECT_EQ(read_file(root / "busy.orbelin-sync-tmp"), "mine");
    // has_temp_file would match the user's file by its name, so it goes first; after that a match
    // can only be a real leftover.
    fs::remove(root / "busy.orbelin-sync-tmp");
    EXPECT_FALSE(has_temp_file(root));
    EXPECT_TRUE(fs::is_directory(root / "busy.md/inside"));

    // A file where a folder must be is lasting too, and is named as the blocker.
    write_file(root / "plain", "p");
    EXPECT_FALSE(write_pulled_file(root, "plain/deeper/x.md", as_bytes("x"), &errnum).ok());
    EXPECT_TRUE(is_lasting_write_error(errnum));
    // The result is the relative path of the part that is no folder, and an empty string when
    // nothing blocks the way.
    EXPECT_EQ(blocking_parent(root, "plain/deeper/x.md"), "plain");
    EXPECT_EQ(blocking_parent(root, "new/folder/plan.md"), "");

    // A rewrite keeps the file's permission bits.
    ::chmod((root / "README").c_str(), 0600);
    // The file was set to 0600, so a rewrite that took the permissions of a newly made file would
    // open a private note to others.
    ASSERT_TRUE(write_pulled_file(root, "README", as_bytes("again")).ok());
    struct stat st {};
    ASSERT_EQ(::stat((root / "README").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_FALSE(write_pulled_file(root, "../escape.md", as_bytes("x")).ok());
    EXPECT_FALSE(fs::exists(root.parent_path() / "escape.md"));
}

TEST(SyncFiles, NoWriteReadOrDeleteThroughALink) {
    TempDir dir;
    const fs::path root = dir.path() / "notebook";
    const fs::path outside = dir.path() / "outside";
    write_file(outside / "keep.md", "outside");
    write_file(root / "real/n.md", "inside");
    fs::create_directory_symlink(outside, root / "link");
    fs::create_symlink(outside / "keep.md", root / "file-link.md");

    EXPECT_FALSE(write_pulled_file(root, "link/new.md", as_bytes("x")).ok());
    EXPECT_FALSE(fs::exists(outside / "new.md"));
    // The first write would have made a new file outside, this one would overwrite an existing
    // file. Both must stop at the linked folder.
    EXPECT_FALSE(write_pulled_file(root, "link/keep.md", as_bytes("x")).ok());
    EXPECT_EQ(read_file(outside / "keep.md"), "outside");
    EXPECT_FALSE(read_notebook_file(root, "link/keep.md").ok());
    // Here the last segment is the link, while above it was a folder on the way. Both have to be
    // refused.
    EXPECT_FALSE(read_notebook_file(root, "file-link.md").ok());
    EXPECT_FALSE(remove_notebook_file(root, "link/keep.md").ok());
    EXPECT_TRUE(fs::exists(outside / "keep.md"));

    // A link in the target's place is replaced, never written through.
    ASSERT_TRUE(write_pulled_file(root, "file-link.md", as_bytes("pulled")).ok());
    EXPECT_FALSE(fs::is_symlink(root / "file-link.md"));
    EXPECT_EQ(read_file(root / "file-link.md"), "pulled");
    EXPECT_EQ(read_file(outside / "keep.md"), "outside");

    // Reading refuses a FIFO without blocking; removing reports whether a file was there.
    ASSERT_EQ(::mkfifo((root / "pipe.md").c_str(), 0600), 0);
    // Opening a FIFO for reading normally waits for a writer, and there is none here, so a plain
    // open would hang the test.
    EXPECT_FALSE(read_notebook_file(root, "pipe.md").ok());
    auto content = read_notebook_file(root, "real/n.md");
    ASSERT_TRUE(content.ok()) << content.error();
    EXPECT_EQ(to_string(*content), "inside");
    // The value tells whether something was removed, and a file that is already gone is no error.
    // The same holds when its whole folder is missing.
    EXPECT_EQ(*remove_notebook_file(root, "real/n.md"), true);
    EXPECT_EQ(*remove_notebook_file(root, "real/n.md"), false);
    EXPECT_EQ(*remove_notebook_file(root, "nowhere/n.md"), false);
}

// The reader that keeps folders open reads and refuses what read_notebook_file does, in any
// order of folders, and never through a link.
TEST(SyncFiles, TheFileReaderReadsAsReadNotebookFileDoes) {
    TempDir dir;
    const fs::path root = dir.path() / "notebook";
    const fs::path outside = dir.path() / "outside";
    write_file(outside / "keep.md", "outside");
    write_file(root / "top.md", "top");
    write_file(root / "a/one.md", "a one");
    write_file(root / "a/two.md", "a two");
    write_file(root / "a/deep/three.md", "a deep three");
    write_file(root / "b/one.md", "b one");
    write_file(root / "b/empty.md", "");
    fs::create_directory_symlink(outside, root / "link");
    fs::create_symlink(outside / "keep.md", root / "a/file-link.md");
    ASSERT_EQ(::mkfifo((root / "a/pipe.md").c_str(), 0600), 0);
    fs::create_directory(root / "a/folder.md");

    // One reader serves the whole list, so whatever it keeps open from one path is still there for
    // the next.
    NotebookFileReader reader(root);
    // The order matters: it returns to a folder after a failure in it, goes up to the top and down
    // again, and tries a link and a missing folder between good reads. A stale open folder would
    // show as the wrong content, since a/one.md and b/one.md differ.
    for (const std::string rel : {"a/one.md", "a/two.md", "a/missing.md", "a/file-link.md", "a/pipe.md", "a/folder.md",
                                  "a/two.md", "top.md", "a/deep/three.md", "link/keep.md", "b/one.md", "b/empty.md",
                                  "nowhere/n.md", "a/one.md", "../outside/keep.md", "b/one.md", "top.md"}) {
        int expected_errno = 0, got_errno = 0;
        const auto expected = read_notebook_file(root, rel, &expected_errno);
        const auto got = reader.read(rel, &got_errno);
        // An ASSERT, because the lines below take the value or the error on the strength of it.
        ASSERT_EQ(got.ok(), expected.ok()) << rel;
        if (expected.ok()) {
            EXPECT_EQ(to_string(*got), to_string(*expected)) << rel;
        } else {
            EXPECT_EQ(got.error(), expected.error()) << rel;
            EXPECT_EQ(got_errno, expected_errno) << rel;
        }
    }
    EXPECT_EQ(to_string(*reader.read("a/deep/three.md")), "a deep three");

    // A file larger than a read gives at once is read whole.
    const std::string big(200'000, 'x');
    // Written after the reader has already been in b, so the reader must also find files added
    // later.
    write_file(root / "b/big.md", big);
    EXPECT_EQ(to_string(*reader.read("b/big.md")), big);
}

TEST(SyncFiles, RecordFileStateAndMtime) {
    SyncState state;
    record_file_state(state, "a.md", as_bytes("abc"), 77, "blob", 4);
    // The size 3 and the hash come from the bytes passed in; time, blob id and revision are stored
    // as given.
    EXPECT_EQ(state.files.at("a.md"), (FileState{77, 3, sha256_hex(std::string_view("abc")), "blob", 4}));
    // Recording the same path again replaces its entry, and empty content is a valid state with
    // size 0.
    record_file_state(state, "a.md", as_bytes(""), 78, "blob", 5);
    EXPECT_EQ(state.files.at("a.md").size, 0u);
    EXPECT_EQ(state.files.at("a.md").rev, 5u);
    // A file that cannot be examined gives 0 and no error, so 0 must not be read as a real time.
    EXPECT_EQ(file_mtime_ms("/nonexistent/sync-core-test"), 0u);

    TempDir dir;
    write_file(dir.path() / "t.md", "t");
    // The two entries are access and modification time. One nanosecond short of 2 s must give
    // 1999; rounding would give 2000 and disagree with the scan.
    struct timespec times[2] = {{1, 999'999'999}, {1, 999'999'999}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir.path() / "t.md").c_str(), times, 0), 0);
    EXPECT_EQ(file_mtime_ms(dir.path() / "t.md"), 1999u);
}

namespace {

// Runs `body` in a process of its own (run_in_own_process) whose files cannot grow past
// `limit` bytes (a full disk as far as the writes go); true when it ended with 0.
bool with_file_size_limit(rlim_t limit, const std::function<bool()>& body) {
    return orb::testing::run_in_own_process([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        // With SIGXFSZ ignored, a write past the limit fails with an error and does not end the
        // process. The hard limit is lowered too, and an unprivileged process cannot raise that
        // again, so the limit must stay in the child.
        struct rlimit rl {limit, limit};
        if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) return 2;
        return body() ? 0 : 1;
    }) == 0;
}

}  // namespace

TEST(SyncFiles, WriteCutShortByAFullDiskKeepsTheOldFileAndNoTemporary) {
    TempDir dir;
    const std::string old_note(45'000, 'o');
    write_file(dir.path() / "n.md", old_note);
    const fs::path state_file = dir.path() / "state" / "sync-state.json";
    SyncState small;
    // A small state is saved while there is still room, so the failing save below has an old file
    // that it could damage.
    ASSERT_TRUE(save_state(state_file, small).ok());
    const std::string old_state = read_file(state_file);

    EXPECT_TRUE(with_file_size_limit(4096, [&] {
        const bool note_failed = !write_pulled_file(dir.path(), "n.md", as_bytes(std::string(50'000, 'n'))).ok();
        SyncState big;
        // The 200 hashes of 64 characters alone come to 12,800 bytes, well past the limit of 4096.
        for (int i = 0; i < 200; ++i) big.files["f" + std::to_string(i) + ".md"] = {1, 2, std::string(64, 'a'), "id", 3};
        const bool state_failed = !save_state(state_file, big).ok();
        return note_failed && state_failed;
    }));
    // Both old files must be whole: a write straight into the target would have left it cut off at
    // 4096 bytes.
    EXPECT_EQ(read_file(dir.path() / "n.md"), old_note);
    EXPECT_EQ(read_file(state_file), old_state);
    EXPECT_FALSE(has_temp_file(dir.path()));
    // Checks for any other name at all, so a leftover is found whatever the state file's temporary
    // is called.
    for (const auto& e : fs::directory_iterator(state_file.parent_path())) {
        EXPECT_EQ(e.path().filename(), "sync-state.json");
    }
}

// The sync's walk of the notebook stops at the scan's depth as the file service's does: a
// folder past it is unreadable to the run (nothing under it counts as deleted), and the rest
// of the notebook is listed. A chain far deeper than that costs no more than one that deep.
TEST(SyncScan, AChainPastTheScansDepthIsUnreadableAndTheRestListed) {
    orb::testing::TempDir dir;
    const fs::path root = dir.path() / "nb";
    write_file(root / "top.md", "t");
    fs::create_directories(root / "Deep");
    // The chain is built through folder descriptors, because its path grows to more than 24,000
    // bytes, beyond what Linux accepts in one call. Each step opens the new child and closes its
    // parent, so few descriptors are open at a time.
    int fd = ::open((root / "Deep").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int i = 1; i <= 12000; ++i) {
        ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
        const int child = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = child;
        ASSERT_GE(fd, 0);
        // After step i the descriptor is i + 1 folders below the notebook. The notes therefore lie
        // one level above the depth limit, exactly at it, and at the very bottom; the first two
        // must be listed and the last must not.
        if (i + 2 == static_cast<int>(orb::sync::kMaxNotebookDepth) || i + 1 == static_cast<int>(orb::sync::kMaxNotebookDepth) || i == 12000) {
            const int n = ::openat(fd, "n.md", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_EQ(::write(n, "n", 1), 1);
            ::close(n);
        }
    }
    ::close(fd);
    auto scan = scan_notebook(root);
    // Taken apart from the top, one level at a time.
    const int at = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Each round lifts "d" out as ".next", removes the emptied "Deep" and gives ".next" its name,
    // so the paths used stay short. At the bottom there is no "d" to move, and the loop ends after
    // the last folder is removed. This happens before the checks, so a failed one leaves no chain
    // behind.
    while (true) {
        const int top = ::openat(at, "Deep", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (top < 0) break;
        ::unlinkat(top, "n.md", 0);
        const bool deeper = ::renameat(top, "d", at, ".next") == 0;
        ::close(top);
        ::unlinkat(at, "Deep", AT_REMOVEDIR);
        if (!deeper || ::renameat(at, ".next", at, "Deep") != 0) break;
    }
    ::close(at);
    ASSERT_TRUE(scan.ok()) << scan.error();
    std::string below_deepest = "Deep", past = "Deep";
    // Deep lies one folder below the notebook: "Deep" and k times "/d" lie k + 1 deep.
    for (std::size_t i = 1; i + 2 <= orb::sync::kMaxNotebookDepth; ++i) below_deepest += "/d";
    past = below_deepest + "/d/d";  // one past the deepest listed
    // (Compared whole, not printed: the paths are thousands of bytes long.)
    const auto listed = paths_of(*scan);
    EXPECT_EQ(listed.size(), 3u);
    // In byte order "/d/n.md" sorts before "/n.md", and the capital of "Deep" puts both before
    // "top.md".
    EXPECT_TRUE(listed == (std::vector<std::string>{below_deepest + "/d/n.md", below_deepest + "/n.md", "top.md"}));
    // One entry stands for the whole rest of the chain: the first folder past the limit is
    // reported and the thousands below it are not.
    EXPECT_EQ(scan->unreadable_folders.size(), 1u);
    EXPECT_TRUE(scan->unreadable_folders == std::vector<std::string>{past});
}
