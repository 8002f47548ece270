// What the program's main thread pays to make one large answer a string of the page's engine,
// before the web view carries it to the page: a kept file of the notebook snapshot (a
// megabyte, about 1.4 MB in base64) and a batch of notes read (about 2 MB of JSON text, all
// ASCII or with one other character), each made from a C string (the engine's conversion of
// every byte into a two-byte buffer first) against page_string, measured in the same run.
//   build/page_string_bench [rounds]
#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/page_values.hpp"

namespace {

std::string base64_of_megabyte() {
    std::string bytes(1 << 20, '\0');
    unsigned x = 7;
    for (char& c : bytes) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string out(text);
    g_free(text);
    return out;
}

std::string notes_json(bool other_character) {
    std::string out = R"({"ok":true,"value":[)";
    for (int i = 0; out.size() < 2'150'000; i++) {
        if (i > 0) out += ',';
        out += R"({"path":"/home/a/Documents/Orbel/Journal/note-)" + std::to_string(i) +
               R"(.md","text":"---\ntype: journal\nupdated: 2026-02-11\n---\n# Note\n\nWe walked the length of the pier at dusk, and the water rose.\n- [ ] Water the ferns\n"})";
    }
    if (other_character) out.insert(out.size() / 2, "caf\xc3\xa9 ");
    return out + "]}";
}

double median(std::vector<double> xs) {
    std::sort(xs.begin(), xs.end());
    return xs[xs.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    JSCContext* js = jsc_context_new();
    struct Answer {
        const char* what;
        std::string text;
    };
    const Answer answers[] = {
        {"a kept file (1 MB) in base64", base64_of_megabyte()},
        {"a batch of notes, JSON, all ASCII", notes_json(false)},
        {"a batch of notes, JSON, one other character", notes_json(true)},
    };
    std::printf("median of %d rounds, ms per answer made a string of the page's engine\n", rounds);
    for (const auto& a : answers) {
        std::vector<double> from_c, given;
        for (int r = 0; r < rounds; r++) {
            // Alternated, so that the machine's noise falls on both alike.
            gint64 t0 = g_get_monotonic_time();
            JSCValue* v = jsc_value_new_string(js, a.text.c_str());
            gint64 t1 = g_get_monotonic_time();
            g_object_unref(v);
            JSCValue* w = orb::platform::page_string(js, a.text);
            gint64 t2 = g_get_monotonic_time();
            g_object_unref(w);
            from_c.push_back((t1 - t0) / 1000.0);
            given.push_back((t2 - t1) / 1000.0);
        }
        const double a_ms = median(from_c), b_ms = median(given);
        std::printf("%-46s %8zu bytes: from a C string %6.2f ms, page_string %6.2f ms (%.2fx as fast)\n", a.what, a.text.size(),
                    a_ms, b_ms, b_ms > 0 ? a_ms / b_ms : 0.0);
    }
    g_object_unref(js);
    return 0;
}
