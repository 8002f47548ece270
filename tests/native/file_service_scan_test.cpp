// The scan walk as an ordinary user meets it: a folder that cannot be entered, or that moves
// while it is walked, costs that folder alone; and links that would carry the notebook into
// hidden files are neither listed, read nor written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bridge_fixture.hpp"
#include "desktop_fixture.hpp"
#include "platform/plugin_internal.hpp"

namespace {

std::vector<std::string> scanned(const ordered_json& scan) {
    std::vector<std::string> out;
    for (const auto& g : scan["folders"]) {
        for (const auto& f : g["files"]) out.push_back(g["path"].get<std::string>() + "/" + f[0].get<std::string>());
    }
    return out;
}

// Permissions do not hold for root: a test that needs them gives the temporary home to
// uid 65534 and becomes that user (in the process of its own that a death test runs in).
void become_ordinary_user(const TempHome& t) {
    if (::geteuid() != 0) return;
    const fs::path root = t.home().parent_path();
    if (::chown(root.c_str(), 65534, 65534) != 0) std::_Exit(3);
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (::lchown(e.path().c_str(), 65534, 65534) != 0) std::_Exit(3);
    }
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(4);
}

// One row: what is done to nb/A/Bad (a folder with a note and a subfolder with a note), and
// the notes the scan must then list. Every row wants exactly one error, naming nb/A/Bad.
struct BadFolderRow {
    std::string name;
    std::function<void(const TempHome&)> before;  // run before the scan
    std::function<void(const TempHome&, const std::string& folder)> seam;
    std::vector<std::string> listed;  // notebook-relative
};

TEST(FileServiceScanDeathTest, AFolderThatCannotBeEnteredOrMovesCostsThatFolderAlone) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::vector<std::string> others = {"a.md", "A/b.md", "A/later.md", "Z/z.md"};
    const auto chmod_bad = [](mode_t m) {
        return [m](const TempHome& t) { fs::permissions(t.home() / "nb/A/Bad", static_cast<fs::perms>(m)); };
    };
    // The folder is moved while its subfolder is walked: to a folder outside the notebook,
    // or to a parent the walk reaches later, where its notes are listed again.
    const auto move_to = [](std::string to) {
        return [to](const TempHome& t, const std::string& folder) {
            if (folder == t.home().string() + "/nb/A/Bad/deep") fs::rename(t.home() / "nb/A/Bad", t.home() / to);
        };
    };
    const std::vector<BadFolderRow> rows = {
        {"listed but not entered (644)", chmod_bad(0644), {}, others},
        {"no access (000)", chmod_bad(0000), {}, others},
        {"entered but not listed (311)", chmod_bad(0311), {}, others},
        {"moved out of the notebook during its walk", {}, move_to("elsewhere/Bad"), others},
        {"moved to a later parent during its walk", {}, move_to("nb/Z/Bad"),
         {"a.md", "A/b.md", "A/later.md", "Z/Bad/c.md", "Z/Bad/deep/d.md", "Z/z.md"}},
    };
    for (const auto& row : rows) {
        EXPECT_EXIT(
            {
                TempHome t;
                const std::string nb = t.home().string() + "/nb";
                for (const char* d : {"nb/A/Bad/deep", "nb/Z", "elsewhere"}) fs::create_directories(t.home() / d);
                for (const char* n : {"nb/a.md", "nb/A/b.md", "nb/A/later.md", "nb/A/Bad/c.md", "nb/A/Bad/deep/d.md", "nb/Z/z.md"}) {
                    TempHome::write(t.home() / n, n);
                }
                become_ordinary_user(t);
                if (row.before) row.before(t);
                if (row.seam) orb::platform::set_scan_seam([&](const std::string& f) { row.seam(t, f); });
                const auto scan = plugin("plugin:fs|scan_files", {{"path", nb}, {"suffix", ".md"}});
                orb::platform::set_scan_seam({});
                // Let the cleanup remove what was locked.
                if (fs::exists(t.home() / "nb/A/Bad")) fs::permissions(t.home() / "nb/A/Bad", fs::perms::owner_all);
                if (!scan.ok) {
                    std::cerr << "scan failed: " << scan.value.dump();
                    std::_Exit(1);
                }
                std::vector<std::string> want;
                for (const auto& r : row.listed) want.push_back(nb + "/" + r);
                auto got = scanned(scan.value);
                std::sort(want.begin(), want.end());
                std::sort(got.begin(), got.end());
                const auto& errors = scan.value["errors"];
                const std::string bad = nb + "/A/Bad";
                const bool one_error = errors.size() == 1 && errors[0]["path"] == bad &&
                                       errors[0]["error"].get<std::string>().find(bad + ":") != std::string::npos;
                if (got != want || !one_error) {
                    std::cerr << "listed:";
                    for (const auto& g : got) std::cerr << " " << g;
                    std::cerr << "\nerrors: " << errors.dump();
                    std::_Exit(1);
                }
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(0), "")
            << row.name;
    }
}

// The property over generated notebooks: whatever folders are locked (644, 000, 311) or moved
// out during their own walk, the scan lists exactly the notes that lie under no such folder,
// with one error for each such folder that lies under no other, naming it. Fixed seeds.
int generated_notebooks_hold() {
    const std::vector<mode_t> locks = {0644, 0000, 0311};
    int failures = 0;
    for (unsigned seed = 1; seed <= 40; ++seed) {
        std::mt19937 rng(seed);
        const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
        TempHome t;
        const std::string nb = t.home().string() + "/nb";
        fs::create_directories(t.home() / "nb");
        fs::create_directories(t.home() / "away");
        // Folders as notebook-relative paths; each new one goes under a random earlier one.
        std::vector<std::string> folders = {""};
        std::vector<std::string> notes;
        const std::size_t count = 6 + pick(14);
        for (std::size_t i = 0; i < count; ++i) {
            const std::string parent = folders[pick(folders.size())];
            const std::string f = (parent.empty() ? "" : parent + "/") + "f" + std::to_string(i);
            fs::create_directories(t.home() / "nb" / f);
            folders.push_back(f);
        }
        for (const auto& f : folders) {
            for (std::size_t k = pick(3); k > 0; --k) {
                const std::string n = (f.empty() ? "" : f + "/") + "n" + std::to_string(notes.size()) + ".md";
                TempHome::write(t.home() / "nb" / n, n);
                notes.push_back(n);
            }
        }
        const auto under = [](const std::string& path, const std::string& folder) { return path.starts_with(folder + "/"); };
        // Some folders fail: locked, or (one with a subfolder) moved away while that subfolder is walked.
        std::vector<std::string> failed;
        std::string moved, moved_at;
        for (std::size_t i = 1; i < folders.size(); ++i) {
            if (pick(5) == 0) failed.push_back(folders[i]);
        }
        for (std::size_t i = 1; i < folders.size() && moved.empty(); ++i) {
            if (pick(4) != 0 || std::find(failed.begin(), failed.end(), folders[i]) != failed.end()) continue;
            for (const auto& g : folders) {
                if (under(g, folders[i])) {
                    moved = folders[i];
                    moved_at = nb + "/" + g;
                    break;
                }
            }
        }
        if (!moved.empty()) failed.push_back(moved);
        std::set<std::string> want_errors;
        for (const auto& f : failed) {
            if (std::none_of(failed.begin(), failed.end(), [&](const std::string& g) { return under(f, g); })) want_errors.insert(nb + "/" + f);
        }
        std::vector<std::string> want;
        for (const auto& n : notes) {
            if (std::none_of(failed.begin(), failed.end(), [&](const std::string& f) { return under(n, f); })) want.push_back(nb + "/" + n);
        }
        become_ordinary_user(t);
        for (auto it = failed.rbegin(); it != failed.rend(); ++it) {  // the inner ones first
            if (*it != moved) fs::permissions(t.home() / "nb" / *it, static_cast<fs::perms>(locks[pick(locks.size())]));
        }
        bool done_move = false;
        orb::platform::set_scan_seam([&](const std::string& folder) {
            if (!done_move && folder == moved_at) {
                done_move = true;
                fs::rename(t.home() / "nb" / moved, t.home() / "away" / "moved");
            }
        });
        const auto scan = plugin("plugin:fs|scan_files", {{"path", nb}, {"suffix", ".md"}});
        orb::platform::set_scan_seam({});
        // Unlocked for the cleanup, the outer ones first so that the inner ones can be reached.
        for (auto it = failed.begin(); it != failed.end(); ++it) {
            std::error_code ec;
            fs::permissions(t.home() / "nb" / *it, fs::perms::owner_all, ec);
        }
        std::vector<std::string> got;
        std::set<std::string> got_errors;
        if (scan.ok) {
            got = scanned(scan.value);
            for (const auto& e : scan.value["errors"]) {
                const std::string path = e["path"];
                if (e["error"].get<std::string>().find(path + ":") == std::string::npos) got_errors.insert("(unnamed) " + path);
                got_errors.insert(path);
            }
        }
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        if (!scan.ok || got != want || got_errors != want_errors || scan.value["errors"].size() != want_errors.size()) {
            std::cerr << "seed " << seed << ": " << (scan.ok ? "" : scan.value.dump()) << " listed " << got.size() << " of "
                      << want.size() << ", errors " << (scan.ok ? scan.value["errors"].dump() : "") << "\n";
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}

TEST(FileServiceScanDeathTest, GeneratedNotebooksListEverythingButTheFoldersThatFailed) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(generated_notebooks_hold()), ::testing::ExitedWithCode(0), "");
}

// A deep walk lets go of the folders far above it and opens them again by name on the way
// back: one of those moved away meanwhile is the one error, and nothing below it is listed.
TEST(FileServiceScan, AFolderFarAboveTheWalkThatMovesIsFoundOnTheWayBack) {
    TempHome t;
    const std::string nb = t.home().string() + "/nb";
    std::string rel;
    std::vector<std::string> want;
    for (int i = 0; i < 80; ++i) {
        rel += "/d" + std::to_string(i);
        fs::create_directories(nb + rel);
        TempHome::write(nb + rel + "/n.md", "n");
        if (i < 10) want.push_back(nb + rel + "/n.md");
    }
    fs::create_directories(t.home() / "away");
    TempHome::write(nb + "/top.md", "top");
    want.push_back(nb + "/top.md");
    std::string tenth = nb;
    for (int i = 0; i <= 10; ++i) tenth += "/d" + std::to_string(i);
    std::string seventieth = nb;
    for (int i = 0; i <= 70; ++i) seventieth += "/d" + std::to_string(i);
    orb::platform::set_scan_seam([&](const std::string& folder) {
        if (folder == seventieth) fs::rename(tenth, t.home() / "away" / "d10");
    });
    const auto scan = plugin("plugin:fs|scan_files", {{"path", nb}, {"suffix", ".md"}});
    orb::platform::set_scan_seam({});
    ASSERT_TRUE(scan.ok) << scan.value.dump();
    auto got = scanned(scan.value);
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    ASSERT_EQ(scan.value["errors"].size(), 1u) << scan.value["errors"].dump();
    EXPECT_EQ(scan.value["errors"][0]["path"], tenth);
    EXPECT_EQ(scan.value["errors"][0]["error"], "Could not read the folder " + tenth + ": it was moved during the scan.");
}

// Links in the notebook that lead into hidden files of the home (a key, a hidden file, a
// skipped folder) are in no listing, and no call reads or writes through them; a link to a
// plain file elsewhere in the home stays a note.
TEST(FileServiceLinks, ALinkNeverCarriesTheNotebookIntoHiddenFiles) {
    TempHome t;
    const std::string h = t.home().string();
    const std::string j = h + "/nb/Journal/";
    for (const char* d : {"nb/Journal", ".ssh", "elsewhere/.git", "elsewhere/node_modules"}) fs::create_directories(t.home() / d);
    const std::string key = "-----BEGIN KEY-----\n";
    TempHome::write(t.home() / ".ssh/id_rsa", key);
    TempHome::write(t.home() / ".hidden.md", key);
    TempHome::write(t.home() / "elsewhere/.git/config.md", key);
    TempHome::write(t.home() / "elsewhere/node_modules/pkg.md", key);
    TempHome::write(t.home() / "elsewhere/shared.md", "- [ ] shared\n");
    const std::vector<std::pair<std::string, std::string>> hidden = {
        {"zanzibar-trip.md", "../../.ssh/id_rsa"},
        {"dotfile.md", h + "/.hidden.md"},
        {"git.md", "../../elsewhere/.git/config.md"},
        {"through-folder.md", "../../elsewhere/.git/../.git/config.md"},
    };
    for (const auto& [name, to] : hidden) fs::create_symlink(to, t.home() / "nb/Journal" / name);
    fs::create_symlink("../../elsewhere/node_modules/pkg.md", t.home() / "nb/Journal/skipped.md");
    fs::create_symlink("../../elsewhere/shared.md", t.home() / "nb/Journal/shared.md");
    // A linked folder on the way into a hidden folder is refused as well.
    fs::create_symlink(t.home() / ".ssh", t.home() / "nb/keys");

    const auto scan = plugin("plugin:fs|scan_files", {{"path", h + "/nb"}, {"suffix", ".md"}, {"skip", {"node_modules"}}});
    ASSERT_TRUE(scan.ok) << scan.value.dump();
    EXPECT_EQ(scanned(scan.value), std::vector<std::string>{j + "shared.md"});
    EXPECT_EQ(scan.value["folders"][0]["files"][0][5], h + "/elsewhere/shared.md");

    std::vector<std::string> refused;
    for (const auto& [name, _] : hidden) refused.push_back(j + name);
    refused.push_back(h + "/nb/keys/id_rsa");
    const auto batch = plugin("plugin:fs|read_text_files", {{"paths", refused}});
    ASSERT_TRUE(batch.ok);
    for (std::size_t i = 0; i < refused.size(); ++i) {
        const std::string& p = refused[i];
        const std::string why = "Access to " + p + " is not allowed: a link in it leads into a hidden folder.";
        EXPECT_EQ(batch.value[i].value("error", ""), why) << p;
        // Every call that reads or writes a file, each refused with the same sentence (remove
        // and rename act on the link itself).
        const std::vector<std::pair<std::string, json>> calls = {
            {"plugin:fs|read_text_file", {{"path", p}}},
            {"plugin:fs|read_file", {{"path", p}}},
            {"plugin:fs|write_text_file", {{"path", p}, {"contents", " ^t-k5qr4i"}}},
            {"plugin:fs|write_text_file", {{"path", p}, {"contents", " ^t-k5qr4i"}, {"append", true}}},
            {"plugin:fs|create", {{"path", p}}},
            {"plugin:fs|copy_file", {{"fromPath", j + "shared.md"}, {"toPath", p}}},
            {"plugin:fs|copy_file", {{"fromPath", p}, {"toPath", h + "/copied.md"}}},
        };
        for (const auto& [cmd, args] : calls) {
            const auto a = plugin(cmd, args);
            EXPECT_FALSE(a.ok) << cmd << " " << p;
            EXPECT_EQ(a.value, why) << cmd << " " << p;
        }
    }
    EXPECT_EQ(orb::testing::read_file(t.home() / ".ssh/id_rsa"), key);
    EXPECT_EQ(orb::testing::read_file(t.home() / ".hidden.md"), key);
    EXPECT_EQ(orb::testing::read_file(t.home() / "elsewhere/.git/config.md"), key);
    EXPECT_FALSE(fs::exists(t.home() / "copied.md"));
    // The plain link is read and written as a note; paths that name a hidden folder
    // themselves (the settings in a dot folder) are not affected.
    EXPECT_TRUE(plugin("plugin:fs|read_text_file", {{"path", j + "shared.md"}}).ok);
    EXPECT_TRUE(plugin("plugin:fs|write_text_file", {{"path", j + "shared.md"}, {"contents", "- [x] shared\n"}}).ok);
    EXPECT_EQ(orb::testing::read_file(t.home() / "elsewhere/shared.md"), "- [x] shared\n");
    EXPECT_EQ(plugin("plugin:fs|read_text_file", {{"path", h + "/.ssh/id_rsa"}}).value, key);
    fs::create_directories(t.home() / ".dotfiles/config");
    fs::create_symlink(".dotfiles/config", t.home() / ".config");
    EXPECT_TRUE(plugin("plugin:fs|write_text_file", {{"path", h + "/.config/settings.json"}, {"contents", "{}"}}).ok);
}

// A chain of `depth` folders named `name` below the folder open as `at`, made one level at a
// time from the open parent (its path is far longer than the system takes whole). `note`
// gets a note "n.md" in the folders at those depths (1 is the chain's first folder).
void make_chain(int at, const std::string& name, std::size_t depth, const std::set<std::size_t>& note) {
    int fd = ::dup(at);
    for (std::size_t i = 1; i <= depth; ++i) {
        ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0) << i;
        const int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        ASSERT_GE(child, 0) << i;
        fd = child;
        if (note.contains(i)) {
            const int n = ::openat(fd, "n.md", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_GE(n, 0);
            ASSERT_EQ(::write(n, "n\n", 2), 2);
            ::close(n);
        }
    }
    ::close(fd);
}

// Takes a chain made by make_chain apart from the top, one level at a time (the cleanup's
// own walk could not go that deep): its first folder's child takes its place.
void remove_chain(int at, const std::string& name) {
    while (true) {
        const int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return;
        ::unlinkat(fd, "n.md", 0);
        const bool deeper = ::renameat(fd, name.c_str(), at, ".chain-next") == 0;
        ::close(fd);
        ::unlinkat(at, name.c_str(), AT_REMOVEDIR);
        if (!deeper || ::renameat(at, ".chain-next", at, name.c_str()) != 0) return;
    }
}

// What the scan cannot list is named in its errors, and the rest of the notebook is listed:
// a folder past the deepest level walked (a chain far deeper than a walk by calls nested per
// level could go), and a file or folder whose name is not UTF-8 text (the page could not
// name it again to open it).
TEST(FileServiceScan, WhatTheScanCannotListIsNamedAndTheRestIsListed) {
    using orb::platform::kMaxScanDepth;
    struct Row {
        std::string name;
        std::function<void(const std::string& nb, int nb_fd)> make;
        std::vector<std::string> listed;  // below nb, besides a.md and Z/z.md
        std::function<std::vector<std::string>(const std::string& nb)> named;  // the errors' paths
        std::string why;  // in each error's text
    };
    const auto chain_path = [](std::string p, std::size_t depth) {
        for (std::size_t i = 0; i < depth; ++i) p += "/d";
        return p;
    };
    const std::vector<Row> rows = {
        {"a 12,000-level chain of folders",
         [](const std::string&, int nb_fd) {
             const int deep = (::mkdirat(nb_fd, "Deep", 0755), ::openat(nb_fd, "Deep", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
             make_chain(deep, "d", 12000, {2, kMaxScanDepth - 1, kMaxScanDepth, kMaxScanDepth + 1, 11999});
             ::close(deep);
         },
         {"Deep/d/d/n.md", chain_path("Deep", kMaxScanDepth - 1) + "/n.md"},
         [&](const std::string& nb) { return std::vector<std::string>{chain_path(nb + "/Deep", kMaxScanDepth)}; },
         "more than " + std::to_string(kMaxScanDepth) + " folders deep"},
        {"names that are not UTF-8 text",
         [](const std::string& nb, int) {
             fs::create_directories(nb + "/Tr\xe9s");
             TempHome::write(nb + "/Tr\xe9s/x.md", "x\n");
             TempHome::write(nb + "/caf\xe9.md", "cafe\n");
             TempHome::write(nb + "/caf\xc3\xa9.md", "caf\xc3\xa9\n");
             TempHome::write(nb + "/other\xff.txt", "not a note\n");
         },
         {"caf\xc3\xa9.md"},
         [](const std::string& nb) { return std::vector<std::string>{nb + "/Tr\xe9s", nb + "/caf\xe9.md"}; },
         "not valid UTF-8"},
    };
    for (const auto& row : rows) {
        TempHome t;
        const std::string nb = t.home().string() + "/nb";
        fs::create_directories(nb + "/Z");
        TempHome::write(nb + "/a.md", "a\n");
        TempHome::write(nb + "/Z/z.md", "z\n");
        const int nb_fd = ::open(nb.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(nb_fd, 0);
        row.make(nb, nb_fd);
        const auto scan = plugin("plugin:fs|scan_files", {{"path", nb}, {"suffix", ".md"}});
        remove_chain(nb_fd, "Deep");
        ::close(nb_fd);
        ASSERT_TRUE(scan.ok) << row.name << ": " << scan.value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
        std::vector<std::string> want = {nb + "/a.md", nb + "/Z/z.md"};
        for (const auto& l : row.listed) want.push_back(nb + "/" + l);
        auto got = scanned(scan.value);
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got.size(), want.size()) << row.name;
        EXPECT_TRUE(got == want) << row.name;
        std::vector<std::string> named;
        for (const auto& e : scan.value["errors"]) {
            const std::string path = e["path"], error = e["error"];
            named.push_back(path);
            EXPECT_NE(error.find(path + ":"), std::string::npos) << row.name;
            EXPECT_NE(error.find(row.why), std::string::npos) << row.name << ": " << error.substr(error.size() - 120);
        }
        auto want_named = row.named(nb);
        std::sort(named.begin(), named.end());
        std::sort(want_named.begin(), want_named.end());
        EXPECT_TRUE(named == want_named) << row.name << ": " << named.size() << " errors";
    }
}

// A recursive removal keeps its own stack as the scan does: a chain of any depth goes.
TEST(FileServiceScan, ARecursiveRemovalTakesAChainOfAnyDepth) {
    TempHome t;
    const std::string nb = t.home().string() + "/nb";
    fs::create_directories(nb + "/Keep");
    TempHome::write(nb + "/Keep/k.md", "k\n");
    const int nb_fd = ::open(nb.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(nb_fd, 0);
    ::mkdirat(nb_fd, "Deep", 0755);
    const int deep = ::openat(nb_fd, "Deep", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    make_chain(deep, "d", 12000, {1, 6000, 12000});
    ::close(deep);
    // At the usual limit of open files, which a walk holding every level open would pass.
    struct rlimit was {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
    struct rlimit low = was;
    low.rlim_cur = std::min<rlim_t>(was.rlim_cur, 1024);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    const auto removed = plugin("plugin:fs|remove", {{"path", nb + "/Deep"}, {"recursive", true}});
    ::setrlimit(RLIMIT_NOFILE, &was);
    remove_chain(nb_fd, "Deep");
    ::close(nb_fd);
    EXPECT_TRUE(removed.ok) << removed.value.dump();
    EXPECT_FALSE(fs::exists(nb + "/Deep"));
    EXPECT_EQ(orb::testing::read_file(nb + "/Keep/k.md"), "k\n");
}

}  // namespace

// Every entry below `root` (links as themselves, never followed): path -> kind.
std::map<std::string, char> entries_below(const fs::path& root) {
    std::map<std::string, char> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const auto st = it->symlink_status();
        out[it->path().string()] = fs::is_symlink(st) ? 'l' : fs::is_directory(st) ? 'd' : 'f';
    }
    return out;
}

// What may never happen, over random trees with links to folders and random spellings of the
// path: `remove` taking away anything but the entry the path names last (with all below it,
// reached without following a link), or anything at all for a path ending in "." or "..".
// A link named last goes alone: its target's tree stays. `ORBELIN_REMOVE_SEEDS` runs more.
TEST(FileServiceRemove, RemovesOnlyTheEntryThePathNamesLastOverRandomTreesAndSpellings) {
    const char* more = std::getenv("ORBELIN_REMOVE_SEEDS");
    const unsigned seeds = more != nullptr ? static_cast<unsigned>(std::strtoul(more, nullptr, 10)) : 150;
    const std::vector<std::string> endings = {"", "/", "//", "/.", "/./", "/..", "/../"};
    unsigned removals = 0, refusals = 0, through_links = 0, violations = 0;
    for (unsigned seed = 1; seed <= seeds; ++seed) {
        std::mt19937 rng(seed);
        const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
        TempHome t;
        const fs::path nb = t.home() / "nb";
        std::vector<fs::path> folders = {nb};
        fs::create_directories(nb);
        for (int i = 0; i < 8; ++i) {
            const fs::path f = folders[pick(folders.size())] / ("f" + std::to_string(i));
            fs::create_directories(f);
            folders.push_back(f);
        }
        for (int i = 0; i < 10; ++i) TempHome::write(folders[pick(folders.size())] / ("n" + std::to_string(i) + ".md"), "n");
        std::vector<fs::path> links;
        for (int i = 0; i < 4; ++i) {
            const fs::path at = folders[pick(folders.size())] / ("l" + std::to_string(i));
            const fs::path to = folders[pick(folders.size())];
            fs::create_symlink(to, at);
            links.push_back(at);
        }
        // A path to an entry, through a link on the way now and then, spelled with an ending.
        std::vector<fs::path> named;
        for (const auto& e : entries_below(nb)) named.emplace_back(e.first);
        fs::path target = named[pick(named.size())];
        std::string path = target.string();
        const fs::path via = links[pick(links.size())];
        if (pick(3) == 0 && fs::is_directory(via)) {
            // The same entry's name, reached through the link's folder instead.
            const auto kids = entries_below(via);
            std::vector<std::string> direct;
            for (const auto& [p, _] : kids) {
                if (fs::path(p).parent_path() == via) direct.push_back(p);
            }
            if (!direct.empty()) {
                path = direct[pick(direct.size())];
                ++through_links;
            }
        }
        const std::string ending = endings[pick(endings.size())];
        path += ending;
        // The entry named last: the parent's folder resolved, the last name kept as written.
        std::string trimmed = path;
        while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
        const fs::path last = fs::path(trimmed).filename();
        const bool dotted = last == "." || last == "..";
        const fs::path entry = fs::canonical(fs::path(trimmed).parent_path()) / last;
        const auto before = entries_below(t.home().parent_path());
        const auto answer = plugin("plugin:fs|remove", {{"path", path}, {"recursive", true}});
        const auto after = entries_below(t.home().parent_path());
        bool ok = true;
        std::string vanished_list;
        for (const auto& [p, kind] : before) {
            if (after.contains(p)) continue;
            vanished_list += " " + p;
            // Vanished: only the named entry, or (when it is a real folder) what lies in it.
            const bool in_entry = p == entry.string() ||
                                  (before.count(entry.string()) && before.at(entry.string()) == 'd' &&
                                   p.starts_with(entry.string() + "/"));
            if (dotted || !in_entry) ok = false;
        }
        if (dotted) {
            ++refusals;
            if (answer.ok) ok = false;
        } else if (answer.ok) {
            ++removals;
            if (after.contains(entry.string())) ok = false;
        }
        if (!ok) {
            ++violations;
            ADD_FAILURE() << "seed " << seed << ": remove " << path << " -> " << answer.value.dump() << "; vanished:" << vanished_list;
        }
    }
    std::printf("remove over %u random trees: %u removed, %u refused for a \".\" or \"..\" at the end, %u named through a link, %u violations\n",
                seeds, removals, refusals, through_links, violations);
}
