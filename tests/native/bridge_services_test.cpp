// The built-in services: grants of window "main", the file and opener scopes, the file
// service over a throwaway home folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "bridge_fixture.hpp"
#include "lib/commands.hpp"
#include "platform/builtin_services.hpp"
#include "platform/plugin_grants.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// The grants exist twice, in the program and in config/capabilities.json, and this test fails when
// one is changed without the other.
TEST(BridgeGrants, CompiledTableMatchesTheCapabilityFile) {
    std::ifstream in(std::string(ORBELIN_SOURCE_DIR) + "/config/capabilities.json");
    // If the file cannot be opened, parse throws on the empty input and the test fails here, not
    // later on a null document.
    const json doc = json::parse(in);
    EXPECT_EQ(doc["windows"], json::array({"main"}));
    const auto& grants = doc["grants"];
    std::size_t total = 0;
    for (const auto& g : orb::platform::main_window_grants()) {
        // This has to be an ASSERT: grants is const, and reading an absent key of a const json
        // object with [] is undefined.
        ASSERT_TRUE(grants.contains(std::string(g.service))) << g.service;
        std::vector<std::string> listed = grants[std::string(g.service)];
        std::vector<std::string> compiled(g.commands.begin(), g.commands.end());
        // Vectors compare by position, so the commands must be listed in the same order in both
        // places.
        EXPECT_EQ(listed, compiled) << g.service;
        total += compiled.size();
    }
    // The loop has found the compiled services in the file; equal counts then leave none that the
    // file alone lists, provided that no service is compiled twice.
    EXPECT_EQ(grants.size(), orb::platform::main_window_grants().size());
    EXPECT_EQ(total, 120u);
}

// A refusal is an answer, not silence: handle returns true and gives an error. Several of these
// belong to services that have other commands granted, so the check must be made per command and
// not per service. The last name differs from a granted one by a trailing space.
TEST(BridgeGrants, RefusedCommandsDoNothing) {
    for (const std::string cmd :
         {"plugin:window|hide", "plugin:window|close", "plugin:window|set_size", "plugin:window|set_title",
          "plugin:window|show", "plugin:window|destroy", "plugin:global-shortcut|register",
          "plugin:global-shortcut|register_all", "plugin:fs|write_file", "plugin:fs|stat", "plugin:fs|open",
          "plugin:app|app_hide", "plugin:shell|execute", "plugin:fs|read_text_file "}) {
        auto a = plugin(cmd);
        EXPECT_FALSE(a.ok) << cmd;
        EXPECT_NE(a.value.get<std::string>().find("is not allowed in this window."), std::string::npos) << cmd;
    }
    // Not of the plugin form: left to the caller.
    auto services = std::make_shared<orb::platform::BuiltinServices>(orb::platform::ServicesConfig{}, nullptr);
    // The form needs a service name, a "|" and a command name. If one of them is missing, handle
    // returns false and must not call back, because the caller will answer.
    for (const std::string cmd : {"read_local_file", "plugin:", "plugin:fs", "plugin:|x", "plugin:fs|"}) {
        EXPECT_FALSE(services->handle({cmd, nullptr}, [](bool, ordered_json) { ADD_FAILURE(); })) << cmd;
    }
}

TEST(BridgeScopes, OpenerUrls) {
    // The scheme is compared without regard to case, and http and https go along with mailto and
    // tel.
    for (const char* url : {"https://example.com/a?b", "http://x", "HTTPS://X", "mailto:a@b.c", "tel:+123"}) {
        EXPECT_TRUE(orb::platform::url_in_opener_scope(url)) << url;
    }
    // Near misses matter here: "https:/x" lacks a slash, "httpx" merely starts like an allowed
    // scheme, and a line break spoils an otherwise good address.
    for (const char* url : {"ftp://example.com/", "file:///etc/passwd", "javascript:alert(1)", "/relative", "",
                            "https:/x", "smb://host/share", "https://a\nb", "data:text/html,x", "httpx://a"}) {
        EXPECT_FALSE(orb::platform::url_in_opener_scope(url)) << url;
    }
    // The same rule is now checked through the service, where the message has to name the refused
    // address.
    auto a = plugin("plugin:opener|open_url", {{"url", "ftp://example.com/"}});
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.value.get<std::string>().find("Not allowed to open ftp://example.com/"), std::string::npos);
    EXPECT_FALSE(plugin("plugin:opener|open_url", {{"url", "file:///etc/hostname"}}).ok);
}

TEST(BridgeScopes, HomeScopeAfterResolvingLinksAndDotDot) {
    // Must come first: it points HOME at a fresh folder, which the scope check then takes as the
    // home folder.
    TempHome t;
    TempHome::write(t.home() / "note.md", "inside");
    TempHome::write(t.outside() / "secret.md", "outside");
    fs::create_symlink(t.outside(), t.home() / "link-out");
    // The target does not exist, so a check that resolved links only when their target is there
    // would take this path for a new file inside the home.
    fs::create_symlink(t.outside() / "new.md", t.home() / "dangling-out");
    fs::create_symlink(t.home() / "note.md", t.home() / "link-in");
    fs::create_directories(t.home() / "sub");
    // A sibling whose name starts like the home folder's.
    fs::create_directories(t.home().string() + "2");

    const std::string h = t.home().string();
    // The home folder itself counts as inside, and so does a path whose last parts do not exist
    // yet; otherwise no new file could be written.
    for (const std::string& p : std::vector<std::string>{h, h + "/note.md", h + "/sub/../note.md", h + "/link-in", h + "/not/yet/there.md",
                                h + "/./sub/"}) {
        EXPECT_TRUE(orb::platform::check_home_scope(p).ok()) << p;
    }
    // Paths are judged after they are resolved. h + "2/x" starts with the same characters as the
    // home folder but is a sibling, so the comparison has to respect folder boundaries. In the
    // last path the first ".." cancels "nope", which does not exist, and the second leaves the
    // home folder. Relative and empty paths are refused too.
    for (const std::string& p : std::vector<std::string>{t.outside().string() + "/secret.md", h + "/../outside/secret.md",
                                h + "/link-out/secret.md", h + "/dangling-out", h + "2/x", std::string("/etc/hostname"),
                                std::string("relative/path"), std::string(), h + "/nope/../../outside/secret.md"}) {
        auto r = orb::platform::check_home_scope(p);
        EXPECT_FALSE(r.ok()) << p;
    }
    // Remove and rename act on a link itself, which lies inside.
    EXPECT_TRUE(orb::platform::check_home_scope(h + "/link-out", true).ok());
}

// Runs the file commands one after another on the same folder; later steps use files that earlier
// ones made, so their order matters. Steps that the rest depends on are ASSERTs.
TEST(BridgeFileService, ReadsAndWritesOnlyInsideHome) {
    TempHome t;
    TempHome::write(t.home() / "note.md", "inside ✓");
    TempHome::write(t.outside() / "secret.md", "outside");
    fs::create_symlink(t.outside(), t.home() / "link-out");
    const std::string h = t.home().string();

    auto in = plugin("plugin:fs|read_text_file", {{"path", h + "/note.md"}});
    ASSERT_TRUE(in.ok) << in.value.dump();
    EXPECT_EQ(in.value, "inside ✓");
    // The same file is asked for twice, by its own path and through a link that lies inside the
    // home folder; both must be refused for the same reason.
    for (const std::string& p : {t.outside().string() + "/secret.md", h + "/link-out/secret.md"}) {
        auto out = plugin("plugin:fs|read_text_file", {{"path", p}});
        EXPECT_FALSE(out.ok) << p;
        EXPECT_NE(out.value.get<std::string>().find("only paths inside the home folder"), std::string::npos);
    }

    // A write through a dangling link that points outside creates nothing there.
    fs::create_symlink(t.outside() / "planted.md", t.home() / "dangling");
    EXPECT_FALSE(plugin("plugin:fs|write_text_file", {{"path", h + "/dangling"}, {"contents", "x"}}).ok);
    // The refusal alone would not prove much: the file could have been created before the error
    // was given.
    EXPECT_FALSE(fs::exists(t.outside() / "planted.md"));

    // Neither a nor a/b exists yet, so this depends on recursive making the parent as well.
    ASSERT_TRUE(plugin("plugin:fs|mkdir", {{"path", h + "/a/b"}, {"recursive", true}}).ok);
    ASSERT_TRUE(plugin("plugin:fs|write_text_file", {{"path", h + "/a/b/n.md"}, {"contents", "one"}}).ok);
    ASSERT_TRUE(
        plugin("plugin:fs|write_text_file", {{"path", h + "/a/b/n.md"}, {"contents", "+two"}, {"append", true}}).ok);
    // The second write had append set, so "+two" follows "one"; without append it would have
    // replaced it.
    EXPECT_EQ(plugin("plugin:fs|read_text_file", {{"path", h + "/a/b/n.md"}}).value, "one+two");
    ASSERT_TRUE(plugin("plugin:fs|write_text_file", {{"path", h + "/s.json"}, {"contents", "{}"}, {"mode", 0600}}).ok);
    // The mode is octal, so 0600 means read and write for the owner and nothing for others.
    // Equality also catches extra bits.
    EXPECT_EQ(fs::status(t.home() / "s.json").permissions(), fs::perms::owner_read | fs::perms::owner_write);
    // read_file answers in base64. The 7 bytes of "one+two" split into "one", "+tw" and "o",
    // giving b25l, K3R3 and bw==, with two padding signs for the single last byte.
    EXPECT_EQ(plugin("plugin:fs|read_file", {{"path", h + "/a/b/n.md"}}).value, "b25lK3R3bw==");
    EXPECT_EQ(plugin("plugin:fs|exists", {{"path", h + "/a/b/n.md"}}).value, true);
    // Inside the home a missing file is a plain false; outside it the question itself is refused,
    // so the answer does not tell whether the file is there.
    EXPECT_EQ(plugin("plugin:fs|exists", {{"path", h + "/a/none"}}).value, false);
    EXPECT_FALSE(plugin("plugin:fs|exists", {{"path", "/etc/hostname"}}).ok);

    auto dir = plugin("plugin:fs|read_dir", {{"path", h + "/a"}});
    ASSERT_TRUE(dir.ok);
    // Compared as text, which pins the names and the order of the fields.
    EXPECT_EQ(dir.value.dump(), R"([{"name":"b","isDirectory":true,"isFile":false,"isSymlink":false}])");

    ASSERT_TRUE(plugin("plugin:fs|copy_file", {{"fromPath", h + "/a/b/n.md"}, {"toPath", h + "/c.md"}}).ok);
    ASSERT_TRUE(plugin("plugin:fs|rename", {{"oldPath", h + "/c.md"}, {"newPath", h + "/d.md"}}).ok);
    // Rename and copy have two paths, and both are checked: here the target lies outside, in the
    // next line the source. The refused rename must leave d.md in place, because it is removed
    // below.
    EXPECT_FALSE(plugin("plugin:fs|rename", {{"oldPath", h + "/d.md"}, {"newPath", t.outside().string() + "/d.md"}}).ok);
    EXPECT_FALSE(plugin("plugin:fs|copy_file", {{"fromPath", t.outside().string() + "/secret.md"}, {"toPath", h + "/e.md"}}).ok);
    ASSERT_TRUE(plugin("plugin:fs|remove", {{"path", h + "/d.md"}}).ok);
    EXPECT_FALSE(fs::exists(t.home() / "d.md"));
    // Removing the link removes the link, not what it points to.
    ASSERT_TRUE(plugin("plugin:fs|remove", {{"path", h + "/link-out"}}).ok);
    // Looks at the folder behind the link, whose file would be gone if remove had followed it.
    EXPECT_TRUE(fs::exists(t.outside() / "secret.md"));
    EXPECT_FALSE(plugin("plugin:fs|read_text_file", {{"path", h + "/missing.md"}}).ok);
}

// Builds a folder with one example of each thing the scan must leave out: a skipped folder,
// another suffix, links and a pipe. Then it compares the batch read with the single read, path by
// path.
TEST(BridgeFileService, ReadsManyFilesAndScansAFolderUnderTheSingleReadsRules) {
    TempHome t;
    const std::string h = t.home().string();
    fs::create_directories(t.home() / "nb" / "A" / ".git");
    fs::create_directories(t.home() / "nb" / "B");
    TempHome::write(t.home() / "nb" / "A" / "one.md", "one ✓");
    TempHome::write(t.home() / "nb" / "A" / ".git" / "skip.md", "no");
    TempHome::write(t.home() / "nb" / "B" / "two.md", "two");
    TempHome::write(t.home() / "nb" / "B" / "data.json", "{}");
    TempHome::write(t.home() / "nb" / "top.md", "top");
    // The digit sorts before the capitals and those before "top.md", so the folder nb has one file
    // before its subfolders and one after them.
    TempHome::write(t.home() / "nb" / "0first.md", "first");
    fs::create_directories(t.home() / "nb" / "A" / "sub");
    TempHome::write(t.home() / "nb" / "A" / "sub" / "deep.md", "deep");
    TempHome::write(t.home() / "nb" / "A" / "zed.md", "zed");
    TempHome::write(t.outside() / "secret.md", "outside");
    fs::create_symlink(t.outside() / "secret.md", t.home() / "nb" / "B" / "link.md");
    fs::create_symlink(t.outside(), t.home() / "nb" / "out");
    fs::create_symlink(t.home() / "nb" / "A", t.home() / "nb" / "again");
    // This link leads back to the folder that contains it; a scan that followed it would go round
    // in circles.
    fs::create_symlink(t.home() / "nb", t.home() / "nb" / "A" / "loop");
    // The name ends in .md, so the suffix alone would let it through. Opening a pipe for reading
    // can block until something writes to it, so the type has to be checked first.
    ASSERT_EQ(::mkfifo((t.home() / "nb" / "pipe.md").c_str(), 0600), 0);

    // The scan: regular files only, depth first in name order; skipped folders, pipes and
    // links (to files, to folders inside or outside, and loops) are left out. Files come in
    // groups by folder, a folder again after its subfolders when more of its files follow.
    auto scan = plugin("plugin:fs|scan_files", {{"path", h + "/nb"}, {"skip", json::array({".git"})}, {"suffix", ".md"}});
    ASSERT_TRUE(scan.ok) << scan.value.dump();
    std::vector<std::string> groups;
    std::vector<std::string> paths;
    // A group has a folder path and a list of files, and a file is an array: name, size in bytes,
    // then a number. Joining path and name gives back the full paths in scan order.
    for (const auto& g : scan.value["folders"]) {
        groups.push_back(g["path"].get<std::string>());
        for (const auto& f : g["files"]) {
            paths.push_back(g["path"].get<std::string>() + "/" + f[0].get<std::string>());
            EXPECT_TRUE(f[2].is_number());
        }
    }
    // nb opens with 0first.md, then A gives one.md, its subfolder sub gives deep.md, and A returns
    // for zed.md. After B, nb returns for top.md: six groups from four folders.
    EXPECT_EQ(groups, (std::vector<std::string>{h + "/nb", h + "/nb/A", h + "/nb/A/sub", h + "/nb/A", h + "/nb/B", h + "/nb"}));
    EXPECT_EQ(paths, (std::vector<std::string>{h + "/nb/0first.md", h + "/nb/A/one.md", h + "/nb/A/sub/deep.md", h + "/nb/A/zed.md",
                                               h + "/nb/B/two.md", h + "/nb/top.md"}));
    // Group 1 is A and its first file is one.md. The size counts bytes, not characters: "one ✓" is
    // 4 plus 3 bytes in UTF-8, so 7.
    EXPECT_EQ(scan.value["folders"][1]["files"][0][1], std::string("one ✓").size());
    // What the scan leaves out on purpose is not reported as an error.
    EXPECT_EQ(scan.value["errors"].size(), 0u);
    EXPECT_FALSE(plugin("plugin:fs|scan_files", {{"path", t.outside().string()}}).ok);
    EXPECT_FALSE(plugin("plugin:fs|scan_files", {{"path", h + "/nb/missing"}}).ok);

    // The batch read: each path answers on its own, in order; what the single read refuses
    // (outside the home, through a link, missing) is refused here too, and the rest is read.
    const std::vector<std::string> asked{h + "/nb/A/one.md", t.outside().string() + "/secret.md", h + "/nb/B/link.md",
                                         h + "/nb/out/secret.md", h + "/nb/none.md", h + "/nb/top.md"};
    auto batch = plugin("plugin:fs|read_text_files", {{"paths", json(asked)}});
    // The call as a whole succeeds even though some paths fail; their errors sit in their own
    // entries.
    ASSERT_TRUE(batch.ok) << batch.value.dump();
    ASSERT_EQ(batch.value.size(), asked.size());
    for (std::size_t i = 0; i < asked.size(); ++i) {
        EXPECT_EQ(batch.value[i]["path"], asked[i]);
        // The single read serves as the yardstick, so the two commands cannot drift apart in what
        // they allow or in how they word a refusal.
        auto single = plugin("plugin:fs|read_text_file", {{"path", asked[i]}});
        EXPECT_EQ(batch.value[i].contains("text"), single.ok) << asked[i];
        if (single.ok) {
            EXPECT_EQ(batch.value[i]["text"], single.value);
            EXPECT_EQ(batch.value[i]["size"], single.value.get<std::string>().size());
        } else {
            EXPECT_EQ(batch.value[i]["error"], single.value) << asked[i];
        }
    }
    EXPECT_EQ(batch.value[0]["text"], "one ✓");
    // A malformed list is different from a bad path: it fails the whole call, and no entries are
    // returned.
    EXPECT_FALSE(plugin("plugin:fs|read_text_files", {{"paths", "not a list"}}).ok);
    EXPECT_FALSE(plugin("plugin:fs|read_text_files", {{"paths", json::array({1, 2})}}).ok);
}

// The other tests speak to the services directly through plugin(). This one goes through
// make_bridge_handler, which has to pass plugin commands with their arguments to the services and
// the rest to the command table.
TEST(BridgeServices, ReachedThroughTheWholeHandlerWithTheirArguments) {
    TempHome t;
    TempHome::write(t.home() / "n.md", "text");
    TempHome::write(t.outside() / "s.md", "secret");
    auto services = std::make_shared<orb::platform::BuiltinServices>(orb::lib::services_config(), nullptr);
    auto handler = orb::lib::make_bridge_handler(orb::lib::make_standalone_host(), services);
    // Waits for the answer before returning, which is why the callback can refer to the local
    // promise.
    auto run = [&](const std::string& cmd, json args) {
        std::promise<Answer> p;
        auto f = p.get_future();
        handler({cmd, std::move(args)}, [&](bool ok, ordered_json v) { p.set_value({ok, std::move(v)}); });
        return f.get();
    };
    EXPECT_EQ(run("plugin:fs|read_text_file", {{"path", (t.home() / "n.md").string()}}).value, "text");
    auto out = run("plugin:fs|read_text_file", {{"path", (t.outside() / "s.md").string()}});
    EXPECT_FALSE(out.ok);
    EXPECT_NE(out.value.get<std::string>().find("only paths inside the home folder"), std::string::npos);
    // The two unknown names get different messages: one of the plugin form is refused by the
    // services, the other is looked up as a command and not found.
    EXPECT_EQ(run("plugin:nothing|here", json::object()).value, "Command plugin:nothing|here is not allowed in this window.");
    EXPECT_EQ(run("nothing", json::object()).value, "Command nothing not found");
}

TEST(BridgeServices, PathAppAndWindowlessAnswers) {
    TempHome t;
    // The services object in plugin() is static while each TempHome sets a new HOME, so the folder
    // has to be looked up at the time of the call and not remembered from an earlier test.
    EXPECT_EQ(plugin("plugin:path|resolve_directory", {{"directory", "home"}}).value, t.home().string());
    // The parts are joined and then tidied: /a/b/../c/d.md becomes /a/c/d.md.
    EXPECT_EQ(plugin("plugin:path|join", {{"paths", {"/a/b", "../c", "d.md"}}}).value, "/a/c/d.md");
    // The ending is cut off because ext matches it; extname below gives the ending without its
    // dot.
    EXPECT_EQ(plugin("plugin:path|basename", {{"path", "/a/b.md"}, {"ext", ".md"}}).value, "b");
    EXPECT_EQ(plugin("plugin:path|dirname", {{"path", "/a/b.md"}}).value, "/a");
    EXPECT_EQ(plugin("plugin:path|extname", {{"path", "/a/b.md"}}).value, "md");
    // The version is the one plugin() puts into its ServicesConfig, so a change there has to be
    // made here too.
    EXPECT_EQ(plugin("plugin:app|version").value, "0.2.15");
    // There is no window behind these services, so a question about one must come back as an error
    // answer.
    auto w = plugin("plugin:window|is_fullscreen");
    EXPECT_FALSE(w.ok);
    auto menu = plugin("plugin:menu|new");
    EXPECT_FALSE(menu.ok);
    // The wording matters: "not supported" differs from the refusal for a command that is not
    // granted.
    EXPECT_NE(menu.value.get<std::string>().find("not supported"), std::string::npos);
}

}  // namespace
