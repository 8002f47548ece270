// What the built-in services need of the running application: the window "main" (absent
// when a command-line tool runs the services without a window), exit, relaunch and events.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "platform/app.hpp"

namespace orb::platform {

class WindowOps {
public:
    virtual ~WindowOps() = default;
    // The window "main", or null when there is none.
    virtual Window* main_window() = 0;
    // Ends the event loop; the process exits with `code`.
    virtual void exit(int code) = 0;
    // Sends an event to every listener of the page.
    virtual void emit(const std::string& event, const nlohmann::json& payload) = 0;
};

// WindowOps over a running App.
class AppWindowOps final : public WindowOps {
public:
    explicit AppWindowOps(App& app) : app_(app) {}
    Window* main_window() override { return app_.get_window("main"); }
    void exit(int code) override { app_.exit(code); }
    void emit(const std::string& event, const nlohmann::json& payload) override { app_.emit(event, payload); }

private:
    App& app_;
};

}  // namespace orb::platform
