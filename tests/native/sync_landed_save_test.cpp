// A save by another program that lands while a sync run writes or deletes the same note: the
// run's write over the note and its deletion of it each check what they displaced, and a save
// they did not read is kept as a conflict copy (uploaded by the next run), never lost. And a
// run killed right after a pulled file's rename leaves a next run that knows the file as the
// service's: a note the user then deleted stays deleted.
#include "sync_kill_fixture.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "sync/kept.hpp"

using namespace sync_test;

namespace {

// Saves `text` at `p` as editors do: a temporary beside it, renamed over it.
void save_by_rename(const fs::path& p, const std::string& text) {
    const fs::path tmp = p.parent_path() / (".editor-" + p.filename().string() + ".swp");
    write_file(tmp, text);
    fs::rename(tmp, p);
}

// The texts kept under "sync-kept/" of a device.
std::set<std::string> kept_texts(const Device& d) {
    std::set<std::string> out;
    for (const auto& [path, text] : notebook_files(kept_folder(d.context.state_file))) out.insert(text);
    return out;
}

// Conflict copies of `rel` in a notebook's files, by path.
std::map<std::string, std::string> copies_of(const std::map<std::string, std::string>& files, const std::string& rel) {
    const std::string stem = rel.substr(0, rel.rfind('.'));
    std::map<std::string, std::string> out;
    for (const auto& [path, text] : files) {
        if (path.starts_with(stem + kMarker)) out[path] = text;
    }
    return out;
}

// The io seam of these tests: at the `g_at`th time the run reaches step `g_step`, the outside
// save of `g_text` lands at `g_note`.
const char* g_step = nullptr;
int g_at = 0;
fs::path g_note;
std::string g_text;
int g_landed = 0;

void land_save_at_step(const char* step) {
    if (g_step == nullptr || std::strcmp(step, g_step) != 0 || --g_at != 0) return;
    save_by_rename(g_note, g_text);
    ++g_landed;
}

struct SeamGuard {
    SeamGuard(const char* step, int at, fs::path note, std::string text) {
        g_step = step, g_at = at, g_note = std::move(note), g_text = std::move(text), g_landed = 0;
        set_io_seam(&land_save_at_step);
    }
    ~SeamGuard() {
        set_io_seam(nullptr);
        g_step = nullptr;
    }
};

TEST(SyncLandedSave, ASaveLandingWhileTheRunWritesOrDeletesTheNoteIsKeptAsACopy) {
    const std::string note = "Notes/x.md";
    const std::string typed = "typed in another editor meanwhile";
    struct Case {
        const char* what;
        // Makes A's run write over (or delete) A's note; gives the text that run replaces.
        std::function<std::string(Device& a, Device& b)> arrange;
        const char* step;  // the step right before the write's rename or the deletion's move
        int at;            // which time the run reaches it
        // What the note holds after A's run (nothing: deleted).
        std::optional<std::string> note_after;
    };
    const Case cases[] = {
        {"a pulled write",
         [&](Device&, Device& b) {
             b.write(note, "v2 from B", 2'000'000);
             EXPECT_TRUE(b.sync().ok());
             return std::string("v1");
         },
         "pulled rename", 1, "v2 from B"},
        // A's edit is older than B's: B's version takes the note (A's edit goes to a copy first,
        // which is the first pulled rename of the run).
        {"the service's newer version over a local edit",
         [&](Device& a, Device& b) {
             b.write(note, "v2 from B", 3'000'000);
             EXPECT_TRUE(b.sync().ok());
             a.write(note, "an older edit on A", 2'000'000);
             return std::string("an older edit on A");
         },
         "pulled rename", 2, "v2 from B"},
        {"a deletion for another device's tombstone",
         [&](Device&, Device& b) {
             fs::remove(b.file(note));
             EXPECT_TRUE(b.sync().ok());
             return std::string("v1");
         },
         "kept move", 1, std::nullopt},
    };
    // Also where the file system has no exchange: the note is looked at once more right before
    // a plain rename.
    for (const bool exchange : {true, false}) {
        set_no_rename_flags(!exchange);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (exchange ? "" : ", without the exchange"));
            TwoDevices two;
            auto [service, a, b] = two.parts();
            b.write(note, "v1", 1'000'000);
            ASSERT_TRUE(b.sync().ok());
            ASSERT_TRUE(a.sync().ok());
            ASSERT_EQ(a.read(note), "v1");
            const std::string replaced = c.arrange(a, b);

            std::optional<orb::Result<SyncReport>> run;
            {
                SeamGuard seam(c.step, c.at, a.file(note), typed);
                run = a.sync();
                ASSERT_EQ(g_landed, 1);
            }
            ASSERT_TRUE(run->ok()) << run->error();
            EXPECT_TRUE((*run)->errors.empty()) << ::testing::PrintToString((*run)->errors);

            const auto files = a.files();
            EXPECT_EQ(a.read(note), c.note_after);
            std::set<std::string> copied;
            for (const auto& [path, text] : copies_of(files, note)) copied.insert(text);
            EXPECT_TRUE(copied.contains(typed)) << ::testing::PrintToString(files);
            // What the run itself replaced stays under "sync-kept/" (or in its own conflict copy).
            EXPECT_TRUE(kept_texts(a).contains(replaced) || copied.contains(replaced))
                << ::testing::PrintToString(kept_texts(a));

            // The next run uploads the copy; B ends with the same notebook.
            sync_in_turn({&a, &b, &a});
            EXPECT_EQ(b.files(), a.files());
            EXPECT_TRUE(copies_of(b.files(), note).size() == copies_of(a.files(), note).size());
        }
    }
    set_no_rename_flags(false);
}

// A note made on both devices at once, where A's local note is absent when the pull reads and
// the save lands before the pulled file's rename: the save is kept, not replaced.
TEST(SyncLandedSave, ASaveOfANewNoteLandingBeforeAPulledRenameIsKept) {
    TwoDevices two;
    auto [service, a, b] = two.parts();
    ASSERT_TRUE(a.sync().ok());
    b.write("Notes/new.md", "made on B", 1'000'000);
    ASSERT_TRUE(b.sync().ok());
    fs::create_directories(a.file("Notes"));
    {
        SeamGuard seam("pulled rename", 1, a.file("Notes/new.md"), "made on A at that moment");
        auto run = a.sync();
        ASSERT_TRUE(run.ok()) << run.error();
        ASSERT_EQ(g_landed, 1);
    }
    const auto files = a.files();
    std::set<std::string> texts;
    for (const auto& [path, text] : files) texts.insert(text);
    EXPECT_TRUE(texts.contains("made on A at that moment")) << ::testing::PrintToString(files);
    EXPECT_TRUE(texts.contains("made on B"));
    sync_in_turn({&a, &b, &a});
    EXPECT_EQ(b.files(), a.files());
}

// An editor that saves in place writes into the note right after the run kept its version under
// "sync-kept/": the save becomes a copy of its own (never 0600), and the kept version stays a
// private file of its own inode.
TEST(SyncLandedSave, ASaveWrittenInPlaceAfterTheKeepBecomesACopyOfItsOwn) {
    TwoDevices two;
    auto [service, a, b] = two.parts();
    b.write("Notes/x.md", "v1", 1'000'000);
    ASSERT_TRUE(b.sync().ok());
    ASSERT_TRUE(a.sync().ok());
    b.write("Notes/x.md", "v2 from B", 2'000'000);
    ASSERT_TRUE(b.sync().ok());
    ::chmod(a.file("Notes/x.md").c_str(), 0644);
    static fs::path note;
    note = a.file("Notes/x.md");
    set_io_seam([](const char* step) {
        if (std::strcmp(step, "kept") == 0) write_file(note, "written in place");
    });
    auto run = a.sync();
    set_io_seam(nullptr);
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_EQ(a.read("Notes/x.md"), "v2 from B");
    const auto copies = copies_of(a.files(), "Notes/x.md");
    ASSERT_EQ(copies.size(), 1u) << ::testing::PrintToString(a.files());
    EXPECT_EQ(copies.begin()->second, "written in place");
    struct stat copy {}, kept {};
    ASSERT_EQ(::stat(a.file(copies.begin()->first).c_str(), &copy), 0);
    EXPECT_EQ(copy.st_nlink, 1u);
    EXPECT_NE(copy.st_mode & 0777, 0600u);
    for (const auto& e : fs::recursive_directory_iterator(kept_folder(a.context.state_file))) {
        if (!e.is_regular_file()) continue;
        ASSERT_EQ(::stat(e.path().c_str(), &kept), 0);
        EXPECT_NE(kept.st_ino, copy.st_ino);
        EXPECT_EQ(kept.st_mode & 0777, 0600u);
    }
}

// --- a kill right after a pulled file's rename ----------------------------------------

// Runs the device's sync in a process of its own killed at the `at`th time it reaches `step`.
// True when it was killed.
bool sync_killed_at_named_step(Device& d, const char* step, int at) {
    ClientProcess client(d, {.kill_at_io_step = at, .kill_at_step_name = step});
    if (!client.go()) return false;
    const int status = client.wait();
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

TEST(SyncLandedSave, ANoteDeletedOrEditedAfterARunKilledRightAfterItsPulledRenameSyncsAsSo) {
    // The pulled note is new here, or a new version of a tracked one; the user then deletes
    // it, or edits it keeping its size and time (as a restore or a copy tool does).
    for (const bool tracked_before : {false, true}) {
        for (const bool deleted : {true, false}) {
            SCOPED_TRACE(std::string(tracked_before ? "a new version" : "a new note") + (deleted ? ", deleted" : ", edited"));
            TwoDevices two;
            auto [service, a, b] = two.parts();
            ASSERT_TRUE(a.sync().ok());
            b.write("Notes/x.md", "v1", 1'000'000);
            ASSERT_TRUE(b.sync().ok());
            if (tracked_before) {
                ASSERT_TRUE(a.sync().ok());
                b.write("Notes/x.md", "v2", 2'000'000);
                ASSERT_TRUE(b.sync().ok());
            }
            const std::string pulled = tracked_before ? "v2" : "v1";
            ASSERT_TRUE(sync_killed_at_named_step(a, "pulled renamed", 1));
            ASSERT_EQ(a.read("Notes/x.md"), pulled);

            if (deleted) {
                fs::remove(a.file("Notes/x.md"));
            } else {
                const uint64_t mtime = file_mtime_ms(a.file("Notes/x.md"));
                a.write("Notes/x.md", "e" + pulled.substr(1), mtime);
            }
            sync_in_turn({&a, &b, &a});
            if (deleted) {
                EXPECT_FALSE(a.read("Notes/x.md")) << "the deleted note came back";
                EXPECT_FALSE(b.read("Notes/x.md"));
            } else {
                EXPECT_EQ(b.read("Notes/x.md"), "e" + pulled.substr(1));
            }
            EXPECT_EQ(a.files(), b.files());
        }
    }
}

// A save lands right before a pulled file's exchange or a deletion's move, and the run is
// killed right after it, before it checked what it moved away: the save, left at a
// temporary's name, is kept as a conflict copy by the next start, not removed with the
// temporaries.
TEST(SyncLandedSave, ASaveMovedAwayByARunKilledBeforeItsCheckIsKept) {
    struct Case {
        const char* what;
        const char* land_at;
        const char* kill_at;
        std::optional<std::string> note_after;
    };
    const Case cases[] = {
        {"a pulled write", "pulled rename", "pulled renamed", "v2 from B"},
        {"a deletion for a tombstone", "kept move", "deletion moved", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TwoDevices two;
        auto [service, a, b] = two.parts();
        b.write("Notes/x.md", "v1", 1'000'000);
        ASSERT_TRUE(b.sync().ok());
        ASSERT_TRUE(a.sync().ok());
        if (c.note_after) {
            b.write("Notes/x.md", *c.note_after, 2'000'000);
        } else {
            fs::remove(b.file("Notes/x.md"));
        }
        ASSERT_TRUE(b.sync().ok());
        ClientProcess client(a, {.kill_at_io_step = 1,
                                 .kill_at_step_name = c.kill_at,
                                 .save_at_step = c.land_at,
                                 .save_path = a.file("Notes/x.md").string(),
                                 .save_text = "typed just then"});
        ASSERT_TRUE(client.go());
        ASSERT_TRUE(WIFSIGNALED(client.wait()));
        ASSERT_EQ(a.read("Notes/x.md"), c.note_after);

        // The copy is made by the start of the next run, whose scan may not see it yet.
        sync_in_turn({&a, &a, &b});
        const auto files = a.files();
        EXPECT_EQ(a.read("Notes/x.md"), c.note_after);
        std::set<std::string> copied;
        for (const auto& [path, text] : copies_of(files, "Notes/x.md")) copied.insert(text);
        EXPECT_TRUE(copied.contains("typed just then")) << ::testing::PrintToString(files);
        EXPECT_EQ(b.files(), a.files());
    }
}

// A run killed before a pulled file's rename (after the one before it, whose record only the
// journal holds): the note was never replaced here, and the next runs still bring the
// service's version, never taking it for a deletion made here.
TEST(SyncLandedSave, ARunKilledBeforeItsPulledRenameStillBringsTheVersion) {
    for (const bool tracked_before : {false, true}) {
        SCOPED_TRACE(tracked_before ? "new versions" : "new notes");
        TwoDevices two;
        auto [service, a, b] = two.parts();
        ASSERT_TRUE(a.sync().ok());
        for (const char* n : {"Notes/x.md", "Notes/y.md"}) b.write(n, std::string("v1 ") + n, 1'000'000);
        ASSERT_TRUE(b.sync().ok());
        if (tracked_before) {
            ASSERT_TRUE(a.sync().ok());
            for (const char* n : {"Notes/x.md", "Notes/y.md"}) b.write(n, std::string("v2 ") + n, 2'000'000);
            ASSERT_TRUE(b.sync().ok());
        }
        ASSERT_TRUE(sync_killed_at_named_step(a, "pulled rename", 2));
        // The rerun is killed too, after its local pass (which removes the temporary the first
        // run left) and before it pulls again or saves.
        ASSERT_TRUE(sync_killed_at(a, service, [](const Request& req) { return req.path.starts_with("/sync/changes"); }));
        sync_in_turn({&a, &b, &a});
        for (const char* n : {"Notes/x.md", "Notes/y.md"}) {
            EXPECT_EQ(a.read(n), std::string(tracked_before ? "v2 " : "v1 ") + n);
        }
        EXPECT_EQ(a.files(), b.files());
    }
}

// --- the seeded race ---------------------------------------------------------------------

// Every save of an outside writer, made at random moments while a run pulls new versions of
// the same notes, deletes them for tombstones and writes the service's newer versions over
// local edits, ends as the note's text, a conflict copy's or under "sync-kept/".
struct RaceCounts {
    int saves = 0, in_notes = 0, in_copies = 0, only_kept = 0, lost = 0, landed_copies = 0;
};

RaceCounts race_seed(uint64_t seed) {
    RaceCounts counts;
    std::mt19937_64 rng(seed);
    auto pick = [&](uint64_t n) { return rng() % n; };
    TwoDevices two;
    auto [service, a, b] = two.parts();
    std::vector<std::string> notes;
    for (int i = 0; i < 12; ++i) notes.push_back(std::string(i % 3 == 0 ? "Journal" : "Notes") + "/n" + std::to_string(i) + ".md");
    for (const auto& n : notes) b.write(n, "v1 " + n, 1'000'000);
    EXPECT_TRUE(b.sync().ok());
    EXPECT_TRUE(a.sync().ok());
    // What the run is to do with each note.
    for (const auto& n : notes) {
        switch (pick(6)) {
            case 0:
            case 1: b.write(n, "v2 on B " + n, 2'000'000); break;  // a pulled write
            case 2: fs::remove(b.file(n)); break;                   // a deletion for a tombstone
            case 3:                                                 // the service's newer version
                b.write(n, "v2 on B " + n, 3'000'000);
                a.write(n, "an older edit on A " + n, 2'000'000);
                break;
            case 4: a.write(n, "a newer edit on A " + n, 4'000'000); break;  // an upload
            default: break;
        }
    }
    EXPECT_TRUE(b.sync().ok());

    std::vector<std::string> saved;
    std::vector<size_t> order(notes.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    order.resize(1 + pick(order.size()));
    std::vector<int> pauses;
    for (size_t i = 0; i < order.size(); ++i) pauses.push_back(static_cast<int>(pick(4000)));
    std::thread writer([&] {
        for (size_t i = 0; i < order.size(); ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(pauses[i]));
            const std::string text = "outside save " + std::to_string(i) + " of seed " + std::to_string(seed);
            save_by_rename(a.file(notes[order[i]]), text);
            saved.push_back(text);
        }
    });
    auto run = a.sync();
    writer.join();
    EXPECT_TRUE(run.ok()) << run.error();
    if (run.ok()) counts.landed_copies = static_cast<int>(run->conflicts);

    const auto files = a.files();
    const auto kept = kept_texts(a);
    for (const std::string& text : saved) {
        ++counts.saves;
        bool in_note = false, in_copy = false;
        for (const auto& [path, held] : files) {
            if (held != text) continue;
            (path.find(kMarker) != std::string::npos ? in_copy : in_note) = true;
        }
        if (in_note) {
            ++counts.in_notes;
        } else if (in_copy) {
            ++counts.in_copies;
        } else if (kept.contains(text)) {
            ++counts.only_kept;
        } else {
            ++counts.lost;
            ADD_FAILURE() << "seed " << seed << ": lost " << text;
        }
    }
    return counts;
}

TEST(SyncLandedSave, SeededRaceOfOutsideSavesAndARunLosesNoSave) {
    const uint64_t seeds = std::getenv("SYNC_RACE_SEEDS") ? std::strtoull(std::getenv("SYNC_RACE_SEEDS"), nullptr, 10) : 24;
    RaceCounts total;
    for (uint64_t seed = 1; seed <= seeds; ++seed) {
        const RaceCounts c = race_seed(seed);
        total.saves += c.saves, total.in_notes += c.in_notes, total.in_copies += c.in_copies;
        total.only_kept += c.only_kept, total.lost += c.lost, total.landed_copies += c.landed_copies;
    }
    std::printf("seeds %llu: %d outside saves: %d the note's, %d in a conflict copy, %d only under sync-kept, %d lost "
                "(conflicts reported: %d)\n",
                (unsigned long long)seeds, total.saves, total.in_notes, total.in_copies, total.only_kept, total.lost,
                total.landed_copies);
    EXPECT_EQ(total.lost, 0);
}

}  // namespace
