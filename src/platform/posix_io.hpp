// Small helpers over POSIX calls that several services share.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace orb::platform {

// Owns a file descriptor and closes it at the end of its scope.
class UniqueFd {
public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd_; }
    // Gives the descriptor up (to a call that takes it over, or to close it by hand).
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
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

// Creates `dir` (and missing parents) and makes it 0700: a folder that holds the user's data.
// A link to a folder is taken for that folder when the user owns it (and it is made 0700
// like a folder of our own). 0 on success, else an errno (ENOTDIR when the path is something
// other than a folder, EACCES for a linked folder of another user).
inline int make_private_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return ec.value();
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return errno;
    if (S_ISLNK(st.st_mode)) {
        if (::stat(dir.c_str(), &st) != 0) return errno;
        if (!S_ISDIR(st.st_mode)) return ENOTDIR;
        if (st.st_uid != ::geteuid()) return EACCES;
    }
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return errno;
    return 0;
}

}  // namespace orb::platform
