/*
 * Creates and lists GitHub issues by running the gh command-line tool and reading what it prints.
 * Both entry points check the repo text, then go through a task function that locates gh with
 * find_gh() and starts it with run_program(), which collects both output streams and the exit
 * code. On success the output is searched for a URL or parsed as JSON; on failure the error stream
 * becomes the message. No state is kept between calls, and the calling thread is blocked until gh
 * ends.
 */
#include "sources/github.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "localfile/localfile.hpp"
#include "localfile/utf8.hpp"
#include "platform/page_rendering.hpp"

extern char** environ;

namespace orb::sources {
namespace {

using localfile::os_error_text;
using localfile::trim_unicode_space;
using localfile::utf8_lossy;

// Changes only A to Z, whatever the locale, so the bytes of multi-byte UTF-8 characters pass
// through untouched.
std::string ascii_lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The regular-file test is needed because access() with X_OK also succeeds for a folder that may
// be entered.
bool executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool exists(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0;
}

void close_pair(int fds[2]) {
    for (int i = 0; i < 2; ++i)
        if (fds[i] >= 0) ::close(fds[i]);
}

// Reads both pipes to their end at the same time, so the child never stalls on a full pipe.
void drain(int out_fd, int err_fd, std::string& out, std::string& err_text) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err_text};
    int open_count = 2;
    char buf[16384];
    while (open_count > 0) {
        // Waits without a time limit, so this loop lasts as long as some process holds a write end
        // open.
        int r = ::poll(fds, 2, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, not just POLLIN: a closed write end may report only
            // POLLHUP, and the read then returns 0 to mark the end.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                // poll() ignores entries with a negative descriptor, so the finished pipe no
                // longer wakes the loop while the other is still read.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
}

const std::string kCreateStartFailure1 = "couldn't run the GitHub CLI (";
const std::string kCreateStartFailure2 =
    ") — install it with `brew install gh` and sign in with `gh auth login`";

}  // namespace

// The first match in PATH order wins, then two fixed places are tried. The bare name is the last
// resort: run_program() hands it to the system's own search, and a failure there becomes the start
// error.
std::string find_gh() {
    if (const char* path = std::getenv("PATH"); path != nullptr) {
        std::string_view rest(path);
        for (;;) {
            std::size_t colon = rest.find(':');
            std::string folder(rest.substr(0, colon));
            // An empty PATH entry, as in "/usr/bin::/bin", stands for the current folder.
            if (folder.empty()) folder = ".";
            std::string candidate = folder + (folder.ends_with('/') ? "gh" : "/gh");
            if (executable_file(candidate)) return candidate;
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    if (exists("/opt/homebrew/bin/gh")) return "/opt/homebrew/bin/gh";
    if (exists("/usr/local/bin/gh")) return "/usr/local/bin/gh";
    return "gh";
}

// Accepts ASCII letters, digits and "-", "_", "." and "/", with at least one slash: "owner/name"
// passes, while "name" and an empty text fail for want of the slash.
Status check_repo(const std::string& repo) {
    bool slash = false;
    for (char c : repo) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                  c == '.' || c == '/';
        if (!ok) return err("repo must look like owner/name");
        if (c == '/') slash = true;
    }
    if (!slash) return err("repo must look like owner/name");
    return {};
}

Result<GhOutput> run_program(const std::string& program, const std::vector<std::string>& args) {
    int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    // Close-on-exec keeps these descriptors out of other children started at the same time; one
    // holding a write end would keep drain() waiting after gh has ended. The copies made by dup2
    // below do not carry the flag, so the child keeps its output streams.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return err(os_error_text(errno));
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        int code = errno;
        close_pair(out_pipe);
        return err(os_error_text(code));
    }

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    // The pointers refer to the strings of program and args, which must stay unchanged until the
    // spawn call returns.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With /dev/null as its input, the child reads end of file at once instead of waiting for an
    // answer nobody can type.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);

    pid_t pid = -1;
    // The environment is the program's own, less the web view's painting choice when the
    // program made it (platform/page_rendering.hpp).
    platform::ChildEnvironment env;
    // A path is run as it is; only the bare name goes through the program search.
    int rc = program.find('/') != std::string::npos
                 ? ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), env.get())
                 : ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), env.get());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // posix_spawn returns the error number itself, so errno is not consulted here.
    if (rc != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        return err(os_error_text(rc));
    }

    GhOutput result;
    // The pipes are drained before waitpid, because a child blocked on a full pipe would never
    // exit. The parent's own write ends are already closed by now; otherwise the end of file would
    // never arrive.
    drain(out_pipe[0], err_pipe[0], result.out, result.err);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return err(os_error_text(errno));
    }
    // A child ended by a signal has no exit code, so both fields then keep the defaults of
    // GhOutput.
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
        result.success = result.exit_code == 0;
    }
    return result;
}

// Each value is its own argument and no shell is involved, so quotes and line breaks in the title
// or body need no escaping. Labels {"bug", "ui"} become --label bug --label ui.
Result<GhOutput> run_gh_issue_create(const std::string& gh, const std::string& repo, const std::string& title,
                                     const std::string& body, const std::vector<std::string>& labels) {
    std::vector<std::string> args = {"issue", "create", "--repo", repo, "--title", title, "--body", body};
    for (const auto& label : labels) {
        args.emplace_back("--label");
        args.push_back(label);
    }
    auto run = run_program(gh, args);
    if (!run) return err(kCreateStartFailure1 + run.error() + kCreateStartFailure2);
    return run;
}

Result<GhOutput> create_issue_task(const std::string& repo, const std::string& title, const std::string& body,
                                   const std::vector<std::string>& labels) {
    auto first = run_gh_issue_create(find_gh(), repo, title, body, labels);
    // A failure whose error text mentions a label in any letter case is tried once more without
    // labels, so an unknown label does not cost the user the whole issue. The second result then
    // replaces the first. If gh did not start at all, there is no retry.
    if (first && !first->success && !labels.empty() &&
        ascii_lower(utf8_lossy(first->err)).find("label") != std::string::npos) {
        return run_gh_issue_create(find_gh(), repo, title, body, {});
    }
    return first;
}

Result<GhOutput> list_open_issues_task(const std::string& repo) {
    // The field list must match the keys that parse_issue() reads.
    auto run = run_program(find_gh(), {"issue", "list", "--repo", repo, "--state", "open", "--limit", "30", "--json",
                                       "number,title,labels,updatedAt,url"});
    if (!run) return err("failed to run gh: " + run.error());
    return run;
}

std::optional<std::string> find_issue_url(std::string_view out) {
    std::string text = utf8_lossy(out);
    std::size_t start = 0;
    for (;;) {
        std::size_t nl = text.find('\n', start);
        std::string line = trim_unicode_space(std::string_view(text).substr(start, nl - start));
        if (line.starts_with("https://")) return line;
        if (nl == std::string::npos) return std::nullopt;
        start = nl + 1;
    }
}

// The tests run on a lower-case copy, while an unrecognised message is returned with its own
// spelling. Their order counts: a text that matches both groups gets the sign-in advice.
std::string create_failure_text(std::string_view err_bytes) {
    std::string t = trim_unicode_space(utf8_lossy(err_bytes));
    std::string l = ascii_lower(t);
    auto has = [&](const char* needle) { return l.find(needle) != std::string::npos; };
    if (has("auth") || has("logged") || has("gh_token"))
        return "the GitHub CLI isn't signed in — run `gh auth login` in Terminal, then try again";
    if (has("could not resolve") || has("not found"))
        return "couldn't find that repo on GitHub — check the repo (owner/name) in Settings";
    if (!t.empty()) return t;
    return "gh issue create failed without saying why";
}

std::vector<std::string> label_names(const nlohmann::json& labels) {
    std::vector<std::string> names;
    if (!labels.is_array()) return names;
    for (const auto& label : labels) {
        if (!label.is_object()) continue;
        auto it = label.find("name");
        if (it != label.end() && it->is_string()) names.push_back(it->get<std::string>());
    }
    return names;
}

// The number and title are required, and an element without them is dropped by parse_issues(). The
// parser stores non-negative whole numbers as unsigned, so -3 and 1.5 are refused as numbers.
// Other missing or mistyped fields become empty.
std::optional<nlohmann::ordered_json> parse_issue(const nlohmann::json& element) {
    if (!element.is_object()) return std::nullopt;
    auto number = element.find("number");
    if (number == element.end() || !number->is_number_unsigned()) return std::nullopt;
    auto title = element.find("title");
    if (title == element.end() || !title->is_string()) return std::nullopt;
    auto text_or_empty = [&](const char* key) {
        auto it = element.find(key);
        return (it != element.end() && it->is_string()) ? it->get<std::string>() : std::string();
    };
    nlohmann::ordered_json issue;
    issue["number"] = number->get<std::uint64_t>();
    issue["title"] = title->get<std::string>();
    auto labels = element.find("labels");
    issue["labels"] = labels == element.end() ? std::vector<std::string>{} : label_names(*labels);
    issue["updated"] = text_or_empty("updatedAt");
    issue["url"] = text_or_empty("url");
    return issue;
}

// Broken elements are skipped one by one, so a single bad issue does not lose the list; a value
// that is no array gives an empty one.
nlohmann::ordered_json parse_issues(const nlohmann::json& array) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    if (!array.is_array()) return out;
    for (const auto& element : array)
        if (auto issue = parse_issue(element)) out.push_back(std::move(*issue));
    return out;
}

Result<std::string> create_github_issue(const std::string& repo, const std::string& title, const std::string& body,
                                        const std::vector<std::string>& labels) {
    if (auto ok = check_repo(repo); !ok) return err(ok.error());
    // The title is trimmed for this test only; gh receives it as typed.
    if (trim_unicode_space(utf8_lossy(title)).empty()) return err("the issue needs a title");
    auto run = create_issue_task(repo, title, body, labels);
    if (!run) return err(run.error());
    if (run->success) {
        if (auto url = find_issue_url(run->out)) return *url;
        // gh reported success, so the issue may exist; the wording sends the user to check first,
        // since a second try could create a duplicate.
        return err("the issue may have been created, but gh returned no URL — check the repo on GitHub");
    }
    return err(create_failure_text(run->err));
}

Result<nlohmann::ordered_json> get_github_issues(const std::string& repo) {
    if (auto ok = check_repo(repo); !ok) return err(ok.error());
    auto run = list_open_issues_task(repo);
    if (!run) return err(run.error());
    if (!run->success) return err(trim_unicode_space(utf8_lossy(run->err)));
    nlohmann::json value;
    try {
        // Empty output is a parse error too, so it is reported and not shown as a list without
        // issues.
        value = nlohmann::json::parse(run->out);
    } catch (const nlohmann::json::parse_error& e) {
        std::string what = e.what();
        // Drop the library's "[json.exception.parse_error.101] " tag.
        if (auto close = what.find("] "); what.starts_with("[json.exception") && close != std::string::npos)
            what = what.substr(close + 2);
        return err(what);
    }
    return parse_issues(value);
}

}  // namespace orb::sources
