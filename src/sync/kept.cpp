#include "sync/kept.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/posix_io.hpp"
#include "sync/files.hpp"

namespace orb::sync {

namespace {

// Makes `folder` and the folders on its way below `base` (0700 each); false when it cannot.
bool make_private_folders(const std::filesystem::path& base, const std::filesystem::path& folder) {
    std::filesystem::path at = base;
    // The state file's folder is made private by the first save; before that it is made here.
    (void)::mkdir(base.parent_path().c_str(), 0700);
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return false;
    for (const auto& part : folder.lexically_relative(base)) {
        if (part == ".") continue;
        at /= part;
        if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return false;
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    }
    return true;
}

bool same_content(const std::filesystem::path& file, std::span<const uint8_t> bytes) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    std::string text;
    char buf[65536];
    bool ok = true;
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > bytes.size()) break;
    }
    ::close(fd);
    return ok && std::equal(text.begin(), text.end(), bytes.begin(), bytes.end());
}

// Where a version of `rel_path` goes today: the first free name, or one that holds these very
// bytes already (`there` then true).
struct Place {
    std::filesystem::path path;
    bool there = false;
};

Result<Place> place_for(const std::filesystem::path& state_file, const std::string& rel_path,
                        std::span<const uint8_t> local) {
    const std::filesystem::path base = kept_folder(state_file);
    const std::filesystem::path day = base / local_date_key(std::time(nullptr));
    const std::filesystem::path first = day / rel_path;
    if (!make_private_folders(base, first.parent_path())) return err(os_error_text(errno));
    const std::string stem = first.stem().string();
    const std::string ext = first.extension().string();
    for (int n = 1; n < 10'000; ++n) {
        const std::filesystem::path candidate =
            n == 1 ? first : first.parent_path() / (stem + " (" + std::to_string(n) + ")" + ext);
        struct stat st {};
        if (::lstat(candidate.c_str(), &st) != 0) {
            if (errno == ENOENT) return Place{candidate, false};
            return err(os_error_text(errno));
        }
        if (S_ISREG(st.st_mode) && same_content(candidate, local)) return Place{candidate, true};
    }
    return err("no free name for a kept version of " + rel_path);
}

Status write_private_copy(const std::filesystem::path& dest, std::span<const uint8_t> bytes) {
    const int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return err(os_error_text(errno));
    int e = platform::write_fully(fd, bytes.data(), bytes.size());
    if (e == 0 && ::fsync(fd) != 0) e = errno;
    if (::close(fd) != 0 && e == 0) e = errno;
    if (e != 0) {
        ::unlink(dest.c_str());
        return err(os_error_text(e));
    }
    return {};
}

}  // namespace

std::filesystem::path kept_folder(const std::filesystem::path& state_file) {
    return state_file.parent_path() / kKeptFolderName;
}

std::string local_date_key(std::time_t when) {
    std::tm local{};
    ::localtime_r(&when, &local);
    char key[16];
    std::strftime(key, sizeof key, "%Y-%m-%d", &local);
    return key;
}

Result<bool> delete_keeping(const std::filesystem::path& notebook_root, const std::filesystem::path& state_file,
                            const std::string& rel_path, std::span<const uint8_t> local) {
    auto place = place_for(state_file, rel_path, local);
    if (!place) return err("the local version could not be kept (" + place.error() + "), so it stays");
    if (!place->there) {
        int errnum = 0;
        io_step("kept move");
        auto moved = move_notebook_file_out(notebook_root, rel_path, place->path, false, &errnum);
        if (moved) {
            if (*moved) ::chmod(place->path.c_str(), 0600);
            return *moved;
        }
        if (errnum != EXDEV) return err(moved.error());
        if (auto copied = write_private_copy(place->path, local); !copied) {
            return err("the local version could not be kept (" + copied.error() + "), so it stays");
        }
    }
    return remove_notebook_file(notebook_root, rel_path);
}

void KeptVersion::finish(bool replaced) {
    if (!linked_) return;
    if (replaced) {
        ::chmod(path_.c_str(), 0600);
    } else {
        ::unlink(path_.c_str());
    }
    linked_ = false;
}

Result<KeptVersion> keep_before_replacing(const std::filesystem::path& notebook_root,
                                          const std::filesystem::path& state_file, const std::string& rel_path,
                                          std::span<const uint8_t> local) {
    auto place = place_for(state_file, rel_path, local);
    if (!place) return err("the local version could not be kept (" + place.error() + "), so it stays");
    if (place->there) return KeptVersion{};
    int errnum = 0;
    auto linked = move_notebook_file_out(notebook_root, rel_path, place->path, true, &errnum);
    if (linked && *linked) return KeptVersion{place->path, true};
    // Another file system (or a file system without links): a copy of what was read.
    if (auto copied = write_private_copy(place->path, local); !copied) {
        return err("the local version could not be kept (" + copied.error() + "), so it stays");
    }
    return KeptVersion{};
}

void prune_kept(const std::filesystem::path& state_file, std::time_t now) {
    const std::filesystem::path base = kept_folder(state_file);
    const std::string oldest = local_date_key(now - static_cast<std::time_t>(kKeptDays) * 86'400);
    std::error_code ec;
    std::filesystem::directory_iterator it(base, ec);
    if (ec) return;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        const std::string name = it->path().filename().string();
        const bool is_key = name.size() == 10 && name[4] == '-' && name[7] == '-' &&
                            std::all_of(name.begin(), name.end(), [](char c) { return c == '-' || (c >= '0' && c <= '9'); });
        if (!is_key || name >= oldest) continue;
        std::error_code removed;
        std::filesystem::remove_all(it->path(), removed);
    }
}

}  // namespace orb::sync
