// The small built-in services: path, app, event, window, webview, process, resources.
// They answer at once on the event-loop thread.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/page_rendering.hpp"
#include "platform/builtin_services.hpp"
#include "platform/folders.hpp"
#include "platform/plugin_internal.hpp"
#include "platform/updater.hpp"
#include "platform/window_ops.hpp"

namespace orb::platform {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// An unset, empty or relative value counts as no value: XDG_CACHE_HOME=cache gives the fallback,
// so a variable cannot tie the result to the current folder.
fs::path env_or(const char* name, const fs::path& fallback) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0' && fs::path(v).is_absolute()) return v;
    return fallback;
}

// The user folders of xdg-user-dirs, else the usual names under home.
fs::path user_dir(const char* key, const char* fallback) {
    const fs::path home = home_dir();
    std::ifstream in(env_or("XDG_CONFIG_HOME", home / ".config") / "user-dirs.dirs");
    std::string line;
    // For the key DOWNLOAD the prefix is XDG_DOWNLOAD_DIR=" with the opening quote, so what
    // follows it up to the last character is the value.
    const std::string prefix = std::string("XDG_") + key + "_DIR=\"";
    while (std::getline(in, line)) {
        // The prefix test has to come first: it turns away empty lines, on which back() would be
        // undefined.
        if (line.rfind(prefix, 0) != 0 || line.back() != '"') continue;
        std::string v = line.substr(prefix.size(), line.size() - prefix.size() - 1);
        // Of "$HOME/Get", substr leaves "/Get". relative_path drops the slash, since joining an
        // absolute path would throw the home folder away.
        if (v.rfind("$HOME", 0) == 0) return home / fs::path(v.substr(5)).relative_path();
        if (fs::path(v).is_absolute()) return v;
    }
    // Reached when the file cannot be read, lacks the key, or gives it a value that is neither
    // under $HOME nor absolute.
    return home / fallback;
}

// Maps the page's folder names to paths, some names sharing one folder. Nothing is created or
// checked for existence here, and the result is not yet normalized: run_path does that.
Result<fs::path> base_directory(const std::string& name, const ServicesConfig& cfg) {
    const fs::path home = home_dir();
    const fs::path data = env_or("XDG_DATA_HOME", home / ".local" / "share");
    const fs::path config = env_or("XDG_CONFIG_HOME", home / ".config");
    const fs::path cache = env_or("XDG_CACHE_HOME", home / ".cache");
    if (name == "home") return home;
    if (name == "appData" || name == "appLocalData") return app_data_dir();
    if (name == "appLog") return app_log_dir();
    // The identifier is added by hand for the config and cache folders, while the data and log
    // folders above come ready from their own helpers.
    if (name == "appConfig") return config / cfg.identifier;
    if (name == "appCache") return cache / cfg.identifier;
    if (name == "data" || name == "localData") return data;
    if (name == "config") return config;
    if (name == "cache") return cache;
    if (name == "document") return user_dir("DOCUMENTS", "Documents");
    if (name == "download") return user_dir("DOWNLOAD", "Downloads");
    if (name == "desktop") return user_dir("DESKTOP", "Desktop");
    if (name == "picture") return user_dir("PICTURES", "Pictures");
    if (name == "audio") return user_dir("MUSIC", "Music");
    if (name == "video") return user_dir("VIDEOS", "Videos");
    if (name == "temp") return env_or("TMPDIR", "/tmp");
    return err("Unknown folder \"" + name + "\".");
}

// Works on the text alone, so symbolic links are not followed: "/a/link/.." is "/a" wherever the
// link leads. lexically_normal keeps a trailing slash, which is cut here ("/a/b/../" becomes
// "/a"), except for the root itself. An empty path becomes ".".
std::string normal(const fs::path& p) {
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s.empty() ? "." : s;
}

// One item that is not a string fails the whole list. An empty array is accepted and gives an
// empty list.
Result<std::vector<std::string>> string_list(const PluginCall& c, std::string_view key) {
    const json* v = c.find(key);
    if (v == nullptr || !v->is_array()) return c.bad_arg(key, "expected a list of strings");
    std::vector<std::string> out;
    for (const auto& item : *v) {
        if (!item.is_string()) return c.bad_arg(key, "expected a list of strings");
        out.push_back(item.get<std::string>());
    }
    return out;
}

// Unwraps a Result or returns its error from the enclosing function. It expands to several
// statements, so it cannot be the unbraced body of an if, and var refers into var_r, which lives
// until the end of the same scope.
#define ORB_TRY(var, expr)                              \
    auto var##_r = (expr);                              \
    if (!var##_r) return err(var##_r.error());          \
    auto& var = *var##_r

PluginAnswer run_path(BuiltinServices& s, const PluginCall& c) {
    const std::string& cmd = c.command;
    if (cmd == "resolve_directory") {
        ORB_TRY(dir, c.string("directory"));
        ORB_TRY(base, base_directory(dir, s.config()));
        ORB_TRY(rest, c.optional_string("path"));
        // A missing path and an empty one both give the folder itself.
        return ordered_json(rest && !rest->empty() ? normal(base / *rest) : normal(base));
    }
    if (cmd == "resolve" || cmd == "join") {
        ORB_TRY(parts, string_list(c, "paths"));
        fs::path p;
        if (cmd == "resolve") {
            // With the error code, a current folder that cannot be read leaves p empty instead of
            // throwing, and the result is then built from the parts alone.
            std::error_code ec;
            p = fs::current_path(ec);
        }
        // For the parts "a", "/b", "c", join gives "a/b/c", while resolve restarts at the absolute
        // part and gives "/b/c". A first part that is absolute stays absolute in join too, because
        // p is still empty then.
        for (const auto& part : parts) {
            if (part.empty()) continue;
            if (cmd == "join" && !p.empty() && fs::path(part).is_absolute()) {
                p /= fs::path(part).relative_path();  // join never restarts at an absolute part
            } else {
                p /= part;
            }
        }
        return ordered_json(normal(p));
    }
    // The commands from here on share one argument, so it is read before the command is looked at.
    ORB_TRY(path, c.string("path"));
    const fs::path p(path);
    if (cmd == "normalize") return ordered_json(normal(p));
    if (cmd == "is_absolute") return ordered_json(p.is_absolute());
    // The trailing slash must be gone before the path is split: "/a/b/" has an empty filename and
    // "/a/b" as its parent, where "b" and "/a" are wanted.
    const fs::path trimmed = fs::path(normal(p));
    if (cmd == "dirname") {
        // Only the root lacks a relative part. A bare name such as "a.txt" has an empty parent,
        // which is answered as ".".
        if (!trimmed.has_relative_path()) return err("The path " + path + " has no parent folder.");
        return ordered_json(normal(trimmed.parent_path().empty() ? fs::path(".") : trimmed.parent_path()));
    }
    if (cmd == "extname") {
        const std::string ext = trimmed.extension().string();
        // extension() includes the dot, so "a." yields just "." and is refused like a name with
        // none. "a.tar.gz" gives "gz", and ".profile" counts as having no extension.
        if (ext.size() < 2) return err("The path " + path + " has no extension.");
        return ordered_json(ext.substr(1));
    }
    if (cmd == "basename") {
        std::string name = trimmed.filename().string();
        ORB_TRY(ext, c.optional_string("ext"));
        // The ending is compared as plain text, dot included: "a.txt" without ".txt" is "a",
        // without "txt" it is "a.". The name must be longer than the ending, so a file called
        // ".txt" is never cut to nothing.
        if (ext && !ext->empty() && name.size() > ext->size() &&
            name.compare(name.size() - ext->size(), ext->size(), *ext) == 0) {
            name.resize(name.size() - ext->size());
        }
        return ordered_json(name);
    }
    return err("unreachable");
}

ordered_json size_json(std::pair<int, int> wh) {
    ordered_json j = ordered_json::object();
    j["width"] = wh.first;
    j["height"] = wh.second;
    return j;
}

ordered_json position_json(std::pair<int, int> xy) {
    ordered_json j = ordered_json::object();
    j["x"] = xy.first;
    j["y"] = xy.second;
    return j;
}

PluginAnswer from_bool(const Result<bool>& r) {
    if (!r) return err(r.error());
    return ordered_json(*r);
}

// Success carries no value, so the page receives null.
PluginAnswer from_status(const Status& st) {
    if (!st) return err(st.error());
    return ordered_json(nullptr);
}

// The characters go through unsigned char because isalnum is undefined for negative values, which
// bytes above 127 can be as plain char.
bool valid_event_name(const std::string& name) {
    if (name.empty()) return false;
    for (const unsigned char ch : name) {
        if (!(std::isalnum(ch) || ch == '-' || ch == '/' || ch == ':' || ch == '_')) return false;
    }
    return true;
}

#undef ORB_TRY

}  // namespace

// Claims every command, since run_path answers unknown ones with an error. The other handlers
// return false for a command they do not know and leave the call unanswered; true means it has
// been answered.
bool handle_path(BuiltinServices& s, PluginCall& call) {
    call.answer(run_path(s, call));
    return true;
}

bool handle_app(BuiltinServices& s, PluginCall& call) {
    const auto& cfg = s.config();
    const std::string& cmd = call.command;
    // Both version commands give the program's own version. The listener commands keep nothing
    // here and are answered with null.
    if (cmd == "version" || cmd == "framework_version") call.answer(ordered_json(cfg.version));
    else if (cmd == "name") call.answer(ordered_json(cfg.product_name));
    else if (cmd == "identifier") call.answer(ordered_json(cfg.identifier));
    else if (cmd == "bundle_type") call.answer(ordered_json(nullptr));
    else if (cmd == "supports_multiple_windows") call.answer(ordered_json(false));
    else if (cmd == "register_listener" || cmd == "remove_listener") call.answer(ordered_json(nullptr));
    else return false;
    return true;
}

bool handle_event(BuiltinServices& s, PluginCall& call) {
    const std::string& cmd = call.command;
    if (cmd == "listen" || cmd == "unlisten") {
        // Listeners live in the page; the transport delivers every event to it.
        call.answer(ordered_json(nullptr));
        return true;
    }
    // Both commands take the same way from here: a target given to emit_to is not read.
    if (cmd != "emit" && cmd != "emit_to") return false;
    auto event = call.string("event");
    if (!event) return call.answer(err(event.error())), true;
    if (!valid_event_name(*event)) {
        call.answer(err("Event names may only hold letters, digits, \"-\", \"/\", \":\" and \"_\"."));
        return true;
    }
    const json* payload = call.find("payload");
    // Without a window the event is dropped, yet the call still succeeds. A missing payload is
    // sent as null.
    if (s.window() != nullptr) s.window()->emit(*event, payload ? *payload : json(nullptr));
    call.answer(ordered_json(nullptr));
    return true;
}

bool handle_window(BuiltinServices& s, PluginCall& call) {
    Window* w = s.window() ? s.window()->main_window() : nullptr;
    const std::string& cmd = call.command;
    if (cmd == "get_all_windows") {
        call.answer(w ? ordered_json::array({"main"}) : ordered_json::array());
        return true;
    }
    static const char* const kOffered[] = {"is_fullscreen", "is_maximized", "is_minimized", "is_focused",
                                           "is_visible",    "inner_size",   "outer_size",   "inner_position",
                                           "outer_position", "scale_factor", "title",       "internal_toggle_maximize",
                                           "start_dragging", "is_resizable", "is_closable", "is_maximizable",
                                           "is_minimizable", "is_decorated", "is_enabled"};
    // The name is checked before the window, so an unknown command is declined even when there is
    // no window, and an offered one then gets a clear error. A name added to kOffered needs its
    // own branch below, or the last else answers it with true.
    bool offered = false;
    for (const char* n : kOffered) offered = offered || cmd == n;
    if (!offered) return false;
    if (w == nullptr) {
        call.answer(err("There is no window."));
        return true;
    }
    if (cmd == "is_fullscreen") call.answer(from_bool(w->is_fullscreen()));
    else if (cmd == "is_maximized") call.answer(from_bool(w->is_maximized()));
    else if (cmd == "is_minimized") call.answer(from_bool(w->is_minimized()));
    else if (cmd == "is_focused") call.answer(from_bool(w->is_focused()));
    else if (cmd == "is_visible") call.answer(from_bool(w->is_visible()));
    else if (cmd == "inner_size") call.answer(size_json(w->inner_size()));
    else if (cmd == "outer_size") call.answer(size_json(w->outer_size()));
    else if (cmd == "inner_position" || cmd == "outer_position") call.answer(position_json(w->position()));
    else if (cmd == "scale_factor") call.answer(ordered_json(w->scale_factor()));
    else if (cmd == "title") call.answer(ordered_json(w->title()));
    else if (cmd == "internal_toggle_maximize") call.answer(from_status(w->toggle_maximize()));
    else if (cmd == "start_dragging") call.answer(from_status(w->start_dragging()));
    else call.answer(ordered_json(true));  // resizable, closable, maximizable, minimizable, decorated, enabled
    return true;
}

// The web view is reported as filling the window: its size is the window's inner size and its
// position is 0, 0.
bool handle_webview(BuiltinServices& s, PluginCall& call) {
    Window* w = s.window() ? s.window()->main_window() : nullptr;
    const std::string& cmd = call.command;
    if (cmd == "get_all_webviews") {
        ordered_json list = ordered_json::array();
        if (w) {
            ordered_json v = ordered_json::object();
            v["label"] = "main";
            v["windowLabel"] = "main";
            list.push_back(std::move(v));
        }
        call.answer(list);
        return true;
    }
    if (cmd == "webview_size" || cmd == "webview_position") {
        if (w == nullptr) call.answer(err("There is no window."));
        else if (cmd == "webview_size") call.answer(size_json(w->inner_size()));
        else call.answer(position_json({0, 0}));
        return true;
    }
    return false;
}

bool handle_process(BuiltinServices& s, PluginCall& call) {
    if (call.command == "exit") {
        int code = 0;
        // A code that is missing or not an integer, such as 2.5 or "3", leaves the exit code at 0.
        if (const json* v = call.find("code"); v != nullptr && v->is_number_integer()) code = v->get<int>();
        // The answer goes out first because std::exit does not return.
        call.answer(ordered_json(nullptr));
        if (s.window() != nullptr) s.window()->exit(code);
        else std::exit(code);
        return true;
    }
    if (call.command == "restart") {
        // Only answers when the relaunch failed; otherwise this process is replaced.
        call.answer(from_status(relaunch_process()));
        return true;
    }
    return false;
}

bool handle_resources(BuiltinServices& s, PluginCall& call) {
    if (call.command != "close") return false;
    const json* rid = call.find("rid");
    const auto id = rid ? as_u64(*rid) : std::nullopt;
    // A missing id and one that as_u64 cannot read end in the same error.
    if (!id) {
        call.answer(call.bad_arg("rid", "expected a resource id"));
        return true;
    }
    s.updater().close(*id);
    call.answer(ordered_json(nullptr));
    return true;
}

// Replaces this process with a fresh run of its program under the same arguments. On success
// execve does not return, so no destructors or exit handlers run, and anything that must be saved
// has to be saved before this call.
Status relaunch_process() {
    const std::string exe = program_path();
    if (exe.empty()) return err("The program file could not be found, so it cannot be restarted.");
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::string cur;
    // Each argument in the file ends with a NUL: "orb\0--x\0" becomes "orb" and "--x". Two NULs in
    // a row keep an empty argument in its place.
    for (const char ch : raw) {
        if (ch == '\0') {
            args.push_back(cur);
            cur.clear();
        } else {
            cur += ch;
        }
    }
    // When the command line could not be read, the program's path alone serves as the first
    // argument.
    if (args.empty()) args.push_back(exe);
    // The pointers lead into the strings of args, so args must not change from here on. execve
    // finds the end of the list by the closing null.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Started afresh, the program makes its own painting choice again: the variable it set
    // for its web view is not handed on as if the user had set it.
    ChildEnvironment env;
    ::execve(exe.c_str(), argv.data(), env.get());
    // Reached only when execve failed, with errno holding its reason.
    return err(std::string("The program could not be restarted: ") + std::strerror(errno) + ".");
}

}  // namespace orb::platform
