// The file service's conditional replace (the note checked, the new file exchanged with it and
// the displaced one checked) against a plain whole write of the same bytes (temporary, flush,
// rename), both through the service in the same run, rounds interleaved, for a small and a
// large note; and a conditional append against a plain write of the bytes it ends with.
//   build/file_replace_bench [rounds]
#include <sodium.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "platform/builtin_services.hpp"
#include "platform/file_replace.hpp"
#include "sync/crypto.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// When ok is false, value holds the error, which fail() prints.
struct Answer {
    bool ok;
    ordered_json value;
};

// Turns the service's callback into a blocking call: the promise is filled by the callback and
// get() waits for it. The one service instance is built on the first call, which main makes only
// after HOME points at the temporary folder.
Answer call(const std::string& cmd, json args) {
    static auto services = std::make_shared<orb::platform::BuiltinServices>(
        orb::platform::ServicesConfig{"Orbelin", "com.kestrum.orbelin", "0.2.15", {}}, nullptr);
    std::promise<Answer> p;
    auto f = p.get_future();
    // The callback writes p by reference, so this frame must outlive it; the wait below sees to
    // that.
    services->handle({cmd, std::move(args)}, [&](bool ok, ordered_json v) { p.set_value({ok, std::move(v)}); });
    return f.get();
}

using orb::sync::sha256_hex;

// The round number in every line makes each round's bytes differ from the last at the same length.
// The final resize cuts the last line short to give exactly size bytes.
std::string note_text(std::size_t size, int round) {
    std::string out;
    for (int i = 0; out.size() < size; ++i) out += "- [ ] water the ferns " + std::to_string(round) + "-" + std::to_string(i) + "\n";
    out.resize(size);
    return out;
}

// Sorts its own copy. An even count yields the upper of the two middle values: 200 rounds give
// index 100, the 101st smallest. The list must not be empty.
double median(std::vector<double> xs) {
    std::sort(xs.begin(), xs.end());
    return xs[xs.size() / 2];
}

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void fail(const char* what, const Answer& a) {
    std::fprintf(stderr, "%s failed: %s\n", what, a.value.dump().c_str());
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is no number parses as 0 and is raised to 3, so median() always has values.
    const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 200;
    if (sodium_init() < 0) return 1;
    // A writable array, because mkdtemp fills in the X's in place.
    char tmpl[] = "/tmp/orb-replace-bench-XXXXXX";
    const fs::path home(::mkdtemp(tmpl));
    ::setenv("HOME", home.c_str(), 1);
    const std::string plain = (home / "plain.md").string(), checked = (home / "checked.md").string();
    std::printf("median of %d rounds, ms per write through the file service (%s)\n", rounds, home.c_str());
    std::printf("%-44s %10s %12s %7s\n", "", "plain", "conditional", "ratio");
    for (const std::size_t size : {std::size_t(2048), std::size_t(256 * 1024)}) {
        for (const std::string form : {"stat", "sha256", "append (stat)"}) {
            std::vector<double> a, b;
            // From here on, last mirrors the bytes in the checked file, and seen the service's
            // answer to the latest write of it.
            std::string last = note_text(size, -1);
            call("plugin:fs|write_text_file", {{"path", plain}, {"contents", last}});
            json seen = call("plugin:fs|write_text_file", {{"path", checked}, {"contents", last}}).value;
            for (int r = 0; r < rounds; ++r) {
                const bool append = form == "append (stat)";
                const std::string line = "- [ ] round " + std::to_string(r) + "\n";
                // For an append, the plain side writes the whole grown note while the conditional
                // side sends just the new line; both files end up equal.
                const std::string next = append ? last + line : note_text(size, r);
                json args = {{"path", checked}, {"contents", append ? line : next}};
                if (append) args["append"] = true;
                // Hashing happens here, outside the timed span, so the sha256 form isn't charged
                // for the caller's own digest.
                args["expect"] = form == "sha256" ? json{{"sha256", sha256_hex(last)}} : seen;
                const auto run_plain = [&] {
                    const auto t0 = std::chrono::steady_clock::now();
                    const auto w = call("plugin:fs|write_text_file", {{"path", plain}, {"contents", next}});
                    a.push_back(ms_since(t0));
                    if (!w.ok) fail("plain write", w);
                };
                const auto run_checked = [&] {
                    const auto t0 = std::chrono::steady_clock::now();
                    const auto w = call("plugin:fs|write_text_file", args);
                    b.push_back(ms_since(t0));
                    if (!w.ok) fail("conditional write", w);
                    // The next round's stat form must expect the file as this write left it.
                    seen = w.value;
                };
                // Swapping the order each round keeps either side from always running second,
                // after the other's disk work.
                if (r % 2 == 0) run_plain(), run_checked();
                else run_checked(), run_plain();
                last = next;
                // Appends grow the note; start again from the size measured.
                if (append && last.size() > size + 64 * 1024) {
                    last = note_text(size, r);
                    // Untimed. The plain file needs no reset, as its next write replaces it whole.
                    seen = call("plugin:fs|write_text_file", {{"path", checked}, {"contents", last}}).value;
                }
            }
            const double pa = median(a), pb = median(b);
            char label[64];
            std::snprintf(label, sizeof label, "%zu KB note, %s", size / 1024, form.c_str());
            // A ratio above 1 means the conditional write was slower.
            std::printf("%-44s %10.3f %12.3f %6.2fx\n", label, pa, pb, pb / pa);
        }
    }
    const auto counts = orb::platform::replace_counts();
    std::printf("replaces: %llu in place, %llu found another file\n", (unsigned long long)counts.replaced,
                (unsigned long long)counts.changed);
    // With an error code, a failed removal neither throws nor changes the exit status.
    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
}
