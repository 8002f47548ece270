#include "sync/state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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

Status save_state(const std::filesystem::path& state_file, const SyncState& state) {
    std::error_code ec;
    const std::filesystem::path parent = state_file.parent_path();
    if (!parent.empty()) {
        std::filesystem::create_directories(parent, ec);
        if (ec) return err(os_error_text(ec.value()));
    }
    std::filesystem::path tmp = state_file;
    tmp.replace_extension("json.tmp");
    const std::string text = state_file_text(state);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return err(os_error_text(errno));
    if (const int e = platform::write_fully(fd, text.data(), text.size())) {
        ::close(fd);
        return err(os_error_text(e));
    }
    if (::close(fd) != 0) return err(os_error_text(errno));
    if (::rename(tmp.c_str(), state_file.c_str()) != 0) return err(os_error_text(errno));
    return {};
}

uint64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace orb::sync
