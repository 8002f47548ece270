// Open issues of a GitHub repository and filing a new one, through the GitHub command-line
// tool `gh`, run as a child process with an argument vector (no shell). The host holds no
// credentials: gh works under the account the user signed in with.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace orb::sources {

// A finished gh run.
struct GhOutput {
    bool success = false;  // exited with code 0
    int exit_code = -1;    // -1 when ended by a signal
    std::string out;       // raw standard output
    std::string err;       // raw standard error
};

// The gh program: the first executable file "gh" in a PATH folder (":"-separated, an empty
// entry is the current folder), else /opt/homebrew/bin/gh or /usr/local/bin/gh when
// something exists there, else the bare name "gh".
std::string find_gh();

// Error "repo must look like owner/name" unless the text has a "/" and only ASCII letters,
// digits, "-", "_", "." and "/".
Status check_repo(const std::string& repo);

// Runs `program` with `args` (stdin the null device, stdout and stderr read to their end).
// The error is the system's description of a failed start.
Result<GhOutput> run_program(const std::string& program, const std::vector<std::string>& args);

Result<GhOutput> run_gh_issue_create(const std::string& gh, const std::string& repo, const std::string& title,
                                     const std::string& body, const std::vector<std::string>& labels);
// find_gh, the creation run, and one run without labels when gh refused a label.
Result<GhOutput> create_issue_task(const std::string& repo, const std::string& title, const std::string& body,
                                   const std::vector<std::string>& labels);
Result<GhOutput> list_open_issues_task(const std::string& repo);

// The first trimmed line of `out` that begins with "https://".
std::optional<std::string> find_issue_url(std::string_view out);
// The error text of a failed creation, from gh's standard error.
std::string create_failure_text(std::string_view err_bytes);

std::vector<std::string> label_names(const nlohmann::json& labels);
// {"number","title","labels","updated","url"}, or nullopt for an unusable element.
std::optional<nlohmann::ordered_json> parse_issue(const nlohmann::json& element);
nlohmann::ordered_json parse_issues(const nlohmann::json& array);

// The commands.
Result<std::string> create_github_issue(const std::string& repo, const std::string& title, const std::string& body,
                                        const std::vector<std::string>& labels);
// A JSON array of IssueSummary objects.
Result<nlohmann::ordered_json> get_github_issues(const std::string& repo);

}  // namespace orb::sources
