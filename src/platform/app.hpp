// A small desktop application framework over GTK 3 and WebKitGTK 4.1: an ordered
// builder of services, managed state by type, one bridge handler, a setup hook and
// window-event listeners; one web-view window per configured window; the "app" scheme
// serving the embedded asset table; events toward the page; exit with a code.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "platform/bridge.hpp"
#include "platform/result.hpp"

typedef struct _GtkWindow GtkWindow;

namespace orb::platform {

struct WindowConfig {
    std::string label;
    std::string url;  // page inside the asset table, e.g. "index.html"
    std::string title;
    int width = 800;
    int height = 600;
    int min_width = 0;
    int min_height = 0;
    bool resizable = true;
    bool file_drop = true;
};

struct AppConfig {
    std::string identifier;
    std::string product_name;
    std::string version;
    std::vector<WindowConfig> windows;
    // Origin of the page, "app://localhost". Only it may call the bridge.
    std::string scheme = "app";
    std::string host = "localhost";
};

// Everything fixed at build time, built once per process.
struct Context {
    AppConfig config;
    bool automation = false;  // let WebKitWebDriver drive the window (start flag)
};

class App;

enum class WindowEventKind { CloseRequested, Resized, Focused, Moved, Destroyed };

class Window {
public:
    virtual ~Window() = default;
    virtual const std::string& label() const = 0;
    virtual Status show() = 0;
    virtual Status hide() = 0;
    virtual Status set_focus() = 0;
    virtual Status unminimize() = 0;
    virtual Result<bool> is_visible() const = 0;
    virtual Result<bool> is_minimized() const = 0;
    virtual Result<bool> is_maximized() const = 0;
    virtual Result<bool> is_fullscreen() const = 0;
    virtual Result<bool> is_focused() const = 0;
    virtual Status toggle_maximize() = 0;
    virtual Status start_dragging() = 0;
    virtual std::string title() const = 0;
    virtual std::pair<int, int> inner_size() const = 0;  // physical pixels
    virtual std::pair<int, int> outer_size() const = 0;
    virtual std::pair<int, int> position() const = 0;
    virtual double scale_factor() const = 0;
    virtual std::string current_url() const = 0;
    virtual GtkWindow* gtk_window() const = 0;
};

// A service added to the builder; services start in the order they were added.
class Service {
public:
    virtual ~Service() = default;
    virtual const char* name() const = 0;
    virtual Status start(App& app) { (void)app; return {}; }
};

using SingleInstanceCallback = std::function<void(App&, std::vector<std::string> args, std::string cwd)>;
using SetupHook = std::function<Status(App&)>;
using WindowEventListener = std::function<void(App&, Window&, WindowEventKind)>;

class App {
public:
    virtual ~App() = default;
    virtual const Context& context() const = 0;
    virtual Window* get_window(const std::string& label) = 0;
    // Ends the event loop; the process exits with `code`.
    virtual void exit(int code) = 0;
    // Exit after the page had a chance to finish its close work: the page hears
    // "window://close-requested", and the exit waits until the page reports it is done and
    // no ExitBlocker is alive, for at most `grace_ms`.
    virtual void exit_after_close_work(int code, int grace_ms) = 0;
    virtual void emit(const std::string& event, const nlohmann::json& payload) = 0;

    template <typename T>
    T* state() {
        auto it = states_.find(std::type_index(typeid(T)));
        if (it == states_.end()) return nullptr;
        return std::any_cast<std::shared_ptr<T>>(it->second).get();
    }

protected:
    std::map<std::type_index, std::any> states_;
};

// Held by work that a closing window should wait for (a credential write, say).
class ExitBlocker {
public:
    ExitBlocker();
    ~ExitBlocker();
    ExitBlocker(const ExitBlocker&) = delete;
    ExitBlocker& operator=(const ExitBlocker&) = delete;
};

class Builder {
public:
    Builder& single_instance(SingleInstanceCallback cb);
    template <typename T>
    Builder& manage(std::shared_ptr<T> value) {
        auto key = std::type_index(typeid(T));
        if (!states_.count(key)) states_[key] = std::move(value);
        return *this;
    }
    Builder& invoke_handler(std::function<BridgeHandler(App&)> make);
    Builder& service(std::unique_ptr<Service> s);
    Builder& setup(SetupHook hook);
    Builder& on_window_event(WindowEventListener listener);

    // Builds the application and runs the event loop until exit; returns the exit code.
    // A second launch hands over to the running instance and returns 0.
    int run(Context context, int argc, char** argv);

private:
    SingleInstanceCallback single_instance_;
    std::map<std::type_index, std::any> states_;
    std::function<BridgeHandler(App&)> make_handler_;
    std::vector<std::unique_ptr<Service>> services_;
    SetupHook setup_;
    std::vector<WindowEventListener> window_listeners_;
    friend class GtkAppImpl;
};

}  // namespace orb::platform
