#include "platform/page_rendering.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    bool render_node;
    bool cpu;
};

TEST(PageRendering, PaintsOnTheCpuOnlyWhereGlIsSoftwareAndTheUserChoseNothing) {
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
                auto it = c.env.find(name);
                return it == c.env.end() ? nullptr : it->second.c_str();
            },
            [&] { return c.render_node; }};
        EXPECT_EQ(orb::platform::pages_painted_on_cpu(probe), c.cpu) << c.what;
    }
}

}  // namespace
