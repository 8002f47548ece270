// Sync run speed on a notebook of 10,000 notes (about 50 MB) against the fake sync service on
// loopback: a first `sync_now` that uploads everything, then `sync_now` with nothing changed.
// Each is printed as a ratio against two baselines measured in the same run:
//   - the crypto floor: sealing and hashing the same contents in memory, without any I/O;
//   - a plain walk of the notebook folder with a stat of every entry.
// Target: the unchanged run takes less than 5x the stat walk.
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
#include "sync/commands.hpp"
#include "sync/crypto.hpp"
#include "sync/envelope.hpp"
#include "sync/keys.hpp"
#include "sync/mod.hpp"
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

}  // namespace

int main(int argc, char** argv) {
    const size_t notes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
    const size_t note_size = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 5000;

    std::string tmpl = (fs::temp_directory_path() / "sync-bench-XXXXXX").string();
    const fs::path base = ::mkdtemp(tmpl.data());
    const fs::path root = base / "notebook";
    ::setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);

    std::vector<std::pair<std::string, std::string>> contents;
    contents.reserve(notes);
    for (size_t i = 0; i < notes; ++i) {
        const std::string rel = "Folder " + std::to_string(i / 100) + "/note-" + std::to_string(i) + ".md";
        contents.emplace_back(rel, note_text(i, note_size));
        fs::create_directories((root / rel).parent_path());
        std::ofstream(root / rel, std::ios::binary) << contents.back().second;
    }
    std::printf("notebook: %zu notes, %.1f MB\n", notes, static_cast<double>(notes * note_size) / 1e6);

    auto store = std::make_shared<orb::platform::MemoryCredentialStore>();
    orb::platform::set_credential_store(store);
    Key notebook_key;
    random_bytes(std::span<uint8_t>(notebook_key.bytes));
    if (!store_key(kNotebookKeyAccount, notebook_key, *store).ok()) return 1;

    // Baseline 1: sealing and hashing in memory.
    const SyncKeys keys = derive_sync_keys(notebook_key);
    size_t sink = 0;
    const double crypto_floor = best_of(3, [&] {
        for (const auto& [rel, text] : contents) {
            const std::string hash = sha256_hex(text);
            SealedFile sealed = seal_file(keys, rel, as_bytes(text), 1);
            sink += sealed.envelope.size() + hash.size();
        }
    });

    // Baseline 2: a plain walk with stat.
    size_t walked = 0;
    const double walk = best_of(5, [&] { walked = stat_walk(root.string()); });

    orb::fakes::FakeSyncService::Options options;
    options.page_size = 1000;
    orb::fakes::FakeSyncService service(options);
    service.add_device("bench-token");
    SyncRuntime runtime;
    const SyncArgs args{service.base_url(), "bench-token", root.string(), "Bench", {}};

    SyncReport first_report;
    bool failed = false;
    const double first = seconds_of([&] {
        auto r = sync_now(runtime, args, *store);
        if (!r) {
            std::fprintf(stderr, "first sync_now failed: %s\n", r.error().c_str());
            failed = true;
            return;
        }
        first_report = *r;
    });
    if (failed) return 1;

    SyncReport second_report;
    const double second = best_of(3, [&] {
        auto r = sync_now(runtime, args, *store);
        if (!r) {
            std::fprintf(stderr, "second sync_now failed: %s\n", r.error().c_str());
            failed = true;
            return;
        }
        second_report = *r;
    });
    if (failed) return 1;

    std::printf("crypto floor (seal + hash in memory): %8.3f s\n", crypto_floor);
    std::printf("stat walk (%zu files):              %8.3f s\n", walked, walk);
    std::printf("first sync_now (pushed %u):          %8.3f s  = %6.2fx crypto floor, %8.1fx stat walk\n",
                first_report.pushed, first, first / crypto_floor, first / walk);
    std::printf("unchanged sync_now (pushed %u):        %8.3f s  = %6.2fx crypto floor, %8.1fx stat walk\n",
                second_report.pushed, second, second / crypto_floor, second / walk);
    const bool met = second < 5 * walk;
    std::printf("target: unchanged sync_now < 5x stat walk: %s (%.2fx)\n", met ? "met" : "NOT met", second / walk);
    if (sink == 0) std::printf("\n");

    std::error_code ec;
    fs::remove_all(base, ec);
    return first_report.pushed == notes && second_report.pushed == 0 ? 0 : 1;
}
