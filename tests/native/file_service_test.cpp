// The file service's safety: the home scope under every path form, whole-file writes that
// never leave a half-written note, and reads that refuse what is not a plain file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <tuple>
#include <string>
#include <vector>

#include "bridge_fixture.hpp"
#include "desktop_fixture.hpp"
#include "platform/bridge.hpp"
#include "platform/plugin_grants.hpp"

namespace {

// Every file and link below `root` with its content (or link target): what must not change.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    // A sorted map keyed by path makes two snapshots comparable with ==, whatever order the folder
    // walk returns entries in.
    std::map<std::string, std::string> out;
    // The iterator does not enter linked folders by default, so a link is recorded as one entry
    // and a link cycle cannot trap the walk.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const auto rel = fs::relative(it->path(), root).string();
        // Links are tested first because is_regular_file() follows them: a link to a file would
        // otherwise be stored with its target's content, and swapping a link for a copy would go
        // unnoticed.
        if (it->is_symlink()) out[rel] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_regular_file()) out[rel] = (std::stringstream() << std::ifstream(it->path()).rdbuf()).str();
        else out[rel] = "<folder>";
    }
    return out;
}

// The full refusal text for a path as the caller spelled it. Comparing the whole text tells a
// scope refusal from an ordinary failure such as a missing file, which would also leave ok false.
std::string refusal(const std::string& p) {
    return "Access to " + p + " is not allowed: only paths inside the home folder can be used.";
}

// A home full of links, some leaving it and one leading back in, next to an `outside` folder that
// holds the files to protect. Tests combine these links with dots and missing names to build their
// paths.
class ScopeWalk : public ::testing::Test {
protected:
    void SetUp() override {
        TempHome::write(t.home() / "note.md", "inside");
        fs::create_directories(t.home() / "sub" / "deeper");
        fs::create_directories(t.outside() / "dir");
        TempHome::write(t.outside() / "secret.md", "outside");
        TempHome::write(t.outside() / "dir" / "secret.md", "outside too");
        fs::create_symlink(t.outside(), t.home() / "link-out");
        fs::create_symlink(t.outside(), t.home() / "sub" / "deep-out");
        // A relative target counts from the folder that holds the link: from sub/deeper, the three
        // ".." climb to sub, to home and to home's parent, where `outside` lies.
        fs::create_symlink("../../../outside", t.home() / "sub" / "deeper" / "rel-out");
        // Points from sub back to home, so sub/up/note.md is home's own note.md, while
        // sub/up/link-out/secret.md leaves home by a second link.
        fs::create_symlink("..", t.home() / "sub" / "up");
        // A link to a link: chain leads to rel-out, which leads outside. Looking at the first
        // target alone would find a path that still seems to be in home.
        fs::create_symlink("sub/deeper/rel-out", t.home() / "chain");
    }
    // GoogleTest builds a new fixture object for each test, so a test may rename or relink these
    // folders without disturbing the next one.
    TempHome t;
};

// Sends each path form through the scope check itself and then through ten file calls, and expects
// the same refusal from all of them. Comparing snapshots of `outside` then shows that no refused
// call had an effect there first.
TEST_F(ScopeWalk, NoPathFormReachesThroughALinkOutOfHome) {
    const std::string h = t.home().string();
    // The forms mix links with names that do not exist and with a file used as a folder. A missing
    // name followed by ".." cancels out: /missing/x/../../link-out/dir/secret.md comes down to
    // /link-out/dir/secret.md, which leaves home. A check that gave up at the first missing name
    // could take such a path for a harmless new file. The last forms end on a link or on home's
    // parent instead of a file.
    const std::vector<std::string> refused = {
        h + "/missing/../link-out/secret.md",
        h + "/missing/x/../../link-out/dir/secret.md",
        h + "/sub/missing/../deep-out/secret.md",
        h + "/note.md/../link-out/secret.md",
        h + "/link-out/secret.md",
        h + "/sub/deep-out/dir/secret.md",
        h + "/sub/deeper/rel-out/secret.md",
        h + "/chain/secret.md",
        h + "/sub/up/link-out/secret.md",
        h + "/./sub/./../link-out/./dir/../secret.md",
        h + "/sub/deeper/../../../outside/secret.md",
        h + "/missing/../../outside/secret.md",
        h + "/missing/../link-out",
        h + "/sub/deep-out",
        h + "/..",
    };
    const auto before = snapshot(t.outside());
    for (const auto& p : refused) {
        const auto r = orb::platform::check_home_scope(p);
        EXPECT_FALSE(r.ok()) << p;
        // Two calls extend the path. mkdir adds a new folder name, and remove adds "/../secret.md"
        // because remove acts on a final link itself, which is allowed. The ".." must count from
        // the link's target: /sub/deep-out/../secret.md lies in the parent of `outside`, not in
        // home's sub, so it too has to be refused.
        const std::vector<std::pair<std::string, json>> calls = {
            {"read_text_file", {{"path", p}}},
            {"read_file", {{"path", p}}},
            {"write_text_file", {{"path", p}, {"contents", "planted"}, {"mode", 0755}}},
            {"write_text_file", {{"path", p}, {"contents", "planted"}, {"append", true}}},
            {"create", {{"path", p}}},
            {"mkdir", {{"path", p + "/made"}, {"recursive", true}}},
            {"read_dir", {{"path", p}}},
            {"exists", {{"path", p}}},
            {"remove", {{"path", p + "/../secret.md"}, {"recursive", true}}},
            {"copy_file", {{"fromPath", p}, {"toPath", h + "/copied.md"}}},
        };
        for (const auto& [cmd, args] : calls) {
            // On failure the answer's value is the error text itself, as a JSON string, so it can
            // be compared with plain text below.
            const auto a = plugin("plugin:fs|" + cmd, args);
            EXPECT_FALSE(a.ok) << cmd << " " << p;
            // mkdir and remove were given a longer path than p, and the refusal quotes what was
            // sent. copy_file has no "path" argument, so its refusal is expected to quote p, its
            // source.
            const std::string shown = args.contains("path") ? args["path"].get<std::string>() : p;
            EXPECT_EQ(a.value, refusal(shown)) << cmd << " " << p;
        }
    }
    EXPECT_EQ(snapshot(t.outside()), before);
    // The copy's target lies inside home, so the snapshot of `outside` would not show a secret
    // that had been copied in.
    EXPECT_FALSE(fs::exists(t.home() / "copied.md"));
}

// The counterpart of the refusals: missing names and dots must not be refused when the path they
// come down to is in home. For example, /sub/missing/x/../../../note.md drops x, missing and sub
// in turn and leaves /note.md.
TEST_F(ScopeWalk, DotAndDotDotMixesThatStayInsideAreServed) {
    const std::string h = t.home().string();
    for (const std::string& p : {h + "/missing/../note.md", h + "/sub/up/note.md", h + "/./sub/deeper/.././../note.md",
                                 h + "/sub/missing/x/../../../note.md"}) {
        const auto a = plugin("plugin:fs|read_text_file", {{"path", p}});
        EXPECT_TRUE(a.ok) << p << " " << a.value.dump();
        EXPECT_EQ(a.value, "inside") << p;
    }
    // Writing follows the same rule as reading: "gone" does not exist, yet gone/../sub/new.md
    // names a new file in the existing folder sub.
    ASSERT_TRUE(plugin("plugin:fs|write_text_file", {{"path", h + "/gone/../sub/new.md"}, {"contents", "n"}}).ok);
    EXPECT_EQ(orb::testing::read_file(t.home() / "sub" / "new.md"), "n");
}

// The check and the later use are separate steps, so a passed check proves nothing about the
// folders at the time of use. The test changes a folder between the two and expects
// ScopedEntry::open to notice by itself.
TEST_F(ScopeWalk, FolderSwappedForALinkAfterTheCheckIsRefused) {
    const std::string p = (t.home() / "sub" / "deeper" / "n.md").string();
    auto resolved = orb::platform::check_home_scope(p);
    // n.md does not exist yet and the check still succeeds, as it has to for files about to be
    // created.
    ASSERT_TRUE(resolved.ok());
    // Between the check and the use, a folder on the way becomes a link out of home.
    fs::rename(t.home() / "sub", t.home() / "sub-moved");
    fs::create_symlink(t.outside(), t.home() / "sub");
    // With this folder in place, sub/deeper exists again through the new link. Without it, an open
    // that followed links could fail merely because the folder was missing, and the swap would not
    // really be tried.
    fs::create_directories(t.outside() / "deeper");
    auto entry = orb::platform::ScopedEntry::open(*resolved);
    ASSERT_FALSE(entry.ok());
    // open() receives the resolved path, so its refusal quotes that one and not the caller's
    // spelling.
    EXPECT_EQ(entry.error(), refusal(resolved->string()));
    // The link at the end of a path is acted on itself by remove, so it may be removed.
    ASSERT_TRUE(plugin("plugin:fs|remove", {{"path", (t.home() / "sub").string()}, {"recursive", true}}).ok);
    // A recursive remove that followed the link would have emptied `outside`; the surviving file
    // shows that the link alone was taken away.
    EXPECT_TRUE(fs::exists(t.outside() / "secret.md"));
}

// Interrupts a rewrite part-way and checks that the old text is intact and that nothing else is
// left in the folder. The sizes matter: the old note (about 45,000 bytes) fits under the limit of
// 50,000 and the new text (120,000) does not.
TEST(FileServiceWrite, FailedWriteLeavesTheOldNoteByteForByte) {
    TempHome t;
    std::string old_note;
    // Stops at the first line that reaches 45,000 bytes. Lines are then 26 bytes long, so the note
    // stays well below the 50,000-byte limit set later.
    for (int i = 0; old_note.size() < 45000; ++i) old_note += "line " + std::to_string(i) + " of the old note\n";
    const fs::path note = t.home() / "Journal" / "note.md";
    fs::create_directories(note.parent_path());
    TempHome::write(note, old_note);
    ::chmod(note.c_str(), 0640);

    // A file-size limit below the new text: the write fails part-way, as on a full disk.
    struct rlimit saved {};
    // The limit belongs to the whole process, so the old value is kept and put back for the tests
    // that follow.
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    // Only the soft limit is lowered. The hard limit stays as it was, which lets an unprivileged
    // process raise the soft one again afterwards.
    small.rlim_cur = 50000;
    // Passing the limit raises SIGXFSZ, whose default action ends the process. With the signal
    // ignored, the write call returns an error instead, and that is the failure under test.
    auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // A write straight into the note would have truncated it and stored up to 50,000 new bytes
    // before failing, so the old text would be gone. The limit is lifted directly after this call,
    // before any check runs.
    const auto a = plugin("plugin:fs|write_text_file", {{"path", note.string()}, {"contents", std::string(120000, 'n')}});
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, old_handler);

    EXPECT_FALSE(a.ok);
    // rfind with position 0 tests for a prefix. The reason after the colon is left open.
    EXPECT_EQ(a.value.get<std::string>().rfind("Could not write " + note.string() + ": ", 0), 0u) << a.value;
    EXPECT_EQ(orb::testing::read_file(note), old_note);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(note.parent_path())) names.push_back(e.path().filename().string());
    // The folder must hold the note and nothing more, so a temporary file left over from the
    // failed write would fail here.
    EXPECT_EQ(names, std::vector<std::string>{"note.md"});
}

// Covers three cases: without a mode, an existing file keeps its own; with one, a new file gets
// it; and with one, an existing file is changed to it (open.json goes from 0644 to 0600).
TEST(FileServiceWrite, ReplacedFileKeepsItsModeAndNewFilesGetTheAskedOne) {
    TempHome t;
    const fs::path kept = t.home() / "kept.md";
    TempHome::write(kept, "old");
    ::chmod(kept.c_str(), 0640);
    const std::string h = t.home().string();
    ASSERT_TRUE(plugin("plugin:fs|write_text_file", {{"path", kept.string()}, {"contents", "new"}}).ok);
    ASSERT_TRUE(plugin("plugin:fs|write_text_file", {{"path", h + "/s.json"}, {"contents", "{}"}, {"mode", 0600}}).ok);
    TempHome::write(t.home() / "open.json", "{}");
    ::chmod((t.home() / "open.json").c_str(), 0644);
    ASSERT_TRUE(plugin("plugin:fs|write_text_file", {{"path", h + "/open.json"}, {"contents", "{}"}, {"mode", 0600}}).ok);
    // Copies a 0600 file over a 0640 one. The content comes from the source, but the mode must
    // stay that of the file being replaced, as the checks on kept.md below show.
    ASSERT_TRUE(plugin("plugin:fs|copy_file", {{"fromPath", h + "/s.json"}, {"toPath", kept.string()}}).ok);
    auto mode = [](const fs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        // st_mode also holds the file type. The mask 07777 keeps the permission bits together with
        // setuid, setgid and sticky, so an unexpected special bit fails the comparison too.
        return st.st_mode & 07777;
    };
    EXPECT_EQ(mode(kept), 0640u);
    EXPECT_EQ(orb::testing::read_file(kept), "{}");
    EXPECT_EQ(mode(t.home() / "s.json"), 0600u);
    EXPECT_EQ(mode(t.home() / "open.json"), 0600u);
    // A folder where the file should be stays a folder.
    fs::create_directories(t.home() / "folder.md");
    EXPECT_FALSE(plugin("plugin:fs|write_text_file", {{"path", h + "/folder.md"}, {"contents", "x"}}).ok);
    EXPECT_TRUE(fs::is_directory(t.home() / "folder.md"));
}

// A caller may keep the stat that a write answers and compare it with a later scan. If the two
// differed, its own write would look like a change made by someone else.
TEST(FileServiceWrite, WholeFileWriteAnswersTheStatAScanThenSees) {
    TempHome t;
    const std::string h = t.home().string();
    fs::create_directories(t.home() / "nb");
    const std::string note = h + "/nb/note.md";
    const auto wrote = plugin("plugin:fs|write_text_file", {{"path", note}, {"contents", "one ✓"}});
    ASSERT_TRUE(wrote.ok) << wrote.value.dump();
    auto scan = plugin("plugin:fs|scan_files", {{"path", h + "/nb"}, {"suffix", ".md"}});
    ASSERT_TRUE(scan.ok) << scan.value.dump();
    ASSERT_EQ(scan.value["folders"].size(), 1u);
    // A scanned file is an array read by position: here 1 is the size, 2 the mtime and, further
    // down, 4 the inode. This reference points into scan.value, so it must not be used once `scan`
    // is assigned again.
    const auto& listed = scan.value["folders"][0]["files"][0];
    // The size counts bytes, not characters: the check mark takes three bytes in UTF-8, so "one ✓"
    // is 7, and 8 after the append.
    EXPECT_EQ(wrote.value["size"], std::string("one ✓").size());
    EXPECT_EQ(wrote.value["size"], listed[1]);
    EXPECT_EQ(wrote.value["mtime"], listed[2]);
    // An append replaces the file too, and answers the new one's stat.
    const auto appended = plugin("plugin:fs|write_text_file", {{"path", note}, {"contents", "+"}, {"append", true}});
    ASSERT_TRUE(appended.ok);
    scan = plugin("plugin:fs|scan_files", {{"path", h + "/nb"}, {"suffix", ".md"}});
    const auto& after = scan.value["folders"][0]["files"][0];
    EXPECT_EQ(appended.value["size"], std::string("one ✓+").size());
    EXPECT_EQ(appended.value["size"], after[1]);
    EXPECT_EQ(appended.value["mtime"], after[2]);
    // Since the append puts a new file in place, the inode can change. The answer must carry that
    // of the file now at the path, not of the one it replaced.
    EXPECT_EQ(appended.value["ino"], after[4]);
}

// Passes an earlier stat as `unchangedSince` to make a write conditional. The steps build on each
// other: the second write must succeed for `seen` to become stale in the third.
TEST(FileServiceWrite, WriteFromAKeptCopyOnlyWhileTheFileIsUnchanged) {
    TempHome t;
    const std::string note = t.home().string() + "/note.md";
    const auto first = plugin("plugin:fs|write_text_file", {{"path", note}, {"contents", "one"}});
    ASSERT_TRUE(first.ok) << first.value.dump();
    // get<double>() turns a size of 3 into 3.0, so the service's comparison has to work for a stat
    // that comes back as floating-point numbers.
    const json seen = {{"size", first.value["size"].get<double>()}, {"mtime", first.value["mtime"].get<double>()}};
    // Unchanged since: the write goes through and answers the new stat.
    const auto second = plugin("plugin:fs|write_text_file", {{"path", note}, {"contents", "two!"}, {"unchangedSince", seen}});
    ASSERT_TRUE(second.ok) << second.value.dump();
    // "two!" has four bytes where "one" had three, so `seen` is out of date by its size even if
    // both writes got the same mtime.
    EXPECT_EQ(orb::testing::read_file(note), "two!");
    // The stat seen before the second write is stale now: the write is refused, the file kept.
    const auto stale = plugin("plugin:fs|write_text_file", {{"path", note}, {"contents", "three"}, {"unchangedSince", seen}});
    EXPECT_FALSE(stale.ok);
    EXPECT_EQ(stale.value, "Could not write " + note + ": it changed on disk since it was read.");
    EXPECT_EQ(orb::testing::read_file(note), "two!");
    // A file gone since, or a malformed stat, is refused too.
    const auto missing = plugin("plugin:fs|write_text_file",
                                {{"path", note + ".gone"}, {"contents", "x"}, {"unchangedSince", seen}});
    EXPECT_FALSE(missing.ok);
    // A refused conditional write must not create the file either, or a note deleted elsewhere
    // would come back.
    EXPECT_FALSE(fs::exists(note + ".gone"));
    // This stat lacks the mtime. Treating it as if no condition had been given would let the write
    // through.
    EXPECT_FALSE(plugin("plugin:fs|write_text_file", {{"path", note}, {"contents", "x"}, {"unchangedSince", {{"size", 1}}}}).ok);
    EXPECT_EQ(orb::testing::read_file(note), "two!");
}

// Opening a pipe for reading normally waits for a writer, and none exists here, so a call that did
// not look at the file type first could hang the test instead of failing it.
TEST(FileServiceRead, PipesAndOversizedFilesAreRefusedAtOnce) {
    TempHome t;
    const std::string h = t.home().string();
    const std::string pipe = h + "/x.md";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const std::string big = h + "/big.bin";
    {
        std::ofstream(big).close();
        // 64 * 1024 * 1024 is 67,108,864, so this file is exactly one byte over the limit quoted
        // in the message.
        fs::resize_file(big, 64ull * 1024 * 1024 + 1);  // sparse: no disk used
    }
    fs::create_directories(t.home() / "folder");
    const std::string not_regular = "Could not read " + pipe + ": it is not a regular file.";
    const std::string too_big =
        "Could not read " + big + ": the file is 67,108,865 bytes, more than the limit of 67,108,864 bytes.";
    // Each case holds a command, its arguments and the expected error. An empty text means that
    // only the failure is checked and not its wording, as for the append to the pipe.
    const std::vector<std::tuple<std::string, json, std::string>> cases = {
        {"read_text_file", {{"path", pipe}}, not_regular},
        {"read_file", {{"path", pipe}}, not_regular},
        {"copy_file", {{"fromPath", pipe}, {"toPath", h + "/copy.md"}}, not_regular},
        {"read_text_file", {{"path", big}}, too_big},
        {"read_file", {{"path", big}}, too_big},
        {"copy_file", {{"fromPath", big}, {"toPath", h + "/copy.md"}}, too_big},
        {"read_text_file", {{"path", h + "/folder"}}, "Could not read " + h + "/folder: it is a folder."},
        {"write_text_file", {{"path", pipe}, {"contents", "x"}, {"append", true}}, ""},
    };
    for (const auto& [cmd, args, text] : cases) {
        const auto a = plugin("plugin:fs|" + cmd, args);
        EXPECT_FALSE(a.ok) << cmd;
        if (!text.empty()) {
            EXPECT_EQ(a.value, text) << cmd;
        }
    }
    // Both copies name this target, so a refused source must not leave an empty or partial copy
    // behind.
    EXPECT_FALSE(fs::exists(t.home() / "copy.md"));
}

TEST(FileServiceList, LinksAndOddEntriesAreDescribedAsTheyAre) {
    TempHome t;
    const std::string h = t.home().string();
    TempHome::write(t.home() / "a.md", "a");
    ASSERT_EQ(::mkfifo((h + "/x.md").c_str(), 0600), 0);
    fs::create_symlink(".", t.home() / "loop");
    fs::create_symlink("a.md", t.home() / "to-a.md");
    fs::create_symlink("nowhere", t.home() / "dangling.md");
    const auto a = plugin("plugin:fs|read_dir", {{"path", h}});
    ASSERT_TRUE(a.ok) << a.value.dump();
    // For a link, isDirectory and isFile describe what it leads to and isSymlink the entry itself;
    // the dangling link is therefore neither file nor folder, and so is the pipe. Comparing the
    // dumped text also fixes the order of keys and of entries, which come sorted by name and not
    // in the order of creation above.
    EXPECT_EQ(a.value.dump(),
              R"([{"name":"a.md","isDirectory":false,"isFile":true,"isSymlink":false},)"
              R"({"name":"dangling.md","isDirectory":false,"isFile":false,"isSymlink":true},)"
              R"({"name":"loop","isDirectory":true,"isFile":false,"isSymlink":true},)"
              R"({"name":"to-a.md","isDirectory":false,"isFile":true,"isSymlink":true},)"
              R"({"name":"x.md","isDirectory":false,"isFile":false,"isSymlink":false}])");
}

// A folder missing on the way to a path: every call acts on exactly the path it was given,
// never on the same name in the deepest folder that exists.
TEST(FileServiceMissingFolder, EveryCallActsOnTheNamedPathOrFails) {
    TempHome t;
    const std::string h = t.home().string();
    TempHome::write(t.home() / "keep.md", "keep");
    fs::create_directories(t.home() / "nb" / "Journal");
    TempHome::write(t.home() / "nb" / "keep.md", "nb keep");
    TempHome::write(t.home() / "nb" / "Journal" / "X.md", "journal x");
    // All failing calls below must leave home exactly like this. Folders are recorded too, so a
    // "gone" folder created by mistake would show up.
    const auto before = snapshot(t.home());
    const std::string enoent = ": No such file or directory.";
    // One or two missing folders in the middle; a file of the same name lies in an existing folder.
    for (const std::string gap : {"/gone", "/gone/sub"}) {
        const std::string file = h + "/nb" + gap + "/keep.md";          // same name as nb/keep.md
        const std::string note = h + "/nb/Journal" + gap + "/X.md";     // same name as nb/Journal/X.md
        const std::string folder = h + "/nb" + gap + "/Journal";        // same name as nb/Journal
        const std::string made = h + "/nb" + gap + "/B";                // nb/B must not appear
        // The messages quote the complete path given, not the part that exists. A rename names its
        // old path even when the missing folder is on the new one, while a copy says "read" or
        // "write" according to the side that failed.
        const std::vector<std::tuple<std::string, json, std::string>> cases = {
            {"read_text_file", {{"path", file}}, "Could not read " + file + enoent},
            {"read_text_file", {{"path", note}}, "Could not read " + note + enoent},
            {"read_file", {{"path", note}}, "Could not read " + note + enoent},
            {"read_dir", {{"path", folder}}, "Could not read the folder " + folder + enoent},
            {"scan_files", {{"path", folder}, {"suffix", ".md"}}, "Could not read the folder " + folder + enoent},
            {"write_text_file", {{"path", note}, {"contents", "lost"}}, "Could not write " + note + enoent},
            {"write_text_file", {{"path", file}, {"contents", "lost"}, {"append", true}}, "Could not write " + file + enoent},
            {"write_text_file", {{"path", file}, {"contents", "lost"}, {"mode", 0600}}, "Could not write " + file + enoent},
            {"create", {{"path", file}}, "Could not write " + file + enoent},
            {"mkdir", {{"path", made}}, "Could not create the folder " + made + enoent},
            {"remove", {{"path", file}}, "Could not remove " + file + enoent},
            {"remove", {{"path", folder}, {"recursive", true}}, "Could not remove " + folder + enoent},
            {"remove", {{"path", folder}}, "Could not remove " + folder + enoent},
            {"rename", {{"oldPath", note}, {"newPath", h + "/nb/moved.md"}}, "Could not rename " + note + enoent},
            {"rename", {{"oldPath", h + "/keep.md"}, {"newPath", file}}, "Could not rename " + h + "/keep.md" + enoent},
            {"copy_file", {{"fromPath", note}, {"toPath", h + "/nb/copy.md"}}, "Could not read " + note + enoent},
            {"copy_file", {{"fromPath", h + "/keep.md"}, {"toPath", file}}, "Could not write " + file + enoent},
        };
        for (const auto& [cmd, args, text] : cases) {
            const auto a = plugin("plugin:fs|" + cmd, args);
            EXPECT_FALSE(a.ok) << cmd << " " << args.dump() << " answered " << a.value.dump();
            EXPECT_EQ(a.value, text) << cmd << " " << args.dump();
            // Comparing after each call, not once at the end, ties a change to the call that made
            // it.
            EXPECT_EQ(snapshot(t.home()), before) << cmd << " " << args.dump();
        }
        // For exists, a missing folder on the way is an ordinary answer of false and not an error.
        for (const auto& p : {file, note, folder}) {
            const auto a = plugin("plugin:fs|exists", {{"path", p}});
            ASSERT_TRUE(a.ok) << a.value.dump();
            EXPECT_EQ(a.value, false) << p;
        }
        // The batch succeeds as a whole, with one result per path in the order asked. The two
        // failures carry "error" and no "text", and they do not stop the third path from being
        // read.
        const auto batch = plugin("plugin:fs|read_text_files", {{"paths", {file, note, h + "/nb/keep.md"}}});
        ASSERT_TRUE(batch.ok) << batch.value.dump();
        EXPECT_EQ(batch.value[0]["error"], "Could not read " + file + enoent);
        EXPECT_EQ(batch.value[1]["error"], "Could not read " + note + enoent);
        EXPECT_FALSE(batch.value[0].contains("text"));
        EXPECT_FALSE(batch.value[1].contains("text"));
        EXPECT_EQ(batch.value[2]["text"], "nb keep");
        // With `recursive`, mkdir makes exactly the named folder and the ones before it.
        ASSERT_TRUE(plugin("plugin:fs|mkdir", {{"path", made}, {"recursive", true}}).ok);
        EXPECT_TRUE(fs::is_directory(made));
        EXPECT_FALSE(fs::exists(t.home() / "nb" / "B"));
        // Removes the named folder with everything mkdir made in it, so the next round starts from
        // the same tree; the snapshot after it confirms that.
        fs::remove_all(t.home() / "nb" / "gone");
        EXPECT_EQ(snapshot(t.home()), before);
    }
}

// JSON text must be UTF-8, and nlohmann's dump() throws on invalid bytes by default. File names on
// Linux can hold any bytes but a slash and NUL, so a dropped path can contain them.
TEST(BridgeEvents, InvalidUtf8InAPayloadIsReplacedNotThrown) {
    const nlohmann::json payload = {{"paths", {std::string("/home/u/caf\xe9.md"), "/ok/\xe2\x9c\x93"}}};
    std::string script;
    ASSERT_NO_THROW(script = orb::platform::event_script("window://drag-drop", payload));
    // \xe9 opens a three-byte sequence, but a dot follows, so it becomes U+FFFD (ef bf bd) and the
    // rest of the name stays. The valid check mark in the second path must pass unchanged.
    EXPECT_NE(script.find("caf\xef\xbf\xbd.md"), std::string::npos) << script;
    EXPECT_NE(script.find("/ok/\xe2\x9c\x93"), std::string::npos) << script;
}

}  // namespace
