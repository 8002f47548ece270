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

#include "own_process.hpp"
#include "sync_fixture.hpp"

namespace sync_test {

using Request = FakeSyncService::Request;

// Runs the device's sync in a process of its own (ClientProcess) and kills it (SIGKILL) while
// the service holds the first of its requests for which `kill_at` answers true. The service
// then handles that request when `handled` says so (the answer is lost), else refuses it. True
// when the kill happened.
inline bool sync_killed_at(Device& d, FakeSyncService& service, const std::function<bool(const Request&)>& kill_at,
                    bool handled = false) {
    ClientProcess client(d);
    if (client.pid() <= 0) return false;
    std::atomic<bool> killed{false};
    service.set_request_hook([&](const Request& req) {
        auto auth = req.headers.find("authorization");
        if (auth == req.headers.end() || auth->second != "Bearer " + d.token || killed) return;
        if (!kill_at(req)) return;
        killed = true;
        // The child dies waiting for this answer: nothing after the request happens.
        ::kill(client.pid(), SIGKILL);
        if (!handled) service.add_fault({req.method, req.path, 503, "", {}, 0, 1});
    });
    const bool started = client.go();
    const int status = client.wait();
    // The request the kill cut off may still be handled on the service's thread (a stored
    // upload): what the service holds is looked at only once that thread has ended.
    service.wait_idle();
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

// Runs `body` in a process of its own (run_in_own_process: what the test does before this call
// is done again there) as a user that file permissions apply to, with `home` handed to that
// user. The child's failures print as any test's do; gives the child's exit code (0 when it
// passed, kCannotDrop when it could not drop its privileges, -1 when it did not exit).
inline int run_unprivileged(const fs::path& home, const std::function<void()>& body) {
    return orb::testing::run_in_own_process([&] {
        if (::geteuid() == 0 && (::chown(home.c_str(), kNobody, kNobody) != 0 || ::setgroups(0, nullptr) != 0 ||
                                 ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
            return kCannotDrop;
        }
        const int before = orb::testing::failures_so_far();
        body();
        return orb::testing::failures_so_far() != before ? 1 : 0;
    });
}

#define EXPECT_UNPRIVILEGED_RUN_PASSES(home, ...)                                                         \
    do {                                                                                                 \
        const int code = run_unprivileged(home, __VA_ARGS__);                                               \
        if (code == kCannotDrop) GTEST_SKIP() << "cannot run as a user that file permissions apply to"; \
        EXPECT_EQ(code, 0) << "the unprivileged run failed (its failures are printed above)";           \
    } while (false)

}  // namespace sync_test
