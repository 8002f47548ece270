// orbelin-invoke <command> [<json-args>]
//
// Runs one call through the program's real command bridge, in this process and without a
// window, with the same backends and folders as the program. Prints exactly one line:
//   OK <compact-json>    exit 0
//   ERR <json-string>    exit 1
// A usage error (no command, too many words, arguments that are not JSON) exits 2.
#include <cstdio>
#include <future>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/commands.hpp"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3 || argv[1][0] == '\0') {
        std::cerr << "usage: orbelin-invoke <command> [<json-args>]\n";
        return 2;
    }
    nlohmann::json args(nullptr);
    if (argc == 3) {
        args = nlohmann::json::parse(argv[2], nullptr, false);
        if (args.is_discarded()) {
            std::cerr << "orbelin-invoke: the arguments are not JSON\n";
            return 2;
        }
    }
    auto host = orb::lib::make_standalone_host();
    auto services = std::make_shared<orb::platform::BuiltinServices>(orb::lib::services_config(), nullptr);
    auto handler = orb::lib::make_bridge_handler(host, services);

    std::promise<std::pair<bool, nlohmann::ordered_json>> answer;
    auto done = answer.get_future();
    std::once_flag once;
    handler(orb::platform::BridgeCall{argv[1], std::move(args)}, [&](bool ok, nlohmann::ordered_json value) {
        std::call_once(once, [&] { answer.set_value({ok, std::move(value)}); });
    });
    auto [ok, value] = done.get();
    const std::string text = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    std::cout << (ok ? "OK " : "ERR ") << text << std::endl;
    std::fflush(stdout);
    std::_Exit(ok ? 0 : 1);  // don't wait for pool threads
}
