/*
 * Checks the application log: how a line is formatted and appended, when the file is rotated, and
 * which folders and files are accepted as the log. Most tests call write_log_line on a temporary
 * folder and then read the file, or compare the error sentence and confirm that what was there is
 * unchanged. The last test applies the same ownership and file type rule to the function that
 * opens other files of a fixed name. Rows that need another owner or a device run under root
 * alone.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop_fixture.hpp"
#include "lib/app_log.hpp"
#include "platform/posix_io.hpp"

namespace fs = std::filesystem;
using orb::applog::write_log_line;

TEST(AppLog, LineFormatEscapesOnlyTheMessageLineFeeds) {
    // Each line feed in the message becomes a space, the sign and a space, so one message stays on
    // one line; a carriage return or tab passes through. Timestamp and level are written as given,
    // as the last row shows with line feeds in both.
    struct Case {
        std::string timestamp, level, message, line;
    } cases[] = {
        {"2024-05-01T10:00:00.000Z", "info", "two\nwords", "2024-05-01T10:00:00.000Z [info] two ⏎ words\n"},
        {"t", "error", "ends\n", "t [error] ends ⏎ \n"},
        {"t", "info", "cr\r\nlf", "t [info] cr\r ⏎ lf\n"},
        {"t", "info", "", "t [info] \n"},
        {"t", "", "tab\there", "t [] tab\there\n"},
        {"t\n2", "le\nvel", "m", "t\n2 [le\nvel] m\n"},
    };
    for (const auto& c : cases) {
        // A new folder for each case means the file holds that one line and can be compared whole.
        orb::testing::TempDir dir;
        ASSERT_TRUE(write_log_line(dir.path(), c.timestamp, c.level, c.message).ok());
        EXPECT_EQ(orb::testing::read_file(dir / "orbelin.log"), c.line) << c.message;
    }
}

TEST(AppLog, AppendsAndCreatesMissingFolders) {
    orb::testing::TempDir root;
    fs::path dir = root.path() / "a" / "b" / "logs";
    ASSERT_TRUE(write_log_line(dir, "1", "info", "first").ok());
    ASSERT_TRUE(write_log_line(dir, "2", "info", "second").ok());
    EXPECT_EQ(orb::testing::read_file(dir / "orbelin.log"), "1 [info] first\n2 [info] second\n");
}

TEST(AppLog, RotatesOnlyAboveOneMillionBytes) {
    orb::testing::TempDir dir;
    const std::string exact(1000000, 'x');
    orb::testing::write_file(dir / "orbelin.log", exact);
    // The size is checked before the line is added, and exactly 1000000 bytes is still within the
    // limit. This line adds 14 bytes, which makes 1000014, so the next call rotates.
    ASSERT_TRUE(write_log_line(dir.path(), "t", "info", "kept").ok());
    EXPECT_EQ(orb::testing::read_file(dir / "orbelin.log"), exact + "t [info] kept\n");
    EXPECT_FALSE(fs::exists(dir / "orbelin.log.old"));

    // The file is now past the limit: the next line starts a new file and replaces the old copy.
    orb::testing::write_file(dir / "orbelin.log.old", "older");
    ASSERT_TRUE(write_log_line(dir.path(), "t", "info", "fresh").ok());
    EXPECT_EQ(orb::testing::read_file(dir / "orbelin.log"), "t [info] fresh\n");
    EXPECT_EQ(orb::testing::read_file(dir / "orbelin.log.old"), exact + "t [info] kept\n");
}

TEST(AppLog, FolderThatIsAFileFailsToBeCreated) {
    orb::testing::TempDir root;
    orb::testing::write_file(root / "logs", "not a folder");
    auto r = write_log_line(root / "logs", "t", "info", "m");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("can't create log dir: ")) << r.error();

    // Here the file stands where a parent folder is needed, so creation fails one level higher
    // with the same opening words. The rest is system text and isn't compared.
    auto nested = write_log_line(root / "logs" / "deeper", "t", "info", "m");
    ASSERT_FALSE(nested.ok());
    EXPECT_TRUE(nested.error().starts_with("can't create log dir: ")) << nested.error();
}

// A log folder that is a link is used only when it leads to a private folder of the user;
// otherwise the line is refused with a sentence naming the link, and the target keeps its mode.
TEST(AppLog, FolderThatIsALinkIsUsedOnlyWhenItLeadsToAPrivateFolderOfTheUser) {
    orb::testing::TempDir root;
    fs::create_directories(root / "private");
    // Replacing the mode gives exactly 0700 whatever the umask was when the folder was made, and
    // the link is accepted on that basis.
    fs::permissions(root / "private", fs::perms::owner_all, fs::perm_options::replace);
    fs::create_symlink(root / "private", root / "logs");
    ASSERT_TRUE(write_log_line(root / "logs", "t", "info", "through the link").ok());
    EXPECT_EQ(orb::testing::read_file(root / "private" / "orbelin.log"), "t [info] through the link\n");

    fs::create_directories(root / "home");
    orb::testing::write_file(root / "file", "x");
    fs::create_symlink(root / "file", root / "to-file");
    // A link to something that isn't a folder gets the system's error, not the sentence about
    // links used for the rows below.
    EXPECT_EQ(write_log_line(root / "to-file", "t", "info", "m").error(), "can't create log dir: Not a directory (os error 20)");
    struct Row {
        std::string link;
        fs::path target;
        fs::perms mode;  // of the target, which must stay
    };
    // These targets belong to the user but give others some access: 0755 and 0777 to everyone,
    // 0750 to the group.
    std::vector<Row> rows = {
        {"to-home", root / "home", fs::perms(0755)},
        {"to-shared", root / "shared", fs::perms(0777)},
        {"to-group", root / "group", fs::perms(0750)},
    };
    // This target has the private mode 0700 but another owner, so it shows that the mode alone
    // isn't enough. Giving a folder away needs root.
    if (::geteuid() == 0) rows.push_back({"to-theirs", root / "theirs", fs::perms(0700)});
    for (const auto& r : rows) {
        if (!fs::exists(r.target)) fs::create_directories(r.target);
        if (r.link == "to-theirs") {
            ASSERT_EQ(::chown(r.target.c_str(), 65534, 65534), 0);
        }
        // The mode is set after creation because the umask would take bits from it: with 022, a
        // folder asked for as 0777 ends up 0755.
        fs::permissions(r.target, r.mode, fs::perm_options::replace);
        fs::create_symlink(r.target, root / r.link);
        auto a = write_log_line(root / r.link, "t", "info", "m");
        ASSERT_FALSE(a.ok()) << r.link;
        EXPECT_EQ(a.error(), "can't create log dir: The folder " + (root / r.link).string() + " is a link to " + r.target.string() +
                                 ", which is not a folder of this user closed to others; it is not used.");
        EXPECT_EQ(fs::status(r.target).permissions(), r.mode) << r.link;
        EXPECT_FALSE(fs::exists(r.target / "orbelin.log")) << r.link;
    }
}

TEST(AppLog, AppendLogWritesIntoTheApplicationLogFolder) {
    orb::testing::TempDir root;
    orb::testing::ScopedEnv env;
    // append_log is given no folder; it works out its own below XDG_DATA_HOME and creates the
    // missing levels.
    env.set("XDG_DATA_HOME", root.path().string());
    ASSERT_TRUE(orb::applog::append_log("t", "info", "hello").ok());
    EXPECT_EQ(orb::testing::read_file(root / "com.kestrum.orbelin/logs/orbelin.log"), "t [info] hello\n");
}

// Only a regular file of the user is the log: anything else there is refused by name, at once
// (a FIFO with no reader would hold the window's thread at its next line), and left as it was.
TEST(AppLog, AnythingButARegularFileOfTheUserAtTheLogIsRefusedByNameAtOnce) {
    struct Row {
        std::string what;
        // An ASSERT inside one of these functions returns from that function alone, so the loop
        // goes on; the lstat after the call then stops the test if nothing was made.
        std::function<void(const fs::path& log, const fs::path& dir)> make;
    };
    std::vector<Row> rows = {
        {"a FIFO", [](const fs::path& log, const fs::path&) { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }},
        {"a folder", [](const fs::path& log, const fs::path&) { fs::create_directories(log); }},
        {"a link to a file", [](const fs::path& log, const fs::path& dir) {
             orb::testing::write_file(dir / "elsewhere", "kept\n");
             fs::create_symlink(dir / "elsewhere", log);
         }},
        {"a link to a FIFO", [](const fs::path& log, const fs::path& dir) {
             ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
             fs::create_symlink(dir / "pipe", log);
         }},
    };
    // Making a device node and changing a file's owner both need root, so other users run the
    // first four rows.
    if (::geteuid() == 0) {
        rows.push_back({"a device", [](const fs::path& log, const fs::path&) {
                            ASSERT_EQ(::mknod(log.c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0);  // as /dev/null
                        }});
        rows.push_back({"a file of another user", [](const fs::path& log, const fs::path&) {
                            orb::testing::write_file(log, "theirs\n");
                            ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
                        }});
    }
    for (const auto& row : rows) {
        orb::testing::TempDir dir;
        ::chmod(dir.path().c_str(), 0700);
        const fs::path log = dir / "orbelin.log";
        row.make(log, dir.path());
        struct stat before {};
        // lstat looks at the entry itself. With stat, a link row would compare the target and miss
        // a link that had been replaced.
        ASSERT_EQ(::lstat(log.c_str(), &before), 0);
        // Nothing opens the far end of a pipe here: a call that blocked on it would never
        // return, and the watchdog would end the test.
        const auto r = write_log_line(dir.path(), "t", "info", "m");
        ASSERT_FALSE(r.ok()) << row.what;
        EXPECT_EQ(r.error(), "can't open log: " + log.string() + " is not a regular file of this user; nothing is written to it.")
            << row.what;
        struct stat after {};
        ASSERT_EQ(::lstat(log.c_str(), &after), 0);
        // The same inode means the entry wasn't removed and made again; the same mode means that
        // neither its type nor its permissions changed.
        EXPECT_EQ(after.st_ino, before.st_ino) << row.what;
        EXPECT_EQ(after.st_mode, before.st_mode) << row.what;
        // This file exists in the row with a link to a file, where a line written through the link
        // would show up in it.
        if (fs::exists(dir / "elsewhere")) {
            EXPECT_EQ(orb::testing::read_file(dir / "elsewhere"), "kept\n");
        }
    }
}

TEST(AppLog, LogIsPrivateToTheUserAlsoWhenAnOlderRunLeftItOpen) {
    orb::testing::TempDir root;
    const fs::path fresh = root.path() / "fresh" / "logs";
    const fs::path older = root.path() / "older";
    fs::create_directories(older);
    ::chmod(older.c_str(), 0755);
    orb::testing::write_file(older / "orbelin.log", "old line\n");
    ::chmod((older / "orbelin.log").c_str(), 0644);
    // The first folder is created by the call, the second exists with modes 0755 and 0644. Under
    // umask 022 ordinary creation would give those same open modes, so 0700 and 0600 must be set
    // on purpose, both for new entries and for ones already there.
    for (const fs::path& dir : {fresh, older}) {
        ::umask(022);
        ASSERT_TRUE(write_log_line(dir, "t", "info", "m").ok());
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0);
        // The mask drops the file type bits and keeps the permission bits with setuid, setgid and
        // sticky.
        EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
        ASSERT_EQ(::stat((dir / "orbelin.log").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << dir;
    }
    // Tightening the mode keeps the old contents, and the new line goes after them.
    EXPECT_EQ(orb::testing::read_file(older / "orbelin.log"), "old line\nt [info] m\n");
}

// The same rule for the other files kept by a fixed name that are opened straight (the
// single-instance lock where there is no session bus): made when missing, used when a regular
// file of the user, anything else refused by name at once and left as it was.
TEST(FixedNameFiles, OnlyARegularFileOfTheUserIsOpened) {
    orb::testing::TempDir dir;
    const fs::path p = dir / "instance.lock";
    auto made = orb::platform::open_own_regular_file(p, O_RDWR | O_CREAT);
    // On success the result is an open descriptor that the caller owns and has to close.
    ASSERT_TRUE(made.ok()) << made.error();
    ::close(*made);
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Each row below makes its own entry at this path, so the path has to be free first.
    fs::remove(p);
    const std::vector<std::pair<std::string, std::function<void()>>> rows = {
        {"a FIFO", [&] { ::mkfifo(p.c_str(), 0600); }},
        {"a folder", [&] { fs::create_directories(p); }},
        {"a link", [&] { orb::testing::write_file(dir / "file", "x"); fs::create_symlink(dir / "file", p); }},
        {"a device", [&] { ::mknod(p.c_str(), S_IFCHR | 0600, ::makedev(1, 3)); }},
    };
    for (const auto& [what, make] : rows) {
        if (what == "a device" && ::geteuid() != 0) continue;
        make();
        // O_CREAT is passed here too, but an entry already at the path is neither replaced nor
        // accepted for it. A folder gets the same sentence as the rest, not the system's text.
        auto r = orb::platform::open_own_regular_file(p, O_RDWR | O_CREAT);
        EXPECT_FALSE(r.ok()) << what;
        if (r.ok()) {
            ::close(*r);
        } else {
            EXPECT_EQ(r.error(), p.string() + " is not a regular file of this user, so it is not used.") << what;
        }
        std::error_code ec;
        // Removing a link this way leaves its target alone. The error code form doesn't throw, so
        // the loop reaches its next row.
        fs::remove_all(p, ec);
    }
}
