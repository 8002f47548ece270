// The file service as the notebook leans on it: the scan (linked notes, the walk from open
// handles, temporary files left by a killed write), the batch read's cap on one answer, and
// whole-file writes that refuse what they cannot rewrite faithfully.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "bridge_fixture.hpp"
#include "desktop_fixture.hpp"
#include "platform/plugin_internal.hpp"

namespace {

// The scan's files as "<folder>/<name>" paths, in answer order.
std::vector<std::string> scanned_paths(const ordered_json& scan) {
    std::vector<std::string> out;
    for (const auto& g : scan["folders"]) {
        for (const auto& f : g["files"]) out.push_back(g["path"].get<std::string>() + "/" + f[0].get<std::string>());
    }
    return out;
}

void age(const fs::path& p, int seconds) {
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = ::time(nullptr) - seconds;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

TEST(FileServiceScan, LinkedNotesAreListedAsTheSingleReadReadsThem) {
    TempHome t;
    const std::string h = t.home().string();
    fs::create_directories(t.home() / "nb" / "Journal");
    fs::create_directories(t.home() / "elsewhere" / "folder");
    TempHome::write(t.home() / "elsewhere" / "shared.md", "- [ ] shared task\n");
    TempHome::write(t.home() / "elsewhere" / "folder" / "inner.md", "inner");
    TempHome::write(t.home() / "nb" / "Journal" / "own.md", "own");
    TempHome::write(t.outside() / "secret.md", "outside");
    fs::create_symlink(t.home() / "elsewhere" / "shared.md", t.home() / "nb" / "Journal" / "shared.md");
    fs::create_symlink("own.md", t.home() / "nb" / "Journal" / "relative.md");
    fs::create_symlink(t.outside() / "secret.md", t.home() / "nb" / "Journal" / "out.md");
    fs::create_symlink(t.home() / "elsewhere" / "folder", t.home() / "nb" / "Journal" / "folder.md");
    fs::create_symlink(t.home() / "elsewhere" / "folder", t.home() / "nb" / "linked-folder");
    fs::create_symlink("nowhere.md", t.home() / "nb" / "Journal" / "dangling.md");

    const auto scan = plugin("plugin:fs|scan_files", {{"path", h + "/nb"}, {"suffix", ".md"}});
    ASSERT_TRUE(scan.ok) << scan.value.dump();
    const std::string j = h + "/nb/Journal/";
    EXPECT_EQ(scanned_paths(scan.value), (std::vector<std::string>{j + "own.md", j + "relative.md", j + "shared.md"}));
    EXPECT_EQ(scan.value["errors"].size(), 0u);
    // Each tuple is [name, size, mtime, ctime, ino] of the file the read takes; a link's has
    // the resolved path of its target as a sixth element.
    struct stat target {};
    ASSERT_EQ(::stat((t.home() / "elsewhere" / "shared.md").c_str(), &target), 0);
    const auto& files = scan.value["folders"][0]["files"];
    EXPECT_EQ(files[0].size(), 5u);
    EXPECT_EQ(files[1].size(), 6u);
    EXPECT_EQ(files[1][5], j + "own.md");
    const auto& shared = files[2];
    ASSERT_EQ(shared.size(), 6u);
    EXPECT_EQ(shared[1], static_cast<std::uint64_t>(target.st_size));
    EXPECT_EQ(shared[4], static_cast<std::uint64_t>(target.st_ino));
    EXPECT_EQ(shared[5], h + "/elsewhere/shared.md");
    const auto batch = plugin("plugin:fs|read_text_files", {{"paths", {j + "shared.md", j + "out.md"}}});
    ASSERT_TRUE(batch.ok);
    EXPECT_EQ(batch.value[0]["text"], "- [ ] shared task\n");
    EXPECT_EQ(batch.value[0]["size"], shared[1]);
    EXPECT_EQ(batch.value[0]["mtime"], shared[2]);
    EXPECT_EQ(batch.value[0]["ctime"], shared[3]);
    EXPECT_EQ(batch.value[0]["ino"], shared[4]);
    EXPECT_FALSE(batch.value[1].contains("text"));
}

TEST(FileServiceScan, DeepChainsCostLinearWorkAndASwappedInLinkIsNotFollowed) {
    TempHome t;
    const std::string h = t.home().string();
    // Nested folders as deep as a scan walks, with a note at the bottom.
    const std::size_t depth = orb::platform::kMaxScanDepth;
    fs::create_directories(t.home() / "nb");
    std::string shown = h + "/nb";
    int at = ::open((t.home() / "nb").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(at, 0);
    for (std::size_t i = 0; i < depth; ++i) {
        shown += "/d";
        ASSERT_EQ(::mkdirat(at, "d", 0755), 0);
        const int next = ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(at);
        ASSERT_GE(at = next, 0);
    }
    const int note = ::openat(at, "bottom.md", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(note, 0);
    ASSERT_EQ(::write(note, "deep", 4), 4);
    ::close(note);
    ::close(at);
    const auto calls_before = orb::platform::scan_calls_made();
    const auto scan = plugin("plugin:fs|scan_files", {{"path", h + "/nb"}, {"suffix", ".md"}});
    const auto calls = orb::platform::scan_calls_made() - calls_before;
    ASSERT_TRUE(scan.ok) << scan.value.dump().substr(0, 500);
    EXPECT_EQ(scanned_paths(scan.value), std::vector<std::string>{shown + "/bottom.md"});
    EXPECT_EQ(scan.value["errors"].size(), 0u);
    // About ten calls a folder; a walk that resolved each path again would make a number that
    // grows with the square of the depth.
    EXPECT_LT(calls, 20u * depth) << "file-system calls for a chain of " << depth << " folders";

    // A folder swapped for a link to another folder of the home as the scan is about to open it.
    fs::create_directories(t.home() / "nb2" / "sub");
    fs::create_directories(t.home() / "private");
    TempHome::write(t.home() / "nb2" / "sub" / "a.md", "a");
    TempHome::write(t.home() / "private" / "diary.md", "private");
    orb::platform::set_scan_seam([&](const std::string& folder) {
        if (folder != h + "/nb2/sub") return;
        fs::rename(t.home() / "nb2" / "sub", t.home() / "sub-moved");
        fs::create_symlink(t.home() / "private", t.home() / "nb2" / "sub");
    });
    const auto swapped = plugin("plugin:fs|scan_files", {{"path", h + "/nb2"}, {"suffix", ".md"}});
    orb::platform::set_scan_seam({});
    ASSERT_TRUE(swapped.ok) << swapped.value.dump();
    EXPECT_EQ(scanned_paths(swapped.value), std::vector<std::string>{});
}

TEST(FileServiceWrite, StaleTemporaryFilesOfAKilledWriteAreRemovedAndNothingElse) {
    TempHome t;
    const std::string h = t.home().string();
    orb::platform::forget_sweeps();
    const char* const ours = ".n.md.orbelin-0123456789ab.tmp";
    // Stale (an hour old) unless named fresh; only the first is ours, the others look like it
    // or are another program's (".<name>.<hex>.tmp" with no marker of ours).
    const std::vector<std::string> kept = {".d.md.orbelin-0123456789ab.tmp", ".fresh.md.orbelin-00aa11bb22cc.tmp",
                                           ".n.md.0123456789ab.tmp",         ".n.md.orbelin-0123456789AB.tmp",
                                           ".n.md.orbelin-backup.tmp",       ".x.00000000beef.tmp",
                                           "n.md.orbelin-0123456789ab.tmp"};
    for (const char* folder : {"a", "b"}) {
        const fs::path dir = t.home() / folder;
        fs::create_directories(dir);
        TempHome::write(dir / ours, "x");
        age(dir / ours, 3600);
        for (const auto& n : kept) {
            if (n.starts_with(".d.")) {
                fs::create_directories(dir / n);
            } else {
                TempHome::write(dir / n, "x");
            }
            if (!n.starts_with(".fresh.")) age(dir / n, 3600);
        }
    }
    auto names = [](const fs::path& dir) {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    };
    // The next write in the folder removes the stale one of ours; so does a scan.
    ASSERT_TRUE(plugin("plugin:fs|write_text_file", {{"path", h + "/a/n.md"}, {"contents", "n"}}).ok);
    auto with_note = kept;
    with_note.push_back("n.md");
    std::sort(with_note.begin(), with_note.end());
    EXPECT_EQ(names(t.home() / "a"), with_note);
    ASSERT_TRUE(plugin("plugin:fs|scan_files", {{"path", h}, {"suffix", ".md"}}).ok);
    EXPECT_EQ(names(t.home() / "b"), kept);
    // A folder is swept at most once a minute: another stale one stays for a while.
    TempHome::write(t.home() / "a" / ours, "x");
    age(t.home() / "a" / ours, 3600);
    ASSERT_TRUE(plugin("plugin:fs|write_text_file", {{"path", h + "/a/n.md"}, {"contents", "n2"}}).ok);
    EXPECT_TRUE(fs::exists(t.home() / "a" / ours));
}

TEST(FileServiceWrite, NotesItCannotRewriteFaithfullyAreRefusedNamed) {
    TempHome t;
    const std::string h = t.home().string();
    const std::string latin = std::string("caf\xe9 au lait\n");
    for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
             {"latin1.md", latin}, {"cut.md", "\xe2\x9c"}, {"surrogate.md", "\xed\xa0\x80"}, {"overlong.md", "\xc0\xaf"}}) {
        TempHome::write(t.home() / name, bytes);
        const std::string p = h + "/" + name;
        const auto a = plugin("plugin:fs|write_text_file", {{"path", p}, {"contents", "edited"}});
        EXPECT_FALSE(a.ok) << name;
        EXPECT_EQ(a.value, "Could not write " + p + ": the file holds bytes that are not valid UTF-8 text, which the write would not keep.");
        EXPECT_EQ(orb::testing::read_file(t.home() / name), bytes);
    }
    // Reads go on as before; appends and valid notes are written.
    EXPECT_TRUE(plugin("plugin:fs|read_text_file", {{"path", h + "/latin1.md"}}).ok);
    ASSERT_TRUE(plugin("plugin:fs|write_text_file", {{"path", h + "/latin1.md"}, {"contents", "+"}, {"append", true}}).ok);
    TempHome::write(t.home() / "fine.md", "caf\xc3\xa9 \xf0\x9f\x99\x82");
    ASSERT_TRUE(plugin("plugin:fs|write_text_file", {{"path", h + "/fine.md"}, {"contents", "edited"}}).ok);
    EXPECT_EQ(orb::testing::read_file(t.home() / "fine.md"), "edited");

    // The check reads no more than the file holds, stops at the first bad byte, and sees
    // sequences cut between two blocks of its read as whole.
    struct Row {
        std::string name, bytes;
        bool refused;
        std::uint64_t most_read;
    };
    const std::string emoji = "\xf0\x9f\x99\x82";
    std::string cut_between_blocks(65535, 'a');
    cut_between_blocks += emoji + std::string(1000, 'b');
    const std::vector<Row> rows = {
        {"bad-early.md", "ab\xff" + std::string(8u << 20, 'c'), true, 64 * 1024},
        {"valid-8MiB.md", std::string(8u << 20, 'c'), false, 8u << 20},
        {"across.md", cut_between_blocks, false, cut_between_blocks.size()},
        {"cut-at-end.md", std::string(70000, 'a') + emoji.substr(0, 3), true, 70003},
    };
    for (const auto& r : rows) {
        TempHome::write(t.home() / r.name, r.bytes);
        const auto before = orb::platform::utf8_check_bytes_read();
        const auto a = plugin("plugin:fs|write_text_file", {{"path", h + "/" + r.name}, {"contents", "edited"}});
        const auto read = orb::platform::utf8_check_bytes_read() - before;
        EXPECT_EQ(a.ok, !r.refused) << r.name;
        EXPECT_LE(read, r.most_read) << r.name;
        EXPECT_EQ(orb::testing::read_file(t.home() / r.name), r.refused ? r.bytes : "edited") << r.name;
    }
}

TEST(FileServiceWrite, KeptCopyWithChangeTimeAndInodeCatchesAReplacementWithTheSameSizeAndTime) {
    TempHome t;
    const std::string note = t.home().string() + "/note.md";
    const auto first = plugin("plugin:fs|write_text_file", {{"path", note}, {"contents", "one"}});
    ASSERT_TRUE(first.ok) << first.value.dump();
    struct stat st {};
    ASSERT_EQ(::stat(note.c_str(), &st), 0);
    EXPECT_EQ(first.value["ino"], static_cast<std::uint64_t>(st.st_ino));
    EXPECT_EQ(first.value["ctime"], static_cast<double>(st.st_ctim.tv_sec) * 1000.0 + static_cast<double>(st.st_ctim.tv_nsec) / 1e6);
    // Another program replaces the note with text of the same size and puts the old time back.
    TempHome::write(t.home() / "other.md", "uno");
    struct timespec times[2] = {st.st_mtim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (t.home() / "other.md").c_str(), times, 0), 0);
    fs::rename(t.home() / "other.md", note);
    const json seen = {{"size", first.value["size"]}, {"mtime", first.value["mtime"]}};
    json full = seen;
    full["ctime"] = first.value["ctime"];
    full["ino"] = first.value["ino"];
    const auto refused = plugin("plugin:fs|write_text_file", {{"path", note}, {"contents", "two"}, {"unchangedSince", full}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "Could not write " + note + ": it changed on disk since it was read.");
    EXPECT_EQ(orb::testing::read_file(note), "uno");
    json only_ino = seen;
    only_ino["ino"] = first.value["ino"];
    EXPECT_FALSE(plugin("plugin:fs|write_text_file", {{"path", note}, {"contents", "two"}, {"unchangedSince", only_ino}}).ok);
    EXPECT_FALSE(plugin("plugin:fs|write_text_file", {{"path", note}, {"contents", "two"}, {"unchangedSince", {{"size", 3}, {"mtime", 1}, {"ino", "x"}}}}).ok);
    // Size and time alone cannot tell, as before.
    EXPECT_TRUE(plugin("plugin:fs|write_text_file", {{"path", note}, {"contents", "two"}, {"unchangedSince", seen}}).ok);
    EXPECT_EQ(orb::testing::read_file(note), "two");
}

// Permissions do not hold for root, so the calls run as another user in a process of their own.
// Every call that would replace a read-only note refuses with the system's text.
int locked_note_calls() {
    TempHome t;
    const std::string h = t.home().string();
    const std::string note = h + "/locked.md";
    const std::string other = h + "/other.md";
    TempHome::write(note, "kept");
    TempHome::write(other, "other");
    ::chmod(note.c_str(), 0444);
    if (::geteuid() == 0) {
        const fs::path root = t.home().parent_path();
        for (const auto& p : {root, t.home(), fs::path(note), fs::path(other)}) {
            if (::chown(p.c_str(), 65534, 65534) != 0) std::_Exit(3);
        }
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(4);
    }
    const std::string denied = ": Permission denied.";
    const std::vector<std::tuple<std::string, json, std::string>> calls = {
        {"plugin:fs|write_text_file", {{"path", note}, {"contents", "lost"}}, "Could not write " + note + denied},
        {"plugin:fs|write_text_file", {{"path", note}, {"contents", "lost"}, {"append", true}}, "Could not write " + note + denied},
        {"plugin:fs|create", {{"path", note}}, "Could not write " + note + denied},
        {"plugin:fs|copy_file", {{"fromPath", other}, {"toPath", note}}, "Could not write " + note + denied},
        {"plugin:fs|rename", {{"oldPath", other}, {"newPath", note}}, "Could not rename " + other + denied},
    };
    bool all = true;
    for (const auto& [cmd, args, text] : calls) {
        const auto a = plugin(cmd, args);
        if (a.ok || a.value != text) {
            std::fprintf(stderr, "%s answered %s\n", cmd.c_str(), a.value.dump().c_str());
            all = false;
        }
    }
    const bool kept = orb::testing::read_file(note) == "kept" && orb::testing::read_file(other) == "other";
    const bool others = plugin("plugin:fs|write_text_file", {{"path", h + "/free.md"}, {"contents", "x"}}).ok &&
                        plugin("plugin:fs|rename", {{"oldPath", h + "/free.md"}, {"newPath", other}}).ok;
    return all && kept && others ? 0 : 1;
}

TEST(FileServiceWriteDeathTest, ANoteWithoutWritePermissionIsRefusedWithTheSystemsText) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(locked_note_calls()), ::testing::ExitedWithCode(0), "");
}

TEST(FileServiceBatch, OneAnswerStopsAtItsByteCapAndTheRestIsAskedAgain) {
    TempHome t;
    const std::string h = t.home().string();
    const std::uint64_t part = orb::platform::kBatchBytes / 3 + 1;  // three of them pass the cap
    std::vector<std::string> asked = {h + "/missing.md"};
    for (int i = 0; i < 5; ++i) {
        const std::string p = h + "/n" + std::to_string(i) + ".md";
        TempHome::write(p, std::string(part, static_cast<char>('a' + i)));
        asked.push_back(p);
    }
    TempHome::write(h + "/small.md", "small");
    asked.push_back(h + "/small.md");
    const auto first = plugin("plugin:fs|read_text_files", {{"paths", asked}});
    ASSERT_TRUE(first.ok);
    ASSERT_EQ(first.value.size(), asked.size());
    EXPECT_TRUE(first.value[0].contains("error") && !first.value[0].contains("again"));
    EXPECT_EQ(first.value[1]["text"].get<std::string>().size(), part);
    EXPECT_EQ(first.value[2]["text"].get<std::string>().size(), part);
    for (std::size_t i = 3; i < asked.size(); ++i) {
        EXPECT_EQ(first.value[i].dump(), ordered_json({{"path", asked[i]}, {"error", "Not read in this batch; ask again."}, {"again", true}}).dump());
    }
    // Asked again, the rest is read; one file above the cap is read when it comes first.
    const auto rest = plugin("plugin:fs|read_text_files", {{"paths", std::vector<std::string>(asked.begin() + 3, asked.end())}});
    ASSERT_TRUE(rest.ok);
    EXPECT_EQ(rest.value[0]["text"].get<std::string>(), std::string(part, 'c'));
    EXPECT_EQ(rest.value[1]["text"].get<std::string>(), std::string(part, 'd'));
    EXPECT_TRUE(rest.value[2].contains("again"));
    EXPECT_TRUE(rest.value[3].contains("again"));
    // A file whose text alone passes the cap is answered with its size, marked as too large
    // to send at once (the single read reads it), and the call goes on.
    TempHome::write(h + "/huge.md", std::string(orb::platform::kBatchBytes + 10, 'h'));
    const auto huge = plugin("plugin:fs|read_text_files", {{"paths", {h + "/huge.md", h + "/small.md"}}});
    ASSERT_TRUE(huge.ok);
    EXPECT_EQ(huge.value[0].dump(), ordered_json({{"path", h + "/huge.md"},
                                                  {"error", "Could not read " + h + "/huge.md: its text takes 16,777,226 bytes to send, "
                                                            "more than the limit of 16,777,216 bytes for one answer."},
                                                  {"tooLarge", true}})
                                        .dump());
    EXPECT_EQ(plugin("plugin:fs|read_text_file", {{"path", h + "/huge.md"}}).value.get<std::string>().size(),
              orb::platform::kBatchBytes + 10);
    EXPECT_EQ(huge.value[1]["text"], "small");
}

// The cap counts the bytes sent, escapes included: a NUL byte is sent as six ("\u0000").
// However the files are made, no answer carries more text than the cap, each file is answered
// once in the end, and what is read is the file's text.
TEST(FileServiceBatch, TheCapCountsTheBytesSent) {
    TempHome t;
    const std::string h = t.home().string();
    const std::uint64_t cap = orb::platform::kBatchBytes;
    struct Row {
        std::string name;
        std::string unit;  // repeated to the size
        std::uint64_t size;
    };
    const std::vector<Row> rows = {
        {"nul-64MiB.md", std::string(1, '\0'), 64ull << 20},
        {"nul-2MiB-a.md", std::string(1, '\0'), 2ull << 20},
        {"nul-2MiB-b.md", std::string(1, '\0'), 2ull << 20},
        {"quotes.md", "\"\\\n", 3ull << 20},
        {"latin1.md", "\xe9", 4ull << 20},
        {"plain.md", "a", 5ull << 20},
        {"emoji.md", "\xf0\x9f\x99\x82", 4ull << 20},
    };
    std::vector<std::string> paths;
    for (const auto& r : rows) {
        std::string text;
        text.reserve(r.size);
        while (text.size() < r.size) text += r.unit;
        TempHome::write(h + "/" + r.name, text);
        paths.push_back(h + "/" + r.name);
    }
    std::vector<std::string> queue = paths;
    std::map<std::string, ordered_json> answered;
    for (int round = 0; !queue.empty() && round < 20; ++round) {
        const auto a = plugin("plugin:fs|read_text_files", {{"paths", queue}});
        ASSERT_TRUE(a.ok);
        const std::string sent = a.value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
        EXPECT_LE(sent.size(), cap + 64 * 1024) << "round " << round;
        std::vector<std::string> again;
        for (const auto& e : a.value) {
            if (e.value("again", false)) again.push_back(e["path"]);
            else answered[e["path"]] = e;
        }
        ASSERT_LT(again.size(), queue.size()) << "a call that answered nothing";
        queue = again;
    }
    EXPECT_TRUE(queue.empty());
    EXPECT_TRUE(answered[paths[0]].contains("error")) << "64 MiB of NUL bytes take 384 MiB to send";
    for (std::size_t i = 1; i < paths.size(); ++i) {
        EXPECT_TRUE(answered[paths[i]].value("text", "") == orb::testing::read_file(paths[i])) << rows[i].name;
        EXPECT_EQ(answered[paths[i]]["size"], rows[i].size) << rows[i].name;
    }
}

}  // namespace
