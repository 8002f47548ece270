#include "sync/state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>

#include "platform/folders.hpp"
#include "platform/posix_io.hpp"
#include "sync/crypto.hpp"
#include "sync/files.hpp"
#include "sync/text.hpp"

namespace orb::sync {

bool is_blank_notebook_folder(const std::string& orbel_home) { return trim_unicode_space(orbel_home).empty(); }

Result<SyncContext> sync_context(const SyncArgs& args) {
    if (is_blank_notebook_folder(args.orbel_home)) return err(kBlankNotebookText);
    SyncContext ctx;
    ctx.api_base = args.api_base;
    ctx.device_token = args.device_token;
    ctx.notebook_root = std::filesystem::path(args.orbel_home);
    auto path = state_path();
    if (!path) return err(path.error());
    ctx.state_file = std::move(path).value();
    ctx.device_name = args.device_name;
    ctx.starter_hashes = args.starter_hashes;
    return ctx;
}

Result<std::filesystem::path> state_path() {
    const std::filesystem::path dir = platform::app_data_dir();
    if (dir.empty()) return err("unknown path");
    return dir / kStateFileName;
}

SyncState load_state(const std::filesystem::path& state_file) {
    const int fd = ::open(state_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return SyncState{};
    std::string text;
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return SyncState{};  // a folder, or an unreadable file
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    auto parsed = read_sync_state(text);
    if (!parsed) return SyncState{};
    return std::move(parsed).value();
}

std::string state_file_text(const SyncState& state) {
    return to_json_value(state).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

std::mutex& state_file_lock() {
    static std::mutex lock;
    return lock;
}

// The `recovery_acked` of the state file, read only as far as that member (it is the fourth
// of the file's members); false when the file is missing or not a state file.
bool recovery_acked_on_disk(const std::filesystem::path& state_file) {
    const SyncState state = load_state(state_file);
    return state.recovery_acked;
}

// Creates the missing folders of `dir` with mode 0700 and takes group and other access away
// from `dir` itself.
Status private_folder(const std::filesystem::path& dir) {
    std::filesystem::path built;
    for (const auto& part : dir) {
        built /= part;
        if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return err(os_error_text(errno));
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return err(os_error_text(errno));
    if (!S_ISDIR(st.st_mode)) return err(os_error_text(ENOTDIR));
    if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid() && ::chmod(dir.c_str(), st.st_mode & 07700) != 0) {
        return err(os_error_text(errno));
    }
    return {};
}

std::string random_suffix() {
    uint8_t noise[8];
    random_bytes(noise);
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string out;
    for (uint8_t b : noise) out.push_back(kDigits[b % 36]);
    return out;
}

}  // namespace

Status save_state(const std::filesystem::path& state_file, const SyncState& state) {
    const std::filesystem::path parent = state_file.parent_path();
    if (!parent.empty()) {
        if (auto made = private_folder(parent); !made) return made;
    }
    const std::string text = state_file_text(state);
    std::filesystem::path tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        tmp = state_file;
        tmp += ".tmp-" + random_suffix();
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return err(os_error_text(errno));
    auto fail = [&](int e) -> Status {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        return err(os_error_text(e));
    };
    if (const int e = platform::write_fully(fd, text.data(), text.size())) return fail(e);
    if (::fsync(fd) != 0) return fail(errno);
    const int closing = ::close(fd);
    fd = -1;
    if (closing != 0) return fail(errno);
    if (::rename(tmp.c_str(), state_file.c_str()) != 0) return fail(errno);
    const std::filesystem::path dir = parent.empty() ? std::filesystem::path(".") : parent;
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        const int synced = ::fsync(dir_fd);
        const int e = errno;
        ::close(dir_fd);
        if (synced != 0 && e != EINVAL) return err(os_error_text(e));
    }
    return {};
}

Status update_state(const std::filesystem::path& state_file, const std::function<void(SyncState&)>& change) {
    std::lock_guard lock(state_file_lock());
    SyncState state = load_state(state_file);
    change(state);
    return save_state(state_file, state);
}

Status save_run_state(const std::filesystem::path& state_file, const SyncState& state) {
    std::lock_guard lock(state_file_lock());
    SyncState saved = state;
    saved.recovery_acked = recovery_acked_on_disk(state_file);
    return save_state(state_file, saved);
}

uint64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace orb::sync
