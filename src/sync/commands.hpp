// The bodies of the sync commands. Each takes the shared `SyncRuntime` and the command's
// `SyncArgs` as the command bridge has read them, and answers with a record or one error text
// for the user.
#pragma once

#include <string>

#include "platform/credential_store.hpp"
#include "platform/result.hpp"
#include "sync/mod.hpp"
#include "sync/records.hpp"

namespace orb::sync {

inline constexpr const char* kSyncNotEnabledText = "sync is not enabled on this device";
inline constexpr const char* kSyncAlreadyEnabledText = "sync is already enabled on this device";

// ---------------------------------------------------------------------------
// Sync run
// ---------------------------------------------------------------------------

// Synchronises the notebook folder once. Without a notebook key it answers
// kSyncNotEnabledText at once, without waiting for a run in progress; otherwise it waits for
// the sync lock, so runs never overlap.
Result<SyncReport> sync_now(SyncRuntime& runtime, const SyncArgs& args,
                            platform::CredentialStore& store = platform::credential_store());

}  // namespace orb::sync
