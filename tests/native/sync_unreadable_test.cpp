// Sync runs over a notebook that this user cannot wholly read: folders whose entries cannot be
// examined (mode 644 or 000, the notebook folder among them), listings that break off, and
// notes that cannot be read when a pull meets them. None of them may cost a note anywhere.
//
// Root reads everything, so each scenario runs in a child process as a user that file
// permissions apply to: the child drops to nobody when the tests run as root, and builds its
// own fake service and devices there (a forked child has no threads of its parent).
#include "sync_kill_fixture.hpp"

#include "sync/journal.hpp"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <set>

using namespace sync_test;

namespace {

bool any_error_contains(const SyncReport& report, const std::string& part) {
    for (const auto& e : report.errors) {
        if (e.find(part) != std::string::npos) return true;
    }
    return false;
}

bool has_conflict_copy_name(const std::map<std::string, std::string>& files) {
    for (const auto& [path, text] : files) {
        if (path.find(kMarker) != std::string::npos) return true;
    }
    return false;
}

void set_mode(const fs::path& p, fs::perms mode) { fs::permissions(p, mode, fs::perm_options::replace); }

// The scan's listing of "Journal" (or of the notebook folder) breaks off after two entries.
int journal_listing_breaks(std::string_view folder, size_t entries_read) {
    return folder == "Journal" && entries_read >= 2 ? EIO : 0;
}
int notebook_listing_breaks(std::string_view folder, size_t entries_read) {
    return folder.empty() && entries_read >= 2 ? EIO : 0;
}

struct LockCase {
    const char* name;
    const char* folder;  // "" for the notebook folder
    fs::perms mode;      // used when there is no listing fault
    ListingFault fault;
};

}  // namespace

// While a folder cannot be examined, nothing under it is taken as deleted and the run names
// it; once it can be read again, every device ends with every note (less the one another
// device deleted meanwhile) and no conflict.
TEST(SyncUnreadable, FolderThatCannotBeExaminedLosesNoNote) {
    const fs::perms listable = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                               fs::perms::others_read;  // 644
    const LockCase cases[] = {
        {"subfolder at 644", "Journal", listable, nullptr},
        {"subfolder at 000", "Journal", fs::perms::none, nullptr},
        {"notebook folder at 644", "", listable, nullptr},
        {"subfolder listing breaks off", "Journal", fs::perms::owner_all, journal_listing_breaks},
        {"notebook listing breaks off", "", fs::perms::owner_all, notebook_listing_breaks},
    };
    for (const LockCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        EXPECT_UNPRIVILEGED_RUN_PASSES(tmp.path(), [&] {
            DevicesIn devices(tmp.path());
            auto [service, a, b] = devices.parts();
            for (int i = 0; i < 5; ++i) a.write("Journal/n" + std::to_string(i) + ".md", "note " + std::to_string(i), 1'000'000);
            a.write("Journal/deeper/d.md", "deep", 1'000'000);
            a.write("top.md", "top", 1'000'000);
            a.write("zz.md", "last", 1'000'000);
            ASSERT_TRUE(a.sync().ok());
            ASSERT_TRUE(b.sync().ok());
            // Another device's edit and deletion wait for A under the folder that A cannot read.
            b.write("Journal/n1.md", "edited on B", 2'000'000);
            fs::remove(b.file("Journal/n3.md"));
            ASSERT_TRUE(b.sync().ok());

            const fs::path locked = a.root / c.folder;
            set_mode(locked, c.mode);
            set_listing_fault(c.fault);
            auto locked_run = a.sync();
            set_listing_fault(nullptr);
            set_mode(locked, fs::perms::owner_all);

            if (std::string_view(c.folder).empty()) {
                ASSERT_FALSE(locked_run.ok());
                EXPECT_NE(locked_run.error().find(a.root.string()), std::string::npos) << locked_run.error();
                EXPECT_NE(locked_run.error().find("cannot be read"), std::string::npos) << locked_run.error();
            } else {
                ASSERT_TRUE(locked_run.ok()) << locked_run.error();
                EXPECT_TRUE(any_error_contains(*locked_run, "Journal: the folder cannot be read"));
            }
            for (const auto& [id, blob] : service.blobs()) EXPECT_EQ(blob.deleted, id == a.blob_id("Journal/n3.md")) << id;

            for (Device* d : {&a, &b, &a}) {
                auto r = d->sync();
                ASSERT_TRUE(r.ok()) << r.error();
                EXPECT_EQ(r->conflicts, 0u);
                EXPECT_TRUE(r->errors.empty()) << r->errors.front();
            }
            const auto files = a.files();
            EXPECT_EQ(files, b.files());
            EXPECT_EQ(files.size(), 7u);
            EXPECT_FALSE(files.contains("Journal/n3.md"));
            EXPECT_FALSE(has_conflict_copy_name(files));
            EXPECT_EQ(a.read("Journal/n1.md"), "edited on B");
        });
    }
}

// A pull that meets a local note it cannot read keeps the note as it is (mode and content),
// names it once per run, and holds the change until the note can be read again.
TEST(SyncUnreadable, PullKeepsANoteItCannotRead) {
    enum Kind { kTheirFirstSync, kEditedThere, kDeletedThere };
    const std::pair<const char*, Kind> cases[] = {
        {"B's own unsynced note in its first sync", kTheirFirstSync},
        {"a tracked note edited on A", kEditedThere},
        {"a tracked note deleted on A", kDeletedThere},
    };
    for (const auto& [name, kind] : cases) {
        SCOPED_TRACE(name);
        TempDir tmp;
        EXPECT_UNPRIVILEGED_RUN_PASSES(tmp.path(), [&, kind = kind] {
            DevicesIn devices(tmp.path());
            auto [service, a, b] = devices.parts();
            const std::string before = kind == kTheirFirstSync ? "B's own" : "v1";
            if (kind == kTheirFirstSync) {
                a.write("x.md", "from A", 1'000'000);
                ASSERT_TRUE(a.sync().ok());
                b.write("x.md", before, 2'000'000);
            } else {
                a.write("x.md", before, 1'000'000);
                ASSERT_TRUE(a.sync().ok());
                ASSERT_TRUE(b.sync().ok());
                if (kind == kEditedThere) a.write("x.md", "v2", 2'000'000);
                if (kind == kDeletedThere) fs::remove(a.file("x.md"));
                ASSERT_TRUE(a.sync().ok());
            }

            set_mode(b.file("x.md"), fs::perms::none);
            auto locked_run = b.sync();
            ASSERT_TRUE(locked_run.ok()) << locked_run.error();
            // Named once, though a first sync meets the held change in both its pulls.
            size_t named = 0;
            for (const auto& e : locked_run->errors) named += e.rfind("pull x.md: Permission denied", 0) == 0;
            EXPECT_EQ(named, 1u) << ::testing::PrintToString(locked_run->errors);
            EXPECT_EQ(fs::status(b.file("x.md")).permissions() & fs::perms::all, fs::perms::none);
            set_mode(b.file("x.md"), fs::perms::owner_read | fs::perms::owner_write);
            EXPECT_EQ(b.read("x.md"), before);

            auto r = b.sync();
            ASSERT_TRUE(r.ok()) << r.error();
            ASSERT_TRUE(a.sync().ok());
            ASSERT_TRUE(b.sync().ok());
            EXPECT_EQ(a.files(), b.files());
            if (kind == kTheirFirstSync) {
                // Both texts are kept, one of them as a conflict copy.
                EXPECT_TRUE(has_conflict_copy_name(b.files()));
                std::set<std::string> texts;
                for (const auto& [path, text] : b.files()) texts.insert(text);
                EXPECT_EQ(texts, (std::set<std::string>{"from A", "B's own"}));
            } else if (kind == kEditedThere) {
                EXPECT_EQ(b.read("x.md"), "v2");
                EXPECT_EQ(b.files().size(), 1u);
            } else {
                EXPECT_TRUE(b.files().empty());
                EXPECT_TRUE(service.blob(b.blob_id("x.md"))->deleted);
            }
        });
    }
}

// A run killed right after it renamed a pulled file into place, before its record followed it
// into the journal: the next start cannot check the file while its folder cannot be read, and
// the entry waits for a start that can (a save in between keeps it), so the file is never
// taken for an edit made here.
TEST(SyncUnreadable, APulledFileThatCannotBeCheckedAtTheNextStartKeepsItsEntry) {
    TempDir tmp;
    EXPECT_UNPRIVILEGED_RUN_PASSES(tmp.path(), [&] {
        DevicesIn devices(tmp.path());
        auto [service, a, b] = devices.parts();
        a.write("Journal/x.md", "v1", 1'000'000);
        ASSERT_TRUE(a.sync().ok());
        ASSERT_TRUE(b.sync().ok());
        b.write("Journal/x.md", "v2", 2'000'000);
        ASSERT_TRUE(b.sync().ok());

        // What the killed run left: B's version in place, only its entry before the rename.
        const std::string id = a.blob_id("Journal/x.md");
        a.write("Journal/x.md", "v2");
        StateJournal(a.context.state_file)
            .pulling("Journal/x.md", FileState{0, 2, sha256_hex(std::string_view("v2")), id, service.blob(id)->rev});
        // B writes again, and adds a note that makes A's next run save its state.
        b.write("Journal/x.md", "v3", 3'000'000);
        b.write("top.md", "new", 3'000'000);
        ASSERT_TRUE(b.sync().ok());

        set_mode(a.file("Journal"), fs::perms::none);
        auto locked_run = a.sync();
        set_mode(a.file("Journal"), fs::perms::owner_all);
        ASSERT_TRUE(locked_run.ok()) << locked_run.error();
        EXPECT_EQ(locked_run->pulled, 1u);

        for (Device* d : {&a, &b}) {
            auto r = d->sync();
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ(r->conflicts, 0u);
            EXPECT_TRUE(r->errors.empty()) << r->errors.front();
        }
        EXPECT_EQ(a.read("Journal/x.md"), "v3");
        EXPECT_EQ(a.files(), b.files());
        EXPECT_FALSE(has_conflict_copy_name(a.files()));
    });
}
