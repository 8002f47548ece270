#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/shortcut.hpp"

namespace {

using orb::platform::PressGate;

struct Step {
    char kind;  // 'p' a press at `at`, 'r' a release
    std::int64_t at;
};

std::vector<bool> accepted(PressGate& gate, const std::vector<Step>& steps) {
    std::vector<bool> out;
    for (const auto& s : steps) {
        if (s.kind == 'r') gate.release();
        else out.push_back(gate.press(s.at));
    }
    return out;
}

TEST(PressGate, OnePhysicalPressPerHoldWhateverTheRepeat) {
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::vector<bool> want;
    };
    const std::vector<Case> cases = {
        // Held: the first repeat after 660 ms, then more (sampled here), one release at the end.
        {"held with release", {{'p', 0}, {'p', 660}, {'p', 700}, {'p', 1600}, {'p', 2500}, {'r', 0}, {'p', 2600}},
         {true, false, false, false, false, true}},
        {"quick presses with releases", {{'p', 0}, {'r', 0}, {'p', 120}, {'r', 0}, {'p', 240}}, {true, true, true}},
        // No release reported: a pause longer than the quiet time ends the hold.
        {"no release", {{'p', 0}, {'p', 660}, {'p', 700}, {'p', 1600}, {'p', 2700}}, {true, false, false, false, true}},
    };
    for (const auto& c : cases) {
        PressGate gate(1000);
        EXPECT_EQ(accepted(gate, c.steps), c.want) << c.what;
    }
}

}  // namespace
