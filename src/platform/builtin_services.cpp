/*
 * Routes page calls named as plugin commands to the handler of their service, and gives those
 * handlers typed access to the call's arguments. A call is split into service and command, checked
 * against the grants, then dispatched by service name. Whatever no handler takes is answered here
 * with an error, so a recognised call is not left without a reply.
 */
#include "platform/builtin_services.hpp"

#include "platform/plugin_grants.hpp"
#include "platform/plugin_internal.hpp"
#include "platform/updater.hpp"
#include "platform/window_ops.hpp"

namespace orb::platform {

using nlohmann::json;

// The pointer refers into `args`, so it is valid only while those stay unchanged. A JSON null
// value is found, unlike a missing key.
const json* PluginCall::find(std::string_view key) const {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

Error PluginCall::bad_arg(std::string_view key, std::string_view cause) const {
    return err("invalid args `" + std::string(key) + "` for command `" + command + "`: " + std::string(cause));
}

Result<std::string> PluginCall::string(std::string_view key) const {
    const json* v = find(key);
    if (v == nullptr) return bad_arg(key, "command " + command + " missing required key " + std::string(key));
    if (!v->is_string()) return bad_arg(key, "expected a string");
    return v->get<std::string>();
}

// A missing key and an explicit null both give an empty optional; another type is an error rather
// than being ignored.
Result<std::optional<std::string>> PluginCall::optional_string(std::string_view key) const {
    const json* v = find(key);
    if (v == nullptr || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return bad_arg(key, "expected a string");
    return std::optional<std::string>(v->get<std::string>());
}

// Only a JSON true counts: 1, "true" and a missing key all read as false, without an error.
bool PluginCall::flag(std::string_view key) const {
    const json* v = find(key);
    return v != nullptr && v->is_boolean() && v->get<bool>();
}

// The updater reads `config_`, not the moved-from parameter, which works because `config_` is
// declared, and so initialised, before `updater_`.
BuiltinServices::BuiltinServices(ServicesConfig config, std::shared_ptr<WindowOps> window)
    : config_(std::move(config)), window_(std::move(window)), updater_(std::make_unique<Updater>(config_.updater)) {}

BuiltinServices::~BuiltinServices() = default;

bool BuiltinServices::handle(BridgeCall call, const BridgeReply& reply) {
    PluginCall pc;
    if (!split_plugin_command(call.cmd, pc.service, pc.command)) return false;
    pc.args = std::move(call.args);
    pc.reply = reply;
    // This must precede the dispatch, since the handlers start the work. A refusal returns true
    // because the call has been answered.
    if (!is_granted(pc.service, pc.command)) {
        pc.answer(err(not_allowed_text(pc.service, pc.command)));
        return true;
    }
    bool handled = false;
    const std::string& s = pc.service;
    if (s == "fs") handled = handle_fs(*this, pc);
    else if (s == "path") handled = handle_path(*this, pc);
    else if (s == "dialog") handled = handle_dialog(*this, pc);
    else if (s == "opener") handled = handle_opener(*this, pc);
    else if (s == "window") handled = handle_window(*this, pc);
    else if (s == "webview") handled = handle_webview(*this, pc);
    else if (s == "app") handled = handle_app(*this, pc);
    else if (s == "event") handled = handle_event(*this, pc);
    else if (s == "process") handled = handle_process(*this, pc);
    else if (s == "updater") handled = handle_updater(*this, pc);
    else if (s == "resources") handled = handle_resources(*this, pc);
    else if (s == "http") handled = handle_http(*this, pc);
    // Reached for a granted service without a branch above, or when a handler returns false. Such
    // a handler must not have replied, and must leave `pc` intact for this answer.
    if (!handled) {
        pc.answer(err("Command plugin:" + pc.service + "|" + pc.command + " is not supported in this build."));
    }
    return true;
}

}  // namespace orb::platform
