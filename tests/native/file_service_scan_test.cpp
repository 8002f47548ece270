// The scan walk as an ordinary user meets it: a folder that cannot be entered, or that moves
// while it is walked, costs that folder alone; and links that would carry the notebook into
// hidden files are neither listed, read nor written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iostream>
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

}  // namespace
