// Simulated devices of one sync account for the setup, roster and pairing tests: each has its
// own credential store, runtime, application data folder and notebook folder, and talks to
// one in-process fake sync service under its own bearer token.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "../fakes/sync_service.hpp"
#include "desktop_fixture.hpp"
#include "platform/credential_store.hpp"
#include "platform/folders.hpp"
#include "sync/keys.hpp"
#include "sync/mod.hpp"
#include "sync/records.hpp"
#include "sync/setup_commands.hpp"
#include "sync/state.hpp"

namespace orb::synctest {

namespace fs = std::filesystem;

using TempFolder = orb::testing::TempDir;
using orb::testing::ScopedDataHome;

struct SimDevice {
    SimDevice(fakes::FakeSyncService& service, const std::string& token, const std::string& name)
        : store(std::make_shared<platform::MemoryCredentialStore>()) {
        service.add_device(token);
        fs::create_directories(data_home() / platform::kAppIdentifier);
        fs::create_directories(root.path() / "notebook");
        device.store = store.get();
        device.data_dir = data_home() / platform::kAppIdentifier;
        device.sleep = [this](std::chrono::milliseconds d) {
            ++sleeps;
            slept += d;
        };
        args.api_base = service.base_url() + "/";
        args.device_token = token;
        args.orbel_home = (root.path() / "notebook").string();
        args.device_name = name;
    }

    // The device's XDG_DATA_HOME: commands that find their folder through the environment
    // (sync_now) run inside a ScopedDataHome of it.
    fs::path data_home() const { return root.path() / "xdg"; }
    fs::path state_file() const { return device.data_dir / sync::kStateFileName; }
    fs::path notebook() const { return root.path() / "notebook"; }
    bool has_key(const char* account) const {
        auto v = store->read(sync::kKeyService, account);
        return v.ok() && v->has_value();
    }
    std::string pubkey() const { return sync::device_pubkey(*store).value().value(); }

    TempFolder root;
    std::shared_ptr<platform::MemoryCredentialStore> store;
    sync::SyncRuntime runtime;
    sync::SyncDevice device;
    sync::SyncArgs args;
    std::atomic<int> sleeps{0};
    std::chrono::milliseconds slept{0};
};

}  // namespace orb::synctest
