// The in-memory state that the sync commands share.
//
// One `SyncRuntime` is made at start-up, before the command dispatcher is installed, and
// lives until the process ends. Its three locks each admit one holder at a time; creating it
// touches neither the disk, the credential store nor the network.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace orb::sync {

// A value that is only reached while its lock is held.
template <typename T>
class Guarded {
public:
    Guarded() = default;
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // Runs `f(value)` with the lock held and gives its result.
    template <typename F>
    decltype(auto) with(F&& f) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(value_);
    }

private:
    std::mutex mutex_;
    T value_{};
};

using NotebookKey = std::array<std::uint8_t, 32>;

// The add-a-device enrollment in progress; defined with the add-a-device commands.
struct PendingEnrollment;

struct SyncRuntime {
    // Taken by `sync_now` for one whole run; guards no data.
    std::mutex sync_lock;
    // The one enrollment this device is running, if any.
    Guarded<std::shared_ptr<PendingEnrollment>> pending_enrollment;
    // The notebook key after its first lookup.
    Guarded<std::optional<NotebookKey>> cached_key;
};

}  // namespace orb::sync
