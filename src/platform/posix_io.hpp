// Small helpers over POSIX calls that several services share.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/result.hpp"

namespace orb::platform {

// Owns a file descriptor and closes it at the end of its scope; it can be handed on.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    // Gives the descriptor up (to a call that takes it over, or to close it by hand).
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the descriptor held, if any, and holds `fd` instead.
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// The operating system's message for an error code followed by " (os error N)".
inline std::string os_error_text(int errnum) {
    char buf[256];
    const char* text = ::strerror_r(errnum, buf, sizeof buf);  // GNU form
    return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

// Writes all `size` bytes to the descriptor, again after an interrupted call. 0 when all
// were written, else the errno of the write that failed; the descriptor stays open.
inline int write_fully(int fd, const void* data, std::size_t size) {
    const char* bytes = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, bytes + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// A regular file owned by this user.
inline bool is_own_regular_file(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_uid == ::geteuid(); }

// The open under `open_own_regular_file`, for callers that word the refusal themselves: the
// descriptor, or -1 with `refused` set when something else is there, or -1 and errno.
inline int open_own_regular_fd(const std::filesystem::path& p, int flags, bool& refused) {
    refused = false;
    const int fd = ::open(p.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd < 0) {
        refused = errno == ELOOP || errno == ENXIO || errno == EISDIR || errno == EWOULDBLOCK;
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !is_own_regular_file(st)) {
        ::close(fd);
        refused = true;
        return -1;
    }
    return fd;
}

// Opens (with O_CREAT in `flags`, makes at mode 0600) a file the program keeps by a fixed
// name, only when it is a regular file of this user: opened without following a link and
// without waiting (a FIFO there would wait for a peer), then checked on the open descriptor.
// Anything else there is left as it is and refused with a sentence naming it.
inline Result<int> open_own_regular_file(const std::filesystem::path& p, int flags) {
    bool refused = false;
    const int fd = open_own_regular_fd(p, flags, refused);
    if (refused) return err(p.string() + " is not a regular file of this user, so it is not used.");
    if (fd < 0) return err(p.string() + ": " + os_error_text(errno));
    return fd;
}

// Creates `dir` (and missing parents) and makes it 0700: a folder that holds the user's data.
// A link is used only when it leads to a folder that is already private: owned by the user,
// with no access for group or others. The mode of a link's target is never changed. On
// failure, the system's description of the error, or a sentence naming a refused link.
inline Result<void> make_private_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return err(os_error_text(ec.value()));
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return err(os_error_text(errno));
    if (S_ISLNK(st.st_mode)) {
        const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const bool ok = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
                        (st.st_mode & 077) == 0;
        if (fd >= 0) ::close(fd);
        if (ok) return {};
        std::error_code rec;
        const auto target = std::filesystem::read_symlink(dir, rec);
        return err("The folder " + dir.string() + " is a link to " + (rec ? std::string("nothing readable") : target.string()) +
                   ", which is not a folder of this user closed to others; it is not used.");
    }
    if (!S_ISDIR(st.st_mode)) return err(os_error_text(ENOTDIR));
    // Opened without following links, so a link put in its place since is not changed either.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return err(os_error_text(errno));
    const int code = ::fstat(fd, &st) != 0 ? errno : (st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0 ? errno : 0;
    ::close(fd);
    if (code != 0) return err(os_error_text(code));
    return {};
}

}  // namespace orb::platform
