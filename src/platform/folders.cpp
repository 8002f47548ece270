/*
 * Builds paths from environment variables that hold an absolute path, with fallbacks under the
 * home folder otherwise; nothing here creates a folder or checks that it exists.
 */
#include "platform/folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace orb::platform {
namespace {

std::filesystem::path env_dir(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return {};
    std::filesystem::path p(v);
    // The XDG rules ignore relative values.
    return p.is_absolute() ? p : std::filesystem::path{};
}

}  // namespace

std::filesystem::path home_dir() {
    if (auto h = env_dir("HOME"); !h.empty()) return h;
    // The record getpwuid returns may sit in static storage that a later call overwrites, so the
    // path is copied out in the same statement.
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
    return "/";
}

std::filesystem::path app_data_dir() {
    auto base = env_dir("XDG_DATA_HOME");
    if (base.empty()) base = home_dir() / ".local" / "share";
    return base / kAppIdentifier;
}

std::filesystem::path app_log_dir() { return app_data_dir() / "logs"; }

std::filesystem::path webview_data_dir() { return app_data_dir() / "webview"; }

std::filesystem::path webview_cache_dir() {
    auto base = env_dir("XDG_CACHE_HOME");
    if (base.empty()) base = home_dir() / ".cache";
    return base / kAppIdentifier / "webview";
}

}  // namespace orb::platform
