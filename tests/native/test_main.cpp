// The native tests' entry: GoogleTest with the watchdog (test_watchdog.hpp) over every test.
#include <gtest/gtest.h>

#include <cstdlib>

#include "test_watchdog.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // ORBELIN_TEST_LIMIT_SECONDS changes the default limit for a run (the watchdog's own test
    // uses a short one).
    int limit = orb::testing::watchdog::kDefaultLimitSeconds;
    if (const char* env = std::getenv("ORBELIN_TEST_LIMIT_SECONDS"); env && std::atoi(env) > 0) limit = std::atoi(env);
    ::testing::UnitTest::GetInstance()->listeners().Append(new orb::testing::watchdog::Listener(limit));
    return RUN_ALL_TESTS();
}
