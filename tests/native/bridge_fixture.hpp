// A throwaway home folder and a direct line to the built-in services, for their tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include "platform/builtin_services.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// A private HOME with a folder beside it that lies outside.
class TempHome {
public:
    TempHome() {
        char tmpl[] = "/tmp/orb-bridge-XXXXXX";
        root_ = fs::path(::mkdtemp(tmpl));
        fs::create_directories(root_ / "home");
        fs::create_directories(root_ / "outside");
        const char* old = std::getenv("HOME");
        old_home_ = old ? old : "";
        ::setenv("HOME", home().c_str(), 1);
    }
    ~TempHome() {
        ::setenv("HOME", old_home_.c_str(), 1);
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    fs::path home() const { return root_ / "home"; }
    fs::path outside() const { return root_ / "outside"; }
    static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

private:
    fs::path root_;
    std::string old_home_;
};

struct Answer {
    bool ok;
    ordered_json value;
};

inline Answer plugin(const std::string& cmd, json args = json::object()) {
    static auto services = std::make_shared<orb::platform::BuiltinServices>(
        orb::platform::ServicesConfig{"Orbelin", "com.kestrum.orbelin", "0.2.15", {}}, nullptr);
    std::promise<Answer> p;
    auto f = p.get_future();
    const bool handled = services->handle({cmd, std::move(args)}, [&](bool ok, ordered_json v) {
        p.set_value({ok, std::move(v)});
    });
    EXPECT_TRUE(handled) << cmd;
    // However long the call takes: one that never answers is the watchdog's (test_watchdog.hpp).
    return f.get();
}

}  // namespace
