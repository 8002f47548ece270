// The run's journal and the files beside the state file kept small and true: refused uploads,
// journals that fold to nothing, lines a killed run did not finish, things that are not
// regular files where the journal or the state belongs, and what a save killed half-way
// leaves behind.
#include "sync_fixture.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "sync/journal.hpp"

using namespace sync_test;

namespace {

using Request = FakeSyncService::Request;

FileState record_of(const std::string& text, uint64_t rev) {
    return FileState{1'000, text.size(), sha256_hex(std::string_view(text)), "id-" + text, rev};
}

size_t lines_in(const fs::path& file) {
    auto text = read_file(file);
    if (!text) return 0;
    return static_cast<size_t>(std::count(text->begin(), text->end(), '\n'));
}

size_t feed_requests(const FakeSyncService& service) { return count_requests(service, "GET", "/sync/changes"); }

// The outcome of a run in a process of its own: its report or error as one line. A run that
// never ends is the watchdog's: it fails the test and kills the process (test_watchdog.hpp).
std::string run_in_child(Device& d) {
    ClientProcess client(d);
    if (!client.go()) return "not started";
    auto text = client.outcome();
    client.wait();
    return text;
}

class SyncJournalRuns : public ::testing::Test, protected TwoDevices {
protected:
    fs::path journal() const { return journal_path(a.context.state_file); }
};

// While the service refuses every upload, each run's journal says so: the next run neither
// takes the refused uploads as in doubt (it pulls once, after its local pass) nor keeps an
// ever longer journal.
TEST(SyncJournal, RefusedUploadsCloseTheirDoubtAndTheJournalStaysBounded) {
    constexpr int kNotes = 60;
    for (const bool tracked : {false, true}) {
        SCOPED_TRACE(tracked ? "edits of tracked notes" : "new notes");
        TempDir tmp;
        FakeSyncService service;
        Device a{service, tmp.path(), "A", random_key()};
        if (tracked) {
            for (int i = 0; i < kNotes; ++i) a.write("n" + std::to_string(i) + ".md", "v1", 1'000'000);
            ASSERT_TRUE(a.sync().ok());
        }
        for (int i = 0; i < kNotes; ++i) a.write("n" + std::to_string(i) + ".md", "v2 " + std::to_string(i), 2'000'000);
        service.add_fault({"PUT", "/sync/blobs/", 507, R"({"error":"quota exceeded"})", {}, 0, -1});

        size_t first_lines = 0;
        for (int run = 0; run < 5; ++run) {
            SCOPED_TRACE("run " + std::to_string(run));
            const size_t feeds_before = feed_requests(service);
            auto r = a.sync();
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ(r->errors.size(), static_cast<size_t>(kNotes));
            EXPECT_EQ(r->pushed, 0u);
            // Only the pull after the local pass: no upload is in doubt (the run would pull
            // before its local pass to settle it).
            if (tracked || run > 0) {
                EXPECT_EQ(feed_requests(service) - feeds_before, 1u);
            }
            const size_t lines = lines_in(journal_path(a.context.state_file));
            if (run == 0) first_lines = lines;
            EXPECT_LE(lines, first_lines);
            EXPECT_LE(lines, 2u * kNotes + 1);
        }
        service.clear_faults();
        auto r = a.sync();
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->pushed, static_cast<size_t>(kNotes));
        EXPECT_TRUE(r->errors.empty()) << r->errors[0];
        EXPECT_FALSE(fs::exists(journal_path(a.context.state_file)));
    }
}

// While no upload gets an answer at all, each run's pull before its local pass settles the
// uploads the last run left in doubt (the feed never shows them): the journal then holds only
// the uploads in flight, not every one ever sent. Once answers come, everything lands.
TEST(SyncJournal, UnansweredUploadsAreSettledByThePullAndTheJournalStaysBounded) {
    constexpr int kNotes = 50;
    TempDir tmp;
    FakeSyncService service;
    Device a{service, tmp.path(), "A", random_key()};
    ASSERT_TRUE(a.sync().ok());
    for (int i = 0; i < kNotes; ++i) a.write("n" + std::to_string(i) + ".md", "v " + std::to_string(i), 2'000'000);
    service.add_fault({"PUT", "/sync/blobs/", 0, "", {}, 0, -1});
    for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        auto r = a.sync();
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->pushed, 0u);
        EXPECT_EQ(r->errors.size(), static_cast<size_t>(kNotes));
        // The first line names the state file; then one upload in flight per note.
        EXPECT_LE(lines_in(journal_path(a.context.state_file)), static_cast<size_t>(kNotes) + 1);
    }
    service.clear_faults();
    auto r = a.sync();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->pushed, static_cast<size_t>(kNotes));
    EXPECT_TRUE(r->errors.empty()) << r->errors[0];
    EXPECT_EQ(r->conflicts, 0u);
    EXPECT_FALSE(fs::exists(journal_path(a.context.state_file)));
}

// A journal whose entries change nothing and leave nothing in doubt is removed by the fold,
// so that it is not read again at every start; one that still says something stays.
TEST(SyncJournal, AJournalThatFoldsToNothingIsRemoved) {
    struct Case {
        const char* what;
        std::function<void(StateJournal&)> write;
        bool kept;
    };
    const Case cases[] = {
        {"only its first line", [](StateJournal& j) { j.forgotten("nowhere.md"); }, false},
        {"records as the state holds them",
         [](StateJournal& j) {
             j.uploading("a.md", record_of("a", 1));
             j.recorded("a.md", record_of("a", 2));
         },
         false},
        {"a pulled file never renamed into place", [](StateJournal& j) { j.pulling("a.md", record_of("a3", 3)); }, false},
        {"an upload in doubt", [](StateJournal& j) { j.uploading("b.md", record_of("b", 0)); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const fs::path state_file = tmp.path() / "state" / kStateFileName;
        const fs::path root = tmp.path() / "notebook";
        write_file(root / "a.md", "a");
        SyncState saved;
        saved.files["a.md"] = record_of("a", 2);
        ASSERT_TRUE(save_state(state_file, saved).ok());
        {
            StateJournal journal(state_file);
            c.write(journal);
        }
        SyncState state = load_state(state_file);
        UploadsInDoubt in_doubt;
        EXPECT_EQ(fold_journal(state_file, root, state, &in_doubt), 0u);
        EXPECT_EQ(state, saved);
        EXPECT_EQ(fs::exists(journal_path(state_file)), c.kept);
    }
}

// A change that waits for its note stands until the journal ends it, or sets or drops the
// note's record after it; while it stands, the journal is kept.
TEST(SyncJournal, AWaitingChangeStandsUntilSomethingSettlesItsNote) {
    Change change;
    change.blob_id = std::string(64, 'b');
    change.rev = 7;
    struct Case {
        const char* what;
        std::function<void(StateJournal&)> write;
        bool waits;
    } cases[] = {
        {"waiting", [&](StateJournal& j) { j.waiting("w.md", change); }, true},
        {"waiting, then an upload", [&](StateJournal& j) {
             j.waiting("w.md", change);
             j.uploading("w.md", record_of("w", 0));
         }, true},
        {"waiting, then a pulled file's entry without its record", [&](StateJournal& j) {
             j.waiting("w.md", change);
             j.pulling("w.md", record_of("w", 8));
         }, true},
        {"waiting no more", [&](StateJournal& j) {
             j.waiting("w.md", change);
             j.waiting_over("w.md");
         }, false},
        {"its record set after it", [&](StateJournal& j) {
             j.waiting("w.md", change);
             j.recorded("w.md", record_of("w", 8));
         }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const fs::path state_file = tmp.path() / "state" / kStateFileName;
        ASSERT_TRUE(save_state(state_file, SyncState{}).ok());
        {
            StateJournal journal(state_file);
            c.write(journal);
        }
        SyncState state = load_state(state_file);
        std::map<std::string, HeldChange> held;
        fold_journal(state_file, tmp.path() / "notebook", state, nullptr, nullptr, nullptr, {}, &held);
        if (c.waits) {
            EXPECT_EQ(held, (std::map<std::string, HeldChange>{{change.blob_id, HeldChange{"w.md", change}}}));
        } else {
            EXPECT_TRUE(held.empty());
        }
        EXPECT_EQ(fs::exists(journal_path(state_file)), c.waits || state.files.contains("w.md"));
    }
}

// A pulled file's entry proven never renamed (its temporary is still there) makes the fold add
// the record that stands to the journal; a change that waits for that note still waits at the
// start after another kill.
TEST(SyncJournal, AWaitingChangeOutlivesTheRecordAddedForAPullNeverRenamed) {
    Change change;
    change.blob_id = std::string(64, 'b');
    change.rev = 7;
    TempDir tmp;
    const fs::path state_file = tmp.path() / "state" / kStateFileName;
    const fs::path root = tmp.path() / "notebook";
    fs::create_directories(root);
    write_file(root / "w.md", "w1");
    const std::string temp = "." + std::string(kPulledTempPrefix) + std::string(kPulledTempRandomChars, 'a');
    write_file(root / temp, "w2");
    struct stat st {};
    ASSERT_EQ(::stat((root / temp).c_str(), &st), 0);
    SyncState saved;
    saved.files["w.md"] = record_of("w1", 1);
    ASSERT_TRUE(save_state(state_file, saved).ok());
    {
        StateJournal journal(state_file);
        journal.waiting("w.md", change);
        journal.pulling("w.md", record_of("w2", 8),
                        PulledTemp{temp, static_cast<uint64_t>(st.st_ino), sha256_hex(std::string_view("w1"))});
    }
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start == 0 ? "the first start" : "a start after another kill");
        SyncState state = load_state(state_file);
        std::map<std::string, HeldChange> held;
        fold_journal(state_file, root, state, nullptr, nullptr, nullptr, {}, &held);
        EXPECT_EQ(state.files.at("w.md"), record_of("w1", 1));
        EXPECT_EQ(held, (std::map<std::string, HeldChange>{{change.blob_id, HeldChange{"w.md", change}}}));
    }
}

// A pulled file's entry written before its rename, with no record after it (a run killed in
// between): taken once the file shows the pulled content, dropped once it shows that the rename
// never came, and kept for a later start while the file says neither.
TEST(SyncJournal, APulledFileIsTakenOnceItCanBeCheckedAndKeptUntilThen) {
    struct Case {
        const char* what;
        std::optional<std::string> file;  // what the notebook holds at the path
        bool taken;                       // the pulled record, else the one before stands
        bool kept;
    };
    const Case cases[] = {
        {"renamed into place", "a2", true, false},
        {"never renamed", "a1", false, false},
        {"never renamed, and the note deleted since", std::nullopt, false, false},
        {"edited since, whether renamed or not", "a3 edited here", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const fs::path state_file = tmp.path() / "state" / kStateFileName;
        const fs::path root = tmp.path() / "notebook";
        fs::create_directories(root);
        if (c.file) write_file(root / "a.md", *c.file);
        SyncState saved;
        saved.files["a.md"] = record_of("a1", 1);
        ASSERT_TRUE(save_state(state_file, saved).ok());
        StateJournal(state_file).pulling("a.md", record_of("a2", 2));

        SyncState state = load_state(state_file);
        std::map<std::string, FileState> unchecked;
        EXPECT_EQ(fold_journal(state_file, root, state, nullptr, &unchecked), c.taken ? 1u : 0u);
        FileState expected = record_of("a1", 1);
        if (c.taken) {
            expected = record_of("a2", 2);
            expected.mtime_ms = file_mtime_ms(root / "a.md");
        }
        EXPECT_EQ(state.files.at("a.md"), expected);
        std::map<std::string, FileState> expected_kept;
        if (c.kept) expected_kept["a.md"] = record_of("a2", 2);
        EXPECT_EQ(unchecked, expected_kept);
        // Taken, the journal waits for the run's save; kept, for a later start.
        EXPECT_EQ(fs::exists(journal_path(state_file)), c.taken || c.kept);
    }
}

// A line that a killed run did not finish is cut off before the next run appends to the
// journal, so that the next line does not run into it and is lost with it.
TEST(SyncJournal, ALastLineWithoutItsEndIsCutOffBeforeTheNextLine) {
    for (const bool head_cut : {false, true}) {
        SCOPED_TRACE(head_cut ? "the first line unfinished" : "a later line unfinished");
        TempDir tmp;
        const fs::path state_file = tmp.path() / "state" / kStateFileName;
        ASSERT_TRUE(save_state(state_file, SyncState{}).ok());
        if (head_cut) {
            std::ofstream(journal_path(state_file), std::ios::binary) << R"({"state":{"ino":)";
        } else {
            StateJournal(state_file).recorded("a.md", record_of("a", 1));
            std::ofstream(journal_path(state_file), std::ios::binary | std::ios::app) << R"({"path":"c.md","file":{"mti)";
        }
        StateJournal(state_file).recorded("b.md", record_of("b", 2));

        SyncState state = load_state(state_file);
        fold_journal(state_file, tmp.path() / "notebook", state);
        FileMap expected{{"b.md", record_of("b", 2)}};
        if (!head_cut) expected["a.md"] = record_of("a", 1);
        EXPECT_EQ(state.files, expected);
    }
}

// Something that is not a regular file where the journal, the state file or the time of the
// last sync belongs is never opened for reading (a FIFO would hold the run for good): the run
// fails at once with an error that names it, and leaves it as it is.
TEST_F(SyncJournalRuns, WhatIsNotARegularFileBesideTheStateIsRefusedByName) {
    a.write("a.md", "a", 1'000'000);
    ASSERT_TRUE(a.sync().ok());
    const fs::path folder = a.context.state_file.parent_path();
    struct Case {
        const char* what;
        fs::path path;
        std::function<void(const fs::path&)> make;
    };
    auto fifo = [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); };
    const Case cases[] = {
        {"a FIFO as the journal", journal(), fifo},
        {"a folder as the journal", journal(), [](const fs::path& p) { fs::create_directory(p); }},
        {"a link as the journal",
         journal(),
         [&](const fs::path& p) {
             write_file(tmp.path() / "elsewhere.jsonl", "");
             fs::create_symlink(tmp.path() / "elsewhere.jsonl", p);
         }},
        {"a FIFO as the state file", a.context.state_file, fifo},
        {"a FIFO as the time of the last sync", folder / kLastSyncFileName, fifo},
    };
    const std::string state_text = *read_file(a.context.state_file);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(c.path);
        c.make(c.path);
        const fs::file_type kind = fs::symlink_status(c.path).type();

        const std::string outcome = run_in_child(a);
        EXPECT_EQ(outcome.rfind("error: ", 0), 0u) << outcome;
        EXPECT_NE(outcome.find(c.path.string()), std::string::npos) << outcome;
        EXPECT_EQ(fs::symlink_status(c.path).type(), kind);

        fs::remove_all(c.path);
        if (!fs::exists(a.context.state_file)) write_file(a.context.state_file, state_text);
        auto again = a.sync();
        ASSERT_TRUE(again.ok()) << again.error();
        EXPECT_TRUE(again->errors.empty()) << again->errors[0];
        EXPECT_EQ(again->pushed + again->pulled + again->conflicts, 0u);
    }
}

// Saves killed between writing their temporary file and renaming it (SIGKILL, in a process
// of its own): the next load or save removes what they left, and nothing else.
std::vector<std::string> temporaries_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (name.find(".tmp-") != std::string::npos) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(SyncJournalRuns, WhatASaveKilledHalfWayLeftIsRemovedByTheNextLoadOrSave) {
    struct Case {
        const char* what;
        const char* kill_saving;  // which save the run is killed in (ClientOptions)
        bool edit;  // the killed run has a change to save (else only the time of the last sync)
    };
    const Case cases[] = {
        {"killed saving the state", "state", true},
        {"killed saving the time of the last sync", "last-sync", false},
    };
    a.write("a.md", "a", 1'000'000);
    ASSERT_TRUE(a.sync().ok());
    const fs::path folder = a.context.state_file.parent_path();
    // Named like ours, but not as ours are named.
    const std::vector<std::string> others = {std::string(kStateFileName) + ".tmp-mine",
                                             std::string(kStateFileName) + ".tmp-ABCDEFGH"};
    for (const std::string& name : others) write_file(folder / name, "the user's");
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const bool by_load : {true, false}) {
            SCOPED_TRACE(by_load ? "then loaded" : "then saved by a run");
            if (c.edit) {
                ++n;
                a.write("a.md", "a " + std::to_string(n), 2'000'000 + n);
            }
            ClientProcess client(a, {.kill_saving = c.kill_saving});
            ASSERT_TRUE(client.go());
            ASSERT_TRUE(WIFSIGNALED(client.wait())) << "the run was not killed in its save";
            ASSERT_EQ(temporaries_in(folder).size(), others.size() + 1);

            if (by_load) {
                (void)a.state();
            } else {
                auto r = a.sync();
                ASSERT_TRUE(r.ok()) << r.error();
                EXPECT_TRUE(r->errors.empty()) << r->errors[0];
            }
            std::vector<std::string> expected = others;
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(temporaries_in(folder), expected);
        }
    }
    auto r = a.sync();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(b.sync()->pulled, 1u);
    EXPECT_EQ(b.read("a.md"), a.read("a.md"));
}

}  // namespace
