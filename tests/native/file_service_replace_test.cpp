// Writes that replace only what their writer read: a whole write, an append or a rename that
// carries the read's stat, the text's SHA-256 or "absent" changes the note only while it is
// still that, and a save by another program landing at any moment of it is never lost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "bridge_fixture.hpp"
#include "desktop_fixture.hpp"
#include "platform/file_replace.hpp"
#include "sync/crypto.hpp"

namespace {

namespace op = orb::platform;
using op::ReplaceStep;

using orb::sync::sha256_hex;

// Another program's save: a temporary written beside the note and renamed over it, or the
// note rewritten in place. `keep_time` puts the note's modification time back as it was
// (a restore, or a copy tool that keeps times).
void outside_save(const fs::path& note, const std::string& text, bool in_place, bool keep_time) {
    struct stat before {};
    const bool existed = ::stat(note.c_str(), &before) == 0;
    const fs::path target = in_place ? note : note.parent_path() / (".other-editor-" + note.filename().string());
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    if (keep_time && existed) {
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), times, 0), 0);
    }
    if (!in_place) {
        ASSERT_EQ(::rename(target.c_str(), note.c_str()), 0);
    }
}

// Sets the replace seam for the life of the guard.
struct Seam {
    explicit Seam(std::function<void(ReplaceStep, int, const char*)> f) { op::set_replace_seam(std::move(f)); }
    ~Seam() { op::set_replace_seam({}); }
};

// Makes the file system look as if it lacked these rename flags for the life of the guard.
struct Lacking {
    explicit Lacking(unsigned flags) { op::set_refused_rename_flags(flags); }
    ~Lacking() { op::set_refused_rename_flags(0); }
};

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

void age(const fs::path& p) {
    const struct timespec times[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

std::string changed_text(const std::string& what, const std::string& path) {
    return "Could not " + what + " " + path + ": it changed on disk since it was read.";
}

const std::string kRead = "plan: water the garden\n";
const std::string kSaved = "plan: water the plants\n";  // the same size

TEST(FileServiceReplace, ReadsAnswerTheirStatAndWritesChainOnTheAnswers) {
    TempHome t;
    const std::string h = t.home().string();
    const std::string note = h + "/note.md";
    TempHome::write(note, kRead);
    const auto read = plugin("plugin:fs|read_text_file", {{"path", note}, {"withStat", true}});
    ASSERT_TRUE(read.ok && read.value.is_object()) << read.value.dump();
    struct stat st {};
    ASSERT_EQ(::stat(note.c_str(), &st), 0);
    EXPECT_EQ(read.value["text"], kRead);
    EXPECT_EQ(read.value["size"], kRead.size());
    EXPECT_EQ(read.value["mtime"], op::stat_mtime_ms(st));
    EXPECT_EQ(read.value["ctime"], op::stat_ctime_ms(st));
    EXPECT_EQ(read.value["ino"], static_cast<std::uint64_t>(st.st_ino));
    // Without the flag the answer is the text, as before; the batch read gives the same stat.
    EXPECT_EQ(plugin("plugin:fs|read_text_file", {{"path", note}}).value, kRead);
    const auto batch = plugin("plugin:fs|read_text_files", {{"paths", {note}}});
    for (const char* k : {"size", "mtime", "ctime", "ino", "text"}) EXPECT_EQ(batch.value[0][k], read.value[k]) << k;

    // Each write answers the new stat, which the next write carries.
    json stat = {{"size", read.value["size"]}, {"mtime", read.value["mtime"]}, {"ctime", read.value["ctime"]}, {"ino", read.value["ino"]}};
    const auto wrote = plugin("plugin:fs|write_text_file", {{"path", note}, {"contents", "one\n"}, {"expect", stat}});
    ASSERT_TRUE(wrote.ok) << wrote.value.dump();
    const auto appended = plugin("plugin:fs|write_text_file",
                                 {{"path", note}, {"contents", "two\n"}, {"append", true}, {"expect", wrote.value}});
    ASSERT_TRUE(appended.ok) << appended.value.dump();
    ASSERT_EQ(::stat(note.c_str(), &st), 0);
    EXPECT_EQ(appended.value["size"], 8u);
    EXPECT_EQ(appended.value["mtime"], op::stat_mtime_ms(st));
    EXPECT_EQ(appended.value["ino"], static_cast<std::uint64_t>(st.st_ino));
    const auto hashed = plugin("plugin:fs|write_text_file",
                               {{"path", note}, {"contents", "three\n"}, {"append", true}, {"expect", {{"sha256", sha256_hex("one\ntwo\n")}}}});
    ASSERT_TRUE(hashed.ok) << hashed.value.dump();
    EXPECT_EQ(orb::testing::read_file(note), "one\ntwo\nthree\n");
    // A new note with "absent"; an append without a note makes one.
    EXPECT_TRUE(plugin("plugin:fs|write_text_file", {{"path", h + "/new.md"}, {"contents", "new"}, {"expect", "absent"}}).ok);
    EXPECT_TRUE(plugin("plugin:fs|write_text_file", {{"path", h + "/log.md"}, {"contents", "a"}, {"append", true}}).ok);
    EXPECT_EQ(orb::testing::read_file(h + "/log.md"), "a");
    // A rename that carries what was read moves the note to a free name only.
    const auto moved = plugin("plugin:fs|rename",
                              {{"oldPath", h + "/new.md"}, {"newPath", h + "/moved.md"}, {"expect", {{"sha256", sha256_hex("new")}}}});
    ASSERT_TRUE(moved.ok) << moved.value.dump();
    const auto taken = plugin("plugin:fs|rename", {{"oldPath", h + "/moved.md"}, {"newPath", note}, {"expect", {{"sha256", sha256_hex("new")}}}});
    EXPECT_EQ(taken.value, "Could not rename " + h + "/moved.md: File exists.");
    EXPECT_EQ(orb::testing::read_file(h + "/moved.md"), "new");
    EXPECT_EQ(orb::testing::read_file(note), "one\ntwo\nthree\n");
    // A link is moved as itself, to a free name; the file it leads to stays.
    fs::create_symlink("note.md", t.home() / "link.md");
    const json read_text = {{"sha256", sha256_hex("one\ntwo\nthree\n")}};
    EXPECT_FALSE(plugin("plugin:fs|rename", {{"oldPath", h + "/link.md"}, {"newPath", h + "/log.md"}, {"expect", read_text}}).ok);
    ASSERT_TRUE(plugin("plugin:fs|rename", {{"oldPath", h + "/link.md"}, {"newPath", h + "/linked.md"}, {"expect", read_text}}).ok);
    EXPECT_TRUE(fs::is_symlink(t.home() / "linked.md"));
    EXPECT_EQ(orb::testing::read_file(h + "/log.md"), "a");
    EXPECT_EQ(names_in(t.home()), (std::set<std::string>{"note.md", "moved.md", "log.md", "linked.md"}));
}

TEST(FileServiceReplace, ExpectationsThatDoNotFitAreRefusedAndNothingIsWritten) {
    TempHome t;
    const std::string note = t.home().string() + "/note.md";
    TempHome::write(note, kRead);
    const std::vector<json> malformed = {
        "present", 5, json::object(), {{"size", 1}}, {{"size", 1}, {"mtime", 2}, {"ino", "x"}},
        {{"sha256", "ABC"}}, {{"sha256", std::string(64, 'A')}}, {{"sha256", 7}},
    };
    for (const auto& e : malformed) {
        const auto a = plugin("plugin:fs|write_text_file", {{"path", note}, {"contents", "x"}, {"expect", e}});
        EXPECT_FALSE(a.ok) << e;
        EXPECT_EQ(a.value.get<std::string>().rfind("invalid args `expect`", 0), 0u) << a.value;
    }
    // Well formed but not what the note holds.
    const std::vector<json> other = {"absent", {{"size", kRead.size()}, {"mtime", 1}}, {{"sha256", sha256_hex(kSaved)}}};
    for (const auto& e : other) {
        for (const bool append : {false, true}) {
            const auto a = plugin("plugin:fs|write_text_file", {{"path", note}, {"contents", "x"}, {"append", append}, {"expect", e}});
            EXPECT_EQ(a.value, changed_text("write", note)) << e;
        }
        const auto r = plugin("plugin:fs|rename", {{"oldPath", note}, {"newPath", note + ".moved"}, {"expect", e}});
        EXPECT_EQ(r.value, changed_text("rename", note)) << e;
    }
    // A note gone since it was read.
    const auto gone = plugin("plugin:fs|write_text_file",
                             {{"path", note + ".gone"}, {"contents", "x"}, {"expect", {{"sha256", sha256_hex("")}}}});
    EXPECT_EQ(gone.value, changed_text("write", note + ".gone"));
    EXPECT_EQ(orb::testing::read_file(note), kRead);
    EXPECT_EQ(names_in(t.home()), std::set<std::string>{"note.md"});
}

// The whole table: each call, each form of what was read, each kind of outside save, landing
// before the call, inside it before the note's last look (the note checked and the new file
// written) or after that look (the exchange next), on a file system with the exchange,
// without it, and without no-replace renames either.
TEST(FileServiceReplace, AnOutsideSaveBetweenTheReadAndTheWriteIsNeverLost) {
    struct Mode {
        const char* name;
        unsigned lacking;
    };
    const Mode modes[] = {{"exchange", 0}, {"no exchange", RENAME_EXCHANGE}, {"no exchange or no-replace", RENAME_EXCHANGE | RENAME_NOREPLACE}};
    for (const auto& mode : modes) {
        Lacking lacking(mode.lacking);
        for (const std::string call : {"write", "append", "rename"}) {
            // "since": the older key with the batch read's stat; whole writes only.
            for (const std::string form : {"stat", "sha256", "since"}) {
                if (form == "since" && call != "write") continue;
                for (const bool in_place : {false, true}) {
                    for (const int moment : {0, 1, 2}) {
                        const bool inside = moment > 0;
                        const ReplaceStep step = moment == 1 ? ReplaceStep::BeforePlace : ReplaceStep::AfterLastLook;
                        const std::string label = std::string(mode.name) + " / " + call + " / " + form + " / " +
                                                  (in_place ? "in place" : "renamed over") + " / " +
                                                  (moment == 0 ? "before" : moment == 1 ? "before the last look" : "after it");
                        TempHome t;
                        const std::string note = t.home().string() + "/note.md";
                        TempHome::write(note, kRead);
                        age(note);
                        json read = form == "since" ? plugin("plugin:fs|read_text_files", {{"paths", {note}}}).value[0]
                                                    : plugin("plugin:fs|read_text_file", {{"path", note}, {"withStat", true}}).value;
                        json seen;
                        if (form == "sha256") seen = {{"sha256", sha256_hex(kRead)}};
                        else if (read.is_object()) seen = {{"size", read["size"]}, {"mtime", read["mtime"]}, {"ctime", read["ctime"]}, {"ino", read["ino"]}};
                        // Every save keeps the size and puts the time back (only the inode, the
                        // change time or the bytes tell it), but for one written in place after
                        // the last look: the rename then moves the change time, and the
                        // modification time is what shows the save.
                        const bool keep_time = !(in_place && moment == 2);
                        if (!inside) outside_save(note, kSaved, in_place, keep_time);
                        bool saved = !inside;
                        Seam seam([&](ReplaceStep at, int, const char*) {
                            if (at == step && !saved) {
                                saved = true;
                                outside_save(note, kSaved, in_place, keep_time);
                            }
                        });
                        const std::string key = form == "since" ? "unchangedSince" : "expect";
                        ordered_json args;
                        if (call == "rename") args = {{"oldPath", note}, {"newPath", note + ".moved"}, {key, seen}};
                        else args = {{"path", note}, {"contents", "the program's text\n"}, {"append", call == "append"}, {key, seen}};
                        const auto a = plugin(call == "rename" ? "plugin:fs|rename" : "plugin:fs|write_text_file", args);
                        EXPECT_TRUE(saved) << label;
                        EXPECT_EQ(a.value, changed_text(call == "rename" ? "rename" : "write", note)) << label;
                        EXPECT_EQ(orb::testing::read_file(note), kSaved) << label;
                        EXPECT_EQ(names_in(t.home()), std::set<std::string>{"note.md"}) << label;
                    }
                }
            }
        }
    }
}

TEST(FileServiceReplace, ANewNoteNeverReplacesOneSavedMeanwhile) {
    for (const unsigned lacking : {0u, unsigned(RENAME_NOREPLACE)}) {
        Lacking l(lacking);
        for (const bool append : {false, true}) {
            TempHome t;
            const std::string note = t.home().string() + "/new.md";
            Seam seam([&](ReplaceStep step, int, const char*) {
                if (step == ReplaceStep::BeforePlace && !fs::exists(note)) outside_save(note, kSaved, false, false);
            });
            const auto a = plugin("plugin:fs|write_text_file", {{"path", note}, {"contents", "mine"}, {"append", append}, {"expect", "absent"}});
            EXPECT_EQ(a.value, changed_text("write", note));
            EXPECT_EQ(orb::testing::read_file(note), kSaved);
            EXPECT_EQ(names_in(t.home()), std::set<std::string>{"new.md"});
        }
    }
}

// A second save that lands on the new file while the first is being put back, and a note
// removed in that moment: the first save goes back to its name, the second is kept beside it
// as a conflict copy named as the notebook's conflict copies are.
TEST(FileServiceReplace, WhatCannotGoBackIsKeptAsAConflictCopy) {
    TempHome t;
    const fs::path dir = t.home() / "Journal";
    fs::create_directories(dir);
    const std::string note = (dir / "day.md").string();
    for (const bool removed : {false, true}) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        TempHome::write(note, kRead);
        age(note);
        const json seen = {{"sha256", sha256_hex(kRead)}};
        Seam seam([&](ReplaceStep step, int, const char*) {
            if (step == ReplaceStep::AfterLastLook) outside_save(note, "first save\n", false, false);
            if (step == ReplaceStep::AfterExchange) {
                if (removed) fs::remove(note);
                else outside_save(note, "second save\n", false, false);
            }
        });
        const auto a = plugin("plugin:fs|write_text_file", {{"path", note}, {"contents", "mine\n"}, {"expect", seen}});
        EXPECT_EQ(a.value, changed_text("write", note));
        EXPECT_EQ(orb::testing::read_file(note), "first save\n");
        auto names = names_in(dir);
        names.erase("day.md");
        if (removed) {
            EXPECT_TRUE(names.empty()) << *names.begin();
            continue;
        }
        ASSERT_EQ(names.size(), 1u);
        const std::string copy = *names.begin();
        EXPECT_TRUE(std::regex_match(copy, std::regex("day \\(conflict \xE2\x80\x94 this device, \\d{4}-\\d{2}-\\d{2} \\d{4}\\)\\.md"))) << copy;
        EXPECT_EQ(orb::testing::read_file(dir / copy), "second save\n");
    }
    // Without the exchange: a file put at the name while the old one is aside stays, and the
    // old one is kept beside it (nothing tells that the new file was made on it).
    fs::remove_all(dir);
    fs::create_directories(dir);
    TempHome::write(note, kRead);
    Lacking lacking(RENAME_EXCHANGE);
    Seam seam([&](ReplaceStep step, int, const char*) {
        if (step == ReplaceStep::AfterExchange) outside_save(note, "made while away\n", false, false);
    });
    const auto a = plugin("plugin:fs|write_text_file", {{"path", note}, {"contents", "mine\n"}, {"expect", {{"sha256", sha256_hex(kRead)}}}});
    EXPECT_EQ(a.value, changed_text("write", note));
    EXPECT_EQ(orb::testing::read_file(note), "made while away\n");
    auto names = names_in(dir);
    names.erase("day.md");
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(orb::testing::read_file(dir / *names.begin()), kRead);
}

// An append without an expectation is made on whatever the note holds when it lands: a save
// that comes first is read again and kept, never written over with the older text.
TEST(FileServiceReplace, AnAppendIsMadeOnTheTextItReplaces) {
    TempHome t;
    const std::string note = t.home().string() + "/inbox.md";
    TempHome::write(note, kRead);
    int saves = 0;
    Seam seam([&](ReplaceStep step, int, const char*) {
        if (step != ReplaceStep::BeforePlace || saves == 2) return;
        ++saves;
        outside_save(note, kSaved + std::to_string(saves) + "\n", saves == 2, false);  // renamed over, then in place
    });
    const auto a = plugin("plugin:fs|write_text_file", {{"path", note}, {"contents", "- new item\n"}, {"append", true}});
    ASSERT_TRUE(a.ok) << a.value.dump();
    EXPECT_EQ(orb::testing::read_file(note), kSaved + "2\n- new item\n");
    EXPECT_EQ(names_in(t.home()), std::set<std::string>{"inbox.md"});
}

// A note that is a second name of a file in a hidden folder: writes and appends give the note
// a file of its own and never change the hidden one.
TEST(FileServiceReplace, ANoteWithMoreThanOneLinkIsNeverWrittenInPlace) {
    TempHome t;
    fs::create_directories(t.home() / ".ssh");
    fs::create_directories(t.home() / "notes");
    const fs::path key = t.home() / ".ssh" / "id_rsa";
    const fs::path note = t.home() / "notes" / "key.md";
    const std::string secret = "-----BEGIN KEY-----\nsecret\n";
    TempHome::write(key, secret);
    ::chmod(key.c_str(), 0600);
    ASSERT_EQ(::link(key.c_str(), note.c_str()), 0);
    const auto appended = plugin("plugin:fs|write_text_file", {{"path", note.string()}, {"contents", "- task\n"}, {"append", true}});
    ASSERT_TRUE(appended.ok) << appended.value.dump();
    EXPECT_EQ(orb::testing::read_file(key), secret);
    EXPECT_EQ(orb::testing::read_file(note), secret + "- task\n");
    struct stat k {}, n {};
    ASSERT_EQ(::stat(key.c_str(), &k), 0);
    ASSERT_EQ(::stat(note.c_str(), &n), 0);
    EXPECT_NE(k.st_ino, n.st_ino);
    EXPECT_EQ(k.st_nlink, 1u);
    EXPECT_EQ(n.st_mode & 07777, 0600u);
    // A whole write, conditional or not, leaves it alone as well.
    ASSERT_EQ(::unlink(note.c_str()), 0);
    ASSERT_EQ(::link(key.c_str(), note.c_str()), 0);
    EXPECT_TRUE(plugin("plugin:fs|write_text_file", {{"path", note.string()}, {"contents", "x"}, {"expect", {{"sha256", sha256_hex(secret)}}}}).ok);
    EXPECT_EQ(orb::testing::read_file(key), secret);
}

}  // namespace
