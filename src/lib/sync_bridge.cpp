#include "lib/sync_bridge.hpp"

#include "lib/commands.hpp"
#include "sync/commands.hpp"

namespace orb::lib {

namespace {
// Until the sync engine is built, every sync command answers this.
SyncAnswer unavailable() { return err("sync is not available yet"); }
}  // namespace

Result<sync::SyncArgs> read_sync_command_args(const nlohmann::json& value) { return sync::read_sync_args(value); }

SyncAnswer sync_now(AppHandle&, sync::SyncRuntime& runtime, const sync::SyncArgs& args) {
    auto report = sync::sync_now(runtime, args);
    if (!report) return err(report.error());
    return sync::to_json_value(*report);
}
SyncAnswer sync_status(AppHandle&, sync::SyncRuntime&) { return unavailable(); }
SyncAnswer sync_enable(AppHandle&, sync::SyncRuntime&, const sync::SyncArgs&) { return unavailable(); }
SyncAnswer sync_disable(AppHandle&, sync::SyncRuntime&) { return unavailable(); }
SyncAnswer sync_ack_recovery(AppHandle&) { return unavailable(); }
SyncAnswer sync_regenerate_recovery(AppHandle&, sync::SyncRuntime&, const sync::SyncArgs&) { return unavailable(); }
SyncAnswer sync_restore_with_code(AppHandle&, sync::SyncRuntime&, const sync::SyncArgs&, const std::string&) {
    return unavailable();
}
SyncAnswer sync_join_with_code(AppHandle&, sync::SyncRuntime&, const sync::SyncArgs&, const std::string&) {
    return unavailable();
}
SyncAnswer sync_add_device_begin(sync::SyncRuntime&, const sync::SyncArgs&) { return unavailable(); }
SyncAnswer sync_add_device_poll(sync::SyncRuntime&, const sync::SyncArgs&) { return unavailable(); }
SyncAnswer sync_add_device_grant(sync::SyncRuntime&, const sync::SyncArgs&) { return unavailable(); }
SyncAnswer sync_add_device_cancel(sync::SyncRuntime&) { return unavailable(); }
SyncAnswer sync_roster(sync::SyncRuntime&, const sync::SyncArgs&) { return unavailable(); }
SyncAnswer sync_roster_record_self(sync::SyncRuntime&, const sync::SyncArgs&) { return unavailable(); }
SyncAnswer sync_roster_forget(sync::SyncRuntime&, const sync::SyncArgs&, const std::string&) { return unavailable(); }

}  // namespace orb::lib
