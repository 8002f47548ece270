#include "lib/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "lib/commands.hpp"
#include "lib/config.hpp"
#include "lib/managed_state.hpp"
#include "lib/shell.hpp"
#include "platform/app.hpp"
#include "platform/media_registry.hpp"
#include "platform/page_rendering.hpp"

namespace orb::lib {
namespace {

constexpr size_t kContextStack = 8 * 1024 * 1024;

struct ContextJob {
    bool automation = false;
    std::optional<platform::Context> context;
    std::string failure;
};

// The context is built on its own thread with an 8 MiB stack; the caller waits for it.
bool build_context(ContextJob& job) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStack);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        +[](void* p) -> void* {
            auto* j = static_cast<ContextJob*>(p);
            pthread_setname_np(pthread_self(), "context");
            try {
                j->context = generate_context(j->automation);
            } catch (const std::exception& e) {
                j->failure = e.what();
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
        return false;
    }
    pthread_join(thread, nullptr);
    if (!job.context) {
        std::fprintf(stderr, "the generated context failed during its creation: %s\n", job.failure.c_str());
        return false;
    }
    return true;
}

}  // namespace

int run(int argc, char** argv) {
    // Before any thread starts: how the web view paints is read from the environment.
    platform::choose_page_rendering();
    // "--automation" lets WebKitWebDriver drive the window; without it the program never
    // accepts automation. The flag is for this process only and is not handed on.
    bool automation = false;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && std::strcmp(argv[i], "--automation") == 0) automation = true;
        else args.push_back(argv[i]);
    }
    args.push_back(nullptr);

    platform::Builder builder;
    builder.single_instance([](platform::App& app, std::vector<std::string> a, std::string cwd) {
        focus_existing_instance(app, a, cwd);
    });
    builder.manage(std::make_shared<DictationState>());
    builder.manage(std::make_shared<SpeechState>());
    builder.manage(std::make_shared<sync::SyncRuntime>());
    builder.manage(std::make_shared<ShellState>());
    builder.invoke_handler([](platform::App& app) { return make_bridge_handler(app); });
    builder.setup([](platform::App& app) {
        // The chime's sound output is ready before the page first asks for it (the setup
        // hook runs only in the instance that shows the window).
        platform::prepare_media_registry_in_background();
        return setup_shell(app);
    });
    builder.on_window_event(on_window_event_handler);

    ContextJob job;
    job.automation = automation;
    if (!build_context(job)) return 101;

    try {
        return builder.run(std::move(*job.context), static_cast<int>(args.size()) - 1, args.data());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error while running the application: %s\n", e.what());
        return 101;
    }
}

}  // namespace orb::lib
