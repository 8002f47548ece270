// Sync runs killed for real (SIGKILL, in a child process) at a chosen request of the fake
// service, and test bodies run as a user that file permissions apply to; shared by the kill,
// permission and proof tests and the randomized model check.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grp.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>

#include "sync_fixture.hpp"

namespace sync_test {

using Request = FakeSyncService::Request;

// Runs the device's sync in a child process and kills it (SIGKILL) while the service holds
// the first of its requests for which `kill_at` answers true. The service then handles that
// request when `handled` says so (the answer is lost), else refuses it. True when the kill
// happened.
inline bool sync_killed_at(Device& d, FakeSyncService& service, const std::function<bool(const Request&)>& kill_at,
                    bool handled = false) {
    int go[2];
    if (::pipe(go) != 0) return false;
    std::atomic<pid_t> child{0};
    std::atomic<bool> killed{false};
    service.set_request_hook([&](const Request& req) {
        auto auth = req.headers.find("authorization");
        if (auth == req.headers.end() || auth->second != "Bearer " + d.token || killed) return;
        if (!kill_at(req)) return;
        killed = true;
        // The child dies waiting for this answer: nothing after the request happens.
        ::kill(child.load(), SIGKILL);
        if (!handled) service.add_fault({req.method, req.path, 503, "", {}, 0, 1});
    });
    const pid_t pid = fork_client(service);
    if (pid == 0) {
        char byte = 0;
        ::close(go[1]);
        if (::read(go[0], &byte, 1) != 1) ::_exit(3);
        ::_exit(d.sync().ok() ? 0 : 1);
    }
    ::close(go[0]);
    child = pid;
    const char byte = 1;
    const bool started = ::write(go[1], &byte, 1) == 1;
    ::close(go[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    service.set_request_hook({});
    return started && killed && WIFSIGNALED(status);
}

inline bool is_blob_request(const Request& req, const std::string& method) {
    return req.method == method && req.path.rfind("/sync/blobs/", 0) == 0;
}

inline std::string blob_of(const Request& req) { return req.path.substr(std::string("/sync/blobs/").size()); }

inline size_t copies_in(const std::map<std::string, std::string>& files) {
    size_t n = 0;
    for (const auto& [path, text] : files) n += path.find(kMarker) != std::string::npos;
    return n;
}

// Runs the devices' syncs in the given order, each one ending well and without errors.
inline void sync_in_turn(std::initializer_list<Device*> order) {
    for (Device* d : order) {
        auto run = d->sync();
        ASSERT_TRUE(run.ok()) << run.error();
        EXPECT_TRUE(run->errors.empty()) << run->errors[0];
    }
}

// --- runs as a user that file permissions apply to --------------------------------

constexpr uid_t kNobody = 65534;
constexpr int kCannotDrop = 77;

inline int failed_parts() {
    const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int n = 0;
    for (int i = 0; i < result->total_part_count(); ++i) n += result->GetTestPartResult(i).failed() ? 1 : 0;
    return n;
}

// Runs `body` in a child process as a user that file permissions apply to, with `home` handed
// to that user. The child's failures print as any test's do; gives the child's exit code (0 when
// it passed, kCannotDrop when it could not drop its privileges).
inline int run_unprivileged(const fs::path& home, const std::function<void()>& body) {
    const bool root = ::geteuid() == 0;
    if (root && ::chown(home.c_str(), kNobody, kNobody) != 0) return kCannotDrop;
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child < 0) return kCannotDrop;
    if (child == 0) {
        if (root && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
            ::_exit(kCannotDrop);
        }
        // Failures the parent met before the fork are not the child's.
        const int before = failed_parts();
        body();
        std::fflush(stdout);
        ::_exit(failed_parts() != before ? 1 : 0);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

#define EXPECT_UNPRIVILEGED_RUN_PASSES(home, ...)                                                         \
    do {                                                                                                 \
        const int code = run_unprivileged(home, __VA_ARGS__);                                               \
        if (code == kCannotDrop) GTEST_SKIP() << "cannot run as a user that file permissions apply to"; \
        EXPECT_EQ(code, 0) << "the unprivileged run failed (its failures are printed above)";           \
    } while (false)

}  // namespace sync_test
