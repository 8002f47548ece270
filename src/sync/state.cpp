#include "sync/state.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <fstream>
#include <mutex>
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

// True when `path` (links followed) is a regular file: nothing else is opened, since a FIFO
// would block the read and a device would run its driver.
bool is_plain_file(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The whole file, or nothing when it cannot be read (missing, not a regular file, no access).
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
    if (!is_plain_file(path)) return std::nullopt;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::string text;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    if (st.st_size > 0) text.reserve(static_cast<size_t>(st.st_size));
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

namespace {

std::mutex& state_file_lock() {
    static std::mutex lock;
    return lock;
}

constexpr size_t kTempRandomChars = 8;

// True for `name` as write_file_atomically names a temporary of the file `target`.
bool is_temporary_of(std::string_view name, std::string_view target) {
    if (!name.starts_with(target) || !name.substr(target.size()).starts_with(".tmp-")) return false;
    name.remove_prefix(target.size() + 5);
    return name.size() == kTempRandomChars && std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
           });
}

// Removes the temporaries of the state file and of "sync-last.json" that saves killed before
// their rename left beside them: regular files (a link is left alone) named as the saves name
// them and last written before this call, so that none is a save's at work. Every save of this
// process holds the state file's lock while it writes; so must the caller.
void remove_stale_temporaries(const std::filesystem::path& state_file) {
    const std::filesystem::path folder = state_file.parent_path().empty() ? "." : state_file.parent_path();
    struct timespec started {};
    ::clock_gettime(CLOCK_REALTIME, &started);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return;
    }
    const std::string state_name = state_file.filename().string();
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (!is_temporary_of(name, state_name) && !is_temporary_of(name, kLastSyncFileName)) continue;
        struct stat st {};
        if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        const bool older = st.st_mtim.tv_sec < started.tv_sec ||
                           (st.st_mtim.tv_sec == started.tv_sec && st.st_mtim.tv_nsec < started.tv_nsec);
        if (older) ::unlinkat(fd, entry->d_name, 0);
    }
    ::closedir(dir);
}

SyncState read_state(const std::filesystem::path& state_file) {
    auto text = read_whole_file(state_file);
    if (!text) return SyncState{};
    auto parsed = read_sync_state(*text);
    if (!parsed) return SyncState{};
    SyncState state = std::move(parsed).value();
    state.last_sync_ms = std::max(state.last_sync_ms, stored_last_sync(state_file));
    return state;
}

}  // namespace

SyncState load_state(const std::filesystem::path& state_file) {
    io_step("state load");
    {
        std::lock_guard lock(state_file_lock());
        remove_stale_temporaries(state_file);
    }
    return read_state(state_file);
}

namespace {

// A JSON string as the pretty printer writes it (invalid UTF-8 replaced by U+FFFD).
void append_json_string(std::string& out, const std::string& text) {
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b >= 0x20 && b < 0x80 && b != '"' && b != '\\';
    });
    if (!plain) {
        out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return;
    }
    out += '"';
    out += text;
    out += '"';
}

void append_member(std::string& out, std::string_view indent, std::string_view key, std::string_view value,
                   bool last = false) {
    out += indent;
    out += '"';
    out += key;
    out += "\": ";
    out += value;
    out += last ? "\n" : ",\n";
}

std::string text_of(uint64_t n) { return std::to_string(n); }
std::string text_of(bool b) { return b ? "true" : "false"; }

// The file's text with the given recovery flag: written member by member (the same bytes as
// the JSON value's two-space dump, without building the value of every record first).
std::string state_text(const SyncState& state, bool recovery_acked) {
    std::string out;
    out.reserve(160 + state.files.size() * 240);
    out += "{\n";
    append_member(out, "  ", "cursor", text_of(state.cursor));
    append_member(out, "  ", "device_id", state.device_id ? std::to_string(*state.device_id) : "null");
    append_member(out, "  ", "first_sync_done", text_of(state.first_sync_done));
    append_member(out, "  ", "recovery_acked", text_of(recovery_acked));
    append_member(out, "  ", "last_sync_ms", text_of(state.last_sync_ms));
    if (state.files.empty()) {
        out += "  \"files\": {}\n}";
        return out;
    }
    out += "  \"files\": {\n";
    size_t left = state.files.size();
    for (const auto& [path, file] : state.files) {
        out += "    ";
        append_json_string(out, path);
        out += ": {\n";
        append_member(out, "      ", "mtime_ms", text_of(file.mtime_ms));
        append_member(out, "      ", "size", text_of(file.size));
        out += "      \"sha256\": ";
        append_json_string(out, file.sha256);
        out += ",\n      \"blob_id\": ";
        append_json_string(out, file.blob_id);
        out += ",\n";
        append_member(out, "      ", "rev", text_of(file.rev), true);
        out += --left == 0 ? "    }\n" : "    },\n";
    }
    out += "  }\n}";
    return out;
}

}  // namespace

std::string state_file_text(const SyncState& state) { return state_text(state, state.recovery_acked); }

namespace {

// Reads the top-level `recovery_acked` of a state file and stops there: it is the fourth
// member, so the tracked files that follow are never parsed.
class RecoveryAckedReader final : public nlohmann::json_sax<nlohmann::json> {
public:
    std::optional<bool> value;

    bool null() override { return scalar(); }
    bool boolean(bool b) override {
        if (at_key_) {
            value = b;
            return false;  // found: stop reading
        }
        return true;
    }
    bool number_integer(number_integer_t) override { return scalar(); }
    bool number_unsigned(number_unsigned_t) override { return scalar(); }
    bool number_float(number_float_t, const string_t&) override { return scalar(); }
    bool string(string_t&) override { return scalar(); }
    bool binary(binary_t&) override { return scalar(); }
    bool start_object(std::size_t) override { return nest(); }
    bool end_object() override { return unnest(); }
    bool start_array(std::size_t) override { return nest(); }
    bool end_array() override { return unnest(); }
    bool key(string_t& k) override {
        at_key_ = depth_ == 1 && k == "recovery_acked";
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // Any other value under the key is not a state file's flag.
    bool scalar() { return !at_key_; }
    bool nest() {
        if (at_key_) return false;
        ++depth_;
        return true;
    }
    bool unnest() {
        --depth_;
        return true;
    }
    int depth_ = 0;
    bool at_key_ = false;
};

// The `recovery_acked` of the state file; false when the file is missing or holds no such flag
// (as a default state would).
bool recovery_acked_on_disk(const std::filesystem::path& state_file) {
    if (!is_plain_file(state_file)) return false;
    std::ifstream in(state_file, std::ios::binary);
    if (!in) return false;
    RecoveryAckedReader reader;
    nlohmann::json::sax_parse(in, &reader, nlohmann::json::input_format_t::json, false);
    return reader.value.value_or(false);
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

std::atomic<StateSaveSeam> save_seam{nullptr};

// Writes `text` to a fresh temporary file beside `file` (0600, in a 0700 folder), flushes it
// when `flush` says so, renames it over `file` and then flushes the folder too.
Status write_file_atomically(const std::filesystem::path& file, std::string_view text, bool flush) {
    const std::filesystem::path parent = file.parent_path();
    if (!parent.empty()) {
        if (auto made = private_folder(parent); !made) return made;
    }
    std::filesystem::path tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        tmp = file;
        tmp += ".tmp-" + random_name_chars(kTempRandomChars);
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
    if (flush && ::fsync(fd) != 0) return fail(errno);
    const int closing = ::close(fd);
    fd = -1;
    if (closing != 0) return fail(errno);
    io_step("state save");
    if (const StateSaveSeam seam = save_seam.load(std::memory_order_relaxed)) seam(tmp);
    if (::rename(tmp.c_str(), file.c_str()) != 0) return fail(errno);
    if (!flush) return {};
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

}  // namespace

namespace {

Status save_state_text(const std::filesystem::path& state_file, const std::string& text) {
    remove_stale_temporaries(state_file);
    if (auto written = write_file_atomically(state_file, text, true); !written) return written;
    // Its time is in the state file now (a failed removal leaves an older or equal time).
    ::unlink(last_sync_path(state_file).c_str());
    return {};
}

}  // namespace

Status save_state(const std::filesystem::path& state_file, const SyncState& state) {
    return save_state_text(state_file, state_file_text(state));
}

Status save_last_sync(const std::filesystem::path& state_file, uint64_t last_sync_ms) {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["last_sync_ms"] = last_sync_ms;
    // Not flushed: lost with a power cut, it only shows an earlier time.
    std::lock_guard lock(state_file_lock());
    remove_stale_temporaries(state_file);
    return write_file_atomically(last_sync_path(state_file), value.dump(), false);
}

Status update_state(const std::filesystem::path& state_file, const std::function<void(SyncState&)>& change) {
    std::lock_guard lock(state_file_lock());
    SyncState state = read_state(state_file);
    change(state);
    return save_state(state_file, state);
}

Status save_run_state(const std::filesystem::path& state_file, const SyncState& state) {
    std::lock_guard lock(state_file_lock());
    return save_state_text(state_file, state_text(state, recovery_acked_on_disk(state_file)));
}

void set_state_save_seam(StateSaveSeam seam) { save_seam.store(seam, std::memory_order_relaxed); }

uint64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace orb::sync
