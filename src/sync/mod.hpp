// The in-memory state that the sync commands share.
//
// One `SyncRuntime` is made at start-up, before the command dispatcher is installed, and
// lives until the process ends. Its three locks each admit one holder at a time; creating it
// touches neither the disk, the credential store nor the network.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/credential_store.hpp"
#include "platform/result.hpp"
#include "sync/bytes.hpp"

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

// The 32-byte notebook key; wiped when dropped.
using NotebookKey = Key;

// The add-a-device enrollment in progress; defined with the add-a-device commands.
struct PendingEnrollment;

struct SyncRuntime {
    // Taken by `sync_now` for one whole run; guards no data.
    std::mutex sync_lock;
    // The one enrollment this device is running, if any.
    Guarded<std::shared_ptr<PendingEnrollment>> pending_enrollment;
    // The notebook key after its first lookup.
    Guarded<std::optional<NotebookKey>> cached_key;
    // Moves on whenever the cached key is replaced (sync turned off, on, restored or joined).
    // A sync run remembers the value it started with and saves the state file only while it
    // is unchanged, so a run that was under way when sync was turned off cannot write the
    // state file back. Its lock is held only for the comparison and that one save.
    Guarded<uint64_t> key_generation;
};

// The notebook key: the cached one, else the credential store's "notebook-key" (cached when
// found). Nothing when the store has none; the store's error text when it cannot be asked
// (the cache stays as it was).
Result<std::optional<NotebookKey>> cached_notebook_key(SyncRuntime& runtime,
                                                       platform::CredentialStore& store = platform::credential_store());

// Replaces the cached key (nothing empties the cache) and moves the key generation on.
// Turning sync off calls it with nothing after deleting the keys and before deleting the
// state file.
void set_cached_notebook_key(SyncRuntime& runtime, std::optional<NotebookKey> key);

// The current key generation.
uint64_t key_generation(SyncRuntime& runtime);

}  // namespace orb::sync
