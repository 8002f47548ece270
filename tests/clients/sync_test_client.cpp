// One device's sync run in a process of its own, for the tests that kill a run for real.
//
//   sync_test_client < job
//
// The job is one JSON object on standard input (never the command line or the environment,
// since it carries the device's token and the notebook key): the context's fields, `key` (64
// hex digits) and, optionally, `kill_at_io_step` (n: the process SIGKILLs itself at its nth
// file system step, see set_io_seam; with `kill_at_step_name`, its nth step of that name;
// `save_at_step`, `save_path` and `save_text`: another program saves that file by temporary
// and rename the first time the run reaches that step) or `kill_saving` ("state" or "last-sync": it SIGKILLs
// itself between writing that file's temporary and renaming it). The run starts once the job
// has been read to its end, so a parent that waits to write it knows the child's id first.
// Prints "ok" or "error: <sentence>" and exits 0 when the run ended well, 1 when it failed,
// 2 for a job it cannot read.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "sync/engine.hpp"
#include "sync/files.hpp"
#include "sync/state.hpp"

namespace {

using namespace orb::sync;

int g_steps_left = 0;
std::string g_step_name;  // only this step counts (empty: every step)
void kill_at_step(const char* step) {
    if (!g_step_name.empty() && g_step_name != step) return;
    if (--g_steps_left == 0) {
        if (std::getenv("SYNC_MODEL_TRACE")) std::fprintf(stderr, "    (killed at %s)\n", step);
        ::raise(SIGKILL);
    }
}

// A save another program makes, by temporary and rename, at the first time the run reaches
// `g_save_step` (none: never).
std::string g_save_step, g_save_path, g_save_text;
void save_then_kill_at_step(const char* step) {
    if (!g_save_step.empty() && g_save_step == step) {
        g_save_step.clear();
        const std::filesystem::path note(g_save_path);
        const std::filesystem::path tmp = note.parent_path() / (".editor-" + note.filename().string() + ".swp");
        if (FILE* f = std::fopen(tmp.c_str(), "wb")) {
            std::fwrite(g_save_text.data(), 1, g_save_text.size(), f);
            std::fclose(f);
            std::rename(tmp.c_str(), note.c_str());
        }
    }
    if (g_steps_left > 0) kill_at_step(step);
}

std::string g_kill_prefix;
void kill_saving(const std::filesystem::path& tmp) {
    if (tmp.filename().string().rfind(g_kill_prefix, 0) == 0) ::raise(SIGKILL);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool parse_key(const std::string& hex, Key& key) {
    if (hex.size() != key.bytes.size() * 2) return false;
    for (size_t i = 0; i < key.bytes.size(); ++i) {
        const int hi = hex_digit(hex[2 * i]), lo = hex_digit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        key.bytes[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return true;
}

}  // namespace

int main() {
    // A test that dies takes its run with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    SyncContext context;
    Key key;
    try {
        const nlohmann::json job = nlohmann::json::parse(text);
        wipe(text);
        context.api_base = job.at("api_base").get<std::string>();
        context.device_token = job.at("device_token").get<std::string>();
        context.notebook_root = job.at("notebook_root").get<std::string>();
        context.state_file = job.at("state_file").get<std::string>();
        context.device_name = job.at("device_name").get<std::string>();
        context.starter_hashes = job.value("starter_hashes", std::vector<std::string>{});
        std::string key_hex = job.at("key").get<std::string>();
        const bool key_ok = parse_key(key_hex, key);
        wipe(key_hex);
        if (!key_ok) {
            std::fprintf(stderr, "sync_test_client: the key is not 64 hex digits\n");
            return 2;
        }
        if (const int step = job.value("kill_at_io_step", 0); step > 0) {
            g_steps_left = step;
            g_step_name = job.value("kill_at_step_name", std::string());
        }
        if (job.contains("save_at_step")) {
            g_save_step = job.at("save_at_step").get<std::string>();
            g_save_path = job.at("save_path").get<std::string>();
            g_save_text = job.at("save_text").get<std::string>();
        }
        if (g_steps_left > 0 || !g_save_step.empty()) set_io_seam(&save_then_kill_at_step);
        const std::string saving = job.value("kill_saving", std::string());
        if (!saving.empty()) {
            if (saving != "state" && saving != "last-sync") {
                std::fprintf(stderr, "sync_test_client: unknown kill_saving\n");
                return 2;
            }
            g_kill_prefix = std::string(saving == "state" ? kStateFileName : kLastSyncFileName) + ".tmp-";
            set_state_save_seam(&kill_saving);
        }
    } catch (const std::exception&) {
        wipe(text);
        std::fprintf(stderr, "sync_test_client: the job is not a sync job\n");
        return 2;
    }
    auto run = run_sync(context, key);
    std::printf("%s", run.ok() ? "ok" : ("error: " + run.error()).c_str());
    std::fflush(stdout);
    return run.ok() ? 0 : 1;
}
