// Sync records: the strict readers (types, ranges, missing and duplicate fields, positions)
// and the compact writers.
#include <gtest/gtest.h>

#include <string>

#include "sync/json_reader.hpp"
#include "sync/records.hpp"

using namespace orb::sync;

namespace {

// Feeds JSON texts to the sync record readers and compares the exact error wording or the decoded
// record, then checks the writers against literal output. Most tests are tables: a row holds an
// input and its expected error, and a loop runs the reader with the input as trace text. Errors
// from text end in a line and column, while read_sync_args takes an already parsed value and
// reports none. The expected columns depend on the byte layout of the literals, so changing a
// shared literal moves the numbers in the rows built from it. The last test holds the quick state
// reader to the strict one.
const char* kFileState = R"({"mtime_ms":1,"size":2,"sha256":"aa","blob_id":"bb","rev":3})";

// Pastes `rev` in as raw JSON, unquoted, so a caller can supply a value of the wrong type or out
// of range. The 58 bytes before it are fixed, so the value starts at column 59: `3.0` ends at
// column 61 and a 20-digit number at column 78, as the rows below expect.
std::string file_state_with_rev(const std::string& rev) {
    return R"({"mtime_ms":1,"size":2,"sha256":"aa","blob_id":"bb","rev":)" + rev + "}";
}

}  // namespace

// The input is a parsed value, so no row expects a position in its message. An array is accepted
// in place of an object when it has all five elements in field order. A missing `starterHashes`
// key gives an empty list, but an explicit null there is refused.
TEST(SyncRecords, SyncArgsReadsFromParsedValue) {
    struct Case {
        const char* json;
        const char* error;  // nullptr: reads
    } cases[] = {
        {R"({"apiBase":"https://x","deviceToken":"","orbelHome":"/n","deviceName":"Pad"})", nullptr},
        {R"({"apiBase":"a","deviceToken":"t","orbelHome":"/n","deviceName":"d","starterHashes":null})",
         "invalid type: null, expected a sequence"},
        {R"({"apiBase":"a","deviceToken":"t","orbelHome":"/n"})", "missing field `deviceName`"},
        {R"({"apiBase":"a","deviceToken":"t","orbelHome":"/n","deviceName":null})",
         "invalid type: null, expected a string"},
        {R"({"apiBase":"a","deviceToken":7,"orbelHome":"/n","deviceName":"d"})",
         "invalid type: integer `7`, expected a string"},
        {R"("args")", "invalid type: string \"args\", expected struct SyncArgs"},
        {R"(["a","t","/n","d",["h1"]])", nullptr},
        {R"(["a","t"])", "invalid length 2, expected struct SyncArgs with 5 elements"},
        {R"({"apiBase":"a","deviceToken":"t","orbelHome":"/n","deviceName":"d","starterHashes":["x",1]})",
         "invalid type: integer `1`, expected a string"},
    };
    // Later checks pick rows by index, 0 for the plain object and 6 for the full array, so new
    // rows belong at the end of the table.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        auto r = read_sync_args(nlohmann::json::parse(c.json));
        if (c.error == nullptr) {
            ASSERT_TRUE(r.ok()) << r.error();
        } else {
            // The ASSERT comes first because the next line reads error(), which has a meaning here
            // only for a failed read.
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), c.error);
        }
    }
    auto args = read_sync_args(nlohmann::json::parse(cases[0].json));
    EXPECT_EQ(args->api_base, "https://x");
    // An empty token is a valid value; only a missing key or a wrong type is refused.
    EXPECT_EQ(args->device_token, "");
    EXPECT_TRUE(args->starter_hashes.empty());
    // A deeply nested value under a key nobody reads is skipped like any other.
    nlohmann::json deep = nlohmann::json::parse(cases[0].json);
    nlohmann::json nest = nlohmann::json::array();
    // Each pass wraps the value so far in a one-element array, so the result is 10001 arrays deep.
    // Moving it in avoids copying the whole nest on each pass. A reader that walked unread members
    // recursively would go that deep on the stack.
    for (int i = 0; i < 10000; ++i) nest = nlohmann::json::array({std::move(nest)});
    deep["extra"] = std::move(nest);
    EXPECT_TRUE(read_sync_args(deep).ok());
    // Row 6 is the array form, where position alone decides the field: the fourth element is the
    // device name and the fifth is the list of hashes.
    auto arr = read_sync_args(nlohmann::json::parse(cases[6].json));
    EXPECT_EQ(arr->device_name, "d");
    EXPECT_EQ(arr->starter_hashes, std::vector<std::string>{"h1"});
}

// A column is the 1-based position of the last byte consumed when the fault is known. A bad scalar
// is reported at its last byte, a missing field at the closing brace, and a duplicate field at the
// closing quote of the second key, before its value is read. An empty text gives column 0. Columns
// restart on each line, so `true` on the third line of the last row ends at column 14.
TEST(SyncRecords, TextReadersCheckTypesAndRanges) {
    struct Case {
        std::string text;
        const char* error;
    } cases[] = {
        {file_state_with_rev("3.0"), "invalid type: floating point `3.0`, expected u64 at line 1 column 61"},
        {file_state_with_rev("1e3"), "invalid type: floating point `1e3`, expected u64 at line 1 column 61"},
        {file_state_with_rev("\"3\""), "invalid type: string \"3\", expected u64 at line 1 column 61"},
        {file_state_with_rev("-1"), "invalid value: integer `-1`, expected u64 at line 1 column 60"},
        {file_state_with_rev("null"), "invalid type: null, expected u64 at line 1 column 62"},
        {file_state_with_rev("18446744073709551616"),
         "invalid type: floating point `18446744073709551616`, expected u64 at line 1 column 78"},
        {R"({"mtime_ms":1,"size":2,"sha256":"aa","blob_id":"bb"})", "missing field `rev` at line 1 column 52"},
        {R"({"rev":1,"mtime_ms":1,"size":2,"sha256":"aa","blob_id":"bb","rev":2})",
         "duplicate field `rev` at line 1 column 65"},
        {"[1]", "invalid length 1, expected struct FileState with 5 elements at line 1 column 3"},
        {"true", "invalid type: boolean `true`, expected struct FileState at line 1 column 4"},
        {std::string(kFileState) + " x", "trailing characters at line 1 column 62"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{\n  \"mtime_ms\": 1,\n  \"size\": true\n}", "invalid type: boolean `true`, expected u64 at line 3 column 14"},
    };
    // Each row must fail; texts that read successfully are checked after the loop.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = read_file_state(c.text);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error);
    }
    // The largest u64 reads exactly. One more, in the table above, no longer fits an integer and
    // is reported as a floating point value, so that row says "invalid type" and not "invalid
    // value".
    auto max = read_file_state(file_state_with_rev("18446744073709551615"));
    ASSERT_TRUE(max.ok()) << max.error();
    EXPECT_EQ(max->rev, UINT64_MAX);
    // Field order does not matter, blanks around the object are allowed, and the unknown key `x`
    // is skipped together with its nested value. The result must equal the record read from
    // kFileState.
    auto reordered = read_file_state(R"( {"rev":3,"blob_id":"bb","sha256":"aa","size":2,"mtime_ms":1,"x":{"y":[1]}} )");
    ASSERT_TRUE(reordered.ok()) << reordered.error();
    EXPECT_EQ(*reordered, *read_file_state(kFileState));
}

// Covers which fields may be left out and what they become. `device_id` and `platform` may be
// absent or null and then hold no value, and an absent `more` reads as false. Other fields left
// out here, such as `seq` and `rev`, are errors.
TEST(SyncRecords, OptionalAndDefaultedFields) {
    auto change = read_change(R"({"blob_id":"b","rev":1,"seq":2,"size":3,"deleted":false})");
    ASSERT_TRUE(change.ok()) << change.error();
    EXPECT_FALSE(change->device_id.has_value());
    // Dereferences the result without an ok() check, so this line relies on the read succeeding.
    EXPECT_EQ(read_change(R"({"blob_id":"b","rev":1,"seq":2,"size":3,"deleted":false,"device_id":7})")->device_id, 7);
    EXPECT_FALSE(read_change(R"({"blob_id":"b","rev":1,"seq":2,"size":3,"deleted":false,"device_id":null})")
                     ->device_id.has_value());
    EXPECT_EQ(read_change(R"({"blob_id":"b","rev":1,"seq":2,"size":3,"deleted":false,"device_id":"7"})").error(),
              "invalid type: string \"7\", expected i64 at line 1 column 71");
    // A boolean must be `true` or `false`; the number 0 is not converted.
    EXPECT_EQ(read_change(R"({"blob_id":"b","rev":1,"seq":2,"size":3,"deleted":0})").error(),
              "invalid type: integer `0`, expected a boolean at line 1 column 51");
    // 9223372036854775808 is 2^63, one above the i64 maximum. It still fits u64, so it is read as
    // an integer and refused for its value, unlike 2^64, which is refused for its type.
    EXPECT_EQ(read_change(R"({"blob_id":"b","rev":1,"seq":2,"size":3,"deleted":false,"device_id":9223372036854775808})")
                  .error(),
              "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 87");
    // The negative limit has the same digits as the refused number above, so a reader that parsed
    // the magnitude as i64 before applying the sign would fail here.
    EXPECT_EQ(read_change(R"({"blob_id":"b","rev":1,"seq":2,"size":3,"deleted":false,"device_id":-9223372036854775808})")
                  ->device_id,
              INT64_MIN);

    auto page = read_changes(R"({"seq":4,"changes":[]})");
    ASSERT_TRUE(page.ok()) << page.error();
    EXPECT_FALSE(page->more);
    EXPECT_EQ(read_changes(R"({"more":true,"changes":[]})").error(), "missing field `seq` at line 1 column 26");
    // A container of the wrong kind is reported at its opening bracket, here column 20, before its
    // content is read.
    EXPECT_EQ(read_changes(R"({"seq":4,"changes":{}})").error(), "invalid type: map, expected a sequence at line 1 column 20");
    auto nested = read_changes(R"({"seq":4,"more":true,"device_id":2,"changes":[{"blob_id":"b","rev":1,"seq":2,"size":3,"deleted":true}]})");
    ASSERT_TRUE(nested.ok()) << nested.error();
    EXPECT_TRUE(nested->more);
    ASSERT_EQ(nested->changes.size(), 1u);
    EXPECT_TRUE(nested->changes[0].deleted);
    // The missing field belongs to the inner record, so the column is that of the inner closing
    // brace, 35, and not the end of the text at 37.
    EXPECT_EQ(read_changes(R"({"seq":4,"changes":[{"blob_id":"b"}]})").error(), "missing field `rev` at line 1 column 35");

    // The u8 range is checked on the integer as read: 256 is one past the limit and ends at column
    // 8, while -1 ends at column 7.
    EXPECT_EQ(read_header(R"({"v":256,"path":"a","mtime_ms":1,"size":0,"sha256":"x"})").error(),
              "invalid value: integer `256`, expected u8 at line 1 column 8");
    EXPECT_EQ(read_header(R"({"v":-1,"path":"a","mtime_ms":1,"size":0,"sha256":"x"})").error(),
              "invalid value: integer `-1`, expected u8 at line 1 column 7");

    // The platform key is absent on input but written as null, so output need not have the same
    // bytes as the text it was read from.
    auto entry = read_roster_entry(R"({"name":"Pad","pubkey":"k","enrolled_at_ms":5})");
    ASSERT_TRUE(entry.ok()) << entry.error();
    EXPECT_FALSE(entry->platform.has_value());
    EXPECT_EQ(to_json(*entry), R"({"name":"Pad","pubkey":"k","enrolled_at_ms":5,"platform":null})");
}

// Repeated keys are handled in two ways. Inside the `files` map a second `b.md` replaces the
// first, so rev 7 wins over rev 3, while a repeated field of the record itself, such as `cursor`,
// is an error.
TEST(SyncRecords, SyncStateMapAndRoundTrip) {
    const std::string text = R"({"cursor":9,"files":{"b.md":)" + std::string(kFileState) + R"(,"a.md":)" +
                             file_state_with_rev("1") + R"(,"b.md":)" + file_state_with_rev("7") +
                             R"(},"last_sync_ms":5,"recovery_acked":true,"first_sync_done":true,"extra":[null]})";
    auto state = read_sync_state(text);
    ASSERT_TRUE(state.ok()) << state.error();
    EXPECT_EQ(state->cursor, 9u);
    ASSERT_EQ(state->files.size(), 2u);
    EXPECT_EQ(state->files.at("b.md").rev, 7u);  // the later value wins
    // The writer uses its own field order whatever the input order was, lists the files by key,
    // drops the unknown `extra`, and writes the absent device id as null.
    EXPECT_EQ(to_json(*state),
              R"({"cursor":9,"device_id":null,"first_sync_done":true,"recovery_acked":true,"last_sync_ms":5,"files":{)"
              R"("a.md":{"mtime_ms":1,"size":2,"sha256":"aa","blob_id":"bb","rev":1},)"
              R"("b.md":{"mtime_ms":1,"size":2,"sha256":"aa","blob_id":"bb","rev":7}}})");
    // Writing and reading back must lose nothing, or the saved state would change on a load and
    // save.
    EXPECT_EQ(*read_sync_state(to_json(*state)), *state);
    EXPECT_EQ(read_sync_state(R"({"cursor":1,"cursor":2})").error(), "duplicate field `cursor` at line 1 column 20");
    EXPECT_EQ(read_sync_state(R"({"cursor":1,"first_sync_done":true,"recovery_acked":true,"last_sync_ms":1,"files":[]})")
                  .error(),
              "invalid type: sequence, expected a map at line 1 column 83");

    // Keys sort by byte value, so "Z" < "a" < "é".
    SyncState s;
    s.files["\xC3\xA9.md"] = {};
    s.files["a.md"] = {};
    s.files["Z.md"] = {};
    std::string order;
    // Cuts the three bytes of ".md" off each key. The first byte of "é" is 0xC3, which sorts after
    // "a" (0x61) only when bytes compare as unsigned; a signed comparison would put it first.
    for (const auto& [path, fs] : s.files) order += path.substr(0, path.size() - 3) + "|";
    EXPECT_EQ(order, "Z|a|\xC3\xA9|");
}

// Compares whole strings, so field order, key spelling and the lack of blanks are all fixed. Some
// records use camelCase keys, such as `lastSyncMs`, and others snake_case, such as
// `enrolled_at_ms`; the two must not be unified, since readers look keys up by exact name.
TEST(SyncRecords, WritersUseFieldOrderAndShortestEscapes) {
    RosterEntry e{"Line\nbreak \xC3\xA9 \"q\" \\ \x01\x1f\t\b\f\r", "pk", 1, std::string("linux")};
    EXPECT_EQ(to_json(e),
              "{\"name\":\"Line\\nbreak \xC3\xA9 \\\"q\\\" \\\\ \\u0001\\u001f\\t\\b\\f\\r\",\"pubkey\":\"pk\","
              "\"enrolled_at_ms\":1,\"platform\":\"linux\"}");
    EXPECT_EQ(*read_roster_entry(to_json(e)), e);

    EXPECT_EQ(to_json(SyncReport{}), R"({"pushed":0,"pulled":0,"deleted":0,"conflicts":0,"errors":[]})");
    EXPECT_EQ(to_json(SyncReport{1, 2, 3, 4, {"a.md: x"}}), R"({"pushed":1,"pulled":2,"deleted":3,"conflicts":4,"errors":["a.md: x"]})");
    EXPECT_EQ(to_json(RosterSnapshot{}), R"({"known":false,"selfPubkey":null,"entries":[]})");
    EXPECT_EQ(to_json(SyncStatus{true, true, false, 12, 3}),
              R"({"enabled":true,"firstSyncDone":true,"recoveryAcked":false,"lastSyncMs":12,"trackedFiles":3})");
    EXPECT_EQ(to_json(EnrollRequestSummary{"Pad", "WXYZ"}), R"({"name":"Pad","codeTail":"WXYZ"})");
    EXPECT_EQ(to_json(Header{1, "a.md", 2, 3, "ff"}), R"({"v":1,"path":"a.md","mtime_ms":2,"size":3,"sha256":"ff"})");
    EXPECT_EQ(to_json(EnrollRequest{"Pad", "pk", std::nullopt}), R"({"name":"Pad","pubkey":"pk","platform":null})");

    Roster roster{{"A", "p1", 1, std::nullopt}, {"B", "p2", 2, std::string("linux")}};
    const std::string roster_text = to_json(roster);
    EXPECT_EQ(roster_text, R"([{"name":"A","pubkey":"p1","enrolled_at_ms":1,"platform":null},)"
                           R"({"name":"B","pubkey":"p2","enrolled_at_ms":2,"platform":"linux"}])");
    // Whitespace before and after the list is accepted; anything else after it would be trailing
    // characters.
    EXPECT_EQ(*read_roster(" \n" + roster_text + "\n "), roster);
    EXPECT_EQ(to_json(Roster{}), "[]");

    EnrollGrant grant{"bmsK", roster};
    EXPECT_EQ(*read_enroll_grant(to_json(grant)), grant);
    // A grant without a roster is refused and not read as one with an empty roster.
    EXPECT_EQ(read_enroll_grant(R"({"nk":"x"})").error(), "missing field `roster` at line 1 column 10");
    EXPECT_EQ(*read_enroll_request(R"({"pubkey":"pk","name":"N","platform":"linux"})"),
              (EnrollRequest{"N", "pk", std::string("linux")}));
}

// Tests the parser below the record readers, so no field or type is involved. A fault found on an
// unexpected byte has that byte's column; one found at the end of the text has the column of the
// last byte. Of the 200 opening brackets, 128 are accepted and the 129th is refused, which bounds
// the recursion.
TEST(SyncRecords, JsonSyntaxFaultsAreReported) {
    struct Case {
        std::string text;
        const char* error;
    } cases[] = {
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"[01]", "invalid number at line 1 column 3"},
        {"[-]", "invalid number at line 1 column 3"},
        {"[1.]", "invalid number at line 1 column 4"},
        {"[tru]", "expected ident at line 1 column 5"},
        {"[\"a\x01\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
        {"[\"\\x\"]", "invalid escape at line 1 column 4"},
        {"[\"\\ud800\"]", "unexpected end of hex escape at line 1 column 8"},
        {"[\"\xff\"]", "invalid unicode code point at line 1 column 3"},
        {"[1e999]", "number out of range at line 1 column 6"},
        {"[\"abc", "EOF while parsing a string at line 1 column 5"},
        {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {std::string(200, '['), "recursion limit exceeded at line 1 column 129"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = json::parse(c.text);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error);
    }
    auto ok = json::parse(R"(["\u00e9\ud83d\ude00\/\"",-0,1.5e-3])");
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(ok->items[0].text, "\xC3\xA9\xF0\x9F\x98\x80/\"");
    EXPECT_EQ(ok->items[1].kind, json::Value::Kind::Integer);
    EXPECT_EQ(ok->items[2].kind, json::Value::Kind::Float);
}

// The plain reader may decline a text, but when it returns a state, the strict reader must accept
// the same text and give an equal state. Accepting something the strict reader refuses would let
// malformed state through.
TEST(SyncRecords, PlainStateReaderAgreesWithTheStrictReader) {
    const std::string file = R"({"mtime_ms":1,"size":2,"sha256":"aa","blob_id":"bb","rev":3})";
    // Adds the outer closing brace itself. The `files` member that ends in a comma thus becomes a
    // trailing comma before that brace, and the one cut short after its file record gets its map
    // closed but not the outer object.
    auto state_with = [&](const std::string& members) {
        return R"({"cursor":5,"device_id":7,"first_sync_done":true,"recovery_acked":false,"last_sync_ms":9,)" + members + "}";
    };
    // The first five texts must take the quick path. They cover an empty map, unsorted keys, a
    // repeated key, reordered fields with blanks and no device id, and raw UTF-8 names. A text
    // added to that group must also raise the expected count at the end.
    const std::string texts[] = {
        // Read the quick way.
        state_with(R"("files":{})"),
        state_with(R"("files":{"b.md":)" + file + R"(,"a.md":)" + file + "}"),
        state_with(R"("files":{"a.md":)" + file + R"(,"a.md":{"rev":4,"blob_id":"c","sha256":"d","size":0,"mtime_ms":0}})"),
        " {\r\n\t\"files\" : {} , \"last_sync_ms\":0,\"recovery_acked\":true,\"first_sync_done\":false,\"cursor\":18446744073709551615 } ",
        state_with("\"files\":{\"Caf\xC3\xA9/\xE6\x97\xA5.md\":" + file + "}"),
        // Left to the strict reader, which reads or refuses them.
        R"({"cursor":0,"device_id":null,"first_sync_done":false,"recovery_acked":false,"last_sync_ms":0,"files":{"Caf\u00e9":)" +
            file + "}}",
        state_with(R"("files":{"q\"d.md":)" + file + "}"),
        R"({"cursor":1,"device_id":-4,"first_sync_done":true,"recovery_acked":true,"last_sync_ms":2,"files":{}})",
        R"({"cursor":1,"first_sync_done":true,"recovery_acked":true,"last_sync_ms":2,"files":{},"extra":[1,{}]})",
        R"({"cursor":1,"first_sync_done":true,"recovery_acked":true,"last_sync_ms":2})",
        R"({"cursor":1,"cursor":2,"first_sync_done":true,"recovery_acked":true,"last_sync_ms":2,"files":{}})",
        R"({"cursor":01,"first_sync_done":true,"recovery_acked":true,"last_sync_ms":2,"files":{}})",
        R"({"cursor":-0,"first_sync_done":true,"recovery_acked":true,"last_sync_ms":2,"files":{}})",
        R"({"cursor":1.0,"first_sync_done":true,"recovery_acked":true,"last_sync_ms":2,"files":{}})",
        R"({"cursor":1e2,"first_sync_done":true,"recovery_acked":true,"last_sync_ms":2,"files":{}})",
        R"({"cursor":18446744073709551616,"first_sync_done":true,"recovery_acked":true,"last_sync_ms":2,"files":{}})",
        R"({"cursor":1,"device_id":9223372036854775808,"first_sync_done":true,"recovery_acked":true,"last_sync_ms":2,"files":{}})",
        R"({"cursor":1,"first_sync_done":1,"recovery_acked":true,"last_sync_ms":2,"files":{}})",
        R"({"cursor":1,"first_sync_done":truex,"recovery_acked":true,"last_sync_ms":2,"files":{}})",
        R"([1,null,true,true,2,{}])",
        state_with(R"("files":{"a.md":{"mtime_ms":1,"size":2,"sha256":"aa","blob_id":"bb"}})"),
        state_with(R"("files":{"a.md":{"mtime_ms":1,"size":2,"sha256":"aa","blob_id":"bb","rev":3,"rev":3}})"),
        state_with(R"("files":{"a.md":[1,2,"aa","bb",3]})"),
        state_with("\"files\":{\"bad\xC3(\":" + file + "}"),
        state_with("\"files\":{\"del\x7f\":" + file + "}"),
        state_with("\"files\":{\"tab\t\":" + file + "}"),
        state_with(R"("files":{})") + " x",
        state_with(R"("files":{},)"),
        state_with(R"("files":{"a.md":)" + file),
        "",
    };
    size_t quick = 0;
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        const auto plain = read_plain_sync_state(text);
        const auto strict = read_sync_state_strictly(text);
        // An empty result is no failure, only a text left to the strict reader, so nothing is
        // compared in that case.
        if (plain) {
            ++quick;
            ASSERT_TRUE(strict.ok()) << strict.error();
            EXPECT_EQ(*plain, *strict);
        }
        // The reader that callers use must agree with the strict one on success and on the value,
        // whichever path it took. Error texts are not compared here.
        const auto read = read_sync_state(text);
        EXPECT_EQ(read.ok(), strict.ok());
        if (read.ok() && strict.ok()) {
            EXPECT_EQ(*read, *strict);
        }
    }
    // Without this count the test would also pass if the plain reader declined everything. It
    // fails too if that reader starts to take one of the texts meant for the strict reader.
    EXPECT_EQ(quick, 5u);
}
