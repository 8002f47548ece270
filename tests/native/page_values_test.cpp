#include "platform/page_values.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// The string as the page's engine holds it: its length in UTF-16 units and its text back in UTF-8.
struct Seen {
    int length;
    std::string text;
};

Seen seen_by_page(JSCContext* js, JSCValue* value) {
    jsc_context_set_value(js, "answer", value);
    JSCValue* length = jsc_context_evaluate(js, "typeof answer === 'string' ? answer.length : -1", -1);
    char* text = jsc_value_to_string(value);
    Seen out{jsc_value_to_int32(length), text ? text : ""};
    g_free(text);
    g_object_unref(length);
    return out;
}

TEST(PageValues, APageStringHoldsTheWholeTextAsTheEngineWouldReadIt) {
    const std::string long_ascii(1 << 20, 'Q');
    struct Case {
        const char* what;
        std::string text;
        int length;
        std::string back;
    };
    const Case cases[] = {
        {"nothing", "", 0, ""},
        {"base64", "QUJD+/9=", 8, "QUJD+/9="},
        {"a megabyte of ASCII", long_ascii, 1 << 20, long_ascii},
        {"a megabyte of ASCII and one other character at its end", long_ascii + "\xc3\xa9", (1 << 20) + 1, long_ascii + "\xc3\xa9"},
        {"two- to four-byte characters", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x8c\xbf", 9, "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x8c\xbf"},
        {"JSON text of a note", R"({"ok":true,"value":[{"path":"/n/a.md","text":"- [ ] Water the ferns\n"}]})",
         73, R"({"ok":true,"value":[{"path":"/n/a.md","text":"- [ ] Water the ferns\n"}]})"},
        {"not UTF-8", "ab\xff", 0, ""},
    };
    // One context for the whole run, never let go: the engine's own teardown of its VM calls
    // into inline standard-library code that a sanitizer build of this program interposes.
    static JSCContext* const js = jsc_context_new();
    for (const auto& c : cases) {
        JSCValue* value = orb::platform::page_string(js, c.text);
        ASSERT_TRUE(jsc_value_is_string(value)) << c.what;
        const Seen got = seen_by_page(js, value);
        EXPECT_EQ(got.length, c.length) << c.what;
        EXPECT_TRUE(got.text == c.back) << c.what;
        g_object_unref(value);
    }
    // The length is the one given: a text with a NUL inside (no answer holds one) is not cut there.
    JSCValue* value = orb::platform::page_string(js, std::string("a\0b", 3));
    EXPECT_EQ(seen_by_page(js, value).length, 3);
    g_object_unref(value);
}

}  // namespace
