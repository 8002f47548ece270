#include "platform/page_rendering.hpp"

#include <dirent.h>

#include <cstdlib>
#include <cstring>

namespace orb::platform {

namespace {

constexpr const char* kCpuRendering = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// Set once, before any thread starts.
bool g_composited = true;

bool truthy(const char* value) {
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0 && strcasecmp(value, "false") != 0 &&
           strcasecmp(value, "no") != 0;
}

bool any_render_node() {
    DIR* dir = ::opendir("/dev/dri");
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
}

bool pages_composited() { return g_composited; }

}  // namespace orb::platform
