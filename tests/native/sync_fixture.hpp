// Shared pieces of the sync engine tests: temporary notebooks, devices on one fake service,
// file helpers with exact modification times.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include <nlohmann/json.hpp>

#include "platform/credential_store.hpp"
#include "sync/api.hpp"
#include "sync/crypto.hpp"
#include "sync/engine.hpp"
#include "sync/envelope.hpp"
#include "sync/files.hpp"
#include "sync/keys.hpp"
#include "sync/state.hpp"
#include "desktop_fixture.hpp"
#include "sync_service.hpp"

namespace sync_test {

namespace fs = std::filesystem;
using namespace orb::sync;
using orb::fakes::FakeSyncService;

using orb::testing::ScopedDataHome;
using orb::testing::TempDir;

// The start of a conflict copy's name after the stem, spelled out here rather than taken
// from the engine so that a changed marker shows.
inline const std::string kMarker = " (conflict \xE2\x80\x94 ";

inline void set_mtime(const fs::path& p, uint64_t ms) {
    timespec times[2];
    times[0].tv_sec = static_cast<time_t>(ms / 1000);
    times[0].tv_nsec = static_cast<long>((ms % 1000) * 1000000);
    times[1] = times[0];
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

inline void write_file(const fs::path& p, const std::string& text, std::optional<uint64_t> mtime_ms = std::nullopt) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    if (mtime_ms) set_mtime(p, *mtime_ms);
}

inline std::optional<std::string> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every regular file below the folder (dot files included), by relative path.
inline std::map<std::string, std::string> notebook_files(const fs::path& root) {
    std::map<std::string, std::string> out;
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = *read_file(e.path());
    }
    return out;
}

inline Key random_key() {
    Key k;
    random_bytes(std::span<uint8_t>(k.bytes));
    return k;
}

// One device of an account: its notebook folder, its state file and its token.
struct Device {
    Device(FakeSyncService& service, const fs::path& base, const std::string& name, const Key& key)
        : service(service), key(key), keys(derive_sync_keys(key)) {
        token = "token-" + name;
        device_id = service.add_device(token);
        root = base / ("notebook-" + name);
        fs::create_directories(root);
        context.api_base = service.base_url();
        context.device_token = token;
        context.notebook_root = root;
        context.state_file = base / ("state-" + name) / kStateFileName;
        context.device_name = name;
    }

    orb::Result<SyncReport> sync() { return run_sync(context, key); }
    SyncState state() const { return load_state(context.state_file); }
    fs::path file(const std::string& rel) const { return root / rel; }
    void write(const std::string& rel, const std::string& text, std::optional<uint64_t> mtime = std::nullopt) {
        write_file(root / rel, text, mtime);
    }
    std::optional<std::string> read(const std::string& rel) const { return read_file(root / rel); }
    std::map<std::string, std::string> files() const { return notebook_files(root); }
    std::string blob_id(const std::string& rel) const { return path_id(keys.path_key, rel); }

    // Seals a file as this device would and stores it on the service directly.
    uint64_t seed(const std::string& rel, const std::string& text, uint64_t mtime_ms) {
        SealedFile sealed = seal_file(keys, rel, to_bytes(text), mtime_ms);
        return service.put_blob(sealed.identifier, to_string(sealed.envelope), device_id);
    }

    FakeSyncService& service;
    Key key;
    SyncKeys keys;
    std::string token;
    int64_t device_id = 0;
    fs::path root;
    SyncContext context;
};

// One device's sync run in a process of its own: the test build's `sync_test_client`,
// started with posix_spawn (never a fork, which beside the fake service's threads can leave
// the child's allocator locked for good under the sanitizers). The program waits for its job
// (the context and the key, sent through its standard input, never its command line) before
// it starts the run, so the child's id is known before its first request.
struct ClientOptions {
    int kill_at_io_step = 0;   // the run SIGKILLs itself at its nth file system step
    std::string kill_at_step_name;  // counting only the steps of this name (empty: every step)
    // Another program saves `save_path` with `save_text` (temporary and rename) the first time
    // the run reaches the step `save_at_step` (empty: never).
    std::string save_at_step, save_path, save_text;
    std::string kill_saving;   // "state" or "last-sync": it SIGKILLs itself in that save
};

class ClientProcess {
public:
    explicit ClientProcess(const Device& d, const ClientOptions& options = {}) {
        nlohmann::json job = {{"api_base", d.context.api_base},
                              {"device_token", d.context.device_token},
                              {"notebook_root", d.context.notebook_root.string()},
                              {"state_file", d.context.state_file.string()},
                              {"device_name", d.context.device_name},
                              {"starter_hashes", d.context.starter_hashes},
                              {"key", hex_lower(std::span<const uint8_t>(d.key.bytes))}};
        if (options.kill_at_io_step > 0) job["kill_at_io_step"] = options.kill_at_io_step;
        if (!options.kill_at_step_name.empty()) job["kill_at_step_name"] = options.kill_at_step_name;
        if (!options.save_at_step.empty()) {
            job["save_at_step"] = options.save_at_step;
            job["save_path"] = options.save_path;
            job["save_text"] = options.save_text;
        }
        if (!options.kill_saving.empty()) job["kill_saving"] = options.kill_saving;
        job_ = job.dump();
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return;
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]), ::close(in[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // Nothing else of this process (the service's sockets, other pipes) reaches the run.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        std::fflush(stdout);
        char* argv[] = {const_cast<char*>(ORBELIN_SYNC_TEST_CLIENT), nullptr};
        pid_t pid = -1;
        const int rc = ::posix_spawn(&pid, ORBELIN_SYNC_TEST_CLIENT, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        if (rc != 0) {
            ::close(in[1]), ::close(out[0]);
            return;
        }
        pid_ = pid;
        to_child_ = in[1];
        from_child_ = out[0];
    }
    ~ClientProcess() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        if (to_child_ >= 0) ::close(to_child_);
        if (from_child_ >= 0) ::close(from_child_);
        wipe(job_);
    }
    ClientProcess(const ClientProcess&) = delete;
    ClientProcess& operator=(const ClientProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Hands the program its job: the run begins. False when it could not be sent.
    bool go() {
        if (to_child_ < 0) return false;
        // A program already gone is a false answer, not a SIGPIPE that ends the test.
        sigset_t pipe_signal, before;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
        size_t sent = 0;
        while (sent < job_.size()) {
            const ssize_t n = ::write(to_child_, job_.data() + sent, job_.size() - sent);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        const timespec now{0, 0};
        while (::sigtimedwait(&pipe_signal, nullptr, &now) > 0) {
        }
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
        ::close(to_child_);
        to_child_ = -1;
        const bool whole = sent == job_.size();
        wipe(job_);
        return whole;
    }
    // What the run printed ("ok" or "error: ..."), once it has ended, however long it takes:
    // a run that never ends is the watchdog's (test_watchdog.hpp), which kills it.
    std::string outcome() {
        std::string text;
        while (from_child_ >= 0) {
            char buf[4096];
            const ssize_t n = ::read(from_child_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
        }
        return text;
    }
    // Waits for the program to end; its wait status (-1 when it never started).
    int wait() {
        if (pid_ <= 0) return -1;
        if (!reaped_) {
            while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
            }
            reaped_ = true;
        }
        return status_;
    }

private:
    std::string job_;
    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    bool reaped_ = false;
    int status_ = -1;
};

// Devices A and B of one notebook on one fake service, their folders under `base`.
struct DevicesIn {
    explicit DevicesIn(const fs::path& base) : a{service, base, "A", key}, b{service, base, "B", key} {}
    FakeSyncService service;
    Key key = random_key();
    Device a;
    Device b;
    std::tuple<FakeSyncService&, Device&, Device&> parts() { return {service, a, b}; }
};

struct TempFolder {
    TempDir tmp;
};

// The same in a temporary folder of their own.
struct TwoDevices : TempFolder, DevicesIn {
    TwoDevices() : DevicesIn(tmp.path()) {}
};

// A pass run by hand against a device's context, with an in-memory state.
struct Pass {
    explicit Pass(Device& d)
        : client(sync_api_client(d.context.api_base, d.context.device_token)),
          engine{client, d.context, d.keys, [&d](const SyncState& s) { return save_state(d.context.state_file, s); }} {}
    SyncApiClient client;
    SyncEngine engine;
    SyncState state;
    SyncReport report;
};

inline size_t count_requests(const FakeSyncService& service, const std::string& method, const std::string& prefix) {
    size_t n = 0;
    for (const auto& r : service.requests()) {
        if (r.method == method && r.target.rfind(prefix, 0) == 0) ++n;
    }
    return n;
}

inline bool has_conflict_copy(const std::map<std::string, std::string>& files, const std::string& stem_and_label,
                              const std::string& content) {
    for (const auto& [path, text] : files) {
        if (path.rfind(stem_and_label, 0) == 0 && text == content) return true;
    }
    return false;
}

}  // namespace sync_test
