// A seeded race between another program that saves notes by temporary and rename at random
// moments and the file service's writers (conditional whole writes and appends, plain
// appends) on the same notes. What may never happen: an outside save is lost. Each save is
// the text its writer read plus one line of its own, so a save lives on exactly when the
// text that replaced it was made on it; at the end every outside line must be in its note or
// in a conflict copy beside it.
//
// CI runs a few seeds; ORBELIN_REPLACE_RACE_SEEDS=<n> runs n (ORBELIN_REPLACE_RACE_FIRST sets
// the first) and the summary line gives the counts.
#include <gtest/gtest.h>
#include <sodium.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge_fixture.hpp"
#include "desktop_fixture.hpp"
#include "platform/file_replace.hpp"
#include "sync/crypto.hpp"

namespace {

namespace op = orb::platform;

using orb::sync::sha256_hex;

bool read_whole(const fs::path& p, std::string& out) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return true;
}

void pause_for(std::mt19937& rng, int most_us) {
    const int us = std::uniform_int_distribution<int>(0, most_us)(rng);
    if (us > 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
}

struct Tally {
    std::uint64_t seeds = 0, saves = 0, looked_again = 0, writes = 0, refused = 0, appends = 0, lost = 0, left_over = 0;
};

void run_seed(unsigned seed, Tally& tally) {
    TempHome t;
    const fs::path dir = t.home() / "nb";
    fs::create_directories(dir);
    const std::vector<std::string> notes = {"a.md", "b.md", "c.md"};
    for (const auto& n : notes) TempHome::write(dir / n, "# " + n + "\n");
    // Every third seed plays a file system without the exchange.
    op::set_refused_rename_flags(seed % 3 == 2 ? RENAME_EXCHANGE : 0);

    std::vector<std::string> outside_lines;
    std::map<fs::path, std::vector<std::string>> saved_to;  // the outside lines of each note
    std::uint64_t seen_refused = 0;
    std::thread outside([&] {
        std::mt19937 rng(seed * 7919u + 1);
        for (int i = 0; i < 40; ++i) {
            pause_for(rng, 1500);
            const fs::path note = dir / notes[rng() % notes.size()];
            std::string text;
            if (!read_whole(note, text)) continue;  // moved aside for the moment
            // A refused write stands at the name for the moment between its exchange and the
            // put-back of the save it displaced. A writer that read it would save over its own
            // save; like an editor that sees its own text gone, this one looks again first.
            // A save truly lost stays lost, and the check at the end finds it.
            const auto misses_own = [&] {
                for (const auto& own : saved_to[note])
                    if (text.find(own) == std::string::npos) return true;
                return false;
            };
            for (int look = 0; look < 20 && misses_own(); ++look) {
                ++seen_refused;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                if (!read_whole(note, text)) text.clear();
            }
            const std::string line = "outside " + std::to_string(seed) + "-" + std::to_string(i) + "\n";
            const fs::path tmp = dir / (".editor-" + std::to_string(i) + ".tmp");
            struct stat old {};
            const bool keep_time = rng() % 4 == 0 && ::stat(note.c_str(), &old) == 0;
            TempHome::write(tmp, text + line);
            if (keep_time) {
                const struct timespec times[2] = {old.st_atim, old.st_mtim};
                ::utimensat(AT_FDCWD, tmp.c_str(), times, 0);
            }
            if (::rename(tmp.c_str(), note.c_str()) == 0) {
                outside_lines.push_back(line);
                saved_to[note].push_back(line);
            }
        }
    });
    std::atomic<std::uint64_t> writes{0}, refused{0}, appends{0};
    auto program = [&](int who) {
        std::mt19937 rng(seed * 104729u + static_cast<unsigned>(who));
        for (int j = 0; j < 30; ++j) {
            pause_for(rng, 500);
            const std::string note = (dir / notes[rng() % notes.size()]).string();
            const std::string line = "program " + std::to_string(who) + "-" + std::to_string(j) + "\n";
            const int kind = static_cast<int>(rng() % 5);
            if (kind == 4) {
                const auto a = plugin("plugin:fs|write_text_file", {{"path", note}, {"contents", line}, {"append", true}});
                if (a.ok) ++appends;
                else ++refused;
                continue;
            }
            const auto read = plugin("plugin:fs|read_text_files", {{"paths", {note}}}).value[0];
            if (!read.contains("text")) {
                ++refused;
                continue;
            }
            const std::string text = read["text"];
            const json stat = {{"size", read["size"]}, {"mtime", read["mtime"]}, {"ctime", read["ctime"]}, {"ino", read["ino"]}};
            ordered_json args = {{"path", note}};
            if (kind == 0) args["expect"] = stat;
            else if (kind == 1) args["unchangedSince"] = stat;
            else args["expect"] = {{"sha256", sha256_hex(text)}};
            if (kind == 3) {
                args["append"] = true;
                args["contents"] = line;
            } else {
                args["contents"] = text + line;
            }
            const auto a = plugin("plugin:fs|write_text_file", args);
            if (a.ok) ++writes;
            else ++refused;
        }
    };
    std::thread p1(program, 1), p2(program, 2);
    p1.join();
    p2.join();
    outside.join();
    op::set_refused_rename_flags(0);

    std::string kept;  // every note and conflict copy at the end
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        std::string text;
        if (name.starts_with(".")) ++tally.left_over;
        else if (read_whole(e.path(), text)) kept += text;
    }
    std::uint64_t lost = 0;
    for (const auto& line : outside_lines) {
        if (kept.find(line) == std::string::npos) {
            ++lost;
            ADD_FAILURE() << "seed " << seed << ": the outside save of \"" << line.substr(0, line.size() - 1) << "\" was lost";
        }
    }
    if (lost > 0) {
        for (const auto& e : fs::directory_iterator(dir)) {
            std::string text;
            read_whole(e.path(), text);
            std::fprintf(stderr, "== %s\n%s", e.path().filename().c_str(), text.c_str());
        }
    }
    ++tally.seeds;
    tally.saves += outside_lines.size();
    tally.writes += writes;
    tally.refused += refused;
    tally.appends += appends;
    tally.lost += lost;
    tally.looked_again += seen_refused;
}

TEST(FileServiceRace, NoOutsideSaveIsLostToTheProgramsWrites) {
    const char* many = std::getenv("ORBELIN_REPLACE_RACE_SEEDS");
    const char* first = std::getenv("ORBELIN_REPLACE_RACE_FIRST");
    const unsigned count = many ? static_cast<unsigned>(std::strtoul(many, nullptr, 10)) : 6;
    const unsigned from = first ? static_cast<unsigned>(std::strtoul(first, nullptr, 10)) : 1;
    const auto before = op::replace_counts();
    Tally tally;
    for (unsigned s = from; s < from + count; ++s) run_seed(s, tally);
    const auto after = op::replace_counts();
    std::printf("replace race: %llu seeds, %llu outside saves, %llu conditional writes and appends, %llu plain appends, "
                "%llu refused as changed, %llu outside reads looked again; host: %llu replaced, %llu found another file, %llu put back, %llu conflict copies, "
                "%llu without the exchange; %llu saves lost, %llu files left over\n",
                (unsigned long long)tally.seeds, (unsigned long long)tally.saves, (unsigned long long)tally.writes,
                (unsigned long long)tally.appends, (unsigned long long)tally.refused, (unsigned long long)tally.looked_again,
                (unsigned long long)(after.replaced - before.replaced), (unsigned long long)(after.changed - before.changed),
                (unsigned long long)(after.put_back - before.put_back), (unsigned long long)(after.copies - before.copies),
                (unsigned long long)(after.moved_aside - before.moved_aside), (unsigned long long)tally.lost,
                (unsigned long long)tally.left_over);
    EXPECT_EQ(tally.lost, 0u);
    EXPECT_EQ(tally.left_over, 0u);
}

}  // namespace
