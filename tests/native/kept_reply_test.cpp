/*
 * Checks how a kept file becomes a reply: bytes that are all plain ASCII go as they are, others as
 * base64, with a flag telling which. The test writes sample files under HOME, asks for each by
 * folder and name, undoes the base64 where the flag calls for it and compares with the bytes
 * written. Requests that must give no reply follow in the same folder.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/kept_reply.hpp"

namespace {

std::string from_base64(const std::string& text) {
    gsize n = 0;
    guchar* raw = g_base64_decode(text.c_str(), &n);
    // The length comes from n, not from a terminator, so the case with a NUL byte comes back
    // whole.
    std::string out(reinterpret_cast<const char*>(raw), n);
    g_free(raw);
    return out;
}

TEST(KeptFileReply, PlainAsciiGoesAsItsOwnTextAnyOtherByteAsBase64AndOnlyKeptFilesGoAtAll) {
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    const std::filesystem::path dir = std::filesystem::path(home) / ".orbelin-kept-reply-test";
    // A failed ASSERT returns before the removal at the end, so a folder left by such a run is
    // cleared first.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const auto write = [&](const std::string& name, const std::string& bytes) {
        std::FILE* f = std::fopen((dir / name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    };
    const std::string printable = [] {
        std::string s = "\t\r\n";
        for (int c = 0x20; c <= 0x7e; ++c) s += static_cast<char>(c);
        return s;
    }();
    struct Case {
        const char* what;
        std::string bytes;
        bool as_text;
    };
    // The NUL case passes its length, 8, because a plain literal would end after three characters.
    const Case cases[] = {
        {"an image part: one JSON string of base64 and a line end", "\"QUJDRA==\"\n", true},
        {"every printable character, tab and line ends", printable, true},
        {"an empty file", "", true},
        {"a character past ASCII (UTF-8)", "{\"path\":\"/n/caf\xc3\xa9.md\"}\n", false},
        {"a lone byte past ASCII", "\"QUJD\xff\"\n", false},
        {"a NUL", std::string("\"QU\0JD\"\n", 8), false},
        {"another control character", "\"QU\x01JD\"\n", false},
        {"a delete character", "\"QU\x7fJD\"\n", false},
    };
    int k = 0;
    for (const Case& c : cases) {
        char name[64];
        std::snprintf(name, sizeof name, "notebook-cache-%016x.jsonl", ++k);
        write(name, c.bytes);
        const auto reply = orb::platform::kept_file_reply(dir.string(), name);
        ASSERT_TRUE(reply) << c.what;
        EXPECT_EQ(reply->as_text, c.as_text) << c.what;
        EXPECT_EQ(reply->as_text ? reply->body : from_base64(reply->body), c.bytes) << c.what;
        EXPECT_EQ(orb::platform::is_plain_ascii(c.bytes), c.as_text) << c.what;
    }
    // Refused in either form: a name not of the kept files, a link to a file of plain text,
    // a folder of a kept name, a file not there.
    write("settings.json", "{\"secret\":1}");
    std::filesystem::create_symlink(dir / "settings.json", dir / "notebook-cache-fedcba9876543210.jsonl");
    std::filesystem::create_directories(dir / "notebook-cache-aaaaaaaaaaaaaaaa.jsonl");
    // The second name leads to a file that exists, so its refusal can't come from absence. The
    // name ending in sixteen 1s was never written: the loop above stops at 8.
    for (const char* name : {"settings.json", "../.orbelin-kept-reply-test/settings.json", "notebook-cache-fedcba9876543210.jsonl",
                             "notebook-cache-aaaaaaaaaaaaaaaa.jsonl", "notebook-cache-1111111111111111.jsonl", ""}) {
        EXPECT_EQ(orb::platform::kept_file_reply(dir.string(), name), std::nullopt) << name;
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
