#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "desktop_fixture.hpp"
#include "lib/device_name.hpp"

using orb::device::default_device_name_of_host;

TEST(DeviceName, CleaningSteps) {
    struct Case {
        std::string input, expected;
    } cases[] = {
        {"  Studio  ", "Studio"},
        {"studio.local", "studio"},
        {"studio.lan", "studio"},
        {"studio.LOCAL", "studio.LOCAL"},
        {"box.lan.local", "box.lan"},
        {".local", ""},
        {"Anna's Laptop .local", "Anna's Laptop"},
        {"two\t\t words   here", "two words here"},
        {"a(b)c/d:e\\f", "abcdef"},
        {"left/right", "leftright"},
        {"bell\x07" "ctl\xc2\x85x", "bellctl x"},  // U+0085 is white space before it is a control code
        {"()/:", ""},
        {std::string(61, 'n'), std::string(60, 'n')},
        {std::string(59, 'n') + "éé", std::string(59, 'n') + "é"},
        {"((" + std::string(60, 'm') + "))", std::string(60, 'm')},
        {std::string(59, 'n') + " x", std::string(59, 'n')},  // the cut leaves a blank to trim
        {"name\xe3\x80\x80" "end", "name end"},                 // ideographic space
    };
    for (const auto& c : cases) EXPECT_EQ(orb::device::clean_device_name(c.input), c.expected) << c.input;
}

TEST(DeviceName, CandidateOrderAndFallback) {
    orb::testing::ScopedEnv env;
    env.set("COMPUTERNAME", "Desk.local");
    env.set("HOSTNAME", "other");
    EXPECT_EQ(default_device_name_of_host(), "Desk");

    env.set("COMPUTERNAME", " \t ");
    EXPECT_EQ(default_device_name_of_host(), "other");

    env.set("COMPUTERNAME", "\xff\xfe");  // not valid UTF-8: counts as unset
    EXPECT_EQ(default_device_name_of_host(), "other");

    // A name that cleans up to nothing does not fall through to the next variable.
    env.set("COMPUTERNAME", "(/)");
    EXPECT_EQ(default_device_name_of_host(), "This PC");

    env.unset("COMPUTERNAME");
    env.unset("HOSTNAME");
    char host[HOST_NAME_MAX + 1] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    std::string expected = orb::device::clean_device_name(host);
    EXPECT_EQ(default_device_name_of_host(), expected.empty() ? "This PC" : expected);
}
