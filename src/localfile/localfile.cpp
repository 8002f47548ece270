/*
 * Serves text files and folder listings from the user's home folder, and resolves paths for other
 * callers. read_local_file expands "~", resolves target and home to canonical paths, and then
 * applies the home and hidden-name checks to the resolved target. Only after that does it branch
 * to a sorted listing or to read_file_text, which enforces the size and binary limits. The order
 * matters: checks made on the path as typed would miss links and "..". Failures come back as error
 * texts, not exceptions raised here.
 */
#include "localfile/localfile.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "localfile/utf8.hpp"
#include "platform/posix_io.hpp"

namespace orb::localfile {
namespace {

// realpath allocates the result, so the unique_ptr frees it with free. An empty path, a missing
// target and a folder that can't be searched all give nullopt.
std::optional<std::string> real_path(const std::string& path) {
    if (path.empty()) return std::nullopt;
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

// Components of an absolute canonical path: the root "/" first, then each name.
std::vector<std::string> components(const std::string& canonical) {
    // Repeated slashes add no empty names: "/home/ann" gives "/", "home", "ann".
    std::vector<std::string> out;
    if (!canonical.empty() && canonical[0] == '/') out.emplace_back("/");
    std::size_t i = 0;
    while (i < canonical.size()) {
        while (i < canonical.size() && canonical[i] == '/') ++i;
        std::size_t j = i;
        while (j < canonical.size() && canonical[j] != '/') ++j;
        if (j > i) out.emplace_back(canonical.substr(i, j - i));
        i = j;
    }
    return out;
}

// Whole names are compared, so "/home/anna" does not count as inside "/home/ann", as a plain text
// prefix would. Equal paths match, which lets the home folder itself be listed.
bool starts_with_components(const std::vector<std::string>& path, const std::vector<std::string>& prefix) {
    if (prefix.size() > path.size()) return false;
    return std::equal(prefix.begin(), prefix.end(), path.begin());
}

using Fd = platform::UniqueFd;

// The division rounds down: 600000 bytes is shown as 585 KB.
std::string too_large(std::uint64_t size) {
    return "file is too large to read (" + std::to_string(size / 1024) + " KB, limit 512 KB)";
}

// The earlier size allows a refusal without opening the file, but the file may change before the
// read, so the limit is tested again on the bytes received.
Result<std::string> read_file_text(const std::string& target, std::uint64_t size_from_stat) {
    if (size_from_stat > kMaxFileBytes) return err(too_large(size_from_stat));
    // O_NONBLOCK keeps a named pipe from stalling the read; it changes nothing for files.
    Fd fd(::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return err(os_error_text(errno));
    // Read one byte past the limit at most, whatever the file has grown to since the test.
    std::string bytes;
    // The extra byte tells a full file from an oversized one: 524288 bytes pass, while a 524289th
    // makes got exceed the limit.
    bytes.resize(kMaxFileBytes + 1);
    std::size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0) {
            // A signal interrupted the read before any data came, so it is tried again.
            if (errno == EINTR) continue;
            // Nothing is available without waiting, which O_NONBLOCK makes possible; what has
            // arrived so far is used.
            if (errno == EAGAIN) break;
            return err(os_error_text(errno));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    if (got > kMaxFileBytes) {
        struct stat st {};
        // The message gives the current size where fstat can tell it. Taking the larger value
        // keeps the figure from falling below what was read.
        std::uint64_t now = (::fstat(fd.get(), &st) == 0) ? static_cast<std::uint64_t>(st.st_size) : got;
        return err(too_large(std::max<std::uint64_t>(now, got)));
    }
    // Only the first 1024 bytes are searched for a zero byte, so one further on does not cause a
    // refusal.
    std::size_t probe = std::min(bytes.size(), kBinaryProbeBytes);
    if (std::memchr(bytes.data(), '\0', probe) != nullptr)
        return err("that looks like a binary file — only text files can be read");
    // Conversion comes before the cut, so the limit applies to the converted text and not to raw
    // bytes.
    return utf8_prefix(utf8_lossy(bytes), kMaxTextChars);
}

}  // namespace

Result<std::filesystem::path> home_dir() {
    const char* home = std::getenv("HOME");
    const char* profile = std::getenv("USERPROFILE");
    // Only a missing variable falls through to the next one. An empty HOME is returned as it is,
    // and read_local_file then fails when it resolves it.
    if (home != nullptr) return std::filesystem::path(home);
    if (profile != nullptr) return std::filesystem::path(profile);
    return err("no home directory");
}

Result<std::string> canonicalize_path(const std::string& path) {
    auto resolved = real_path(path);
    if (!resolved) return err("no file or folder at " + path);
    // A name that isn't valid UTF-8 is altered by the conversion, so the text may not lead back to
    // the same file.
    return utf8_lossy(*resolved);
}

Result<std::vector<std::string>> list_directory_names(const std::filesystem::path& folder) {
    struct CloseDir {
        void operator()(DIR* d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, CloseDir> dir(::opendir(folder.c_str()));
    if (!dir) return err(os_error_text(errno));
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) break;  // the end, or an entry that can't be read: stop quietly
        std::string raw = entry->d_name;
        if (raw == "." || raw == "..") continue;
        std::string name = utf8_lossy(raw);
        struct stat st {};
        // The lookup uses the raw name, because the converted one may not exist on disk.
        std::string full = (folder / raw).string();
        // stat follows links, so a link to a folder also gets the "/". If stat fails, the entry is
        // still listed, without it.
        if (::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) name += "/";
        if (!name.empty() && name[0] == '.') continue;
        names.push_back(std::move(name));
    }
    return names;
}

Result<std::string> read_local_file(const std::string& path) {
    auto home = home_dir();
    if (!home) return err(home.error());
    std::string home_text = utf8_lossy(home->string());

    std::string target;
    if (path == "~") {
        target = home_text;
    } else if (path.size() >= 2 && path[0] == '~' && path[1] == '/') {
        // Only "~" alone and "~/..." are expanded. "~ann/x" is taken literally, and like other
        // relative paths it is resolved from the working directory.
        target = home_text + "/" + path.substr(2);
    } else {
        target = path;
    }

    auto canonical_target = real_path(target);
    if (!canonical_target) return err("no file or folder at " + path);
    // Home is resolved too, since it may itself be reached through a link and would then not match
    // the canonical target.
    auto canonical_home = real_path(home->string());
    if (!canonical_home) return err("no home directory");

    auto target_parts = components(*canonical_target);
    if (!starts_with_components(target_parts, components(*canonical_home)))
        return err("only paths inside the user's home folder can be read");
    // The test covers every part of the resolved path, including those of the home folder, so a
    // plainly named link to a hidden folder is refused as well.
    for (const auto& part : target_parts) {
        if (utf8_lossy(part).starts_with('.')) return err("hidden files and folders can't be read");
    }

    struct stat st {};
    if (::stat(canonical_target->c_str(), &st) != 0) return err(os_error_text(errno));

    if (S_ISDIR(st.st_mode)) {
        auto names = list_directory_names(*canonical_target);
        if (!names) return err(names.error());
        // The "/" is already part of a folder's name when sorting, so the file "a.txt" comes
        // before the folder "a/", as "." is the lower byte.
        std::sort(names->begin(), names->end());  // std::string compares bytes as unsigned char
        std::string out = path + " is a folder. Contents:\n";
        for (std::size_t i = 0; i < names->size(); ++i) {
            if (i > 0) out += "\n";
            out += (*names)[i];
        }
        return out;
    }
    return read_file_text(*canonical_target, static_cast<std::uint64_t>(st.st_size));
}

}  // namespace orb::localfile
