/*
 * Checks reading a file or listing a folder by path, limited to what is visible inside the home
 * folder, and the plain path resolution that has no such limit. Each test gets a fresh temporary
 * root with a home folder inside it and HOME pointing there, so files can be placed both inside
 * and outside home. Results carry either the text or an error sentence, and the tests compare
 * these word for word.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "desktop_fixture.hpp"
#include "localfile/localfile.hpp"
#include "localfile/utf8.hpp"

namespace fs = std::filesystem;
using orb::localfile::canonicalize_path;
using orb::localfile::read_local_file;

namespace {

class LocalFile : public ::testing::Test {
protected:
    // Home is one level below the temporary root, which leaves room beside it for files that must
    // be refused. USERPROFILE is unset so that a value from the machine running the test can't
    // stand in for HOME.
    void SetUp() override {
        home_ = root_.path() / "home";
        fs::create_directories(home_);
        env_.set("HOME", home_.string());
        env_.unset("USERPROFILE");
    }
    orb::testing::TempDir root_;
    orb::testing::ScopedEnv env_;
    fs::path home_;
};

std::string repeat(const std::string& s, std::size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

}  // namespace

TEST_F(LocalFile, HomeFolderListingIsSortedByBytesWithFoldersMarkedAndHiddenEntriesLeftOut) {
    orb::testing::write_file(home_ / "a.txt", "a");
    orb::testing::write_file(home_ / "B.txt", "b");
    orb::testing::write_file(home_ / "notes.md", "n");
    fs::create_directories(home_ / "notes");
    fs::create_directories(home_ / ".config");
    orb::testing::write_file(home_ / ".profile", "p");
    fs::create_symlink(home_ / "notes", home_ / "link-to-notes");

    auto r = read_local_file("~");
    ASSERT_TRUE(r.ok()) << r.error();
    // Byte order puts B (0x42) before a (0x61). The folder mark takes part in the sort: notes.md
    // comes before notes/ because '.' is 0x2E and '/' is 0x2F, while the bare name notes would
    // come first. A link to a folder is marked as a folder too.
    EXPECT_EQ(*r, "~ is a folder. Contents:\nB.txt\na.txt\nlink-to-notes/\nnotes.md\nnotes/");

    fs::create_directories(home_ / "empty");
    auto empty = read_local_file("~/empty");
    ASSERT_TRUE(empty.ok()) << empty.error();
    // With no entries the heading keeps its line end, whereas a filled listing has none after its
    // last entry.
    EXPECT_EQ(*empty, "~/empty is a folder. Contents:\n");
}

TEST_F(LocalFile, HomeSignExpandsOnlyAsTildeSlash) {
    orb::testing::write_file(home_ / "notes.txt", "from home");
    // "~\notes.txt" is a relative name of its own, resolved against the current folder.
    orb::testing::write_file(home_ / "~\\notes.txt", "literal");
    auto cwd = fs::current_path();
    fs::current_path(home_);
    auto slash = read_local_file("~/notes.txt");
    auto backslash = read_local_file("~\\notes.txt");
    auto relative = read_local_file("notes.txt");
    // The current folder belongs to the whole process, so it is put back before the first ASSERT,
    // which could return early and leave later tests in this temporary folder.
    fs::current_path(cwd);
    ASSERT_TRUE(slash.ok()) << slash.error();
    EXPECT_EQ(*slash, "from home");
    ASSERT_TRUE(backslash.ok()) << backslash.error();
    EXPECT_EQ(*backslash, "literal");
    ASSERT_TRUE(relative.ok()) << relative.error();
    EXPECT_EQ(*relative, "from home");
}

TEST_F(LocalFile, RefusesWhatLiesOutsideTheHomeFolderOrIsHidden) {
    orb::testing::write_file(root_.path() / "outside.txt", "x");
    orb::testing::write_file(root_.path() / "homework" / "file.txt", "x");  // sibling sharing a prefix
    orb::testing::write_file(home_ / ".secret", "x");
    orb::testing::write_file(home_ / "code" / ".git" / "config", "x");
    orb::testing::write_file(home_ / ".hidden" / "plain.txt", "x");
    // Both links have harmless names inside home. They are refused for where they lead: one target
    // is outside, the other is hidden.
    fs::create_symlink(root_.path() / "outside.txt", home_ / "escape.txt");
    fs::create_symlink(home_ / ".secret", home_ / "visible-link");

    const std::string outside = "only paths inside the user's home folder can be read";
    const std::string hidden = "hidden files and folders can't be read";
    // Existence is settled before place: /no/such/place is outside home but is reported as
    // missing, while /etc/passwd exists and gets the outside error. The homework row shows that
    // home is matched by whole path parts, not as a text prefix. Missing paths are quoted as the
    // caller gave them, so an empty path leaves nothing after "at ".
    struct Case {
        std::string path;
        std::string error;
    } cases[] = {
        {(root_.path() / "outside.txt").string(), outside},
        {"/etc/passwd", outside},
        {(root_.path() / "homework" / "file.txt").string(), outside},
        {"~/escape.txt", outside},
        {"~/../outside.txt", outside},
        {"~/.secret", hidden},
        {"~/code/.git/config", hidden},
        {"~/.hidden/plain.txt", hidden},
        {"~/visible-link", hidden},
        {"~/missing.txt", "no file or folder at ~/missing.txt"},
        {"/no/such/place", "no file or folder at /no/such/place"},
        {"", "no file or folder at "},
    };
    for (const auto& c : cases) {
        auto r = read_local_file(c.path);
        ASSERT_FALSE(r.ok()) << c.path;
        EXPECT_EQ(r.error(), c.error) << c.path;
    }
}

TEST_F(LocalFile, SizeLimitAndBinaryTest) {
    // The limit is 512 * 1024 = 524288 bytes and is inclusive: this size is read, one byte more is
    // refused.
    orb::testing::write_file(home_ / "exact.txt", std::string(524288, 'a'));
    orb::testing::write_file(home_ / "over.txt", std::string(524289, 'a'));
    orb::testing::write_file(home_ / "big.txt", std::string(600000, 'a'));
    // The explicit length keeps the zero bytes, which a plain literal would lose from the first
    // one on.
    orb::testing::write_file(home_ / "utf16.txt", std::string("h\0i\0", 4));
    orb::testing::write_file(home_ / "late-zero.txt", std::string(1024, 'a') + std::string(1, '\0') + "b");
    orb::testing::write_file(home_ / "empty.txt", "");

    auto exact = read_local_file("~/exact.txt");
    ASSERT_TRUE(exact.ok()) << exact.error();
    EXPECT_EQ(exact->size(), 24000u);  // read, then cut to 24000 characters

    auto over = read_local_file("~/over.txt");
    ASSERT_FALSE(over.ok());
    // Sizes are shown in whole KB, rounded down: 524289 / 1024 gives 512, the same figure as the
    // limit, and 600000 / 1024 gives 585.
    EXPECT_EQ(over.error(), "file is too large to read (512 KB, limit 512 KB)");
    auto big = read_local_file("~/big.txt");
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error(), "file is too large to read (585 KB, limit 512 KB)");

    auto utf16 = read_local_file("~/utf16.txt");
    ASSERT_FALSE(utf16.ok());
    EXPECT_EQ(utf16.error(), "that looks like a binary file — only text files can be read");
    auto late = read_local_file("~/late-zero.txt");
    ASSERT_TRUE(late.ok()) << late.error();
    // A zero byte at offset 1024 doesn't make the file binary, though one at offset 1 does above.
    // All 1024 + 1 + 1 bytes come back, the zero included.
    EXPECT_EQ(late->size(), 1026u);
    auto empty = read_local_file("~/empty.txt");
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(*empty, "");
}

TEST_F(LocalFile, TextIsDecodedLossilyAndCutAt24000Characters) {
    orb::testing::write_file(home_ / "long.txt", std::string(30000, 'x'));
    // Each é takes two bytes in UTF-8, so this file has 48000 bytes and still comes back whole:
    // the cut counts characters, not bytes.
    orb::testing::write_file(home_ / "wide.txt", repeat("é", 24000));
    orb::testing::write_file(home_ / "wider.txt", repeat("é", 24001));
    // The literals are split because b, c and d are hex digits and would otherwise be read as part
    // of the escape before them.
    orb::testing::write_file(home_ / "bad.txt", "a\xff" "b\xe2\x82" "c\xed\xa0\x80" "d");
    orb::testing::write_file(home_ / "bom.txt", "\xEF\xBB\xBFhi");

    EXPECT_EQ(*read_local_file("~/long.txt"), std::string(24000, 'x'));
    EXPECT_EQ(*read_local_file("~/wide.txt"), repeat("é", 24000));
    EXPECT_EQ(*read_local_file("~/wider.txt"), repeat("é", 24000));
    // One U+FFFD per invalid sequence; a truncated three-byte sequence is one sequence, and
    // an encoded surrogate is three.
    EXPECT_EQ(*read_local_file("~/bad.txt"), "a\uFFFDb\uFFFDc\uFFFD\uFFFD\uFFFDd");
    // A byte order mark is kept as an ordinary character at the start of the text.
    EXPECT_EQ(*read_local_file("~/bom.txt"), "\uFEFFhi");
}

TEST_F(LocalFile, HomeFolderComesFromTheEnvironment) {
    orb::testing::write_file(home_ / "f.txt", "x");
    env_.set("HOME", (root_.path() / "nowhere").string());
    env_.set("USERPROFILE", home_.string());
    // HOME names a folder that doesn't exist, and that is final: the valid USERPROFILE isn't
    // tried, even for a full path that needs no expansion.
    auto r = read_local_file((home_ / "f.txt").string());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "no home directory");

    // USERPROFILE counts once HOME is unset.
    env_.unset("HOME");
    auto from_profile = read_local_file("~/f.txt");
    ASSERT_TRUE(from_profile.ok()) << from_profile.error();
    EXPECT_EQ(*from_profile, "x");

    env_.unset("USERPROFILE");
    auto none = read_local_file("~/f.txt");
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), "no home directory");
}

TEST_F(LocalFile, UnreadableFileGivesTheSystemText) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    orb::testing::write_file(home_ / "locked.txt", "x");
    // The file can still be found and its path resolved without any permissions, so the failure
    // comes from opening it, and the error is the system's own text.
    fs::permissions(home_ / "locked.txt", fs::perms::none);
    auto r = read_local_file("~/locked.txt");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Permission denied (os error 13)");
}

TEST_F(LocalFile, CanonicalizePathHasNoLimitsButNeedsAnExistingTarget) {
    orb::testing::write_file(home_ / ".dotfile", "x");
    fs::create_symlink(home_ / ".dotfile", home_ / "link");
    EXPECT_EQ(*canonicalize_path("/etc/../etc/passwd"), "/etc/passwd");
    // The link is followed to a hidden file and accepted, unlike in read_local_file. The expected
    // text is home_ as written, so the temporary root must itself be a path without links.
    EXPECT_EQ(*canonicalize_path((home_ / "link").string()), (home_ / ".dotfile").string());
    auto tilde = canonicalize_path("~");
    ASSERT_FALSE(tilde.ok());  // no home-sign expansion here
    EXPECT_EQ(tilde.error(), "no file or folder at ~");
    auto missing = canonicalize_path((home_ / "missing").string());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "no file or folder at " + (home_ / "missing").string());
}
