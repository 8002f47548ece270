/*
 * Checks when web pages are painted on the CPU and who gets to see that choice. The first test
 * feeds a table of environments and render-node states through the decision alone, using a fake
 * probe. The second makes the real choice in a child process for each row, then compares three
 * views of the variable: the process's own, the one a relaunch would receive and the one a started
 * `gh` receives.
 */
#include "platform/page_rendering.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>

#include "desktop_fixture.hpp"
#include "sources/github.hpp"

namespace {

struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    bool render_node;
    bool cpu;
};

TEST(PageRendering, PaintsOnTheCpuOnlyWhereGlIsSoftwareAndTheUserChoseNothing) {
    // The two variables treat an empty value differently. An empty LIBGL_ALWAYS_SOFTWARE counts as
    // off, like "0" and "false", while an empty WEBKIT_SKIA_ENABLE_CPU_RENDERING still counts as
    // the user's choice and outranks both software GL and a missing render node.
    const Case cases[] = {
        {"a GPU and nothing asked", {}, true, false},
        {"no GPU render node", {}, false, true},
        {"the session asks for software GL", {{"LIBGL_ALWAYS_SOFTWARE", "1"}}, true, true},
        {"software GL turned off again", {{"LIBGL_ALWAYS_SOFTWARE", "0"}}, true, false},
        {"software GL set empty", {{"LIBGL_ALWAYS_SOFTWARE", ""}}, true, false},
        {"software GL set to false", {{"LIBGL_ALWAYS_SOFTWARE", "false"}}, true, false},
        {"the user chose GPU painting without a GPU", {{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "0"}}, false, false},
        {"the user chose it with software GL",
         {{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", ""}, {"LIBGL_ALWAYS_SOFTWARE", "1"}},
         false,
         false},
    };
    for (const auto& c : cases) {
        const orb::platform::RenderingProbe probe{
            [&](const char* name) -> const char* {
                // A missing variable must come back as null and an empty one as "", since the
                // decision depends on telling them apart.
                auto it = c.env.find(name);
                return it == c.env.end() ? nullptr : it->second.c_str();
            },
            [&] { return c.render_node; }};
        EXPECT_EQ(orb::platform::pages_painted_on_cpu(probe), c.cpu) << c.what;
    }
}

// The painting choice reaches the web view's processes only: `gh` and the program started
// again after an update get the user's own value, or none when the user set none (so that a
// relaunch makes its own choice again instead of taking the last one's for the user's).
TEST(PageRenderingDeathTest, ProgramsThePageStartsGetTheUsersValueNotTheProgramsOwn) {
    // In this style the child runs the test binary afresh up to the death statement, instead of
    // continuing from a fork of a process that may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Row {
        const char* what;
        std::optional<std::string> user;  // the user's value, when set
        std::string web_view;             // what this process (and so the web view) holds
    };
    // In the first row software GL is on and the user set nothing, so the process holds "1" while
    // its children must see no variable at all. In the other rows the user's value, "0" or empty,
    // is the same everywhere.
    const Row rows[] = {
        {"set by the program where GL is software", std::nullopt, "1"},
        {"the user's own 0", "0", "0"},
        {"the user's own empty value", "", ""},
    };
    for (const auto& row : rows) {
        // The body runs in a child process, so its changes to the environment never reach the
        // other rows or tests. Exit code 0 means all three views matched.
        EXPECT_EXIT(
            {
                orb::testing::TempDir dir;
                std::filesystem::create_directories(dir / "bin");
                orb::testing::write_file(dir / "bin/gh",
                                         "#!/bin/sh\nprintf '%s' \"${WEBKIT_SKIA_ENABLE_CPU_RENDERING-(none)}\" > \"$SEEN\"\n"
                                         "echo https://github.com/o/r/issues/1\n");
                ::chmod((dir / "bin/gh").c_str(), 0755);
                ::setenv("PATH", ((dir / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
                ::setenv("SEEN", (dir / "seen").c_str(), 1);
                ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
                if (row.user) ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", row.user->c_str(), 1);
                else ::unsetenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING");
                orb::platform::choose_page_rendering();
                const char* own = std::getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING");
                const std::string want_child = row.user ? *row.user : "(none)";
                // What an exec of the program itself hands on.
                std::string relaunch = "(none)";
                const orb::platform::ChildEnvironment child;
                for (const auto& e : child.entries()) {
                    // Taking what follows the "=" keeps an empty value as "", distinct from
                    // "(none)", which remains when no entry exists.
                    if (e.starts_with("WEBKIT_SKIA_ENABLE_CPU_RENDERING=")) relaunch = e.substr(e.find('=') + 1);
                }
                const auto url = orb::sources::create_github_issue("o/r", "t", "b", {});
                const std::string gh = orb::testing::read_file(dir / "seen");
                if (own == nullptr || own != row.web_view || relaunch != want_child || !url.ok() || gh != want_child) {
                    std::cerr << "web view " << (own ? own : "(none)") << ", relaunch " << relaunch << ", gh " << gh
                              << (url.ok() ? "" : " (gh failed: " + url.error() + ")");
                    std::_Exit(1);
                }
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(0), "")
            << row.what;
    }
}

}  // namespace
