/*
 * Adapts the sync engine's functions to the answer type of the command bridge. Each command calls
 * its engine function, adding a device description where that function takes one, and converts the
 * result. Errors pass through with their text unchanged, while success becomes null, a string, a
 * record or another plain JSON value. The small helpers in the unnamed namespace hold the common
 * conversions, so most commands are a single line. No state is kept here: the runtime belongs to
 * the caller and is passed by reference.
 */
#include "lib/sync_bridge.hpp"

#include "lib/commands.hpp"
#include "sync/add_device.hpp"
#include "sync/commands.hpp"
#include "sync/setup_commands.hpp"

namespace orb::lib {

// The reader called is the one in the sync namespace, which produces the engine's own SyncArgs
// type.
Result<sync::SyncArgs> read_sync_command_args(const nlohmann::json& value) { return sync::read_sync_args(value); }

// The engine function takes no device here, and the app handle is unused.
SyncAnswer sync_now(AppHandle&, sync::SyncRuntime& runtime, const sync::SyncArgs& args) {
    auto report = sync::sync_now(runtime, args);
    if (!report) return err(report.error());
    return sync::to_json_value(*report);
}

// --- setup, restore and join, roster and add-a-device commands -------------------

namespace {
// The device the bridge's commands run on: the process-wide credential store and the
// program's application data folder.
sync::SyncDevice bridge_device(const AppHandle& app) {
    // Only the data folder is set from the app; the other fields keep their defaults.
    sync::SyncDevice device;
    device.data_dir = app.data_dir;
    return device;
}
// Serves the commands that receive no app handle and so have no data folder to pass on.
sync::SyncDevice bridge_device() { return sync::process_device(); }

// For commands with nothing to return: success is JSON null. The parentheses matter, since braces
// around a value can make nlohmann::json build a one-element array.
SyncAnswer null_or_error(const Status& s) {
    if (!s) return err(s.error());
    return nlohmann::ordered_json(nullptr);
}
// T needs a to_json_value overload in the sync namespace, so a new record type must bring one.
template <typename T>
SyncAnswer record_or_error(const Result<T>& r) {
    if (!r) return err(r.error());
    return sync::to_json_value(*r);
}
// The engine's string becomes a JSON string, not a parsed document.
SyncAnswer text_or_error(const Result<std::string>& r) {
    if (!r) return err(r.error());
    return nlohmann::ordered_json(*r);
}
}  // namespace

SyncAnswer sync_status(AppHandle& app, sync::SyncRuntime& runtime) {
    return record_or_error(sync::sync_status(runtime, bridge_device(app)));
}
// Success carries text from the engine back to the page, unlike sync_disable, which answers null.
SyncAnswer sync_enable(AppHandle& app, sync::SyncRuntime& runtime, const sync::SyncArgs& args) {
    return text_or_error(sync::sync_enable(runtime, bridge_device(app), args));
}
SyncAnswer sync_disable(AppHandle& app, sync::SyncRuntime& runtime) {
    return null_or_error(sync::sync_disable(runtime, bridge_device(app)));
}
// Needs only the device, so it takes no runtime.
SyncAnswer sync_ack_recovery(AppHandle& app) { return null_or_error(sync::sync_ack_recovery(bridge_device(app))); }
SyncAnswer sync_regenerate_recovery(AppHandle& app, sync::SyncRuntime& runtime, const sync::SyncArgs& args) {
    return text_or_error(sync::sync_regenerate_recovery(runtime, bridge_device(app), args));
}
// The code travels beside the args record, not inside it, and reaches the engine unaltered.
SyncAnswer sync_restore_with_code(AppHandle& app, sync::SyncRuntime& runtime, const sync::SyncArgs& args,
                                  const std::string& code) {
    return null_or_error(sync::sync_restore_with_code(runtime, bridge_device(app), args, code));
}
SyncAnswer sync_join_with_code(AppHandle& app, sync::SyncRuntime& runtime, const sync::SyncArgs& args,
                               const std::string& code) {
    return null_or_error(sync::sync_join_with_code(runtime, bridge_device(app), args, code));
}
SyncAnswer sync_add_device_begin(sync::SyncRuntime& runtime, const sync::SyncArgs& args) {
    return text_or_error(sync::sync_add_device_begin(runtime, bridge_device(), args));
}
// There are three outcomes: an error, null while the engine has no value to give, or a record. The
// double dereference opens the Result first and then the optional, so both checks must come before
// it.
SyncAnswer sync_add_device_poll(sync::SyncRuntime& runtime, const sync::SyncArgs& args) {
    auto polled = sync::sync_add_device_poll(runtime, args);
    if (!polled) return err(polled.error());
    if (!polled->has_value()) return nlohmann::ordered_json(nullptr);
    return sync::to_json_value(**polled);
}
SyncAnswer sync_add_device_grant(sync::SyncRuntime& runtime, const sync::SyncArgs& args) {
    return null_or_error(sync::sync_add_device_grant(runtime, bridge_device(), args));
}
// The engine call's outcome is not examined, so the answer is null in every case.
SyncAnswer sync_add_device_cancel(sync::SyncRuntime& runtime) {
    sync::sync_add_device_cancel(runtime);
    return nlohmann::ordered_json(nullptr);
}
SyncAnswer sync_roster(sync::SyncRuntime& runtime, const sync::SyncArgs& args) {
    return record_or_error(sync::sync_roster(runtime, bridge_device(), args));
}
SyncAnswer sync_roster_record_self(sync::SyncRuntime& runtime, const sync::SyncArgs& args) {
    return null_or_error(sync::sync_roster_record_self(runtime, bridge_device(), args));
}
// The engine's success value is passed on as it is, so the page can tell its outcomes apart
// without an error.
SyncAnswer sync_roster_forget(sync::SyncRuntime& runtime, const sync::SyncArgs& args, const std::string& pubkey) {
    auto removed = sync::sync_roster_forget(runtime, bridge_device(), args, pubkey);
    if (!removed) return err(removed.error());
    return nlohmann::ordered_json(*removed);
}

}  // namespace orb::lib
