// The watchdog (test_watchdog.hpp) ends a hung test: a test that waits for ever on a child,
// whose own child holds the test's output open, is run in a process of its own with a short
// limit. It exists only in that process (ORBELIN_WATCHDOG_HANG set).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

class HangingTest : public ::testing::Test {
    void TestBody() override {
        // The shell's background sleep keeps this process's output open after the shell is gone.
        char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                        const_cast<char*>("sleep 600 & exec sleep 600"), nullptr};
        pid_t pid = -1;
        ASSERT_EQ(::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ), 0);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
};

[[maybe_unused]] const bool hanging_test_registered = std::getenv("ORBELIN_WATCHDOG_HANG") != nullptr &&
    (::testing::RegisterTest("Watchdog", "HangingTest", nullptr, nullptr, __FILE__, __LINE__,
                             []() -> ::testing::Test* { return new HangingTest; }),
     true);

TEST(Watchdog, FailsAHungTestByNameAndEndsEverythingItStarted) {
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::vector<std::string> env_text = {"ORBELIN_WATCHDOG_HANG=1", "ORBELIN_TEST_LIMIT_SECONDS=1"};
    std::vector<char*> env;
    for (std::string& e : env_text) env.push_back(e.data());
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back(nullptr);
    char* argv[] = {const_cast<char*>("orbelin_tests"), const_cast<char*>("--gtest_filter=Watchdog.HangingTest"), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ASSERT_EQ(rc, 0);
    // The end of the output means that nothing the hung test started still holds it.
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        ASSERT_GT(n, 0);
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << text;
    EXPECT_NE(WEXITSTATUS(status), 0) << text;
    EXPECT_NE(text.find("\nWatchdog.HangingTest still running after 1 s\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("[       OK ]"), std::string::npos) << text;
}

}  // namespace
