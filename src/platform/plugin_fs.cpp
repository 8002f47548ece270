// The file service, scoped to the home folder. Runs on the worker pool.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/builtin_services.hpp"
#include "platform/plugin_grants.hpp"
#include "platform/plugin_internal.hpp"
#include "platform/posix_io.hpp"
#include "platform/task_pool.hpp"

namespace orb::platform {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

Error io_error(const std::string& what, const std::string& path, int e) {
    return err("Could not " + what + " " + path + ": " + std::strerror(e) + ".");
}

Result<std::string> read_all(const fs::path& p, const std::string& shown) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return io_error("read", shown, errno);
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            return io_error("read", shown, e);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// `mode`: permission bits the file gets (also when it exists already); -1 keeps the default.
Status write_all(const fs::path& p, const std::string& shown, const std::string& data, bool append, int mode = -1) {
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC);
    const int fd = ::open(p.c_str(), flags, mode >= 0 ? static_cast<mode_t>(mode) : 0644);
    if (fd < 0) return io_error("write", shown, errno);
    if (mode >= 0 && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
        const int e = errno;
        ::close(fd);
        return io_error("write", shown, e);
    }
    if (const int e = write_fully(fd, data.data(), data.size())) {
        ::close(fd);
        return io_error("write", shown, e);
    }
    if (::close(fd) != 0) return io_error("write", shown, errno);
    return {};
}

std::string to_base64(const std::string& bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

// Reads `key` as a path and checks it against the home scope.
Result<fs::path> scoped(const PluginCall& c, std::string_view key, bool keep_last_link = false) {
    auto p = c.string(key);
    if (!p) return err(p.error());
    return check_home_scope(*p, keep_last_link);
}

#define ORB_SCAN_TRY(var, expr)                   \
    auto var##_r = (expr);                        \
    if (!var##_r) return err(var##_r.error());    \
    auto& var = *var##_r

double mtime_ms(const struct stat& st) {
    return static_cast<double>(st.st_mtim.tv_sec) * 1000.0 + static_cast<double>(st.st_mtim.tv_nsec) / 1e6;
}

// Many files in one call, each under the single read's rules (scope, links, size); one
// answer per path, in order: {path, size, mtime, text} or {path, error}. The stat is taken
// before the read, so a file changed in between looks changed again the next time.
PluginAnswer read_text_files(const PluginCall& c) {
    const auto* paths = c.find("paths");
    if (paths == nullptr || !paths->is_array()) return c.bad_arg("paths", "expected a list of paths");
    ordered_json out = ordered_json::array();
    for (const auto& item : *paths) {
        if (!item.is_string()) return c.bad_arg("paths", "expected a list of paths");
        const std::string shown = item.get<std::string>();
        ordered_json e = ordered_json::object();
        e["path"] = shown;
        auto path = check_home_scope(shown);
        struct stat st {};
        if (path && ::lstat(path->c_str(), &st) == 0) {
            e["size"] = static_cast<std::uint64_t>(st.st_size);
            e["mtime"] = mtime_ms(st);
        }
        auto text = path ? read_all(*path, shown) : Result<std::string>(err(path.error()));
        if (text) {
            e["text"] = std::move(text).value();
        } else {
            e.erase("size");
            e.erase("mtime");
            e["error"] = text.error();
        }
        out.push_back(std::move(e));
    }
    return out;
}

// The regular files under a folder whose names end in `suffix`, depth first with names in
// order, each with its size and modification time: {files: [{path, name, size, mtime}],
// errors: [{path, error}]} where the errors name the folders below that could not be read.
// Folders named in `skip` are left out. Links to folders are followed while they stay inside
// the scope, each folder once; links to files are not listed (the read refuses them).
PluginAnswer scan_files(const PluginCall& c) {
    auto root = c.string("path");
    if (!root) return err(root.error());
    auto suffix = c.optional_string("suffix");
    if (!suffix) return err(suffix.error());
    std::vector<std::string> skip;
    if (const auto* s = c.find("skip"); s != nullptr && !s->is_null()) {
        if (!s->is_array()) return c.bad_arg("skip", "expected a list of folder names");
        for (const auto& n : *s) {
            if (!n.is_string()) return c.bad_arg("skip", "expected a list of folder names");
            skip.push_back(n.get<std::string>());
        }
    }
    const auto skipped = [&](const std::string& name) { return std::find(skip.begin(), skip.end(), name) != skip.end(); };
    const std::string ending = suffix->value_or("");
    ordered_json files = ordered_json::array();
    ordered_json errors = ordered_json::array();
    std::vector<std::pair<dev_t, ino_t>> visited;
    // Lists one folder; a failure is the folder's error text.
    std::function<Status(const std::string&)> walk = [&](const std::string& folder) -> Status {
        ORB_SCAN_TRY(real, check_home_scope(folder));
        struct stat dst {};
        if (::stat(real.c_str(), &dst) != 0) return io_error("read the folder", folder, errno);
        if (!S_ISDIR(dst.st_mode)) return io_error("read the folder", folder, ENOTDIR);
        const std::pair<dev_t, ino_t> id{dst.st_dev, dst.st_ino};
        if (std::find(visited.begin(), visited.end(), id) != visited.end()) return {};
        visited.push_back(id);
        std::error_code ec;
        std::vector<std::string> names;
        for (fs::directory_iterator it(real, ec), end; !ec && it != end; it.increment(ec)) {
            names.push_back(it->path().filename().string());
        }
        if (ec) return err("Could not read the folder " + folder + ": " + ec.message() + ".");
        std::sort(names.begin(), names.end());
        for (const auto& name : names) {
            const std::string path = folder + "/" + name;
            struct stat st {};
            if (::lstat((real / name).c_str(), &st) != 0) continue;
            bool folder_below = S_ISDIR(st.st_mode);
            if (S_ISLNK(st.st_mode)) {
                struct stat target {};
                folder_below = ::stat((real / name).c_str(), &target) == 0 && S_ISDIR(target.st_mode);
            }
            if (folder_below) {
                if (skipped(name)) continue;
                if (auto below = walk(path); !below) errors.push_back({{"path", path}, {"error", below.error()}});
            } else if (S_ISREG(st.st_mode) && name.size() >= ending.size() &&
                       name.compare(name.size() - ending.size(), ending.size(), ending) == 0) {
                files.push_back({{"path", path}, {"name", name}, {"size", static_cast<std::uint64_t>(st.st_size)},
                                 {"mtime", mtime_ms(st)}});
            }
        }
        return {};
    };
    if (auto st = walk(*root); !st) return err(st.error());
    ordered_json out = ordered_json::object();
    out["files"] = std::move(files);
    out["errors"] = std::move(errors);
    return out;
}

#define ORB_TRY(var, expr)                              \
    auto var##_r = (expr);                              \
    if (!var##_r) return err(var##_r.error());          \
    auto& var = *var##_r

PluginAnswer run_fs(const PluginCall& c) {
    const std::string& cmd = c.command;
    const std::string shown = c.find("path") && c.find("path")->is_string() ? c.find("path")->get<std::string>() : "";
    if (cmd == "read_text_file") {
        ORB_TRY(path, scoped(c, "path"));
        ORB_TRY(text, read_all(path, shown));
        return ordered_json(text);
    }
    if (cmd == "read_text_files") return read_text_files(c);
    if (cmd == "scan_files") return scan_files(c);
    if (cmd == "read_file") {
        ORB_TRY(path, scoped(c, "path"));
        ORB_TRY(bytes, read_all(path, shown));
        return ordered_json(to_base64(bytes));
    }
    if (cmd == "write_text_file") {
        ORB_TRY(path, scoped(c, "path"));
        ORB_TRY(contents, c.string("contents"));
        int mode = -1;
        if (const auto* m = c.find("mode"); m != nullptr && !m->is_null()) {
            const auto bits = as_u64(*m);
            if (!bits || *bits > 07777) return c.bad_arg("mode", "expected permission bits");
            mode = static_cast<int>(*bits);
        }
        if (auto st = write_all(path, shown, contents, c.flag("append"), mode); !st) return err(st.error());
        return ordered_json(nullptr);
    }
    if (cmd == "create") {
        ORB_TRY(path, scoped(c, "path"));
        if (auto st = write_all(path, shown, "", false); !st) return err(st.error());
        return ordered_json(nullptr);
    }
    if (cmd == "mkdir") {
        ORB_TRY(path, scoped(c, "path"));
        std::error_code ec;
        if (c.flag("recursive")) {
            fs::create_directories(path, ec);
        } else if (::mkdir(path.c_str(), 0755) != 0) {
            return io_error("create the folder", shown, errno);
        }
        if (ec) return err("Could not create the folder " + shown + ": " + ec.message() + ".");
        return ordered_json(nullptr);
    }
    if (cmd == "read_dir") {
        ORB_TRY(path, scoped(c, "path"));
        std::error_code ec;
        fs::directory_iterator it(path, ec);
        if (ec) return err("Could not read the folder " + shown + ": " + ec.message() + ".");
        std::vector<ordered_json> entries;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) return err("Could not read the folder " + shown + ": " + ec.message() + ".");
            std::error_code sec;
            const auto link = it->is_symlink(sec);
            const auto st = it->status(sec);  // follows links, as a file manager shows them
            ordered_json e = ordered_json::object();
            e["name"] = it->path().filename().string();
            e["isDirectory"] = fs::is_directory(st);
            e["isFile"] = fs::is_regular_file(st);
            e["isSymlink"] = link;
            entries.push_back(std::move(e));
        }
        if (ec) return err("Could not read the folder " + shown + ": " + ec.message() + ".");
        std::sort(entries.begin(), entries.end(), [](const ordered_json& a, const ordered_json& b) {
            return a["name"].get<std::string>() < b["name"].get<std::string>();
        });
        ordered_json out = ordered_json::array();
        for (auto& e : entries) out.push_back(std::move(e));
        return out;
    }
    if (cmd == "exists") {
        ORB_TRY(path, scoped(c, "path"));
        struct stat st {};
        return ordered_json(::lstat(path.c_str(), &st) == 0);
    }
    if (cmd == "remove") {
        ORB_TRY(path, scoped(c, "path", true));
        std::error_code ec;
        if (c.flag("recursive")) {
            if (fs::remove_all(path, ec) == 0 && !ec) return io_error("remove", shown, ENOENT);
        } else if (!fs::remove(path, ec) && !ec) {
            return io_error("remove", shown, ENOENT);
        }
        if (ec) return err("Could not remove " + shown + ": " + ec.message() + ".");
        return ordered_json(nullptr);
    }
    if (cmd == "rename") {
        ORB_TRY(from, scoped(c, "oldPath", true));
        ORB_TRY(to, scoped(c, "newPath", true));
        if (std::rename(from.c_str(), to.c_str()) != 0) {
            return io_error("rename", c.find("oldPath")->get<std::string>(), errno);
        }
        return ordered_json(nullptr);
    }
    if (cmd == "copy_file") {
        ORB_TRY(from, scoped(c, "fromPath"));
        ORB_TRY(to, scoped(c, "toPath"));
        const std::string from_shown = c.find("fromPath")->get<std::string>();
        ORB_TRY(bytes, read_all(from, from_shown));
        if (auto st = write_all(to, c.find("toPath")->get<std::string>(), bytes, false); !st) return err(st.error());
        return ordered_json(nullptr);
    }
    return err("unreachable");
}

#undef ORB_TRY
#undef ORB_SCAN_TRY

}  // namespace

bool handle_fs(BuiltinServices&, PluginCall& call) {
    static const char* const kOffered[] = {"read_text_file", "read_file", "write_text_file", "create",
                                           "mkdir",          "read_dir",  "exists",          "remove",
                                           "rename",         "copy_file", "read_text_files", "scan_files"};
    if (std::find_if(std::begin(kOffered), std::end(kOffered),
                     [&](const char* n) { return call.command == n; }) == std::end(kOffered)) {
        return false;
    }
    worker_pool().post([call = std::move(call)] {
        try {
            call.answer(run_fs(call));
        } catch (const std::exception& e) {
            call.answer(err(std::string("The file service failed: ") + e.what()));
        }
    });
    return true;
}

}  // namespace orb::platform
