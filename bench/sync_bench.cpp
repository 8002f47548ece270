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
// against a fresh service and without a state file), and every round's figures are printed.
// The growth figure compares, round by round, one run of 3N with the three runs of N beside
// it: both then cover about the same stretch of time, so that bursts of load on a shared
// machine weigh on them alike (the best of short runs alone would be luckier than the best of
// long ones); it is the median of the rounds' ratios.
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
#include <optional>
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

// One notebook of the benchmark: its files, their contents, and their envelopes sealed
// beforehand for the request floor.
struct Notebook {
    size_t notes = 0;
    fs::path base;
    fs::path root;
    fs::path state_file;
    Contents contents;
    std::vector<SealedFile> sealed;
    // The service of the last first sync (an unchanged run talks to it).
    std::unique_ptr<orb::fakes::FakeSyncService> service;
    SyncArgs args;
    std::vector<double> floors;  // per round
    std::vector<double> firsts;  // per round
};

orb::fakes::FakeSyncService::Options service_options() {
    orb::fakes::FakeSyncService::Options options;
    options.page_size = 1000;
    return options;
}

Notebook make_notebook(const fs::path& base, size_t notes, size_t note_size, const SyncKeys& keys) {
    Notebook nb;
    nb.notes = notes;
    nb.base = base;
    nb.root = base / "notebook";
    nb.state_file = base / "data" / "com.kestrum.orbelin" / kStateFileName;
    nb.contents = write_notebook(nb.root, notes, note_size);
    nb.sealed.reserve(notes);
    for (const auto& [rel, text] : nb.contents) nb.sealed.push_back(seal_file(keys, rel, as_bytes(text), 1));
    return nb;
}

// The same uploads through the same client, with the bodies sealed beforehand; < 0 on failure.
double request_floor(const Notebook& nb) {
    orb::fakes::FakeSyncService floor_service(service_options());
    floor_service.add_device("floor-token");
    SyncApiClient client = sync_api_client(floor_service.base_url(), "floor-token");
    bool stored = true;
    const double t = seconds_of([&] {
        for (const SealedFile& s : nb.sealed) stored = client.store_blob(s.identifier, 0, s.envelope).ok() && stored;
    });
    if (!stored) {
        std::fprintf(stderr, "request floor: an upload failed\n");
        return -1;
    }
    return t;
}

// Points the engine's data folder at the notebook's.
void use_data_of(const Notebook& nb) { ::setenv("XDG_DATA_HOME", (nb.base / "data").c_str(), 1); }

// One sync_now of the notebook that must push `expect_pushed` files.
bool sync_once(Notebook& nb, uint32_t expect_pushed, orb::platform::MemoryCredentialStore& store) {
    static SyncRuntime runtime;  // one for every run, as in the program
    auto r = sync_now(runtime, nb.args, store);
    if (!r || r->pushed != expect_pushed || !r->errors.empty()) {
        std::fprintf(stderr, "sync_now failed: %s\n", r ? "unexpected report" : r.error().c_str());
        return false;
    }
    return true;
}

// A first sync against a fresh service and without a state file; < 0 on failure.
double first_sync(Notebook& nb, orb::platform::MemoryCredentialStore& store) {
    std::error_code ec;
    fs::remove(nb.state_file, ec);
    fs::remove(last_sync_path(nb.state_file), ec);
    use_data_of(nb);
    nb.service = std::make_unique<orb::fakes::FakeSyncService>(service_options());
    nb.service->add_device("bench-token");
    nb.args = SyncArgs{nb.service->base_url(), "bench-token", nb.root.string(), "Bench", {}};
    bool ok = true;
    const double t = seconds_of([&] { ok = sync_once(nb, static_cast<uint32_t>(nb.notes), store); });
    return ok ? t : -1;
}

// One round of a notebook: its request floor, then its first sync (each while no other fake
// service holds blobs, so that both find the memory in the same state).
bool round_of(Notebook& nb, orb::platform::MemoryCredentialStore& store) {
    nb.service.reset();
    const double floor_time = request_floor(nb);
    if (floor_time < 0) return false;
    const double first_time = first_sync(nb, store);
    if (first_time < 0) return false;
    nb.floors.push_back(floor_time);
    nb.firsts.push_back(first_time);
    return true;
}

double best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Unchanged {
    double unchanged = 0;
    double walk = 0;
    double load = 0;  // load_state of the notebook's state file
    double scan = 0;  // scan_notebook of the folder
};

// Unchanged runs against the service of the notebook's last first sync, taking turns with a
// stat walk of the folder.
std::optional<Unchanged> unchanged_runs(Notebook& nb, orb::platform::MemoryCredentialStore& store) {
    use_data_of(nb);
    Unchanged u;
    size_t walked = 0;
    bool ok = true;
    u.walk = 1e300;
    u.unchanged = 1e300;
    for (int round = 0; round < 7 && ok; ++round) {
        u.walk = std::min(u.walk, seconds_of([&] { walked = stat_walk(nb.root.string()); }));
        u.unchanged = std::min(u.unchanged, seconds_of([&] { ok = sync_once(nb, 0, store); }));
    }
    size_t tracked = 0, scanned = 0;
    u.load = best_of(5, [&] { tracked = load_state(nb.state_file).files.size(); });
    u.scan = best_of(5, [&] { scanned = scan_notebook(nb.root)->files.size(); });
    if (!ok || walked != nb.notes || tracked != nb.notes || scanned != nb.notes) return std::nullopt;
    return u;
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

    const SyncKeys keys = derive_sync_keys(notebook_key);
    Notebook small = make_notebook(base / "n", notes, note_size, keys);
    Notebook large = make_notebook(base / "3n", 3 * notes, note_size, keys);
    auto fail = [&] {
        small.service.reset();
        large.service.reset();
        std::error_code ec;
        fs::remove_all(base, ec);
        return 1;
    };

    size_t sink = 0;
    const double crypto_floor = best_of(3, [&] {
        for (const auto& [rel, text] : small.contents) {
            const std::string hash = sha256_hex(text);
            SealedFile sealed = seal_file(keys, rel, as_bytes(text), 1, hash);
            sink += sealed.envelope.size() + hash.size();
        }
    });
    if (sink == 0) return fail();

    // Each round: one run of 3N, then three of N. The smaller one goes last: its service then
    // stays for the unchanged runs.
    constexpr int kRounds = 9;
    constexpr int kSmallPerRound = 3;
    for (int round = 0; round < kRounds; ++round) {
        small.service.reset();
        if (!round_of(large, *store)) return fail();
        large.service.reset();
        for (int i = 0; i < kSmallPerRound; ++i) {
            if (!round_of(small, *store)) return fail();
        }
    }
    const std::optional<Unchanged> u = unchanged_runs(small, *store);
    if (!u) return fail();

    // A round's 3N time against its N runs' mean.
    auto round_growth = [&](const std::vector<double>& large_times, const std::vector<double>& small_times, int round) {
        double sum = 0;
        for (int i = 0; i < kSmallPerRound; ++i) sum += small_times[round * kSmallPerRound + i];
        return large_times[round] / (sum / kSmallPerRound);
    };
    std::vector<double> growths, floor_growths;
    for (int round = 0; round < kRounds; ++round) {
        growths.push_back(round_growth(large.firsts, small.firsts, round));
        floor_growths.push_back(round_growth(large.floors, small.floors, round));
    }
    const double request_floor_time = best(small.floors);
    const double first = best(small.firsts);
    const double first_large = best(large.firsts);

    const double mb = static_cast<double>(notes * note_size) / 1e6;
    std::printf("notebook: %zu notes, %.1f MB; %zu notes for the growth figure\n", notes, mb, 3 * notes);
    for (int round = 0; round < kRounds; ++round) {
        std::printf("round %d: %zu notes: floor %.3f s, first %.3f s (%.2fx);", round + 1, 3 * notes, large.floors[round],
                    large.firsts[round], large.firsts[round] / large.floors[round]);
        for (int i = 0; i < kSmallPerRound; ++i) {
            const size_t k = static_cast<size_t>(round * kSmallPerRound + i);
            std::printf(" %zu notes: floor %.3f s, first %.3f s (%.2fx);", notes, small.floors[k], small.firsts[k],
                        small.firsts[k] / small.floors[k]);
        }
        std::printf(" growth %.2fx (floor %.2fx)\n", growths[round], floor_growths[round]);
    }
    std::printf("best of %d runs of %zu notes, %d of %zu notes:\n", kRounds * kSmallPerRound, notes, kRounds, 3 * notes);
    std::printf("crypto floor (seal + hash in memory):   %8.3f s\n", crypto_floor);
    std::printf("request floor (pre-sealed uploads):     %8.3f s\n", request_floor_time);
    std::printf("stat walk:                              %8.3f s\n", u->walk);
    std::printf("first sync_now:                         %8.3f s  = %5.2fx request floor, %5.2fx crypto floor\n", first,
                first / request_floor_time, first / crypto_floor);
    std::printf("first sync_now, %zu notes:           %8.3f s  = %5.2fx the %zu-note sync (request floor %.2fx), "
                "best against best; median of the rounds: %.2fx (request floor %.2fx)\n",
                3 * notes, first_large, first_large / first, notes, best(large.floors) / request_floor_time,
                median(growths), median(floor_growths));
    std::printf("unchanged sync_now:                     %8.3f s  = %5.2fx stat walk\n", u->unchanged,
                u->unchanged / u->walk);
    std::printf("  of which at most: state load %.3f s (%.2fx walk), folder scan %.3f s (%.2fx walk)\n", u->load,
                u->load / u->walk, u->scan, u->scan / u->walk);

    if (have_restic()) {
        const auto [restic_first, restic_unchanged] = restic_backups(base / "n", small.root);
        if (restic_first > 0) {
            std::printf("restic first backup:                    %8.3f s  (first sync_now = %.2fx of it)\n",
                        restic_first, first / restic_first);
            std::printf("restic unchanged backup:                %8.3f s  (unchanged sync_now = %.2fx of it)\n",
                        restic_unchanged, u->unchanged / restic_unchanged);
        } else {
            std::printf("restic: backup failed\n");
        }
    } else {
        std::printf("restic: not installed, no figures\n");
    }

    const double first_ratio = first / request_floor_time;
    const double growth = median(growths);
    const double unchanged_ratio = u->unchanged / u->walk;
    std::printf("target: first sync <= 1.3x request floor: %s (%.2fx)\n", verdict(first_ratio <= 1.3), first_ratio);
    std::printf("target: %zu notes <= 3.3x %zu notes (median of the rounds): %s (%.2fx)\n", 3 * notes, notes,
                verdict(growth <= 3.3), growth);
    std::printf("target: unchanged <= 1.5x stat walk: %s (%.2fx)\n", verdict(unchanged_ratio <= 1.5),
                unchanged_ratio);

    small.service.reset();
    std::error_code ec;
    fs::remove_all(base, ec);
    return 0;
}
