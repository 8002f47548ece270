// The fake sync service as a program, for end-to-end runs.
//
//   fake-sync-service [--port N] [--page-size N] [--token TOKEN]... [--stdin-eof-exits]
//
// Listens on 127.0.0.1 (an ephemeral port unless --port is given), registers one device per
// --token, prints "listening on http://127.0.0.1:<port>" on its first line of output and
// serves until it gets SIGINT or SIGTERM (or, with --stdin-eof-exits, until its standard
// input reaches its end).
//
// Control requests (no token needed; JSON bodies):
//   POST /__fake/devices  {"token"}                          -> {"device_id"}
//   POST /__fake/fault    {"method","path","status","body","headers","skip","times"}
//   POST /__fake/race     {"path","times","skip","content"}
//   POST /__fake/flags    {"omit_xrev","xrev","stall_feed","delay_ms","page_size",
//                         "revisions": "per_blob"|"global"|"steps_of_two","every_change": bool}
//   POST /__fake/clear    (drops every fault and flag)
//   GET  /__fake/blobs    -> {blob_id: {"rev","deleted","size","device_id"}}
//   GET  /__fake/requests -> [{"method","target"}]
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sync_service.hpp"

int main(int argc, char** argv) {
    orb::fakes::FakeSyncService::Options options;
    options.control = true;
    std::vector<std::string> tokens;
    bool watch_stdin = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "fake-sync-service: %s needs a value\n", arg.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--port") {
            options.port = static_cast<uint16_t>(std::strtoul(next().c_str(), nullptr, 10));
        } else if (arg == "--page-size") {
            options.page_size = std::strtoul(next().c_str(), nullptr, 10);
        } else if (arg == "--token") {
            tokens.push_back(next());
        } else if (arg == "--stdin-eof-exits") {
            watch_stdin = true;
        } else {
            std::fprintf(stderr, "usage: fake-sync-service [--port N] [--page-size N] [--token TOKEN]... [--stdin-eof-exits]\n");
            return 2;
        }
    }

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the server's threads start
    signal(SIGPIPE, SIG_IGN);

    orb::fakes::FakeSyncService service(options);
    if (service.port() == 0) {
        std::fprintf(stderr, "fake-sync-service: cannot listen on 127.0.0.1:%u\n", options.port);
        return 1;
    }
    for (const auto& t : tokens) service.add_device(t);
    std::printf("listening on %s\n", service.base_url().c_str());
    std::fflush(stdout);

    // Wait for a signal, or for standard input to close (the parent went away).
    while (true) {
        timespec tick{0, 200 * 1000 * 1000};
        if (sigtimedwait(&signals, nullptr, &tick) > 0) break;
        if (watch_stdin) {
            pollfd p{STDIN_FILENO, POLLIN, 0};
            if (::poll(&p, 1, 0) > 0) {
                char c;
                const ssize_t n = ::read(STDIN_FILENO, &c, 1);
                if (n == 0) break;
            }
        }
    }
    return 0;
}
