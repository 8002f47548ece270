// The bodies of the 15 sync commands as the command bridge calls them, after it has read
// their arguments. This is the one place that connects the bridge to the sync engine.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "sync/records.hpp"
#include "platform/result.hpp"
#include "sync/mod.hpp"

namespace orb::lib {

struct AppHandle;

using SyncAnswer = Result<nlohmann::ordered_json>;

// The sync commands' `args` reader (its error texts carry no prefix).
Result<sync::SyncArgs> read_sync_command_args(const nlohmann::json& value);

SyncAnswer sync_now(AppHandle& app, sync::SyncRuntime& runtime, const sync::SyncArgs& args);
SyncAnswer sync_status(AppHandle& app, sync::SyncRuntime& runtime);
SyncAnswer sync_enable(AppHandle& app, sync::SyncRuntime& runtime, const sync::SyncArgs& args);
SyncAnswer sync_disable(AppHandle& app, sync::SyncRuntime& runtime);
SyncAnswer sync_ack_recovery(AppHandle& app);
SyncAnswer sync_regenerate_recovery(AppHandle& app, sync::SyncRuntime& runtime, const sync::SyncArgs& args);
SyncAnswer sync_restore_with_code(AppHandle& app, sync::SyncRuntime& runtime, const sync::SyncArgs& args,
                                  const std::string& code);
SyncAnswer sync_join_with_code(AppHandle& app, sync::SyncRuntime& runtime, const sync::SyncArgs& args,
                               const std::string& code);
SyncAnswer sync_add_device_begin(sync::SyncRuntime& runtime, const sync::SyncArgs& args);
SyncAnswer sync_add_device_poll(sync::SyncRuntime& runtime, const sync::SyncArgs& args);
SyncAnswer sync_add_device_grant(sync::SyncRuntime& runtime, const sync::SyncArgs& args);
SyncAnswer sync_add_device_cancel(sync::SyncRuntime& runtime);
SyncAnswer sync_roster(sync::SyncRuntime& runtime, const sync::SyncArgs& args);
SyncAnswer sync_roster_record_self(sync::SyncRuntime& runtime, const sync::SyncArgs& args);
SyncAnswer sync_roster_forget(sync::SyncRuntime& runtime, const sync::SyncArgs& args, const std::string& pubkey);

}  // namespace orb::lib
