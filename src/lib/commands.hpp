// The command bridge: the fixed table of the 37 application commands and their dispatcher.
//
// A call is looked up by its exact name. Inline commands run on the caller's thread (the
// event loop) and answer before `invoke_handler` returns; task commands run on the worker
// pool; commands that wait on a child process run on the unbounded blocking pool. Each
// command reads its arguments in table order and stops at the first failure, with the
// bridge's argument error. Every call that `invoke_handler` accepts is answered exactly once.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/managed_state.hpp"
#include "platform/bridge.hpp"
#include "platform/builtin_services.hpp"

namespace orb::platform {
class App;
}  // namespace orb::platform

namespace orb::lib {

enum class OsKind { Macos, Windows, Other };

// What this build of the host can do; a constant of the build.
struct Capabilities {
    bool apple_sources = false;
    bool dictation = false;
    bool speech = true;
    bool sync = true;
    OsKind os = OsKind::Other;
};

const Capabilities& build_capabilities();
// {"appleSources":…,"dictation":…,"speech":…,"sync":…,"os":…} in this key order.
nlohmann::ordered_json capabilities_json(const Capabilities& caps);

// The application handle handed to the commands that declare `app`.
struct AppHandle {
    std::filesystem::path data_dir;  // settings.json, sync-state.json
    std::filesystem::path log_dir;   // orbelin.log
    // Sends an event to the page; does nothing without a window.
    std::function<void(const std::string& event, const nlohmann::json& payload)> emit;
};

// Everything the host supplies to the commands. Shared with running tasks, so it outlives
// every call.
struct CommandHost {
    AppHandle app;
    std::shared_ptr<DictationState> dictation;
    std::shared_ptr<SpeechState> speech;
    std::shared_ptr<sync::SyncRuntime> runtime;
};

// A host with the program's folders and fresh managed state (command-line tools, tests).
std::shared_ptr<CommandHost> make_standalone_host();

enum class Runs {
    Inline,    // on the event-loop thread, before the dispatcher returns
    Task,      // on the worker pool
    Blocking,  // on the blocking pool: waits on a child process, a lock held for a whole
               // sync run, or the network, so it never holds a worker
};

struct CommandInfo {
    std::string_view name;
    Runs runs;
};

// The 37 commands, in table order.
std::span<const CommandInfo> command_table();

// Dispatches one application command. Gives false, without using `reply`, when the name is
// not exactly one of the table's; otherwise answers exactly once and gives true.
bool invoke_handler(const std::shared_ptr<CommandHost>& host, platform::BridgeCall call,
                    platform::BridgeReply reply);

// "Command {name} not found"
std::string command_not_found(std::string_view name);

// The handler the transport installs: the application commands, then the built-in services
// ("plugin:<service>|<command>", checked against the grants of window "main"); any other name
// is answered with `command_not_found`.
platform::BridgeHandler make_bridge_handler(std::shared_ptr<CommandHost> host,
                                            std::shared_ptr<platform::BuiltinServices> services);

// The built-in services' settings of this build: names, version, updater endpoint and key.
platform::ServicesConfig services_config();

// The same for the running program: managed state from `app` (DictationState, SpeechState,
// SyncRuntime, created at start-up), the built-in services over its window "main".
platform::BridgeHandler make_bridge_handler(platform::App& app);

}  // namespace orb::lib
