/*
 * Routes each call from the page to a table entry, a built-in service or a not-found answer.
 * `find_command` picks the entry, `invoke_handler` runs it on the calling thread or posts it to a
 * pool, and `run_command` builds the CommandArgs, calls the body and turns its Answer into a
 * reply. Bodies take their state from the shared CommandHost, which a posted job keeps alive until
 * it ends.
 */
#include "lib/commands.hpp"

#include <array>
#include <exception>
#include <utility>

#include "lib/command_args.hpp"
#include "lib/desktop_bridge.hpp"
#include "lib/sync_bridge.hpp"
#include "platform/app.hpp"
#include "platform/builtin_services.hpp"
#include "platform/folders.hpp"
#include "platform/task_pool.hpp"
#include "platform/window_ops.hpp"

#ifndef ORBELIN_VERSION
// Used when the build defines no version. As a define in a source file, it does not reach other
// sources that use the same macro.
#define ORBELIN_VERSION "0.0.0"
#endif
#ifndef ORBELIN_UPDATER_ENDPOINT
#define ORBELIN_UPDATER_ENDPOINT ""
#endif
#ifndef ORBELIN_UPDATER_PUBKEY
#define ORBELIN_UPDATER_PUBKEY ""
#endif

namespace orb::lib {

using nlohmann::ordered_json;

// One object built on first use, with the default member values of Capabilities; the reference
// stays valid until the process ends.
const Capabilities& build_capabilities() {
    static const Capabilities caps{};  // no apple sources, no dictation, speech, sync, "other"
    return caps;
}

// ordered_json keeps insertion order, so the order of these assignments is the key order of the
// output. Plain json would sort the keys by name.
ordered_json capabilities_json(const Capabilities& caps) {
    const char* os = caps.os == OsKind::Macos ? "macos" : caps.os == OsKind::Windows ? "windows" : "other";
    ordered_json j = ordered_json::object();
    j["appleSources"] = caps.apple_sources;
    j["dictation"] = caps.dictation;
    j["speech"] = caps.speech;
    j["sync"] = caps.sync;
    j["os"] = os;
    return j;
}

std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

std::shared_ptr<CommandHost> make_standalone_host() {
    auto host = std::make_shared<CommandHost>();
    host->app.data_dir = platform::app_data_dir();
    host->app.log_dir = platform::app_log_dir();
    // A callable that does nothing, because calling an empty std::function throws.
    host->app.emit = [](const std::string&, const nlohmann::json&) {};
    host->dictation = std::make_shared<DictationState>();
    host->speech = std::make_shared<SpeechState>();
    host->runtime = std::make_shared<sync::SyncRuntime>();
    return host;
}

namespace {

using Body = Answer (*)(CommandHost&, const CommandArgs&);

// The body is a plain function pointer, so the lambdas of the table can't capture anything; what
// they need must come through the host or the arguments.
struct Command {
    CommandInfo info;
    Body body;
};

// Reads one argument or returns its error from the enclosing body.
#define ORB_ARG(var, expr)                                  \
    auto var##_read = (expr);                               \
    if (!var##_read) return err(var##_read.error());        \
    auto& var = *var##_read

// Reads the nested object under the key "args" that most sync commands take. A cause from
// `read_sync_command_args` gets the same prefix as other argument errors, with "args" as the key
// even when the fault lies in a field inside it.
Result<sync::SyncArgs> sync_args(const CommandArgs& a) {
    const nlohmann::json* v = a.find("args");
    if (v == nullptr) return a.missing("args");
    auto r = read_sync_command_args(*v);
    if (!r) return a.fail("args", r.error());
    return std::move(r).value();
}

// The command table. Arguments are read in the order listed; handles come from the host.
const std::array<Command, 37> kCommands = {{
    {{"append_log", Runs::Inline}, [](CommandHost& h, const CommandArgs& a) -> Answer {
         // ORB_ARG makes `timestamp` a reference into the local `timestamp_read`, so the value
         // lives until the body returns. With both `timestamp` and `level` missing, the error
         // names `timestamp`.
         ORB_ARG(timestamp, a.string("timestamp"));
         ORB_ARG(level, a.string("level"));
         ORB_ARG(message, a.string("message"));
         return append_log(h.app, timestamp, level, message);
     }},
    {{"get_capabilities", Runs::Inline},
     [](CommandHost&, const CommandArgs&) -> Answer { return capabilities_json(build_capabilities()); }},
    {{"audio_status", Runs::Inline}, [](CommandHost&, const CommandArgs&) { return audio_status(); }},
    {{"mic_check", Runs::Task}, [](CommandHost&, const CommandArgs&) { return mic_check(); }},
    {{"default_device_name", Runs::Inline}, [](CommandHost&, const CommandArgs&) { return default_device_name(); }},
    {{"list_voices", Runs::Inline}, [](CommandHost&, const CommandArgs&) { return list_voices(); }},
    {{"speak_text", Runs::Task}, [](CommandHost& h, const CommandArgs& a) -> Answer {
         ORB_ARG(text, a.string("text"));
         ORB_ARG(voice_id, a.optional_string("voiceId"));
         // The `lib::` qualifier turns off argument-dependent lookup, so the call can't pick up a
         // function of the same name from the namespace of its argument's type.
         return lib::speak_text(*h.speech, text, voice_id);
     }},
    {{"is_speaking", Runs::Inline}, [](CommandHost& h, const CommandArgs&) { return lib::is_speaking(*h.speech); }},
    {{"stop_speaking", Runs::Inline}, [](CommandHost& h, const CommandArgs&) { return lib::stop_speaking(*h.speech); }},
    {{"start_dictation", Runs::Inline}, [](CommandHost&, const CommandArgs&) { return start_dictation(); }},
    {{"stop_dictation", Runs::Inline}, [](CommandHost&, const CommandArgs&) { return stop_dictation(); }},
    {{"canonicalize_path", Runs::Task}, [](CommandHost&, const CommandArgs& a) -> Answer {
         ORB_ARG(path, a.string("path"));
         return canonicalize_path(path);
     }},
    {{"read_local_file", Runs::Task}, [](CommandHost&, const CommandArgs& a) -> Answer {
         ORB_ARG(path, a.string("path"));
         return read_local_file(path);
     }},
    {{"get_calendar_events", Runs::Task}, [](CommandHost&, const CommandArgs& a) -> Answer {
         // Values outside 0 to 255 are refused here: 256 ends in an argument error and the
         // calendar is not queried.
         ORB_ARG(days, a.small_uint("days"));
         return get_calendar_events(days);
     }},
    {{"get_reminders", Runs::Task}, [](CommandHost&, const CommandArgs&) { return get_reminders(); }},
    {{"create_calendar_event", Runs::Task}, [](CommandHost&, const CommandArgs& a) -> Answer {
         ORB_ARG(title, a.string("title"));
         ORB_ARG(start, a.string("start"));
         ORB_ARG(end, a.string("end"));
         // An absent or null calendar reaches the service as an empty optional, whereas title,
         // start and end must be strings.
         ORB_ARG(calendar, a.optional_string("calendar"));
         return create_calendar_event(title, start, end, calendar);
     }},
    {{"create_reminder", Runs::Task}, [](CommandHost&, const CommandArgs& a) -> Answer {
         ORB_ARG(title, a.string("title"));
         ORB_ARG(due, a.optional_string("due"));
         return create_reminder(title, due);
     }},
    {{"read_secret", Runs::Task}, [](CommandHost&, const CommandArgs& a) -> Answer {
         ORB_ARG(name, a.string("name"));
         return read_secret(name);
     }},
    {{"write_secret", Runs::Task}, [](CommandHost&, const CommandArgs& a) -> Answer {
         ORB_ARG(name, a.string("name"));
         ORB_ARG(value, a.string("value"));
         return write_secret(name, value);
     }},
    {{"delete_secret", Runs::Task}, [](CommandHost&, const CommandArgs& a) -> Answer {
         ORB_ARG(name, a.string("name"));
         return delete_secret(name);
     }},
    {{"get_github_issues", Runs::Blocking}, [](CommandHost&, const CommandArgs& a) -> Answer {
         ORB_ARG(repo, a.string("repo"));
         return get_github_issues(repo);
     }},
    {{"create_github_issue", Runs::Blocking}, [](CommandHost&, const CommandArgs& a) -> Answer {
         ORB_ARG(repo, a.string("repo"));
         ORB_ARG(title, a.string("title"));
         ORB_ARG(body, a.string("body"));
         // The key is required even when there are no labels: an empty array is accepted, an
         // omitted key is an error.
         ORB_ARG(labels, a.string_list("labels"));
         return create_github_issue(repo, title, body, labels);
     }},
    // Sync commands wait on the network and on the sync lock for a whole run, so they run on
    // the blocking pool, where a waiting command never holds up other tasks.
    {{"sync_now", Runs::Blocking}, [](CommandHost& h, const CommandArgs& a) -> Answer {
         ORB_ARG(args, sync_args(a));
         return sync_now(h.app, *h.runtime, args);
     }},
    {{"sync_status", Runs::Blocking},
     [](CommandHost& h, const CommandArgs&) { return sync_status(h.app, *h.runtime); }},
    {{"sync_enable", Runs::Blocking}, [](CommandHost& h, const CommandArgs& a) -> Answer {
         ORB_ARG(args, sync_args(a));
         return sync_enable(h.app, *h.runtime, args);
     }},
    {{"sync_disable", Runs::Blocking},
     [](CommandHost& h, const CommandArgs&) { return sync_disable(h.app, *h.runtime); }},
    {{"sync_ack_recovery", Runs::Blocking}, [](CommandHost& h, const CommandArgs&) { return sync_ack_recovery(h.app); }},
    {{"sync_regenerate_recovery", Runs::Blocking}, [](CommandHost& h, const CommandArgs& a) -> Answer {
         ORB_ARG(args, sync_args(a));
         return sync_regenerate_recovery(h.app, *h.runtime, args);
     }},
    {{"sync_restore_with_code", Runs::Blocking}, [](CommandHost& h, const CommandArgs& a) -> Answer {
         ORB_ARG(args, sync_args(a));
         // Read after `args`, so when both are bad the page sees the error for `args`.
         ORB_ARG(code, a.string("code"));
         return sync_restore_with_code(h.app, *h.runtime, args, code);
     }},
    {{"sync_join_with_code", Runs::Blocking}, [](CommandHost& h, const CommandArgs& a) -> Answer {
         ORB_ARG(args, sync_args(a));
         ORB_ARG(code, a.string("code"));
         return sync_join_with_code(h.app, *h.runtime, args, code);
     }},
    {{"sync_add_device_begin", Runs::Blocking}, [](CommandHost& h, const CommandArgs& a) -> Answer {
         ORB_ARG(args, sync_args(a));
         // The device and roster commands get the runtime without the AppHandle, so they are
         // handed neither the data folder nor `emit`.
         return sync_add_device_begin(*h.runtime, args);
     }},
    {{"sync_add_device_poll", Runs::Blocking}, [](CommandHost& h, const CommandArgs& a) -> Answer {
         ORB_ARG(args, sync_args(a));
         return sync_add_device_poll(*h.runtime, args);
     }},
    {{"sync_add_device_grant", Runs::Blocking}, [](CommandHost& h, const CommandArgs& a) -> Answer {
         ORB_ARG(args, sync_args(a));
         return sync_add_device_grant(*h.runtime, args);
     }},
    {{"sync_add_device_cancel", Runs::Blocking},
     [](CommandHost& h, const CommandArgs&) { return sync_add_device_cancel(*h.runtime); }},
    {{"sync_roster", Runs::Blocking}, [](CommandHost& h, const CommandArgs& a) -> Answer {
         ORB_ARG(args, sync_args(a));
         return sync_roster(*h.runtime, args);
     }},
    {{"sync_roster_record_self", Runs::Blocking}, [](CommandHost& h, const CommandArgs& a) -> Answer {
         ORB_ARG(args, sync_args(a));
         return sync_roster_record_self(*h.runtime, args);
     }},
    {{"sync_roster_forget", Runs::Blocking}, [](CommandHost& h, const CommandArgs& a) -> Answer {
         ORB_ARG(args, sync_args(a));
         ORB_ARG(pubkey, a.string("pubkey"));
         return sync_roster_forget(*h.runtime, args, pubkey);
     }},
}};

#undef ORB_ARG

// Copies the name and run mode out of the table so that callers of `command_table` don't see the
// bodies. It must stay below kCommands, since objects in one source file are initialised in order
// of definition. A new command means raising 37 in both arrays: too many entries won't compile,
// while too few leave an empty entry at the end.
const std::array<CommandInfo, 37> kInfos = [] {
    std::array<CommandInfo, 37> out{};
    for (std::size_t i = 0; i < kCommands.size(); ++i) out[i] = kCommands[i].info;
    return out;
}();

// Gives a pointer into the static table, valid until the process ends, so a posted job may keep
// it. The match is exact and case-sensitive. A new command with a name shorter than 8 or longer
// than 24 characters needs wider bounds here, or it will not be found.
const Command* find_command(std::string_view name) {
    // Every name of the table has 8 to 24 characters.
    if (name.size() < 8 || name.size() > 24) return nullptr;
    for (const auto& c : kCommands) {
        if (c.info.name.size() == name.size() && c.info.name == name) return &c;
    }
    return nullptr;
}

// Catches what a body throws, so a failing command still gets an answer and no exception from it
// reaches the event loop or a pool thread.
void run_command(const Command& c, CommandHost& host, const nlohmann::json& payload,
                 const platform::BridgeReply& reply) {
    Answer answer = err("internal error");
    try {
        // Holds a reference to `payload`, which the caller keeps alive for the length of this
        // call.
        const CommandArgs args(c.info.name, payload);
        answer = c.body(host, args);
    } catch (const std::exception& e) {
        answer = err(std::string("internal error: ") + e.what());
    } catch (...) {
        answer = err("internal error");
    }
    // The reply is sent outside the try block: if `reply` itself threw inside it, the handlers
    // would lead to a second answer. A failure goes out as a JSON string holding the error text.
    if (answer.ok()) {
        reply(true, std::move(answer).value());
    } else {
        reply(false, ordered_json(answer.error()));
    }
}

}  // namespace

std::span<const CommandInfo> command_table() { return kInfos; }

// Both `call` and `reply` are taken by value so that they can be moved into a job that outlives
// this function.
bool invoke_handler(const std::shared_ptr<CommandHost>& host, platform::BridgeCall call,
                    platform::BridgeReply reply) {
    const Command* c = find_command(call.cmd);
    if (c == nullptr) return false;
    if (c->info.runs == Runs::Inline) {
        run_command(*c, *host, call.args, reply);
        return true;
    }
    // The job owns all it touches: the arguments and the reply are moved in, the host is held by a
    // copied shared_ptr, and `c` points into the static table. Capturing by reference would
    // dangle, because this function returns before the job has to run.
    auto job = [c, host, args = std::move(call.args), reply = std::move(reply)] {
        run_command(*c, *host, args, reply);
    };
    // Task commands share the worker pool; Blocking ones go to the other pool, so their long waits
    // don't take up a worker.
    if (c->info.runs == Runs::Task) {
        platform::worker_pool().post(std::move(job));
    } else {
        platform::blocking_pool().post(std::move(job));
    }
    return true;
}

platform::BridgeHandler make_bridge_handler(std::shared_ptr<CommandHost> host,
                                            std::shared_ptr<platform::BuiltinServices> services) {
    return [host = std::move(host), services = std::move(services)](platform::BridgeCall call,
                                                                     platform::BridgeReply reply) {
        // The name is checked before the call is moved. `invoke_handler` takes the call by value,
        // so trying it first and falling back on false would leave nothing to hand to the
        // services.
        if (find_command(call.cmd) != nullptr) {
            invoke_handler(host, std::move(call), reply);
            return;
        }
        // Copied because the call is moved into `handle` on the next line, and the not-found text
        // still needs the name.
        const std::string name = call.cmd;
        // `services` may be null, in which case a name outside the table goes straight to the
        // not-found answer.
        if (services && services->handle(std::move(call), reply)) return;
        reply(false, ordered_json(command_not_found(name)));
    };
}

// The package version and the updater's current version come from the same macro, so the updater
// compares against the version the program reports.
platform::ServicesConfig services_config() {
    platform::ServicesConfig cfg;
    cfg.product_name = "Orbelin";
    cfg.identifier = platform::kAppIdentifier;
    cfg.version = ORBELIN_VERSION;
    cfg.updater.endpoint = ORBELIN_UPDATER_ENDPOINT;
    cfg.updater.pubkey = ORBELIN_UPDATER_PUBKEY;
    cfg.updater.current_version = ORBELIN_VERSION;
    return cfg;
}

platform::BridgeHandler make_bridge_handler(platform::App& app) {
    auto host = std::make_shared<CommandHost>();
    host->app.data_dir = platform::app_data_dir();
    host->app.log_dir = platform::app_log_dir();
    // Captures `app` by reference, so the App must outlive the handler and any job that still
    // holds the host.
    host->app.emit = [&app](const std::string& event, const nlohmann::json& payload) { app.emit(event, payload); };
    // Wraps a state owned by the App in a shared_ptr with an empty deleter, so dropping the host
    // does not free it. Where the App has no state of a type, the lines below create a fresh one
    // that the host owns.
    auto borrow = [](auto* p) { return std::shared_ptr<std::remove_pointer_t<decltype(p)>>(p, [](auto*) {}); };
    // The states are owned by the application and live until the process ends.
    host->dictation = app.state<DictationState>() ? borrow(app.state<DictationState>()) : std::make_shared<DictationState>();
    host->speech = app.state<SpeechState>() ? borrow(app.state<SpeechState>()) : std::make_shared<SpeechState>();
    host->runtime = app.state<sync::SyncRuntime>() ? borrow(app.state<sync::SyncRuntime>())
                                                   : std::make_shared<sync::SyncRuntime>();
    // The window operations act on the same App that receives the events sent through `emit`.
    auto services = std::make_shared<platform::BuiltinServices>(services_config(),
                                                                std::make_shared<platform::AppWindowOps>(app));
    return make_bridge_handler(std::move(host), std::move(services));
}

}  // namespace orb::lib
