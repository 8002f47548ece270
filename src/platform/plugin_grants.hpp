// The grants of window "main": which built-in service commands ("plugin:<service>|<command>")
// the page may call, and the scopes that the file and opener services check. Fixed at build
// time; config/capabilities.json declares the same table.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace orb::platform {

struct ServiceGrant {
    std::string_view service;
    std::vector<std::string_view> commands;
};

std::span<const ServiceGrant> main_window_grants();
bool is_granted(std::string_view service, std::string_view command);

// Splits "plugin:<service>|<command>"; false for any other form.
bool split_plugin_command(std::string_view name, std::string& service, std::string& command);

// "Command plugin:<service>|<command> is not allowed in this window."
std::string not_allowed_text(std::string_view service, std::string_view command);

// Resolves an absolute path the way the kernel would: ".", ".." and every symbolic link on
// the way (up to 40), component by component; components below the deepest existing folder
// are taken as written. With `keep_last_link`, a link in the last component is not followed
// (remove and rename act on the link itself); a slash at the end does not make it followed. `links`, when given, gets the resolved path of
// every link followed on the way (where the link itself lies).
Result<std::filesystem::path> resolve_path(const std::filesystem::path& p, bool keep_last_link = false,
                                           std::vector<std::filesystem::path>* links = nullptr);

// The file scope "$HOME/**": gives the resolved path when it is the home folder or lies below
// it (compared after resolving both, component by component); otherwise the refusal. A link
// never carries a path into hidden files: when a link that lies in no hidden folder of the
// home (no component below the home starting with ".", its own name included) leads to a
// path that does lie in one, the path is refused (`hidden_link_refusal`).
Result<std::filesystem::path> check_home_scope(const std::string& path, bool keep_last_link = false);

// "Access to <path> is not allowed: a link in it leads into a hidden folder."
std::string hidden_link_refusal(const std::string& path);

// The components of a resolved path below the resolved home folder (empty for the home
// itself); nothing when the path is not inside the home.
std::optional<std::vector<std::string>> home_relative_parts(const std::filesystem::path& resolved);

// "Access to <path> is not allowed: only paths inside the home folder can be used."
std::string check_home_refusal(const std::string& path);

// A path of the file scope, held as an open folder and a name in it. The folder was reached
// from "/" one component at a time without following links, so a link swapped into the path
// after the scope check cannot redirect the call; the service acts with the *at calls.
class ScopedEntry {
public:
    ~ScopedEntry();
    ScopedEntry(ScopedEntry&& o) noexcept;
    ScopedEntry& operator=(ScopedEntry&&) = delete;

    // Walks to the parent folder of `resolved` (a result of `resolve_path`). A folder on the
    // way that became a link is refused; one that is missing (and not created with
    // `create_folders`) leaves `error()` set, for the call to report as its own failure, and
    // `dir()` -1: no folder is held, so nothing can be done in the wrong one.
    static Result<ScopedEntry> open(const std::filesystem::path& resolved, bool create_folders = false);

    int dir() const { return dir_; }  // -1 when error() is set
    const char* name() const { return name_.c_str(); }
    const std::filesystem::path& path() const { return path_; }
    int error() const { return error_; }  // errno of a missing folder on the way, else 0

private:
    ScopedEntry() = default;
    int dir_ = -1;
    int error_ = 0;
    std::string name_;
    std::filesystem::path path_;
};

// check_home_scope followed by ScopedEntry::open.
Result<ScopedEntry> open_in_home_scope(const std::string& path, bool keep_last_link = false, bool create_folders = false);

// The opener's URL scope: "mailto:*", "tel:*", "http://*", "https://*".
bool url_in_opener_scope(std::string_view url);

}  // namespace orb::platform
