// The built-in services the page reaches as "plugin:<service>|<command>": app, event, window,
// webview, path, dialog, fs, opener, process, updater, resources, http (and the granted image, menu
// and tray names, which this build does not offer). Every call is matched against the grants
// of window "main" and the service's scope before anything runs; a refused call is answered
// with an error sentence and does nothing.
#pragma once

#include <memory>
#include <string>

#include "platform/bridge.hpp"

namespace orb::platform {

class WindowOps;
class Updater;

struct UpdaterConfig {
    std::string endpoint;         // the manifest address (https)
    std::string pubkey;           // Base64 text of the Minisign public-key file; empty: checks fail closed
    std::string current_version;  // compared with the manifest's version
    std::string target = "linux-x86_64";
    bool allow_plain_http = false;  // tests only: lets a fake server on 127.0.0.1 answer over http
    std::string install_path;     // the program file to replace; empty: this process's executable
};

struct ServicesConfig {
    std::string product_name;
    std::string identifier;
    std::string version;
    UpdaterConfig updater;
};

class BuiltinServices {
public:
    // `window` may be null (no window: window and dialog commands fail with an error).
    BuiltinServices(ServicesConfig config, std::shared_ptr<WindowOps> window);
    ~BuiltinServices();
    BuiltinServices(const BuiltinServices&) = delete;
    BuiltinServices& operator=(const BuiltinServices&) = delete;

    // Gives false, without answering, when `call.cmd` is not of the form
    // "plugin:<service>|<command>"; otherwise answers exactly once (possibly later, from
    // another thread) and gives true. Called on the event-loop thread.
    bool handle(BridgeCall call, const BridgeReply& reply);

    const ServicesConfig& config() const { return config_; }
    WindowOps* window() const { return window_.get(); }
    Updater& updater() { return *updater_; }

private:
    ServicesConfig config_;
    std::shared_ptr<WindowOps> window_;
    std::unique_ptr<Updater> updater_;
};

}  // namespace orb::platform
