/*
 * Serves the notebook key from memory after the first successful lookup, and counts replacements
 * so that a caller can notice one.
 */
#include "sync/mod.hpp"

#include "sync/keys.hpp"

namespace orb::sync {

Result<std::optional<NotebookKey>> cached_notebook_key(SyncRuntime& runtime, platform::CredentialStore& store) {
    return runtime.cached_key.with([&](std::optional<NotebookKey>& cached) -> Result<std::optional<NotebookKey>> {
        if (cached) return cached;
        auto loaded = load_key(kNotebookKeyAccount, store);
        if (!loaded) return err(loaded.error());
        // When the store has no key this leaves the cache empty, so the next call asks the store
        // again.
        cached = *loaded;
        return cached;
    });
}

void set_cached_notebook_key(SyncRuntime& runtime, std::optional<NotebookKey> key) {
    runtime.cached_key.with([&](std::optional<NotebookKey>& cached) { cached = std::move(key); });
    // Moves on at each call, even one that sets the same key or nothing.
    runtime.key_generation.with([](uint64_t& generation) { ++generation; });
}

uint64_t key_generation(SyncRuntime& runtime) {
    return runtime.key_generation.with([](uint64_t& generation) { return generation; });
}

}  // namespace orb::sync
