/*
 * Decides what the page of the main window may do: a fixed table answers which service commands
 * are granted, and path and URL checks bound what the file and opener services touch. For a file
 * request, open_in_home_scope first has check_home_scope resolve the path and compare it with the
 * resolved home, then has ScopedEntry::open walk the result again from "/" and keep the parent
 * folder open. That order matters, since the second walk refuses links and so needs a path already
 * free of them. Apart from the constant table, the functions share no state.
 */
#include "platform/plugin_grants.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/folders.hpp"

namespace orb::platform {

namespace fs = std::filesystem;

namespace {

// One capability for window "main", local content only. Nothing is denied.
const std::vector<ServiceGrant> kGrants = {
    {"app", {"version", "name", "identifier", "bundle_type", "register_listener", "remove_listener", "supports_multiple_windows", "framework_version"}},
    {"event", {"listen", "unlisten", "emit", "emit_to"}},
    {"window", {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows", "inner_position", "inner_size", "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme", "title", "internal_toggle_maximize", "start_dragging"}},
    {"webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
    {"path", {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"}},
    {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
    {"resources", {"close"}},
    {"menu", {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default", "set_as_app_menu", "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "text", "set_text", "is_enabled", "set_enabled", "set_accelerator", "is_checked", "set_checked", "set_icon"}},
    {"tray", {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template", "set_show_menu_on_left_click"}},
    {"dialog", {"message", "open", "save"}},
    {"fs", {"copy_file", "create", "exists", "mkdir", "read_dir", "read_file", "read_text_file", "read_text_file_lines", "read_text_file_lines_next", "read_text_files", "remove", "rename", "scan_files", "write_text_file"}},
    {"opener", {"open_url", "reveal_item_in_dir", "open_path"}},
    {"process", {"exit", "restart"}},
    {"updater", {"check", "download", "install", "download_and_install"}},
    {"http", {"fetch_page"}},
};

}  // namespace

// The span views a vector with static storage, so it stays valid while the program runs. That
// vector is filled during static initialization, so initializers in other source files must not
// count on it.
std::span<const ServiceGrant> main_window_grants() { return kGrants; }

bool is_granted(std::string_view service, std::string_view command) {
    for (const auto& g : kGrants) {
        if (g.service != service) continue;
        // The first entry with the service's name decides, so a second entry for the same service
        // would have no effect. Both names are compared exactly, case included.
        return std::find(g.commands.begin(), g.commands.end(), command) != g.commands.end();
    }
    return false;
}

bool split_plugin_command(std::string_view name, std::string& service, std::string& command) {
    constexpr std::string_view prefix = "plugin:";
    if (name.substr(0, prefix.size()) != prefix) return false;
    name.remove_prefix(prefix.size());
    const auto bar = name.find('|');
    // The first bar splits: "fs|mkdir" has its bar at 2 and gives "fs" and "mkdir", while "fs|a|b"
    // gives the command "a|b". An empty half is refused, and the outputs stay untouched on every
    // false return.
    if (bar == std::string_view::npos || bar == 0 || bar + 1 == name.size()) return false;
    service.assign(name.substr(0, bar));
    command.assign(name.substr(bar + 1));
    return true;
}

std::string not_allowed_text(std::string_view service, std::string_view command) {
    return "Command plugin:" + std::string(service) + "|" + std::string(command) + " is not allowed in this window.";
}

Result<fs::path> resolve_path(const fs::path& input, bool keep_last_link, std::vector<fs::path>* links_met) {
    if (!input.is_absolute()) return err("The path " + input.string() + " is not absolute.");
    // Components still to walk, the next one at the back.
    std::vector<std::string> pending;
    for (const auto& c : input.relative_path()) pending.push_back(c.string());
    // A slash at the end adds nothing to the walk; without this, it would make a link that
    // is the last named component count as one on the way (and be followed).
    while (!pending.empty() && pending.back().empty()) pending.pop_back();
    // Reversed so that the vector works as a stack: the parts of a link's target can be pushed on
    // top and are walked before the rest of the path.
    std::reverse(pending.begin(), pending.end());
    fs::path cur = "/";
    int links = 0;
    while (!pending.empty()) {
        std::string comp = std::move(pending.back());
        pending.pop_back();
        if (comp.empty() || comp == ".") continue;
        if (comp == "..") {
            // Links before this point are already replaced by their targets, so ".." climbs from
            // the real folder, not from where the link lies. At "/" the parent is "/" again.
            cur = cur.parent_path();
            continue;
        }
        fs::path next = cur / comp;
        // Every component is looked at, also below a missing one: a later ".." can climb back
        // into real folders, and what follows there may be a link.
        struct stat st {};
        if (::lstat(next.c_str(), &st) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) {
                cur = std::move(next);
                continue;
            }
            return err("The path " + input.string() + " cannot be read: " + std::strerror(errno) + ".");
        }
        if (S_ISLNK(st.st_mode) && !(keep_last_link && pending.empty())) {
            // A loop of links, such as a to b to a, ends here: 40 links are followed and the 41st
            // gives the error.
            if (++links > 40) return err("The path " + input.string() + " has too many levels of links.");
            if (links_met != nullptr) links_met->push_back(next);
            std::error_code ec;
            fs::path target = fs::read_symlink(next, ec);
            if (ec) return err("The path " + input.string() + " cannot be read: " + ec.message() + ".");
            // A relative target starts from the link's own folder, which cur still holds. With cur
            // "/home/u", a link to "../v/b" and "c" still pending, the walk goes on through
            // "/home", "/home/v", "/home/v/b" and "/home/v/b/c".
            if (target.is_absolute()) cur = "/";
            std::vector<std::string> parts;
            for (const auto& c : target.relative_path()) parts.push_back(c.string());
            for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.push_back(*it);
            continue;
        }
        cur = std::move(next);
    }
    return cur;
}

std::string check_home_refusal(const std::string& path) {
    return "Access to " + path + " is not allowed: only paths inside the home folder can be used.";
}

std::string hidden_link_refusal(const std::string& path) {
    return "Access to " + path + " is not allowed: a link in it leads into a hidden folder.";
}

namespace {

// Compares whole components, not text: for the home "/home/u", "/home/u/docs/a" gives {"docs",
// "a"}, while "/home/u2" gives nothing although its text begins the same. Both paths must be
// resolved first, or links and ".." would distort the answer.
std::optional<std::vector<std::string>> parts_below(const fs::path& home, const fs::path& resolved) {
    auto h = home.begin();
    auto p = resolved.begin();
    for (; h != home.end(); ++h, ++p) {
        if (h->empty()) continue;  // trailing separator of the home path
        if (p == resolved.end() || *p != *h) return std::nullopt;
    }
    std::vector<std::string> out;
    for (; p != resolved.end(); ++p) {
        if (!p->empty()) out.push_back(p->string());
    }
    return out;
}

bool any_hidden(const std::vector<std::string>& parts) {
    return std::any_of(parts.begin(), parts.end(), [](const std::string& c) { return c.starts_with('.'); });
}

}  // namespace

std::optional<std::vector<std::string>> home_relative_parts(const fs::path& resolved) {
    // The home is resolved as well, since a home reached through a link would otherwise never
    // match a resolved path.
    auto home = resolve_path(home_dir());
    if (!home) return std::nullopt;
    return parts_below(*home, resolved);
}

Result<fs::path> check_home_scope(const std::string& path, bool keep_last_link) {
    const std::string refusal = check_home_refusal(path);
    // The C calls end a path at its first NUL, so a path holding one would not be the path that
    // was checked.
    if (path.empty() || path.find('\0') != std::string::npos) return err(refusal);
    std::vector<fs::path> links;
    auto resolved = resolve_path(fs::path(path), keep_last_link, &links);
    if (!resolved) return err(fs::path(path).is_absolute() ? resolved.error() : refusal);
    auto home = resolve_path(home_dir());
    if (!home) return err(refusal);
    const auto below = parts_below(*home, *resolved);
    if (!below) return err(refusal);
    // A hidden path that the caller spells out without links passes. If "notes" in the home links
    // to ".data", "notes/x" resolves to ".data/x" and is refused, because the link lies at
    // {"notes"}, which is not hidden. A link that itself lies in a hidden folder or outside the
    // home does not cause a refusal.
    if (!links.empty() && any_hidden(*below)) {
        for (const auto& link : links) {
            const auto at = parts_below(*home, link);
            if (at && !any_hidden(*at)) return err(hidden_link_refusal(path));
        }
    }
    return std::move(resolved).value();
}

ScopedEntry::~ScopedEntry() {
    if (dir_ >= 0) ::close(dir_);
}

ScopedEntry::ScopedEntry(ScopedEntry&& o) noexcept
    : dir_(o.dir_), error_(o.error_), name_(std::move(o.name_)), path_(std::move(o.path_)) {
    // Leaves the descriptor with one owner; otherwise both destructors would close the same
    // number, which may by then belong to another open file.
    o.dir_ = -1;
}

Result<ScopedEntry> ScopedEntry::open(const fs::path& resolved, bool create_folders) {
    // The walk opens each folder from "/" down without following links: the resolved path has
    // none, so a link met here was put in after the check and the call is refused.
    auto refuse = [&] {
        // open_in_home_scope recognises a refusal by its opening words "Access to ", so the two
        // texts must change together.
        return err("Access to " + resolved.string() + " is not allowed: only paths inside the home folder can be used.");
    };
    std::vector<std::string> parts;
    for (const auto& c : resolved.relative_path()) {
        if (!c.empty()) parts.push_back(c.string());
    }
    ScopedEntry e;
    e.path_ = resolved;
    // O_PATH gives a handle that serves as a base for the *at calls without needing read
    // permission on the folder.
    e.dir_ = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (e.dir_ < 0) return err("The path " + resolved.string() + " cannot be read: " + std::strerror(errno) + ".");
    if (parts.empty()) {
        // The root has no parent to hold, so it is named as "." within itself.
        e.name_ = ".";
        return e;
    }
    // The last component is not opened or examined here: it may be missing, a file or a kept link,
    // and the *at call that uses the name has to deal with each case.
    e.name_ = parts.back();
    parts.pop_back();
    for (const auto& part : parts) {
        int fd = ::openat(e.dir_, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT && create_folders) {
            // EEXIST means that something else made the entry since the failed open. It is then
            // opened with the same flags as any other folder, so a link put there is still not
            // followed.
            if (::mkdirat(e.dir_, part.c_str(), 0755) != 0 && errno != EEXIST) {
                return err("Could not create the folder " + resolved.string() + ": " + std::strerror(errno) + ".");
            }
            fd = ::openat(e.dir_, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0) {
            // Saved first, because the fstatat below may overwrite errno. The failed open alone
            // does not tell a link, which is refused, from a missing folder or a plain file, which
            // is reported through error().
            const int code = errno;
            struct stat st {};
            if (::fstatat(e.dir_, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return refuse();
            // The deepest folder that exists is not the one named: it is let go, so that no
            // call can act on a same-named entry in it.
            e.error_ = code;
            ::close(e.dir_);
            e.dir_ = -1;
            return e;
        }
        // O_PATH with O_NOFOLLOW opens a link itself rather than failing.
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
            ::close(fd);
            return refuse();
        }
        ::close(e.dir_);
        // The child is opened before its parent is closed, and the entry owns the current folder
        // throughout, so an early return releases it through the destructor.
        e.dir_ = fd;
    }
    return e;
}

// A successful result can still hold an entry whose error() is set, so callers must check that
// before using dir().
Result<ScopedEntry> open_in_home_scope(const std::string& path, bool keep_last_link, bool create_folders) {
    auto resolved = check_home_scope(path, keep_last_link);
    if (!resolved) return err(resolved.error());
    auto entry = ScopedEntry::open(*resolved, create_folders);
    if (!entry) {
        // Keep the caller's spelling of the path in the refusal.
        if (entry.error().starts_with("Access to ")) return err(check_home_refusal(path));
        return err(entry.error());
    }
    return entry;
}

bool url_in_opener_scope(std::string_view url) {
    for (const char c : url) {
        // The cast matters where char is signed: bytes of 0x80 and above would be negative there,
        // and non-ASCII text would be refused as control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    }
    static constexpr std::array<std::string_view, 4> kPrefixes = {"mailto:", "tel:", "http://", "https://"};
    for (const auto prefix : kPrefixes) {
        if (url.size() < prefix.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < prefix.size(); ++i) {
            const char a = static_cast<char>(std::tolower(static_cast<unsigned char>(url[i])));
            if (a != prefix[i]) { same = false; break; }
        }
        if (same) return true;
    }
    return false;
}

}  // namespace orb::platform
