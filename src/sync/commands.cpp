#include "sync/commands.hpp"

#include <mutex>

#include "sync/engine.hpp"
#include "sync/state.hpp"

namespace orb::sync {

// ---------------------------------------------------------------------------
// Sync run
// ---------------------------------------------------------------------------

Result<SyncReport> sync_now(SyncRuntime& runtime, const SyncArgs& args, platform::CredentialStore& store) {
    // Read before the key: turning sync off after this point moves it on.
    const uint64_t generation = key_generation(runtime);
    auto key = cached_notebook_key(runtime, store);
    if (!key) return err(key.error());
    if (!key->has_value()) return err(kSyncNotEnabledText);

    std::lock_guard run_lock(runtime.sync_lock);
    auto context = sync_context(args);
    if (!context) return err(context.error());
    const std::filesystem::path state_file = context->state_file;
    // Once sync was turned off (or the key replaced) the run no longer writes the state file.
    StateSaver save = [&runtime, generation, state_file](const SyncState& state) -> Status {
        return runtime.key_generation.with([&](uint64_t& current) -> Status {
            if (current != generation) return {};
            return save_run_state(state_file, state);
        });
    };
    StampSaver save_stamp = [&runtime, generation, state_file](uint64_t last_sync_ms) -> Status {
        return runtime.key_generation.with([&](uint64_t& current) -> Status {
            if (current != generation) return {};
            return save_last_sync(state_file, last_sync_ms);
        });
    };
    return run_sync(*context, **key, std::move(save), std::move(save_stamp));
}

}  // namespace orb::sync
