#include "platform/media_registry.hpp"

#include <dlfcn.h>
#include <glib.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

namespace orb::platform {

bool prepare_media_registry() {
    // RTLD_NOLOAD: the library the web view links, or nothing.
    void* library = ::dlopen("libgstreamer-1.0.so.0", RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) return false;
    using InitCheck = gboolean (*)(int*, char***, GError**);
    auto init_check = reinterpret_cast<InitCheck>(::dlsym(library, "gst_init_check"));
    bool started = false;
    if (init_check != nullptr) {
        // Starting GStreamer loads its registry and, when that is missing or stale, scans
        // the plugins and writes it anew; no plugin is loaded into this process for it.
        GError* error = nullptr;
        started = init_check(nullptr, nullptr, &error) != FALSE;
        if (error != nullptr) g_error_free(error);
    }
    ::dlclose(library);
    return started;
}

void prepare_media_registry_in_background() {
    std::thread([] {
        pthread_setname_np(pthread_self(), "media-registry");
        // Below the window's own work; the plugin scanner GStreamer starts inherits it.
        (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
        (void)prepare_media_registry();
    }).detach();
}

}  // namespace orb::platform
