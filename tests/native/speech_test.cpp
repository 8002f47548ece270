/*
 * Checks how SpeechState drives a speech engine and how voices are ordered for display. Most tests
 * build a Harness, whose state gets its engine from a factory that hands over a shared FakeEngine;
 * the test keeps the same pointer, so it can hold synthesis open, end playback or read what was
 * spoken. Text goes from the state's speak to the engine's speak, and a stop or a newer text
 * reaches a running synthesis through should_stop. The last test uses the real espeak-ng engine
 * with its sound output silenced.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop_fixture.hpp"
#include "platform/speech_engine.hpp"
#include "speech/speech.hpp"

using orb::platform::SpeechEngine;
using orb::platform::SpeechVoice;
using orb::speech::SpeechState;
using namespace std::chrono_literals;

namespace {

// An engine whose synthesis can be held open, standing in for a long text.
class FakeEngine final : public SpeechEngine {
public:
    std::vector<SpeechVoice> voices() override {
        return {{"Alpha", "Alpha", "de-DE"}, {"Delta", "Delta", "en-US"}, {"Bravo", "Bravo", "en-GB"}};
    }
    orb::Status speak(const std::string& text, const std::string& voice_id,
                      const std::function<bool()>& should_stop) override {
        // The lock is held for the whole call except inside wait_for, which gives it up. That gap
        // is what lets busy, cancel and release get in while synthesis is held open.
        std::unique_lock lock(mu);
        spoken.push_back({text, voice_id});
        synthesizing = true;
        cv.notify_all();
        // Synthesis: held open until released or stopped, however long that takes; the stop
        // test is polled, as the engine's own synthesis loop does.
        while (hold && !should_stop()) cv.wait_for(lock, 5ms);
        synthesizing = false;
        // Asked again after the hold, and before the failure check: a stopped synthesis ends as a
        // success that never played, even when fail_with is set.
        if (should_stop()) {
            stopped_during_synthesis++;
            return {};
        }
        if (!fail_with.empty()) return orb::err(fail_with);
        // Playback is only this flag. speak returns with it set, and it stays set until cancel or
        // finish_playback clears it.
        playing = true;
        return {};
    }
    bool busy() override {
        std::lock_guard lock(mu);
        return playing;
    }
    void cancel() override {
        std::lock_guard lock(mu);
        playing = false;
        cancels++;
    }
    void release() {
        std::lock_guard lock(mu);
        hold = false;
        cv.notify_all();
    }
    void finish_playback() {
        std::lock_guard lock(mu);
        playing = false;
    }
    // Use only with `hold` set. Without it, speak sets and clears the flag under one lock, so this
    // wait could miss the synthesis and block for good. The predicate makes it fine to call after
    // synthesis has begun.
    bool wait_synthesizing() {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return synthesizing; });
        return true;
    }

    // Guards the fields below while a speak may be running on another thread. Tests set `hold` and
    // `fail_with` without it, but only before a speak starts.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<std::string, std::string>> spoken;  // text, voice id
    bool hold = false;
    bool synthesizing = false;
    bool playing = false;
    std::string fail_with;
    int cancels = 0;
    int stopped_during_synthesis = 0;
};

// Member order matters: the factory inside `state` reads the members above it through `this`, so
// `state` is built last and destroyed first.
struct Harness {
    std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
    int made = 0;
    std::string make_error;
    SpeechState state{[this]() -> orb::Result<std::shared_ptr<SpeechEngine>> {
        // Counted before the error check, so failed attempts to make an engine count too.
        ++made;
        if (!make_error.empty()) return orb::err(make_error);
        return std::shared_ptr<SpeechEngine>(engine);
    }};
};

// Polls until `f` holds, however long that takes: a state that never comes is the watchdog's.
template <typename F>
bool eventually(F f) {
    while (!f()) std::this_thread::sleep_for(10ms);
    return true;
}

}  // namespace

TEST(Speech, BeforeAnySpeechNothingIsSpeaking) {
    Harness h;
    EXPECT_FALSE(*h.state.is_speaking());
    EXPECT_TRUE(h.state.stop().ok());
    // Asking and stopping must not create an engine; the first speak does that.
    EXPECT_EQ(h.made, 0);
}

TEST(Speech, SpeakAnswersOnceStartedAndStopSilences) {
    Harness h;
    ASSERT_TRUE(h.state.speak("hello", std::nullopt).ok());
    EXPECT_TRUE(*h.state.is_speaking());
    ASSERT_TRUE(h.state.stop().ok());
    EXPECT_FALSE(*h.state.is_speaking());
    // Polled, since stop may answer before the cancel has reached the engine. The lock is needed
    // because another thread may be writing the counter.
    EXPECT_TRUE(eventually([&] { std::lock_guard l(h.engine->mu); return h.engine->cancels > 0; }));

    ASSERT_TRUE(h.state.speak("again", std::nullopt).ok());
    EXPECT_TRUE(*h.state.is_speaking());
    h.engine->finish_playback();
    EXPECT_TRUE(eventually([&] { return !*h.state.is_speaking(); }));
    EXPECT_EQ(h.made, 1);  // the engine is made once and kept
}

TEST(Speech, VoiceChoiceFallsBackToTheDefaultVoice) {
    Harness h;
    // The engine gets an id only if it equals a listed one exactly, so "delta" is not "Delta".
    // Everything else arrives as the empty id, which selects the default voice.
    for (auto [voice, expected] : std::vector<std::pair<std::optional<std::string>, std::string>>{
             {"Delta", "Delta"}, {"nobody", ""}, {"delta", ""}, {"", ""}, {std::nullopt, ""}, {"Alpha", "Alpha"}}) {
        ASSERT_TRUE(h.state.speak("x", voice).ok());
        std::lock_guard l(h.engine->mu);
        EXPECT_EQ(h.engine->spoken.back().second, expected) << voice.value_or("<none>");
    }
}

TEST(Speech, IsSpeakingAndStopNeverWaitOnSynthesis) {
    Harness h;
    h.engine->hold = true;
    // speak blocks until synthesis is over, so it needs a thread of its own while the test goes
    // on.
    auto speaking = std::async(std::launch::async, [&] { return h.state.speak("a long text", std::nullopt); });
    ASSERT_TRUE(h.engine->wait_synthesizing());

    // These run on the event-loop thread in the program: they must answer while synthesis runs.
    // Synthesis is held until the stop: had they waited on it, they would never answer (the
    // watchdog ends the test).
    auto probe = std::async(std::launch::async, [&] {
        // Still synthesizing, with `playing` false in the engine, yet this must be true: the state
        // counts a text as being spoken before its playback begins.
        bool during = *h.state.is_speaking();
        EXPECT_TRUE(h.state.stop().ok());
        return std::make_pair(during, *h.state.is_speaking());
    });
    auto [during, after] = probe.get();
    EXPECT_TRUE(during);
    EXPECT_FALSE(after);

    // The stop kept the synthesized utterance from starting.
    EXPECT_TRUE(speaking.get().ok());
    std::lock_guard l(h.engine->mu);
    EXPECT_EQ(h.engine->stopped_during_synthesis, 1);
    EXPECT_FALSE(h.engine->playing);
}

TEST(Speech, ANewerTextReplacesOneStillWaitingOrSynthesizing) {
    Harness h;
    h.engine->hold = true;
    auto first = std::async(std::launch::async, [&] { return h.state.speak("first", std::nullopt); });
    ASSERT_TRUE(h.engine->wait_synthesizing());
    auto second = std::async(std::launch::async, [&] { return h.state.speak("second", std::nullopt); });
    // The first is held until the second replaces it.
    EXPECT_TRUE(first.get().ok());
    // Released only after the first speak has returned. With the hold still on, the first could
    // end only because its should_stop turned true, not because its synthesis was finished.
    h.engine->release();
    EXPECT_TRUE(second.get().ok());
    EXPECT_TRUE(*h.state.is_speaking());
    std::lock_guard l(h.engine->mu);
    ASSERT_EQ(h.engine->spoken.size(), 2u);
    EXPECT_EQ(h.engine->spoken[1].first, "second");
    EXPECT_EQ(h.engine->stopped_during_synthesis, 1);
    EXPECT_TRUE(h.engine->playing);
}

TEST(Speech, EngineFailuresAreErrorsAndAFailedSetUpIsRetried) {
    Harness h;
    h.make_error = "no speech data";
    // A failed factory call gives its error to the caller and leaves no engine behind, so the next
    // speak calls the factory again and `made` reaches 2.
    EXPECT_EQ(h.state.speak("x", std::nullopt).error(), "no speech data");
    EXPECT_FALSE(*h.state.is_speaking());
    h.make_error.clear();
    ASSERT_TRUE(h.state.speak("x", std::nullopt).ok());
    EXPECT_EQ(h.made, 2);

    h.engine->fail_with = "synthesis failed";
    EXPECT_EQ(h.state.speak("y", std::nullopt).error(), "synthesis failed");
    h.engine->fail_with.clear();
    EXPECT_TRUE(h.state.speak("", std::nullopt).ok());  // an empty text goes to the engine like any other
    std::lock_guard l(h.engine->mu);
    EXPECT_EQ(h.engine->spoken.back().first, "");
}

TEST(Speech, VoiceOrderPutsEnglishFirstThenNamesByBytes) {
    std::vector<SpeechVoice> voices = {{"1", "Alpha", "de-DE"}, {"2", "Delta", "en-US"}, {"3", "Bravo", "en-GB"},
                                       {"4", "Able", "EN-us"},  {"5", "Bravo", "en-AU"}, {"6", "Brav", "en"},
                                       {"7", "x", "e"}};
    auto list = orb::speech::list_voice_records(voices);
    std::vector<std::string> ids;
    for (const auto& v : list) ids.push_back(v["id"]);
    // "Brav" comes before "Bravo" as its prefix, and the two Bravos (3, 5) keep their input order.
    // The language test is case-sensitive: "EN-us" falls in the second group, where Able (4)
    // precedes Alpha (1) by name.
    EXPECT_EQ(ids, (std::vector<std::string>{"6", "3", "5", "2", "4", "1", "7"}));
    EXPECT_EQ(list[0].dump(), R"({"id":"6","name":"Brav","language":"en","quality":"default"})");
    EXPECT_EQ(orb::speech::list_voice_records({}).dump(), "[]");
}

// The espeak-ng layer itself, with its audio dropped (no sound device on test machines).
TEST(SpeechEspeak, ListsVoicesAndSpeaksSilently) {
    orb::testing::ScopedEnv env;
    env.set("ORBELIN_SPEECH_OUTPUT", "silent");
    auto voices = orb::platform::espeak_voices();
    ASSERT_FALSE(voices.empty());
    bool has_english = false;
    for (const auto& v : voices) {
        EXPECT_FALSE(v.id.empty());
        if (v.language.starts_with("en")) has_english = true;
    }
    EXPECT_TRUE(has_english);
    auto records = orb::speech::list_voice_records();
    ASSERT_EQ(records.size(), voices.size());
    // An English voice is known to exist from the check above, so the sorted list must begin with
    // one.
    EXPECT_TRUE(records[0]["language"].get<std::string>().starts_with("en"));

    SpeechState state;  // the real engine
    ASSERT_TRUE(state.speak("Hello from the test.", voices.back().id).ok());
    // An unknown id is no error with the real engine either; this text also replaces the first if
    // that is still playing.
    ASSERT_TRUE(state.speak("Unknown voice.", std::string("no such voice")).ok());
    EXPECT_TRUE(eventually([&] { return !*state.is_speaking(); }));
    EXPECT_TRUE(state.stop().ok());
}
