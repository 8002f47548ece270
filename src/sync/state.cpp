#include "sync/state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>

#include "platform/folders.hpp"
#include "platform/posix_io.hpp"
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

namespace {

// The whole file, or nothing when it cannot be read (missing, a folder, no access).
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) text.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

// Creates the folder, writes `text` to `path` with its extension replaced by `tmp_extension`
// and renames that over `path`.
Status write_replacing(const std::filesystem::path& path, const char* tmp_extension, std::string_view text) {
    std::error_code ec;
    const std::filesystem::path parent = path.parent_path();
    if (!parent.empty()) {
        std::filesystem::create_directories(parent, ec);
        if (ec) return err(os_error_text(ec.value()));
    }
    std::filesystem::path tmp = path;
    tmp.replace_extension(tmp_extension);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return err(os_error_text(errno));
    if (const int e = platform::write_fully(fd, text.data(), text.size())) {
        ::close(fd);
        return err(os_error_text(e));
    }
    if (::close(fd) != 0) return err(os_error_text(errno));
    if (::rename(tmp.c_str(), path.c_str()) != 0) return err(os_error_text(errno));
    return {};
}

// The time in "sync-last.json", or 0 when there is none to use.
uint64_t stored_last_sync(const std::filesystem::path& state_file) {
    auto text = read_whole_file(last_sync_path(state_file));
    if (!text) return 0;
    const nlohmann::json value = nlohmann::json::parse(*text, nullptr, false);
    if (!value.is_object()) return 0;
    auto found = value.find("last_sync_ms");
    if (found == value.end() || !found->is_number_unsigned()) return 0;
    return found->get<uint64_t>();
}

}  // namespace

std::filesystem::path last_sync_path(const std::filesystem::path& state_file) {
    return state_file.parent_path() / kLastSyncFileName;
}

SyncState load_state(const std::filesystem::path& state_file) {
    auto text = read_whole_file(state_file);
    if (!text) return SyncState{};
    auto parsed = read_sync_state(*text);
    if (!parsed) return SyncState{};
    SyncState state = std::move(parsed).value();
    state.last_sync_ms = std::max(state.last_sync_ms, stored_last_sync(state_file));
    return state;
}

std::string state_file_text(const SyncState& state) {
    return to_json_value(state).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Status save_state(const std::filesystem::path& state_file, const SyncState& state) {
    if (auto written = write_replacing(state_file, "json.tmp", state_file_text(state)); !written) return written;
    // Its time is in the state file now (a failed removal leaves an older or equal time).
    ::unlink(last_sync_path(state_file).c_str());
    return {};
}

Status save_last_sync(const std::filesystem::path& state_file, uint64_t last_sync_ms) {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["last_sync_ms"] = last_sync_ms;
    return write_replacing(last_sync_path(state_file), "json.tmp", value.dump());
}

uint64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace orb::sync
