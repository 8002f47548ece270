// The sync setup commands: status, turning sync on and off, the recovery code, restoring a
// device with the recovery code and joining one with a pairing code; and the roster commands.
//
// Each command takes the `SyncRuntime` (its key cache) and the `SyncDevice` it runs on: the
// credential store, the application data folder and, for the join's wait, the sleeper. The
// command bridge passes the process-wide store and the program's data folder; tests give each
// simulated device its own.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/credential_store.hpp"
#include "platform/result.hpp"
#include "sync/bytes.hpp"
#include "sync/commands.hpp"
#include "sync/mod.hpp"
#include "sync/records.hpp"

namespace orb::sync {

inline constexpr const char* kAccountAlreadySyncsText =
    "This account already syncs a notebook from another device. Open Settings there, choose \"Add a device\", "
    "and enter the code here.";
inline constexpr const char* kNothingToRestoreText =
    "This account has never enabled sync, so there is nothing to restore.";
inline constexpr const char* kJoinCodeNotFoundText =
    "code not found or expired \xE2\x80\x94 mint a fresh one on your other device";
inline constexpr const char* kJoinTimedOutText = "approval timed out \xE2\x80\x94 try again with a fresh code";
inline constexpr const char* kBadGrantKeyText = "bad notebook key in grant";
inline constexpr const char* kForgetSelfText = "that's this device \xE2\x80\x94 turn sync off here instead";

// The join asks for the grant this many times, waiting this long before each request.
inline constexpr int kJoinGrantPolls = 200;
inline constexpr std::chrono::milliseconds kJoinGrantInterval{3000};

using Sleeper = std::function<void(std::chrono::milliseconds)>;

// What a sync command reaches on the device it runs on, besides the runtime.
struct SyncDevice {
    platform::CredentialStore* store = nullptr;  // null: the process-wide store
    std::filesystem::path data_dir;              // the application data folder; empty: unknown
    Sleeper sleep;                               // empty: the thread sleeps

    platform::CredentialStore& credentials() const;
    // data_dir / "sync-state.json", or "unknown path".
    Result<std::filesystem::path> state_file() const;
    void pause(std::chrono::milliseconds d) const;
};

// The running program's device: the process-wide store and the application data folder.
SyncDevice process_device();

// --- setup -----------------------------------------------------------------

Result<SyncStatus> sync_status(SyncRuntime& runtime, const SyncDevice& device);
// Turns sync on for the first device of an account; gives the new recovery code.
Result<std::string> sync_enable(SyncRuntime& runtime, const SyncDevice& device, const SyncArgs& args);
// Replaces the escrow with one under a fresh code; gives the new code.
Result<std::string> sync_regenerate_recovery(SyncRuntime& runtime, const SyncDevice& device, const SyncArgs& args);
Status sync_ack_recovery(const SyncDevice& device);
Status sync_disable(SyncRuntime& runtime, const SyncDevice& device);

// --- restoring and joining --------------------------------------------------

Status sync_restore_with_code(SyncRuntime& runtime, const SyncDevice& device, const SyncArgs& args,
                              std::string_view code);
// Posts the sealed request and waits (up to kJoinGrantPolls × kJoinGrantInterval, through
// device.sleep) for the other device's grant.
Status sync_join_with_code(SyncRuntime& runtime, const SyncDevice& device, const SyncArgs& args,
                           std::string_view code);

// --- roster commands ------------------------------------------------------------

// The roster with this device's public key; records this device first when it is missing.
Result<RosterSnapshot> sync_roster(SyncRuntime& runtime, const SyncDevice& device, const SyncArgs& args);
Status sync_roster_record_self(SyncRuntime& runtime, const SyncDevice& device, const SyncArgs& args);
// True when an entry was removed.
Result<bool> sync_roster_forget(SyncRuntime& runtime, const SyncDevice& device, const SyncArgs& args,
                                std::string_view pubkey);

}  // namespace orb::sync
