// The randomized model check of sync: three devices of one notebook on the fake service, with a
// seed's revision scheme and feed, random rounds of edits, adds, deletes and renames, local
// permission faults and SIGKILLs at random requests and file system steps of a run. Once the
// faults are lifted and every device has synced twice, what is on the devices is held against
// a model of what each user did:
//   lost              a text no user replaced or deleted that is missing on a device (at any
//                     path: its own, a new name or a conflict copy)
//   revived           a deleted path back with the very text its user deleted (and no user
//                     put it there again since, by a rename)
//   revived_in_doubt  the same, for a text whose upload a kill left in doubt (the one window
//                     where a deletion may come back)
//   own_copies        a conflict copy holding the same text as the note beside it
//   temporaries       a temporary file left in a notebook or beside a state file
//   diverged          seeds whose devices do not end with the same notebook (the notes too
//                     large to sync, and their paths, aside)
//   unsafe_kept       a file under a device's "sync-kept/" that is not 0600 or shares its inode
//   held_cursors      a device whose cursor, after a last run that changed nothing, stays
//                     behind the feed (a change held for good)
// Some notes are made too large to sync: each must stay on its device (in the notebook or
// under "sync-kept/"), and another device's note of the same path must not hold any cursor.
// Runs as a user that file permissions apply to (see run_unprivileged).
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "sync/kept.hpp"
#include "sync_kill_fixture.hpp"

namespace sync_test {

struct ModelCounts {
    uint64_t seeds = 0, runs = 0, kills = 0, faults = 0;
    uint64_t edits = 0, adds = 0, deletes = 0, renames = 0, copies = 0;
    uint64_t lost = 0, revived = 0, revived_in_doubt = 0, own_copies = 0, temporaries = 0, diverged = 0;
    uint64_t big = 0, unsafe_kept = 0, held_cursors = 0;

    void add(const ModelCounts& o) {
        seeds += o.seeds, runs += o.runs, kills += o.kills, faults += o.faults;
        edits += o.edits, adds += o.adds, deletes += o.deletes, renames += o.renames, copies += o.copies;
        lost += o.lost, revived += o.revived, revived_in_doubt += o.revived_in_doubt, own_copies += o.own_copies;
        temporaries += o.temporaries, diverged += o.diverged;
        big += o.big, unsafe_kept += o.unsafe_kept, held_cursors += o.held_cursors;
    }
    bool clean() const {
        return lost == 0 && revived == 0 && own_copies == 0 && temporaries == 0 && diverged == 0 && unsafe_kept == 0 &&
               held_cursors == 0;
    }
    std::string text() const {
        char out[640];
        std::snprintf(out, sizeof out,
                      "seeds %llu, runs %llu, kills %llu, permission faults %llu, edits %llu, adds %llu, deletes %llu, "
                      "renames %llu, conflict copies %llu, notes too large %llu | lost %llu, revived %llu, revived in "
                      "doubt %llu, own copies %llu, temporaries %llu, diverged %llu, unsafe kept %llu, held cursors %llu",
                      (unsigned long long)seeds, (unsigned long long)runs, (unsigned long long)kills,
                      (unsigned long long)faults, (unsigned long long)edits, (unsigned long long)adds,
                      (unsigned long long)deletes, (unsigned long long)renames, (unsigned long long)copies,
                      (unsigned long long)big, (unsigned long long)lost, (unsigned long long)revived,
                      (unsigned long long)revived_in_doubt, (unsigned long long)own_copies,
                      (unsigned long long)temporaries, (unsigned long long)diverged, (unsigned long long)unsafe_kept,
                      (unsigned long long)held_cursors);
        return out;
    }
};

namespace model_detail {

// The steps right after a kept version is put in place, a pulled file's rename and the move of a note
// being deleted: the moments where the disk holds a change the journal does not yet.
inline const char* const kKillPointsAfter[] = {"kept", "pulled renamed", "deletion moved"};

// Runs the device's sync in a process of its own killed at its `n`th file system step (see
// set_io_seam), or at the `n`th time it reaches `step`. True when it was killed.
inline bool sync_killed_at_step(Device& d, int n, const char* step = nullptr) {
    ClientProcess client(d, {.kill_at_io_step = n, .kill_at_step_name = step != nullptr ? step : ""});
    if (!client.go()) return false;
    return WIFSIGNALED(client.wait());
}

// The regular files of a notebook that can be read, by relative path.
inline std::map<std::string, std::string> readable_files(const fs::path& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code kind;
        if (!it->is_regular_file(kind)) continue;
        if (auto text = read_file(it->path())) out[fs::relative(it->path(), root).string()] = *text;
    }
    return out;
}

inline bool is_copy(const std::string& path) { return path.find(kMarker) != std::string::npos; }

// The path a conflict copy was made beside.
inline std::string copy_of(const std::string& copy) {
    const size_t mark = copy.find(kMarker);
    const size_t close = copy.find(')', mark);
    return copy.substr(0, mark) + (close == std::string::npos ? "" : copy.substr(close + 1));
}

}  // namespace model_detail

// One seed of the model check.
inline ModelCounts run_model_seed(uint64_t seed, const fs::path& home, bool verbose) {
    using namespace model_detail;
    ModelCounts counts;
    counts.seeds = 1;
    std::mt19937_64 rng(seed);
    auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };

    FakeSyncService service;
    service.set_revisions(static_cast<FakeSyncService::Revisions>(seed % 3));
    service.set_feed((seed / 3) % 2 ? FakeSyncService::Feed::EveryChange : FakeSyncService::Feed::Latest);
    const Key key = random_key();
    const fs::path base = home / ("seed-" + std::to_string(seed));
    fs::create_directories(base);
    std::vector<std::unique_ptr<Device>> devices;
    for (const char* name : {"A", "B", "C"}) devices.push_back(std::make_unique<Device>(service, base, name, key));

    std::set<std::string> live;                                 // texts no user replaced or deleted
    std::vector<std::pair<std::string, std::string>> deleted;  // path, the text its user deleted
    std::set<std::string> in_doubt;                            // texts a killed run may have left in doubt
    std::map<std::string, size_t> big;                         // texts too large to sync, by the device that holds them
    // How often each path was given each text by a user (adds and renames): two devices that
    // rename one note to one new name make the same note twice, and a deletion of one of them
    // does not delete the other.
    std::map<std::pair<std::string, std::string>, int> made;
    std::vector<std::set<std::string>> pending(devices.size());  // written since the device's last whole run
    uint64_t clock = 1'000'000;
    int written = 0;
    auto new_text = [&](size_t d) {
        return "seed " + std::to_string(seed) + " text " + std::to_string(++written) + " by " + devices[d]->context.device_name;
    };
    auto random_path = [&] {
        static const char* folders[] = {"Notes", "Journal", "Notes/deep"};
        return std::string(folders[pick(3)]) + "/n" + std::to_string(pick(8)) + ".md";
    };

    const bool trace = std::getenv("SYNC_MODEL_TRACE") != nullptr;
    auto note = [&](const std::string& what) {
        if (trace) std::printf("  %s\n", what.c_str());
    };
    auto sync = [&](size_t d, bool may_kill) {
        Device& dev = *devices[d];
        ++counts.runs;
        bool killed = false;
        std::string run_note;
        if (may_kill && chance(30)) {
            if (chance(50)) {
                int requests = 0;
                const int at = 1 + static_cast<int>(pick(10));
                killed = sync_killed_at(dev, service, [&](const Request&) { return ++requests == at; }, chance(50));
            } else if (chance(50)) {
                killed = sync_killed_at_step(dev, 1 + static_cast<int>(pick(12)));
            } else {
                killed = sync_killed_at_step(dev, 1 + static_cast<int>(pick(3)), kKillPointsAfter[pick(3)]);
            }
        } else {
            auto run = dev.sync();
            if (trace && !run.ok()) run_note = ": " + run.error();
            if (trace && run.ok()) {
                run_note = ": pushed " + std::to_string(run->pushed) + ", pulled " + std::to_string(run->pulled) +
                           ", deleted " + std::to_string(run->deleted) + ", conflicts " + std::to_string(run->conflicts);
                for (const auto& e : run->errors) run_note += "; " + e;
            }
        }
        note("sync " + dev.context.device_name + (killed ? " killed" : "") + run_note);
        if (killed) {
            ++counts.kills;
            in_doubt.insert(pending[d].begin(), pending[d].end());
        } else {
            pending[d].clear();
        }
    };

    const int rounds = 8;
    for (int round = 0; round < rounds; ++round) {
        const int actions = 1 + static_cast<int>(pick(4));
        for (int i = 0; i < actions; ++i) {
            const size_t d = pick(devices.size());
            Device& dev = *devices[d];
            auto files = readable_files(dev.root);
            std::erase_if(files, [](const auto& kv) { return is_copy(kv.first) || kv.first.find("/.") != std::string::npos; });
            const int kind = static_cast<int>(pick(files.empty() ? 1 : 4));
            if (kind == 0) {
                const std::string path = random_path();
                if (fs::exists(dev.file(path))) continue;
                const bool too_large = chance(10);
                const std::string text = new_text(d) + (too_large ? "\n" + std::string(kMaxSyncedFileSize, 'b') : "");
                std::error_code ec;
                fs::create_directories(dev.file(path).parent_path(), ec);
                if (ec) continue;
                write_file(dev.file(path), text, clock += 1000);
                if (read_file(dev.file(path)) != text) continue;
                if (too_large) {
                    big[text] = d;
                    ++counts.big;
                    note(dev.context.device_name + " adds a note too large to sync at " + path);
                    continue;
                }
                live.insert(text);
                pending[d].insert(text);
                ++made[{path, text}];
                ++counts.adds;
                note(dev.context.device_name + " adds " + path + ": " + text);
                continue;
            }
            auto it = std::next(files.begin(), static_cast<long>(pick(files.size())));
            const std::string path = it->first, seen = it->second;
            if (kind == 1 || kind == 2) {
                const std::string text = new_text(d);
                write_file(dev.file(path), text, clock += 1000);
                if (read_file(dev.file(path)) != text) continue;
                live.erase(seen);
                big.erase(seen);
                live.insert(text);
                pending[d].insert(text);
                ++counts.edits;
                note(dev.context.device_name + " edits " + path + ": " + seen.substr(0, 80) + " -> " + text);
            } else if (kind == 3 && chance(50)) {
                std::error_code ec;
                if (!fs::remove(dev.file(path), ec)) continue;
                live.erase(seen);
                big.erase(seen);
                deleted.emplace_back(path, seen);
                ++counts.deletes;
                note(dev.context.device_name + " deletes " + path + ": " + seen.substr(0, 80));
            } else {
                const std::string to = random_path();
                std::error_code ec;
                if (fs::exists(dev.file(to))) continue;
                fs::create_directories(dev.file(to).parent_path(), ec);
                fs::rename(dev.file(path), dev.file(to), ec);
                if (ec) continue;
                deleted.emplace_back(path, seen);
                // Moved back where it was deleted from: that deletion is superseded.
                std::erase(deleted, std::pair{to, seen});
                pending[d].insert(seen);
                ++made[{to, seen}];
                ++counts.renames;
                note(dev.context.device_name + " renames " + path + " to " + to + ": " + seen.substr(0, 80));
            }
        }

        // A local permission fault on one device for this round's runs.
        std::vector<std::pair<fs::path, fs::perms>> lift;
        if (chance(35)) {
            Device& dev = *devices[pick(devices.size())];
            const int fault = static_cast<int>(pick(4));
            fs::path target = fault == 3 ? dev.root : dev.file(fault == 2 ? random_path() : "Notes");
            std::error_code ec;
            const auto before = fs::status(target, ec).permissions();
            if (!ec) {
                const fs::perms mode = fault == 0 || fault == 2 ? fs::perms::none
                                                                : fs::perms::owner_read | fs::perms::owner_write |
                                                                      fs::perms::group_read | fs::perms::others_read;
                fs::permissions(target, mode, fs::perm_options::replace, ec);
                if (!ec) {
                    lift.emplace_back(target, before);
                    ++counts.faults;
                    note("fault " + std::to_string(fault) + " at " + target.string());
                }
            }
        }
        std::vector<size_t> order{0, 1, 2};
        std::shuffle(order.begin(), order.end(), rng);
        for (size_t d : order) {
            if (chance(75)) sync(d, true);
        }
        for (const auto& [path, mode] : lift) {
            std::error_code ec;
            fs::permissions(path, mode, fs::perm_options::replace, ec);
        }
    }

    for (int pass = 0; pass < 2; ++pass) {
        for (size_t d = 0; d < devices.size(); ++d) sync(d, false);
    }

    // One more run each: the feed up to here must reach every cursor.
    const uint64_t head = service.head_seq();
    for (size_t d = 0; d < devices.size(); ++d) {
        sync(d, false);
        if (devices[d]->state().cursor < head) {
            ++counts.held_cursors;
            if (verbose) std::printf("seed %llu: the cursor of %s stays behind\n", (unsigned long long)seed,
                                     devices[d]->context.device_name.c_str());
        }
    }

    std::vector<std::map<std::string, std::string>> ends;
    for (auto& dev : devices) ends.push_back(readable_files(dev->root));
    // What each device kept, and whether every kept file is private and of its own.
    std::vector<std::set<std::string>> kept_texts(devices.size());
    for (size_t d = 0; d < devices.size(); ++d) {
        std::error_code walk;
        const fs::path kept = kept_folder(devices[d]->context.state_file);
        for (auto it = fs::recursive_directory_iterator(kept, walk); !walk && it != fs::recursive_directory_iterator();
             it.increment(walk)) {
            struct stat st {};
            if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            if ((st.st_mode & 07777) != 0600 || st.st_nlink != 1) {
                ++counts.unsafe_kept;
                if (verbose) std::printf("seed %llu: kept file %s is not private or not its own\n",
                                         (unsigned long long)seed, it->path().c_str());
            }
            if (auto text = read_file(it->path())) kept_texts[d].insert(*text);
        }
    }
    for (const auto& [text, d] : big) {
        bool there = kept_texts[d].contains(text);
        for (const auto& [path, held] : ends[d]) there = there || held == text;
        if (!there) {
            ++counts.lost;
            if (verbose) std::printf("seed %llu: a note too large to sync is lost on %s\n", (unsigned long long)seed,
                                     devices[d]->context.device_name.c_str());
        }
    }
    for (size_t d = 0; d < devices.size() && trace; ++d) {
        for (const auto& [path, text] : ends[d]) {
            note(devices[d]->context.device_name + " ends with " + path + ": " + text.substr(0, 80));
        }
    }
    auto report = [&](const std::string& what) {
        if (verbose) std::printf("seed %llu: %s\n", (unsigned long long)seed, what.c_str());
    };
    for (size_t d = 0; d < devices.size(); ++d) {
        const auto& files = ends[d];
        const std::string name = devices[d]->context.device_name;
        std::set<std::string> texts;
        for (const auto& [path, text] : files) texts.insert(text);
        // Where this device holds a note too large to sync, other devices' versions of that
        // path wait on the service.
        std::set<std::string> waiting;
        for (const auto& [path, text] : files) {
            if (text.size() <= kMaxSyncedFileSize) continue;
            for (const auto& other : ends) {
                if (auto at = other.find(path); at != other.end()) waiting.insert(at->second);
            }
        }
        for (const std::string& text : live) {
            if (!texts.contains(text) && !waiting.contains(text)) {
                ++counts.lost;
                report("lost on " + name + ": " + text);
            }
        }
        for (const auto& [path, text] : deleted) {
            auto at = files.find(path);
            if (at == files.end() || at->second != text || live.contains(text) || made[{path, text}] > 1) continue;
            if (in_doubt.contains(text)) {
                ++counts.revived_in_doubt;
                report("revived in doubt on " + name + ": " + path);
            } else {
                ++counts.revived;
                report("revived on " + name + ": " + path);
            }
        }
        for (const auto& [path, text] : files) {
            if (path.find("/.") != std::string::npos || path.starts_with(".")) {
                ++counts.temporaries;
                report("temporary on " + name + ": " + path);
            }
            if (!is_copy(path)) continue;
            if (d == 0) ++counts.copies;
            auto beside = files.find(copy_of(path));
            if (beside != files.end() && beside->second == text) {
                ++counts.own_copies;
                report("own copy on " + name + ": " + path);
            }
        }
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(devices[d]->context.state_file.parent_path(), ec)) {
            if (e.path().filename().string().find(".tmp-") != std::string::npos) {
                ++counts.temporaries;
                report("temporary beside the state of " + name + ": " + e.path().filename().string());
            }
        }
    }
    // Notes too large to sync stay where they were made, and so do their paths' other versions.
    std::set<std::string> unsynced_paths;
    for (const auto& files : ends) {
        for (const auto& [path, text] : files) {
            if (text.size() > kMaxSyncedFileSize) unsynced_paths.insert(path);
        }
    }
    for (auto& files : ends) {
        std::erase_if(files, [&](const auto& kv) { return unsynced_paths.contains(kv.first); });
    }
    if (ends[0] != ends[1] || ends[1] != ends[2]) {
        ++counts.diverged;
        report("the devices end with different notebooks");
    }
    std::error_code ec;
    fs::remove_all(base, ec);
    return counts;
}

}  // namespace sync_test
