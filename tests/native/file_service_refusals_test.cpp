// The file service against the table of refusals that the page's test file system is held
// to as well (tests/shared/fileServiceRefusals.json, read by web/notebook/memoryFs.test.ts):
// the same calls, on the same tree, answer the same texts and leave the same files.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "bridge_fixture.hpp"

namespace {

// Used as the group id as well as the user id when the child process gives up root.
constexpr uid_t kNobody = 65534;

// Replaces each mark wherever it occurs: with home "/tmp/b/row0/home", "$HOME/a.md" becomes
// "/tmp/b/row0/home/a.md". The search goes on after the inserted path, so a path that held the
// mark itself could not make the loop endless.
std::string placed(std::string text, const std::string& home, const std::string& out) {
    for (const auto& [mark, with] : {std::pair<std::string, std::string>{"$HOME", home}, {"$OUT", out}}) {
        for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + with.size())) {
            text.replace(at, mark.size(), with);
        }
    }
    return text;
}

// Every entry below the folders as a scan of the tree sees it: a file's bytes, a link's
// target, "<folder>" (modes are put back before it is taken).
std::map<std::string, std::string> tree_of(const std::vector<fs::path>& roots) {
    std::map<std::string, std::string> out;
    for (const auto& root : roots) {
        for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
            const std::string p = it->path().string();
            // The link test has to come first, because is_directory() follows links: a link to a
            // folder would otherwise be recorded as "<folder>", and its target would go unchecked.
            if (it->is_symlink()) out[p] = "-> " + fs::read_symlink(it->path()).string();
            else if (it->is_directory()) out[p] = "<folder>";
            else out[p] = (std::stringstream() << std::ifstream(it->path(), std::ios::binary).rdbuf()).str();
        }
    }
    return out;
}

// The bytes must be separated by white space: "ff 41" gives the two bytes 0xFF and 0x41, while
// "ff41" would be read as one number and cut down to a single char.
std::string hex_bytes(const std::string& hex) {
    std::string out;
    std::istringstream in(hex);
    for (std::string h; in >> h;) out.push_back(static_cast<char>(std::stoi(h, nullptr, 16)));
    return out;
}

// Runs every row in a home of its own; prints each difference and answers their count.
int run_table(const fs::path& base) {
    std::ifstream in(std::string(ORBELIN_SOURCE_DIR) + "/tests/shared/fileServiceRefusals.json");
    const json table = json::parse(in);
    int failures = 0;
    int n = 0;
    for (const auto& row : table["rows"]) {
        const fs::path dir = base / ("row" + std::to_string(n++));
        const std::string home = (dir / "home").string();
        const std::string out = (dir / "outside").string();
        fs::create_directories(home);
        fs::create_directories(out);
        ::setenv("HOME", home.c_str(), 1);
        // Works on the dumped JSON, so marks in object keys are replaced too, which the tree needs
        // because its paths are keys. The folder paths must hold nothing that JSON escapes, or the
        // parse would fail.
        const auto place = [&](const json& v) { return json::parse(placed(v.dump(), home, out)); };
        const json tree = place(table["tree"]);
        for (const auto& [p, text] : tree["files"].items()) {
            fs::create_directories(fs::path(p).parent_path());
            std::ofstream(p, std::ios::binary) << text.get<std::string>();
        }
        // Unlike the loop above, this makes no parent folders, so they must already exist by now;
        // a file that cannot be opened is passed over silently.
        for (const auto& [p, hex] : tree["bytes"].items()) std::ofstream(p, std::ios::binary) << hex_bytes(hex.get<std::string>());
        for (const auto& p : tree["folders"]) fs::create_directories(p.get<std::string>());
        for (const auto& [p, target] : tree["links"].items()) fs::create_symlink(target.get<std::string>(), p);
        const std::vector<fs::path> roots = {home, out};
        // Taken before the row's modes are set, while everything can still be listed and read.
        const auto before = tree_of(roots);
        const auto set_modes = [&](bool on) {
            for (const auto& [p, mode] : tree["modes"].items()) {
                // Modes are octal text, so "555" becomes 0555. Putting them back does not restore
                // a remembered mode but gives 0755 to folders and 0644 to the rest.
                const bool folder = fs::is_directory(fs::symlink_status(p));
                ::chmod(p.c_str(), on ? static_cast<mode_t>(std::stoi(mode.get<std::string>(), nullptr, 8)) : (folder ? 0755 : 0644));
            }
        };
        set_modes(true);
        const json r = place(row);
        const std::string what = r["what"].get<std::string>();
        const Answer a = plugin("plugin:fs|" + r["call"].get<std::string>(), r["args"]);
        // Must come before any later tree_of(), which would throw on a closed folder and record an
        // unreadable file as empty.
        set_modes(false);
        const auto fail = [&](const std::string& why) {
            ++failures;
            std::cerr << what << ": " << why << "\n";
        };
        // A refusal must match the text exactly and leave both folders as they were; the row's
        // other expectations are then not looked at.
        if (r.contains("error")) {
            if (a.ok || a.value != r["error"]) fail("answered " + a.value.dump() + ", not the error " + r["error"].dump());
            if (tree_of(roots) != before) fail("changed the files");
            continue;
        }
        if (!a.ok) {
            fail("failed: " + a.value.dump());
            continue;
        }
        if (r.contains("value") && a.value != r["value"]) fail("answered " + a.value.dump());
        if (r.contains("entries")) {
            const auto& want = r["entries"];
            bool same = a.value.size() == want.size();
            for (std::size_t i = 0; same && i < want.size(); ++i) {
                for (const char* key : {"text", "error"}) {
                    // Only the keys the row names are compared, and a key lacking in the answer
                    // counts as null, so it is a difference rather than an exception.
                    if (want[i].contains(key) && a.value[i].value(key, json()) != want[i][key]) same = false;
                }
            }
            if (!same) fail("answered " + a.value.dump());
        }
        if (r.contains("scan")) {
            json files = json::array();
            json targets = json::object();
            for (const auto& group : a.value["folders"]) {
                for (const auto& f : group["files"]) {
                    const std::string p = group["path"].get<std::string>() + "/" + f[0].get<std::string>();
                    files.push_back(p);
                    // The sixth item is present only for some files; those without it are left out
                    // of the targets.
                    if (f.size() > 5) targets[p] = f[5];
                }
            }
            json errors = json::array();
            for (const auto& e : a.value["errors"]) errors.push_back({{"path", e["path"]}, {"error", e["error"]}});
            if (files != r["scan"]["files"]) fail("listed " + files.dump());
            if (targets != r["scan"]["targets"]) fail("gave the links' files as " + targets.dump());
            if (errors != r["scan"]["errors"]) fail("gave the errors " + errors.dump());
        }
        const auto now = tree_of(roots);
        if (r.contains("after")) {
            for (const auto& [p, want] : r["after"].items()) {
                const auto it = now.find(p);
                // A path that no longer exists becomes null, so a row can demand a removal by
                // giving null. Paths the row does not name are not checked.
                const json have = it == now.end() ? json() : json(it->second);
                if (have != want) fail(p + " is " + have.dump() + ", not " + want.dump());
            }
        }
    }
    return failures;
}

// Permissions do not hold for root: the table runs as another user, in a process of its own.
TEST(FileServiceRefusalsDeathTest, TheServiceAnswersTheSharedTableOfRefusals) {
    // Makes the child run the test binary afresh instead of going on from a bare fork, so the
    // changes of user and HOME stay out of the test process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The exit status carries the number of differences, and only 0 passes. It is capped at 100
    // because a status keeps just eight bits, where 256 would look like 0, and because 101 and 102
    // mark a failed setup.
    EXPECT_EXIT(
        {
            char tmpl[] = "/tmp/orb-refusals-XXXXXX";
            const fs::path base(::mkdtemp(tmpl));
            if (::geteuid() == 0) {
                // Done while still root: mkdtemp makes the folder for its owner alone, so the new
                // user could not create the rows' folders in it otherwise.
                if (::chown(base.c_str(), kNobody, kNobody) != 0) std::_Exit(101);
                // The user id goes last, since without root the process may no longer change its
                // groups.
                if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) std::_Exit(102);
            }
            const int failures = run_table(base);
            std::error_code ec;
            fs::remove_all(base, ec);
            std::_Exit(failures > 100 ? 100 : failures);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
