// The command bridge's dispatcher: table, lookup, argument reading and answering.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "lib/commands.hpp"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using orb::lib::Runs;

// text holds JSON, so a string answer carries its quotes and escapes; expected errors are
// therefore passed through json(...).dump() before comparing.
struct Answer {
    bool ok = false;
    std::string text;  // compact JSON of the value
    std::thread::id thread;
};

// Runs one call through the full handler and waits for its single answer.
Answer call(const std::string& cmd, json args = nullptr) {
    // Host and handler are static, so the calls made through this helper share one host for the
    // whole run.
    static auto host = orb::lib::make_standalone_host();
    static auto handler = orb::lib::make_bridge_handler(host, nullptr);
    auto p = std::make_shared<std::promise<Answer>>();
    // Promise and counter are shared with the callback because a stray second answer could arrive
    // after this function has returned; locals captured by reference would be gone by then.
    auto count = std::make_shared<std::atomic<int>>(0);
    auto f = p->get_future();
    handler(orb::platform::BridgeCall{cmd, std::move(args)}, [p, count](bool ok, ordered_json v) {
        // Only the first answer sets the promise. A second set_value would throw, so it is turned
        // into a test failure instead.
        if (count->fetch_add(1) == 0) p->set_value(Answer{ok, v.dump(), std::this_thread::get_id()});
        else ADD_FAILURE() << "answered twice";
    });
    // However long the call takes: one that never answers is the watchdog's (test_watchdog.hpp).
    return f.get();
}

// Pins the command table. A command that is added, removed or moved between inline and task
// running must be matched by new numbers here.
TEST(BridgeCommands, TableHasThe37NamesWithNineInline) {
    auto table = orb::lib::command_table();
    ASSERT_EQ(table.size(), 37u);
    std::set<std::string_view> names;
    int inline_count = 0, blocking_gh = 0;
    for (const auto& c : table) {
        names.insert(c.name);
        // The bounds are inclusive: "sync_now", with its 8 characters, just fits the lower one.
        EXPECT_GE(c.name.size(), 8u) << c.name;
        EXPECT_LE(c.name.size(), 24u) << c.name;
        if (c.runs == Runs::Inline) ++inline_count;
        // Counts the commands with "github" in their name that run as Blocking; the others with
        // that name add 0.
        if (c.name.find("github") != std::string_view::npos) blocking_gh += c.runs == Runs::Blocking;
    }
    // A set drops repeats, so 37 names from 37 rows means that no name is listed twice.
    EXPECT_EQ(names.size(), 37u);
    EXPECT_EQ(inline_count, 9);
    EXPECT_EQ(blocking_gh, 2);
    // Nine names are looked up and the inline count above is nine, so together the two checks say
    // that these are exactly the inline commands.
    for (auto n : {"append_log", "get_capabilities", "audio_status", "default_device_name", "list_voices",
                   "is_speaking", "stop_speaking", "start_dictation", "stop_dictation"}) {
        bool found = false;
        for (const auto& c : table) found = found || (c.name == n && c.runs == Runs::Inline);
        EXPECT_TRUE(found) << n;
    }
}

// The command takes no arguments, so null, an object with a stray key and even an array must not
// make it fail.
TEST(BridgeCommands, CapabilitiesWithOrWithoutArguments) {
    // The answer is an ordered_json, which keeps keys in insertion order, so this comparison pins
    // the order of the fields as well as their values.
    const std::string expected = R"({"appleSources":false,"dictation":false,"speech":true,"sync":true,"os":"other"})";
    for (const json& args : {json(nullptr), json::object(), json{{"x", 1}}, json::array({1})}) {
        auto a = call("get_capabilities", args);
        EXPECT_TRUE(a.ok);
        EXPECT_EQ(a.text, expected);
    }
}

TEST(BridgeCommands, InlineAnswersOnTheCallersThreadTasksElsewhere) {
    auto host = orb::lib::make_standalone_host();
    bool answered = false;
    std::thread::id where;
    // Goes to invoke_handler directly, since call() waits on a future and could not show whether
    // the answer came before the return. Capturing locals by reference works because this command
    // answers at once.
    ASSERT_TRUE(orb::lib::invoke_handler(host, {"get_capabilities", nullptr}, [&](bool, ordered_json) {
        answered = true;
        where = std::this_thread::get_id();
    }));
    EXPECT_TRUE(answered);  // before the dispatcher returned
    EXPECT_EQ(where, std::this_thread::get_id());
    // A command that is not inline has to be answered from another thread, so the calling one is
    // not held up by its work.
    EXPECT_NE(call("read_local_file", {{"path", "/x"}}).thread, std::this_thread::get_id());
}

// No trimming, case folding or prefix matching: a name that differs by one space or one capital is
// unknown.
TEST(BridgeCommands, NamesMatchExactly) {
    auto host = orb::lib::make_standalone_host();
    for (const std::string name : {"Get_capabilities", "get_capabilities ", " get_capabilities", "get_cap", "",
                                   "get_capabilitiesget_capabilities", "sync", "plugin:fs"}) {
        bool used = false;
        // For an unknown name invoke_handler returns false and leaves the callback unused, so the
        // caller is still free to answer.
        EXPECT_FALSE(orb::lib::invoke_handler(host, {name, nullptr}, [&](bool, ordered_json) { used = true; }));
        EXPECT_FALSE(used);
        // The full handler does answer, with an error that quotes the name as it was given. It was
        // made without built-in services, so "plugin:fs" ends here too.
        auto a = call(name);
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.text, json("Command " + name + " not found").dump());
    }
}

// Pins the exact error texts for missing, mistyped and out-of-range arguments. Null or an array in
// place of the argument object counts as having no keys, so the first required one is reported
// missing. A days value must be a JSON integer from 0 to 255: 256 and -1 are an invalid value,
// while 2.5, 3.0, "3" and true are an invalid type, 3.0 in spite of being whole.
TEST(BridgeCommands, ArgumentErrors) {
    const std::string p = "invalid args ";
    // error is the plain message; the loop turns it into JSON before comparing, so that quotes
    // inside it, as in string "3", are escaped the same way on both sides.
    struct Case {
        const char* cmd;
        json args;
        std::string error;
    } cases[] = {
        {"read_local_file", json::object(),
         "invalid args `path` for command `read_local_file`: command read_local_file missing required key path"},
        {"read_local_file", nullptr,
         "invalid args `path` for command `read_local_file`: command read_local_file missing required key path"},
        {"read_local_file", json::array({"/x"}),
         "invalid args `path` for command `read_local_file`: command read_local_file missing required key path"},
        {"read_local_file", {{"path", 5}},
         "invalid args `path` for command `read_local_file`: invalid type: integer `5`, expected a string"},
        {"read_local_file", {{"path", nullptr}},
         "invalid args `path` for command `read_local_file`: invalid type: null, expected a string"},
        {"speak_text", {{"text", "hi"}, {"voiceId", 7}},
         "invalid args `voiceId` for command `speak_text`: invalid type: integer `7`, expected a string"},
        {"get_calendar_events", {{"days", 256}},
         "invalid args `days` for command `get_calendar_events`: invalid value: integer `256`, expected u8"},
        {"get_calendar_events", {{"days", -1}},
         "invalid args `days` for command `get_calendar_events`: invalid value: integer `-1`, expected u8"},
        {"get_calendar_events", {{"days", 2.5}},
         "invalid args `days` for command `get_calendar_events`: invalid type: floating point `2.5`, expected u8"},
        {"get_calendar_events", {{"days", 3.0}},
         "invalid args `days` for command `get_calendar_events`: invalid type: floating point `3.0`, expected u8"},
        {"get_calendar_events", {{"days", "3"}},
         "invalid args `days` for command `get_calendar_events`: invalid type: string \"3\", expected u8"},
        {"get_calendar_events", {{"days", true}},
         "invalid args `days` for command `get_calendar_events`: invalid type: boolean `true`, expected u8"},
        {"get_calendar_events", json::object(),
         "invalid args `days` for command `get_calendar_events`: command get_calendar_events missing required key days"},
        // The first failing argument in table order is the one reported.
        {"create_calendar_event", {{"end", 1}, {"title", 2}},
         "invalid args `title` for command `create_calendar_event`: invalid type: integer `2`, expected a string"},
        {"create_calendar_event", {{"title", "t"}, {"start", "s"}, {"calendar", 3}},
         "invalid args `end` for command `create_calendar_event`: command create_calendar_event missing required key end"},
        {"create_github_issue", {{"repo", "o/r"}, {"title", "t"}, {"body", ""}},
         "invalid args `labels` for command `create_github_issue`: command create_github_issue missing required key labels"},
        {"create_github_issue", {{"repo", "o/r"}, {"title", "t"}, {"body", ""}, {"labels", {"a", 1}}},
         "invalid args `labels` for command `create_github_issue`: invalid type: integer `1`, expected a string"},
        {"create_github_issue", {{"repo", "o/r"}, {"title", "t"}, {"body", ""}, {"labels", "a"}},
         "invalid args `labels` for command `create_github_issue`: invalid type: string \"a\", expected a sequence"},
        {"write_secret", {{"name", "apiKey"}, {"value", json::object()}},
         "invalid args `value` for command `write_secret`: invalid type: map, expected a string"},
        {"append_log", {{"timestamp", "t"}, {"level", json::array()}},
         "invalid args `level` for command `append_log`: invalid type: sequence, expected a string"},
        {"sync_now", json::object(),
         "invalid args `args` for command `sync_now`: command sync_now missing required key args"},
        {"sync_now", {{"args", {{"deviceToken", ""}, {"orbelHome", "/n"}, {"deviceName", "d"}}}},
         "invalid args `args` for command `sync_now`: missing field `apiBase`"},
        {"sync_join_with_code", {{"args", 5}},
         "invalid args `args` for command `sync_join_with_code`: invalid type: integer `5`, expected struct SyncArgs"},
        {"sync_roster_forget",
         {{"args", {{"apiBase", "a"}, {"deviceToken", ""}, {"orbelHome", "/n"}, {"deviceName", "d"}}}, {"pubkey", 1}},
         "invalid args `pubkey` for command `sync_roster_forget`: invalid type: integer `1`, expected a string"},
    };
    // The failure output carries command and arguments, since many rows share a command and the
    // name alone would not tell which one broke.
    for (const auto& c : cases) {
        auto a = call(c.cmd, c.args);
        EXPECT_FALSE(a.ok) << c.cmd << " " << c.args.dump();
        EXPECT_EQ(a.text, json(c.error).dump()) << c.cmd << " " << c.args.dump();
    }
    (void)p;
}

// The counterpart of ArgumentErrors. An optional string may be left out or be null, although a
// number there is refused; unknown keys are ignored; labels may be empty but not absent; and 0 and
// 255 are the two ends of the range for days.
TEST(BridgeCommands, OptionalStringsAndExtraKeysReachTheBody) {
    // None of these may fail in argument reading; the answer is the body's own.
    const json cases[][2] = {
        {"speak_text", {{"text", ""}}},
        {"speak_text", {{"text", "x"}, {"voiceId", nullptr}, {"extra", {1, 2}}}},
        {"create_reminder", {{"title", "t"}, {"due", nullptr}}},
        {"create_calendar_event", {{"title", "t"}, {"start", "s"}, {"end", "e"}}},
        {"get_calendar_events", {{"days", 0}}},
        {"get_calendar_events", {{"days", 255}}},
        {"create_github_issue", {{"repo", "o/r"}, {"title", "t"}, {"body", ""}, {"labels", json::array()}}},
        {"get_reminders", {{"anything", true}}},
    };
    for (const auto& c : cases) {
        auto a = call(c[0].get<std::string>(), c[1]);
        // Only the text is checked, not ok: the body may well fail in the standalone host, and
        // that is no concern of this test.
        EXPECT_EQ(a.text.find("invalid args"), std::string::npos) << c[0] << " " << c[1].dump() << " -> " << a.text;
    }
}

// The second call is made before the first answer is waited for. Both fail while their arguments
// are read, but with different messages, so a swapped or lost answer would show.
TEST(BridgeCommands, TwoTaskCallsTogetherBothGetTheirAnswers) {
    auto host = orb::lib::make_standalone_host();
    std::promise<std::string> first, second;
    auto f1 = first.get_future(), f2 = second.get_future();
    ASSERT_TRUE(orb::lib::invoke_handler(host, {"read_local_file", json::object()},
                                         [&](bool, ordered_json v) { first.set_value(v.get<std::string>()); }));
    ASSERT_TRUE(orb::lib::invoke_handler(host, {"read_local_file", {{"path", 1}}},
                                         [&](bool, ordered_json v) { second.set_value(v.get<std::string>()); }));
    // The empty object leads to the missing-key message and the number 1 to the type message,
    // which ties each answer to its own call.
    EXPECT_NE(f1.get().find("missing required key path"), std::string::npos);
    EXPECT_NE(f2.get().find("integer `1`"), std::string::npos);
}

// The sync commands take one nested object under the key "args". These cases check its fields,
// whose errors are reported against `args` as a whole, with the failing field named only in the
// cause.
TEST(BridgeSyncArgs, ReadThroughTheDispatcher) {
    // The smallest object that is accepted: four strings, of which deviceToken may be empty. The
    // failing cases below each change one thing in it, or replace it.
    const json base = {{"apiBase", "https://a"}, {"deviceToken", ""}, {"orbelHome", "/n"}, {"deviceName", "d"}};
    const std::string prefix = "invalid args `args` for command `sync_now`: ";
    // Well-formed: past argument reading (extra keys, absent starterHashes, empty token).
    for (json args : {base, [&] { auto v = base; v["starterHashes"] = {"h"}; v["x"] = {{"y", 1}}; return v; }()}) {
        // The key "args" is the command's own parameter name, so the object has to be wrapped once
        // more before it is sent.
        auto a = call("sync_now", {{"args", args}});
        EXPECT_EQ(a.text.find("invalid args"), std::string::npos) << a.text;
    }
    // Leaving starterHashes out is accepted above, but null is not: unlike the optional strings of
    // other commands, a present value has to be a list. A missing deviceName and a null one also
    // give different causes.
    struct Case {
        json value;
        std::string cause;
    } cases[] = {
        {[&] { auto v = base; v["starterHashes"] = nullptr; return v; }(), "invalid type: null, expected a sequence"},
        {[&] { auto v = base; v.erase("deviceName"); return v; }(), "missing field `deviceName`"},
        {[&] { auto v = base; v["deviceName"] = nullptr; return v; }(), "invalid type: null, expected a string"},
        {json("x"), "invalid type: string \"x\", expected struct SyncArgs"},
    };
    for (const auto& c : cases) {
        auto a = call("sync_now", {{"args", c.value}});
        // The cause follows a fixed prefix, so a row states only the part that differs.
        EXPECT_EQ(a.text, json(prefix + c.cause).dump()) << c.value.dump();
    }
    // "args" is read first: a malformed one is reported even when "code" is missing too.
    auto a = call("sync_join_with_code", {{"args", 1}});
    EXPECT_NE(a.text.find("`args`"), std::string::npos) << a.text;
}

}  // namespace
