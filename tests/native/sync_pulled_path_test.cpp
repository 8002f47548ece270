// What stands at the path of a note another device wrote: whatever it is, if it is not a
// regular file it is never opened (a device would run its driver, a socket refuses the open),
// it holds no note of this device's, and it never holds the change feed's cursor.
#include "sync_fixture.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>

using namespace sync_test;

namespace {

// Binds a Unix socket at `p` (closed again at once; the entry stays). False when it cannot.
bool make_socket(const fs::path& p) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (p.string().size() >= sizeof addr.sun_path) return false;
    std::strcpy(addr.sun_path, p.c_str());
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return bound;
}

TEST(SyncPulledPath, AnEntryThatIsNotARegularFileIsNeverOpenedNorHoldsTheCursor) {
    struct Case {
        const char* what;
        // Makes the entry; false when this system does not let the test make it.
        std::function<bool(const fs::path& at, const fs::path& outside)> make;
    };
    const Case cases[] = {
        {"a socket", [](const fs::path& at, const fs::path&) { return make_socket(at); }},
        // A character device of no driver: opening it fails (ENXIO), and a driver's open
        // could do anything. Making one needs root.
        {"a device node", [](const fs::path& at, const fs::path&) { return ::mknod(at.c_str(), S_IFCHR | 0600, makedev(240, 0)) == 0; }},
        {"a FIFO", [](const fs::path& at, const fs::path&) { return ::mkfifo(at.c_str(), 0600) == 0; }},
        {"a link to a file elsewhere",
         [](const fs::path& at, const fs::path& outside) {
             write_file(outside, "outside");
             fs::create_symlink(outside, at);
             return true;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        DevicesIn devices(tmp.path());
        auto [service, a, b] = devices.parts();
        b.write("Notes/x.md", "from B", 1'000'000);
        b.write("Notes/y.md", "y from B", 1'000'000);
        ASSERT_TRUE(b.sync().ok());

        // A joins with that entry where B's note belongs.
        fs::create_directories(a.file("Notes"));
        const fs::path outside = tmp.path() / "outside.md";
        if (!c.make(a.file("Notes/x.md"), outside)) {
            std::printf("skipped: cannot make %s here (%s)\n", c.what, std::strerror(errno));
            continue;
        }
        auto r = a.sync();
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_TRUE(r->errors.empty()) << ::testing::PrintToString(r->errors);
        EXPECT_EQ(r->pulled, 2u);
        EXPECT_EQ(a.state().cursor, service.head_seq());
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(a.file("Notes/x.md"))));
        EXPECT_EQ(a.files(), b.files());
        if (fs::exists(outside)) {
            EXPECT_EQ(read_file(outside), "outside");
        }

        auto again = a.sync();
        ASSERT_TRUE(again.ok()) << again.error();
        EXPECT_TRUE(again->errors.empty()) << again->errors[0];
        EXPECT_EQ(again->pushed + again->pulled + again->conflicts, 0u);
    }
}

}  // namespace
