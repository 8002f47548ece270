// Test code run in a process of its own (as another user, under a resource limit) without a
// fork: every test process has threads of libraries it loads (the web engine's allocator
// starts one as the program loads), and a child forked beside a thread that holds a lock (the
// allocator's, under the sanitizers) inherits it locked and can hang for good. The child is
// instead this test program started again with posix_spawn on the one test, the way
// GoogleTest's thread-safe death tests work.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace orb::testing {

// The failures the running test has met so far.
inline int failures_so_far() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (!info) return 0;
    const ::testing::TestResult* result = info->result();
    int n = 0;
    for (int i = 0; i < result->total_part_count(); ++i) n += result->GetTestPartResult(i).failed() ? 1 : 0;
    return n;
}

namespace own_process_detail {

inline constexpr const char* kMarkVariable = "ORBELIN_OWN_PROCESS";

inline std::string current_test() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return info ? std::string(info->test_suite_name()) + "." + info->name() : std::string();
}

// Which call of run_in_own_process this is within the running test (1 for the first).
inline int next_call(const std::string& test) {
    static std::string last;
    static int calls = 0;
    if (test != last) last = test, calls = 0;
    return ++calls;
}

// Gives every folder below `root` its owner's access back, so that it can be removed.
inline void unlock_tree(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::error_code kind;
        if (it->is_directory(kind) && !it->is_symlink(kind)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, kind);
    }
}

}  // namespace own_process_detail

// Runs `body` in a process of its own and gives what it returned as that process's exit code
// (-1 when the process did not exit, or could not be started). There, the running test starts
// again and runs up to this same call (earlier calls of this function give 0 there without
// running their bodies), then runs `body` alone and exits: nothing after the call runs in it.
// So what the test does before the call must be done again in the child, on folders of the
// child's own: its temporary folders lie in a TMPDIR of its own, removed once it has ended.
// Failures in `body` print as any test's do.
inline int run_in_own_process(const std::function<int()>& body) {
    using namespace own_process_detail;
    const std::string test = current_test();
    const int call = next_call(test);
    if (const char* mark = std::getenv(kMarkVariable); mark && std::strncmp(mark, (test + "#").c_str(), test.size() + 1) == 0) {
        const int wanted = std::atoi(mark + test.size() + 1);
        if (call < wanted) return 0;
        if (call == wanted) {
            const int code = body();
            std::fflush(stdout);
            std::fflush(stderr);
            ::_exit(code);
        }
    }

    std::string scratch = (std::filesystem::temp_directory_path() / "orbelin-own-process.XXXXXX").string();
    if (::mkdtemp(scratch.data()) == nullptr) return -1;
    // The child may drop to another user, who still has to reach its temporary folders.
    ::chmod(scratch.c_str(), 0755);
    std::vector<std::string> own = {std::string(kMarkVariable) + "=" + test + "#" + std::to_string(call), "TMPDIR=" + scratch};
    std::vector<char*> env;
    for (std::string& e : own) env.push_back(e.data());
    for (char** e = environ; *e; ++e) {
        const std::string_view v(*e);
        if (v.starts_with("TMPDIR=") || v.starts_with(std::string(kMarkVariable) + "=") || v.starts_with("GTEST_OUTPUT=")) continue;
        env.push_back(*e);
    }
    env.push_back(nullptr);
    std::string filter = "--gtest_filter=" + test;
    char* argv[] = {const_cast<char*>("orbelin_tests"), filter.data(), nullptr};
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = -1;
    int status = 0;
    const bool started = ::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, env.data()) == 0;
    if (started) {
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    unlock_tree(scratch);
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
    if (!started || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace orb::testing
