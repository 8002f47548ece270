// A note that sync cannot settle (too large to upload, while another device made a note of the
// same path) never holds the pull's cursor for good: the run names it in its
// errors, later feed entries are fetched once, and the other device's version still comes
// once the note can be settled.
#include "sync_fixture.hpp"

#include <functional>
#include <optional>

using namespace sync_test;

namespace {

class SyncHold : public ::testing::Test, protected TwoDevices {};

bool any_error_contains(const SyncReport& report, const std::string& part) {
    for (const auto& e : report.errors) {
        if (e.find(part) != std::string::npos) return true;
    }
    return false;
}

TEST_F(SyncHold, ANoteThatCannotBeSettledIsNamedAndHoldsNoLaterChange) {
    struct Case {
        const char* what;
        std::function<void(Device&)> make;       // the note here that cannot be settled
        std::string why;                          // what the run's error says of it
        std::function<void(Device&)> settle;      // what the user does about it
        std::optional<std::string> then_there;    // the note here once settled
    } cases[] = {
        {"too large, then deleted", [](Device& d) { d.write("n.md", std::string(1'200'000, 'm'), 3'000'000); },
         "larger than", [](Device& d) { fs::remove(d.file("n.md")); }, "theirs"},
        {"too large, then made small", [](Device& d) { d.write("n.md", std::string(1'200'000, 'm'), 3'000'000); },
         "larger than", [](Device& d) { d.write("n.md", "mine", 3'000'000); }, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TwoDevices two;
        Device& a = two.a;
        Device& b = two.b;
        FakeSyncService& service = two.service;
        ASSERT_TRUE(a.sync().ok());
        c.make(a);
        b.write("n.md", "theirs", 5'000'000);
        ASSERT_TRUE(b.sync().ok());
        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            for (int i = 0; i < 15; ++i) b.write("r" + std::to_string(round) + "-" + std::to_string(i) + ".md", "new", 5'000'000);
            ASSERT_TRUE(b.sync().ok());
            const size_t before = count_requests(service, "GET", "/sync/blobs/");
            auto r = a.sync();
            ASSERT_TRUE(r.ok()) << r.error();
            // The 15 new notes, and the held note's version once.
            EXPECT_LE(count_requests(service, "GET", "/sync/blobs/") - before, 16u);
            EXPECT_EQ(r->pulled, 15u);
            EXPECT_TRUE(any_error_contains(*r, "n.md: ")) << (r->errors.empty() ? "" : r->errors[0]);
            EXPECT_TRUE(any_error_contains(*r, c.why));
            EXPECT_TRUE(any_error_contains(*r, "another device"));
        }
        c.settle(a);
        auto r = a.sync();
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_TRUE(r->errors.empty()) << r->errors[0];
        ASSERT_TRUE(b.sync().ok());
        if (c.then_there) {
            EXPECT_EQ(a.read("n.md"), *c.then_there);
        } else {
            // Both versions stay, one of them in a conflict copy, on both devices.
            bool mine = false, theirs = false;
            for (const auto& [path, text] : a.files()) {
                if (!path.starts_with("n")) continue;
                mine = mine || text == "mine";
                theirs = theirs || text == "theirs";
                EXPECT_EQ(b.read(path), text) << path;
            }
            EXPECT_TRUE(mine && theirs);
        }
        auto quiet = a.sync();
        ASSERT_TRUE(quiet.ok()) << quiet.error();
        EXPECT_TRUE(quiet->errors.empty()) << quiet->errors[0];
    }
}

}  // namespace
