// Sync run speed against the fake sync service on loopback, printed as ratios against baselines
// measured in the same run (the machines are shared and noisy, so only the ratios count):
//   - first `sync_now` of N notes (default 10,000 notes of 5,000 bytes, about 50 MB) against
//     the request floor (the same uploads through the same client, bodies sealed beforehand)
//     and against the crypto floor (sealing and hashing the same contents in memory);
//   - the first sync of 3N notes against that of N;
//   - an unchanged `sync_now` against a plain walk of the folder with a stat of every entry;
//   - when `restic` is on the PATH, its first and unchanged backup of the same folder.
// Targets: first sync <= 1.3x the request floor; 3N <= 3.3x N; unchanged <= 1.5x the walk.
// Each figure is the best of several runs that take turns with their baseline (first syncs
// against a fresh service and without a state file).
//
//   sync_bench [notes] [bytes-per-note]
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/credential_store.hpp"
#include "sync/api.hpp"
#include "sync/commands.hpp"
#include "sync/crypto.hpp"
#include "sync/envelope.hpp"
#include "sync/keys.hpp"
#include "sync/files.hpp"
#include "sync/mod.hpp"
#include "sync/state.hpp"
#include "sync_service.hpp"

namespace fs = std::filesystem;
using namespace orb::sync;

namespace {

double seconds_of(const std::function<void()>& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The best of `n` runs.
double best_of(int n, const std::function<void()>& f) {
    double best = 1e300;
    for (int i = 0; i < n; ++i) best = std::min(best, seconds_of(f));
    return best;
}

size_t stat_walk(const std::string& dir) {
    size_t count = 0;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return 0;
    const int fd = ::dirfd(d);
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        struct stat st {};
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            count += stat_walk(dir + "/" + e->d_name);
        } else {
            ++count;
        }
    }
    ::closedir(d);
    return count;
}

std::string note_text(size_t i, size_t size) {
    std::string text = "---\ntitle: Note " + std::to_string(i) + "\nupdated: 2024-05-01\n---\n\n";
    static const char* words[] = {"plan", "journal", "garden", "meeting", "idea", "walk", "letter", "tea"};
    size_t w = i;
    while (text.size() < size) {
        text += words[w++ % 8];
        text += (w % 13 == 0) ? "\n" : " ";
    }
    text.resize(size);
    return text;
}

using Contents = std::vector<std::pair<std::string, std::string>>;

Contents write_notebook(const fs::path& root, size_t notes, size_t note_size) {
    Contents contents;
    contents.reserve(notes);
    for (size_t i = 0; i < notes; ++i) {
        const std::string rel = "Folder " + std::to_string(i / 100) + "/note-" + std::to_string(i) + ".md";
        contents.emplace_back(rel, note_text(i, note_size));
        fs::create_directories((root / rel).parent_path());
        std::ofstream(root / rel, std::ios::binary) << contents.back().second;
    }
    return contents;
}

struct Figures {
    double crypto_floor = 0;
    double request_floor = 0;
    double first = 0;
    double unchanged = 0;
    double walk = 0;
    double load = 0;  // load_state of the notebook's state file
    double scan = 0;  // scan_notebook of the folder
    bool ok = false;
};

// One notebook of `notes` notes: both floors, the first sync (the best of `rounds`, taking
// turns with the request floor) and (when asked) unchanged runs.
Figures measure(const fs::path& base, size_t notes, size_t note_size, bool unchanged_runs, int rounds,
                orb::platform::MemoryCredentialStore& store, const Key& notebook_key) {
    Figures f;
    const fs::path root = base / "notebook";
    const Contents contents = write_notebook(root, notes, note_size);
    ::setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);
    const SyncKeys keys = derive_sync_keys(notebook_key);

    size_t sink = 0;
    f.crypto_floor = best_of(3, [&] {
        for (const auto& [rel, text] : contents) {
            const std::string hash = sha256_hex(text);
            SealedFile sealed = seal_file(keys, rel, as_bytes(text), 1, hash);
            sink += sealed.envelope.size() + hash.size();
        }
    });

    orb::fakes::FakeSyncService::Options options;
    options.page_size = 1000;
    std::vector<SealedFile> sealed;
    sealed.reserve(contents.size());
    for (const auto& [rel, text] : contents) sealed.push_back(seal_file(keys, rel, as_bytes(text), 1));
    // The same uploads through the same client, with the bodies sealed beforehand.
    auto request_floor = [&]() -> double {
        orb::fakes::FakeSyncService floor_service(options);
        floor_service.add_device("floor-token");
        SyncApiClient client = sync_api_client(floor_service.base_url(), "floor-token");
        bool stored = true;
        const double t = seconds_of([&] {
            for (const SealedFile& s : sealed) stored = client.store_blob(s.identifier, 0, s.envelope).ok() && stored;
        });
        if (!stored) {
            std::fprintf(stderr, "request floor: an upload failed\n");
            return -1;
        }
        return t;
    };

    const fs::path state_file = base / "data" / "com.kestrum.orbelin" / kStateFileName;
    std::unique_ptr<orb::fakes::FakeSyncService> service;
    SyncRuntime runtime;
    SyncArgs args;
    bool failed = false;
    auto run = [&](uint32_t expect_pushed) {
        auto r = sync_now(runtime, args, store);
        if (!r || r->pushed != expect_pushed || !r->errors.empty()) {
            std::fprintf(stderr, "sync_now failed: %s\n", r ? "unexpected report" : r.error().c_str());
            failed = true;
        }
    };
    // The floor and the first sync take turns (each first sync against a fresh service and
    // without a state file), and each keeps its best time: a burst of load on the machine
    // then spoils neither figure alone. Each runs while no other service holds its blobs, so
    // that both find the memory in the same state.
    f.request_floor = 1e300;
    f.first = 1e300;
    for (int round = 0; round < rounds && !failed; ++round) {
        service.reset();
        const double floor_time = request_floor();
        if (floor_time < 0) return f;
        f.request_floor = std::min(f.request_floor, floor_time);
        std::error_code ec;
        fs::remove(state_file, ec);
        fs::remove(last_sync_path(state_file), ec);
        service = std::make_unique<orb::fakes::FakeSyncService>(options);
        service->add_device("bench-token");
        args = SyncArgs{service->base_url(), "bench-token", root.string(), "Bench", {}};
        f.first = std::min(f.first, seconds_of([&] { run(static_cast<uint32_t>(notes)); }));
    }
    if (unchanged_runs && !failed) {
        size_t walked = 0;
        f.walk = 1e300;
        f.unchanged = 1e300;
        for (int round = 0; round < 7; ++round) {  // taking turns, as above
            f.walk = std::min(f.walk, seconds_of([&] { walked = stat_walk(root.string()); }));
            f.unchanged = std::min(f.unchanged, seconds_of([&] { run(0); }));
        }
        if (walked != notes) failed = true;
        size_t tracked = 0, scanned = 0;
        f.load = best_of(5, [&] { tracked = load_state(state_file).files.size(); });
        f.scan = best_of(5, [&] { scanned = scan_notebook(root)->files.size(); });
        if (tracked != notes || scanned != notes) failed = true;
    }
    if (sink == 0) failed = true;
    f.ok = !failed;
    return f;
}

bool have_restic() { return std::system("restic version >/dev/null 2>&1") == 0; }

// restic's first and unchanged backup of the folder into a fresh local repository.
std::pair<double, double> restic_backups(const fs::path& base, const fs::path& folder) {
    const fs::path repo = base / "restic-repo";
    ::setenv("RESTIC_PASSWORD", "bench", 1);
    ::setenv("RESTIC_CACHE_DIR", (base / "restic-cache").c_str(), 1);
    const std::string init = "restic -q init --repo '" + repo.string() + "' >/dev/null 2>&1";
    if (std::system(init.c_str()) != 0) return {0, 0};
    const std::string backup = "restic -q backup --repo '" + repo.string() + "' '" + folder.string() + "' >/dev/null 2>&1";
    bool ok = true;
    const double first = seconds_of([&] { ok = std::system(backup.c_str()) == 0 && ok; });
    const double unchanged = best_of(3, [&] { ok = std::system(backup.c_str()) == 0 && ok; });
    if (!ok) return {0, 0};
    return {first, unchanged};
}

const char* verdict(bool met) { return met ? "met" : "NOT met"; }

}  // namespace

int main(int argc, char** argv) {
    const size_t notes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
    const size_t note_size = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 5000;

    std::string tmpl = (fs::temp_directory_path() / "sync-bench-XXXXXX").string();
    const fs::path base = ::mkdtemp(tmpl.data());

    auto store = std::make_shared<orb::platform::MemoryCredentialStore>();
    orb::platform::set_credential_store(store);
    Key notebook_key;
    random_bytes(std::span<uint8_t>(notebook_key.bytes));
    if (!store_key(kNotebookKeyAccount, notebook_key, *store).ok()) return 1;

    const Figures small = measure(base / "n", notes, note_size, true, 5, *store, notebook_key);
    const Figures large = small.ok ? measure(base / "3n", 3 * notes, note_size, false, 3, *store, notebook_key) : Figures{};
    if (!small.ok || !large.ok) {
        std::error_code ec;
        fs::remove_all(base, ec);
        return 1;
    }

    const double mb = static_cast<double>(notes * note_size) / 1e6;
    std::printf("notebook: %zu notes, %.1f MB; %zu notes for the growth figure\n", notes, mb, 3 * notes);
    std::printf("crypto floor (seal + hash in memory):   %8.3f s\n", small.crypto_floor);
    std::printf("request floor (pre-sealed uploads):     %8.3f s\n", small.request_floor);
    std::printf("stat walk:                              %8.3f s\n", small.walk);
    std::printf("first sync_now:                         %8.3f s  = %5.2fx request floor, %5.2fx crypto floor\n",
                small.first, small.first / small.request_floor, small.first / small.crypto_floor);
    std::printf("first sync_now, %zu notes:           %8.3f s  = %5.2fx the %zu-note sync (request floor %.2fx)\n",
                3 * notes, large.first, large.first / small.first, notes, large.request_floor / small.request_floor);
    std::printf("unchanged sync_now:                     %8.3f s  = %5.2fx stat walk\n", small.unchanged,
                small.unchanged / small.walk);
    std::printf("  of which at most: state load %.3f s (%.2fx walk), folder scan %.3f s (%.2fx walk)\n", small.load,
                small.load / small.walk, small.scan, small.scan / small.walk);

    if (have_restic()) {
        const auto [first, unchanged] = restic_backups(base / "n", base / "n" / "notebook");
        if (first > 0) {
            std::printf("restic first backup:                    %8.3f s  (first sync_now = %.2fx of it)\n", first,
                        small.first / first);
            std::printf("restic unchanged backup:                %8.3f s  (unchanged sync_now = %.2fx of it)\n",
                        unchanged, small.unchanged / unchanged);
        } else {
            std::printf("restic: backup failed\n");
        }
    } else {
        std::printf("restic: not installed, no figures\n");
    }

    const double first_ratio = small.first / small.request_floor;
    const double growth = large.first / small.first;
    const double unchanged_ratio = small.unchanged / small.walk;
    std::printf("target: first sync <= 1.3x request floor: %s (%.2fx)\n", verdict(first_ratio <= 1.3), first_ratio);
    std::printf("target: %zu notes <= 3.3x %zu notes: %s (%.2fx)\n", 3 * notes, notes, verdict(growth <= 3.3), growth);
    std::printf("target: unchanged <= 1.5x stat walk: %s (%.2fx)\n", verdict(unchanged_ratio <= 1.5),
                unchanged_ratio);

    std::error_code ec;
    fs::remove_all(base, ec);
    return 0;
}
