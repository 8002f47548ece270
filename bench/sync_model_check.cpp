// The randomized model check of sync over many seeds, printing its counts:
//
//   sync_model_check [--seeds N] [--first S] [--quiet]
//
// Seeds S .. S+N-1 (default 1 .. 20); each seed's revision scheme and feed follow from it (see
// tests/native/sync_model.hpp). Exits 1 when any invariant failed. Run as root, it drops to a
// user that file permissions apply to, so that the permission faults take effect. Each seed
// runs under the native tests' watchdog (tests/native/test_watchdog.hpp): one still running
// after 60 s ends the check with its seed named.
#include <cstdlib>
#include <cstring>

#include "sync_model.hpp"
#include "test_watchdog.hpp"

int main(int argc, char** argv) {
    uint64_t seeds = 20, first = 1;
    bool quiet = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seeds") == 0 && i + 1 < argc) {
            seeds = std::strtoull(argv[++i], nullptr, 10);
        } else if (std::strcmp(argv[i], "--first") == 0 && i + 1 < argc) {
            first = std::strtoull(argv[++i], nullptr, 10);
        } else if (std::strcmp(argv[i], "--quiet") == 0) {
            quiet = true;
        } else {
            std::fprintf(stderr, "usage: sync_model_check [--seeds N] [--first S] [--quiet]\n");
            return 2;
        }
    }
    sync_test::TempDir tmp;
    const bool root = ::geteuid() == 0;
    if (root && (::chown(tmp.path().c_str(), sync_test::kNobody, sync_test::kNobody) != 0 || ::setgroups(0, nullptr) != 0 ||
                 ::setgid(sync_test::kNobody) != 0 || ::setuid(sync_test::kNobody) != 0)) {
        std::fprintf(stderr, "sync_model_check: cannot drop to an unprivileged user\n");
        return 2;
    }
    sync_test::ModelCounts total;
    for (uint64_t seed = first; seed < first + seeds; ++seed) {
        orb::testing::watchdog::arm("sync_model_check seed " + std::to_string(seed));
        const sync_test::ModelCounts counts = sync_test::run_model_seed(seed, tmp.path(), !quiet);
        orb::testing::watchdog::disarm();
        if (!quiet) std::printf("seed %llu: %s\n", (unsigned long long)seed, counts.text().c_str());
        total.add(counts);
    }
    std::printf("total: %s\n", total.text().c_str());
    return total.clean() ? 0 : 1;
}
