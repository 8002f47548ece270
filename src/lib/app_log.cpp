#include "lib/app_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "localfile/localfile.hpp"
#include "platform/folders.hpp"
#include "platform/posix_io.hpp"

namespace orb::applog {

Status write_log_line(const std::filesystem::path& log_dir, const std::string& timestamp, const std::string& level,
                      const std::string& message) {
    if (log_dir.empty()) return err("no log dir: unknown path");

    if (auto made = platform::make_private_dir(log_dir); !made) return err("can't create log dir: " + made.error());

    const std::filesystem::path log_path = log_dir / "orbelin.log";
    // Only a regular file of the user is the log. Anything else there (a FIFO, whose open
    // would wait for a reader, a device, a folder, a link) is refused by name and left alone:
    // the page's lines come in on the window's thread, which nothing here may hold up.
    const auto refused = [&] {
        return err("can't open log: " + log_path.string() + " is not a regular file of this user; nothing is written to it.");
    };
    struct stat st {};
    if (::lstat(log_path.c_str(), &st) == 0) {
        if (!platform::is_own_regular_file(st)) return refused();
        if (static_cast<std::uint64_t>(st.st_size) > kLogRotateBytes) {
            // A failed rename leaves the line to go into the large file; the next call tries again.
            std::rename(log_path.c_str(), (log_dir / "orbelin.log.old").c_str());
        }
    }

    // The log tells what the user did: it is theirs alone, also when an older run left it 0644.
    // Opened without waiting and without following a link, then checked again: what was
    // swapped in since the look above is refused as well.
    bool other = false;
    int fd = platform::open_own_regular_fd(log_path, O_WRONLY | O_APPEND | O_CREAT, other);
    if (other) return refused();
    if (fd < 0) return err("can't open log: " + localfile::os_error_text(errno));
    ::fchmod(fd, 0600);

    std::string line;
    line.reserve(timestamp.size() + level.size() + message.size() + 8);
    line += timestamp;
    line += " [";
    line += level;
    line += "] ";
    for (char c : message) {
        if (c == '\n')
            line += " \xE2\x8F\x8E ";  // " ⏎ "
        else
            line += c;
    }
    line += '\n';

    if (const int code = platform::write_fully(fd, line.data(), line.size())) {
        ::close(fd);
        return err(localfile::os_error_text(code));
    }
    ::close(fd);
    return {};
}

Status append_log(const std::string& timestamp, const std::string& level, const std::string& message) {
    return write_log_line(platform::app_log_dir(), timestamp, level, message);
}

}  // namespace orb::applog
