// What a sync run keeps under "sync-kept/" before it writes over or deletes a local note: only in
// real folders of this user, never through a link (nothing outside is written or removed),
// under names that fit the file system and never clash with a folder, as private files of
// their own from their first moment, and at a bounded cost in files and reads.
#include "sync_fixture.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <set>

#include "sync/kept.hpp"

using namespace sync_test;

namespace {

class SyncKept : public ::testing::Test, protected TwoDevices {
public:
    fs::path kept_root() const { return kept_folder(a.context.state_file); }
    fs::path today() const { return kept_root() / local_date_key(std::time(nullptr)); }

    void synced(Device& d) {
        auto run = d.sync();
        ASSERT_TRUE(run.ok()) << run.error();
        EXPECT_TRUE(run->errors.empty()) << run->errors[0];
    }
    // `text` pulled onto A over what A has at `rel`.
    void pulled(const std::string& rel, const std::string& text) {
        b.seed(rel, text, now_ms());
        auto run = a.sync();
        ASSERT_TRUE(run.ok()) << run.error();
        EXPECT_TRUE(run->errors.empty()) << run->errors[0];
        EXPECT_EQ(a.read(rel), text);
    }
};

// The kept versions the user sees (the folder's own index aside), by path below their date
// folder.
std::map<std::string, std::string> kept_versions(const fs::path& root) {
    std::map<std::string, std::string> out;
    if (!fs::is_directory(root)) return out;
    for (const auto& day : fs::directory_iterator(root)) {
        if (!day.is_directory()) continue;
        for (const auto& [path, text] : notebook_files(day.path())) {
            if (fs::path(path).filename().string().front() != '.') out[path] = text;
        }
    }
    return out;
}

bool any_error_contains(const SyncReport& report, const std::string& part) {
    for (const auto& e : report.errors) {
        if (e.find(part) != std::string::npos) return true;
    }
    return false;
}

// A link where "sync-kept" or a folder below it belongs: nothing is kept or removed through it,
// the run says which it is, and the rest of the run goes on (a new note still arrives); the
// note that could not be kept stays as it is, and so does the outside folder.
TEST_F(SyncKept, ALinkedKeptFolderIsRefusedByNameAndNothingOutsideIsTouched) {
    auto day = [](const Device& d) { return kept_folder(d.context.state_file) / local_date_key(std::time(nullptr)); };
    struct Case {
        const char* what;
        std::function<fs::path(const Device&)> link;
    } cases[] = {
        {"sync-kept", [](const Device& d) { return kept_folder(d.context.state_file); }},
        {"today's folder", [&](const Device& d) { return day(d); }},
        {"a folder of today's", [&](const Device& d) { return day(d) / "Notes"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TwoDevices two;
        Device& a = two.a;
        Device& b = two.b;
        a.write("Notes/y.md", "v1", 1'000'000);
        a.write("Notes/z.md", "z", 1'000'000);
        synced(a);
        synced(b);
        const fs::path outside = two.tmp.path() / "outside";
        write_file(outside / "2001-01-01" / "photos" / "precious.jpg", "precious");
        const fs::path link = c.link(a);
        fs::create_directories(link.parent_path());
        fs::create_directory_symlink(outside, link);

        b.write("Notes/y.md", "v2", 2'000'000);
        b.write("new.md", "n", 2'000'000);
        fs::remove(b.file("Notes/z.md"));
        synced(b);
        auto r = a.sync();
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_TRUE(any_error_contains(*r, link.string())) << (r->errors.empty() ? "" : r->errors[0]);
        EXPECT_EQ(a.read("Notes/y.md"), "v1");
        EXPECT_EQ(a.read("Notes/z.md"), "z");
        EXPECT_EQ(a.read("new.md"), "n");
        EXPECT_EQ(notebook_files(outside),
                  (std::map<std::string, std::string>{{"2001-01-01/photos/precious.jpg", "precious"}}));
        EXPECT_TRUE(fs::is_symlink(link));

        // Once the link is gone, what waited comes, its local versions kept.
        fs::remove(link);
        synced(a);
        EXPECT_EQ(a.read("Notes/y.md"), "v2");
        EXPECT_FALSE(fs::exists(a.file("Notes/z.md")));
        EXPECT_EQ(kept_versions(kept_folder(a.context.state_file)),
                  (std::map<std::string, std::string>{{"Notes/y.md", "v1"}, {"Notes/z.md", "z"}}));
    }
}

// An old date folder that is itself a link is removed as the link, never followed.
TEST_F(SyncKept, AnOldDateFolderThatIsALinkIsRemovedAsALink) {
    a.write("y.md", "y", 1'000'000);
    synced(a);
    const fs::path outside = tmp.path() / "outside";
    write_file(outside / "photos" / "precious.jpg", "precious");
    write_file(kept_root() / "2001-01-02" / "deep" / "er" / "old.md", "old");
    fs::create_directory_symlink(outside, kept_root() / "2001-01-01");
    fs::create_directory_symlink(outside, kept_root() / "2001-01-02" / "deep" / "link");
    synced(a);
    EXPECT_FALSE(fs::exists(fs::symlink_status(kept_root() / "2001-01-01")));
    EXPECT_FALSE(fs::exists(kept_root() / "2001-01-02"));
    EXPECT_EQ(notebook_files(outside), (std::map<std::string, std::string>{{"photos/precious.jpg", "precious"}}));
}

// Every kept name fits in 255 bytes, " (2)" and the like included, and a kept file or folder
// already standing where a folder or a kept file goes takes nothing from the pull.
TEST_F(SyncKept, KeptNamesFitTheLimitAndNeverClashWithAFolder) {
    struct Case {
        const char* what;
        std::string path;
        std::function<void(const SyncKept&)> before;
        std::function<bool(const SyncKept&)> still_there;
    } cases[] = {
        {"a name of 255 bytes", "Notes/" + std::string(252, 'x') + ".md", [](const SyncKept&) {},
         [](const SyncKept&) { return true; }},
        {"a kept file where a folder goes", "Notes/y.md",
         [](const SyncKept& t) { write_file(t.today() / "Notes", "a kept note named Notes"); },
         [](const SyncKept& t) { return read_file(t.today() / "Notes") == "a kept note named Notes"; }},
        {"a folder where a kept file goes", "Notes/y.md",
         [](const SyncKept& t) { fs::create_directories(t.today() / "Notes" / "y.md" / "sub"); },
         [](const SyncKept& t) { return fs::is_directory(t.today() / "Notes" / "y.md" / "sub"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(kept_root());
        a.write(c.path, "v0 " + std::string(c.what), 1'000'000);
        synced(a);
        c.before(*this);
        for (int i = 1; i <= 3; ++i) pulled(c.path, "v" + std::to_string(i) + " " + c.what);
        std::set<std::string> texts;
        for (const auto& [path, text] : kept_versions(kept_root())) {
            texts.insert(text);
            for (const auto& part : fs::path(path)) EXPECT_LE(part.string().size(), 255u) << path;
        }
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(texts.contains("v" + std::to_string(i) + " " + c.what)) << i;
        EXPECT_TRUE(c.still_there(*this));
        fs::remove(a.file(c.path));
        synced(a);
    }
}

// A run killed right after it kept a version (before the write over the note, or before the
// note's deletion) leaves a kept file that is 0600 and shares no inode with the note; so does
// the run after it.
TEST_F(SyncKept, AKillRightAfterAKeepLeavesAPrivateFileOfItsOwn) {
    for (const bool deletion : {false, true}) {
        SCOPED_TRACE(deletion ? "deleted for a tombstone" : "written over by a pull");
        const std::string rel = deletion ? "gone.md" : "over.md";
        a.write(rel, "mine", 1'000'000);
        ::chmod(a.file(rel).c_str(), 0644);
        synced(a);
        synced(b);
        if (deletion) {
            fs::remove(b.file(rel));
        } else {
            b.write(rel, "theirs", 2'000'000);
        }
        synced(b);
        {
            ClientProcess client(a, {.kill_at_io_step = 1, .kill_at_step_name = "kept"});
            ASSERT_TRUE(client.go());
            const int status = client.wait();
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        }
        for (int run = 0; run < 2; ++run) {
            SCOPED_TRACE(run == 0 ? "after the kill" : "after the next run");
            struct stat note {};
            const bool note_there = ::stat(a.file(rel).c_str(), &note) == 0;
            bool found = false;
            for (const auto& e : fs::recursive_directory_iterator(kept_root())) {
                if (!e.is_regular_file() || e.path().filename().string().front() == '.') continue;
                struct stat st {};
                ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 07777, 0600u) << e.path();
                EXPECT_EQ(st.st_nlink, 1u) << e.path();
                if (note_there) {
                    EXPECT_NE(st.st_ino, note.st_ino) << e.path();
                }
                found = found || read_file(e.path()) == "mine";
            }
            EXPECT_TRUE(found);
            if (run == 0) synced(a);
        }
        EXPECT_EQ(a.read(rel), deletion ? std::nullopt : std::optional<std::string>("theirs"));
        fs::remove_all(kept_root());
    }
}

// One note pulled over 150 times in a day: a bounded few versions are kept (the day's first and
// the latest among them), and no keep reads back kept versions to compare them; a version kept
// already is not kept again, at the cost of one comparison.
TEST_F(SyncKept, ManyPullsOfOneNoteKeepABoundedFewVersionsWithoutRereadingThem) {
    auto text = [](int i) {
        std::string t(1'000'000, 'a' + static_cast<char>(i % 26));
        t.replace(0, 16, "version " + std::to_string(1000 + i) + "\n");
        return t;
    };
    a.write("big.md", text(0), 1'000'000);
    synced(a);
    const uint64_t read_before = kept_bytes_compared();
    constexpr int kPulls = 150;
    for (int i = 1; i <= kPulls; ++i) pulled("big.md", text(i));
    EXPECT_EQ(kept_bytes_compared() - read_before, 0u);
    const auto kept = kept_versions(kept_root());
    EXPECT_LE(kept.size(), 10u);
    std::set<std::string> texts;
    for (const auto& [path, t] : kept) texts.insert(t);
    EXPECT_TRUE(texts.contains(text(0)));
    EXPECT_TRUE(texts.contains(text(kPulls - 1)));

    // Two texts in turn: each is kept once (beside the text they first wrote over), and each
    // later keep of one costs one comparison.
    fs::remove_all(kept_root());
    const uint64_t before_turns = kept_bytes_compared();
    for (int i = 0; i < 6; ++i) pulled("big.md", text(500 + i % 2));
    EXPECT_EQ(kept_versions(kept_root()).size(), 3u);
    EXPECT_LE(kept_bytes_compared() - before_turns, 3u * 1'000'001);
}

// Random keeps of random notes (names of every length up to the limit, in one- and two-byte
// characters, notes named like another's folder, folders where a kept name goes): no keep fails
// for a name, every kept file is private, of its own inode and within the name limit, the
// version kept is there byte for byte, the day's first version of a path stays, a version kept
// already adds no file, and a path never holds more than its names of the day.
// SYNC_KEPT_SEEDS raises the number of seeds.
TEST(SyncKeptNames, RandomKeepsKeepEveryVersionWithinTheLimits) {
    const char* asked = std::getenv("SYNC_KEPT_SEEDS");
    const int seeds = asked != nullptr ? std::max(1, std::atoi(asked)) : 12;
    uint64_t keeps = 0, repeats = 0, clashes = 0;
    for (int seed = 1; seed <= seeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937_64 rng(static_cast<uint64_t>(seed));
        auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
        TempDir tmp;
        const fs::path state_file = tmp.path() / "state" / kStateFileName;
        const fs::path day = kept_folder(state_file) / local_date_key(std::time(nullptr));
        auto name_of = [&] {
            const size_t length = std::vector<size_t>{4, 8, 200, 251, 252, 255}[pick(6)];
            const bool wide = pick(3) == 0;
            const std::string ext = pick(4) == 0 ? "" : ".md";
            std::string name = "n";
            while (name.size() + (wide ? 2 : 1) + ext.size() <= length) name += wide ? "\xC3\xA9" : std::string(1, 'a' + pick(2));
            return name + ext;
        };
        std::vector<std::string> paths;
        for (int i = 0; i < 6; ++i) paths.push_back((pick(2) ? "N/" : "") + name_of());
        paths.push_back("N");                    // a note named like the folder above
        paths.push_back("N/x.md/deeper.md");     // one below a note's name
        std::map<std::string, std::string> first_of_day, last_kept;
        std::set<std::string> paths_kept;
        for (int step = 0; step < 30; ++step) {
            const std::string path = paths[pick(paths.size())];
            if (pick(8) == 0) {
                // Something already where one of the path's names would go.
                const fs::path as_path(path);
                const std::string slot = as_path.stem().string() + " (" + std::to_string(2 + pick(3)) + ")" +
                                         as_path.extension().string();
                std::error_code ec;
                if (slot.size() <= 255) fs::create_directories(day / as_path.parent_path() / slot / "sub", ec);
                clashes += !ec && slot.size() <= 255;
            }
            const bool again = last_kept.contains(path) && pick(4) == 0;
            const std::string text = again ? last_kept[path] : "seed " + std::to_string(seed) + " step " + std::to_string(step);
            const size_t files_before = kept_versions(kept_folder(state_file)).size();
            auto kept = keep_before_replacing(state_file, path, as_bytes(text));
            ASSERT_TRUE(kept.ok()) << path.size() << " bytes: " << kept.error();
            ++keeps;
            paths_kept.insert(path);
            first_of_day.try_emplace(path, text);
            last_kept[path] = text;
            const auto versions = kept_versions(kept_folder(state_file));
            if (again) {
                ++repeats;
                EXPECT_EQ(versions.size(), files_before) << "a version kept already was kept again";
            }
            std::multiset<std::string> texts;
            for (const auto& [rel, held] : versions) texts.insert(held);
            EXPECT_TRUE(texts.contains(text));
            for (const auto& [p, t] : first_of_day) EXPECT_TRUE(texts.contains(t)) << "the day's first of " << p.size();
            EXPECT_LE(versions.size(), paths_kept.size() * kKeptVersionsPerDay);
        }
        for (const auto& e : fs::recursive_directory_iterator(kept_folder(state_file))) {
            for (const auto& part : fs::relative(e.path(), tmp.path())) EXPECT_LE(part.string().size(), 255u);
            if (!e.is_regular_file()) continue;
            struct stat st {};
            ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0600u) << e.path();
            EXPECT_EQ(st.st_nlink, 1u) << e.path();
        }
    }
    std::printf("kept names: %d seeds, %llu keeps, %llu of a version kept already, %llu folders in the way\n", seeds,
                (unsigned long long)keeps, (unsigned long long)repeats, (unsigned long long)clashes);
}

}  // namespace
