/*
 * Settles once whether the web view paints on the CPU, and keeps that choice away from programs
 * started later. choose_page_rendering hands the real environment and the look into /dev/dri to
 * pages_painted_on_cpu and, on a yes, sets the variable and both flags, which pages_composited and
 * own_painting_variable then read. Asked before the choice, they say composited and not ours.
 * ChildEnvironment leaves the variable out of a copied environment, while launch_default_for_uri
 * unsets it in the launch context.
 */
#include "platform/page_rendering.hpp"

#include <dirent.h>
#include <gio/gio.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace orb::platform {

namespace {

constexpr const char* kCpuRendering = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// Set once, before any thread starts.
bool g_composited = true;
bool g_variable_ours = false;

bool truthy(const char* value) {
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0 && strcasecmp(value, "false") != 0 &&
           strcasecmp(value, "no") != 0;
}

bool any_render_node() {
    DIR* dir = ::opendir("/dev/dri");
    // A folder that is missing or cannot be opened counts as having no render node, which leads to
    // CPU painting.
    if (dir == nullptr) return false;
    bool found = false;
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strncmp(entry->d_name, "renderD", 7) == 0) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

}  // namespace

bool pages_painted_on_cpu(const RenderingProbe& probe) {
    if (probe.env(kCpuRendering) != nullptr) return false;  // the user's own choice stands
    if (truthy(probe.env("LIBGL_ALWAYS_SOFTWARE"))) return true;
    return !probe.has_render_node();
}

void choose_page_rendering() {
    const RenderingProbe probe{[](const char* name) -> const char* { return std::getenv(name); }, any_render_node};
    if (!pages_painted_on_cpu(probe)) return;
    ::setenv(kCpuRendering, "1", 0);
    g_composited = false;
    g_variable_ours = true;
}

bool pages_composited() { return g_composited; }

const char* own_painting_variable() { return g_variable_ours ? kCpuRendering : nullptr; }

ChildEnvironment::ChildEnvironment() {
    const char* ours = own_painting_variable();
    const std::size_t name_length = ours != nullptr ? std::strlen(ours) : 0;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        // The test for '=' keeps other variables whose names merely begin with this one.
        if (ours != nullptr && std::strncmp(*e, ours, name_length) == 0 && (*e)[name_length] == '=') continue;
        entries_.emplace_back(*e);
    }
    // Pointers are taken only once entries_ is complete: growing the vector moves its strings, and
    // short ones carry their characters with them.
    for (auto& entry : entries_) pointers_.push_back(entry.data());
    pointers_.push_back(nullptr);
}

bool launch_default_for_uri(const std::string& uri, std::string* error_text) {
    GAppLaunchContext* context = g_app_launch_context_new();
    if (const char* ours = own_painting_variable()) g_app_launch_context_unsetenv(context, ours);
    GError* error = nullptr;
    const bool ok = g_app_info_launch_default_for_uri(uri.c_str(), context, &error);
    g_object_unref(context);
    if (error != nullptr) {
        if (error_text != nullptr) *error_text = error->message;
        g_error_free(error);
    }
    return ok;
}

}  // namespace orb::platform
