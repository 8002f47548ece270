#include "platform/speech_engine.hpp"

#include <espeak-ng/espeak_ng.h>
#include <espeak-ng/speak_lib.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

namespace orb::platform {
namespace {

// Guards every call into espeak-ng.
std::mutex g_espeak_mu;
// Filled once under g_espeak_mu, then only read.
std::vector<SpeechVoice> g_voices;
std::atomic<bool> g_voices_ready{false};
std::shared_ptr<SpeechEngine> g_engine;            // under g_espeak_mu

// The stop test of the utterance being synthesized in silent mode (the callback has no
// user pointer of its own when the output is synchronous).
std::atomic<const std::function<bool()>*> g_should_stop{nullptr};

int silent_callback(short*, int, espeak_EVENT*) {
    const auto* stop = g_should_stop.load();
    return (stop != nullptr && (*stop)()) ? 1 : 0;
}

std::string status_text(espeak_ng_STATUS status) {
    char buffer[512] = {};
    espeak_ng_GetStatusCodeMessage(status, buffer, sizeof buffer);
    return buffer[0] != '\0' ? std::string(buffer) : "speech engine error " + std::to_string(status);
}

std::string error_text(espeak_ERROR e) {
    switch (e) {
        case EE_BUFFER_FULL: return "The speech engine is busy.";
        case EE_NOT_FOUND: return "The speech engine could not find that voice.";
        default: return "The speech engine failed.";
    }
}

// Reads the voice list once, under g_espeak_mu and before any synthesis has started (the
// list is espeak-ng global state that synthesis uses too).
void load_voices_locked() {
    if (g_voices_ready.load()) return;
    std::vector<SpeechVoice> out;
    espeak_ng_InitializePath(nullptr);
    const espeak_VOICE** list = espeak_ListVoices(nullptr);
    for (std::size_t i = 0; list != nullptr && list[i] != nullptr; ++i) {
        const espeak_VOICE* v = list[i];
        if (v->name == nullptr || v->languages == nullptr) continue;
        SpeechVoice voice;
        voice.id = v->name;
        voice.name = v->name;
        for (char& c : voice.name)
            if (c == '_') c = ' ';
        // `languages` is a priority byte followed by a tag, repeated; the first tag counts.
        voice.language = v->languages[0] != '\0' ? std::string(v->languages + 1) : std::string();
        out.push_back(std::move(voice));
    }
    g_voices = std::move(out);
    g_voices_ready.store(true);
}

// The voice list without waiting on a running synthesis once it has been read.
std::vector<SpeechVoice> voice_snapshot() {
    if (!g_voices_ready.load()) {
        std::lock_guard lock(g_espeak_mu);
        load_voices_locked();
    }
    return g_voices;
}

class EspeakEngine final : public SpeechEngine {
public:
    explicit EspeakEngine(bool silent) : silent_(silent) {}

    std::vector<SpeechVoice> voices() override { return voice_snapshot(); }

    Status speak(const std::string& text, const std::string& voice_id,
                 const std::function<bool()>& should_stop) override {
        std::lock_guard lock(g_espeak_mu);
        if (!silent_) espeak_Cancel();  // waits until espeak-ng's own thread has stopped
        const std::string voice = voice_id.empty() ? std::string(ESPEAKNG_DEFAULT_VOICE) : voice_id;
        if (espeak_ERROR e = espeak_SetVoiceByName(voice.c_str()); e != EE_OK) {
            if (voice_id.empty() || espeak_SetVoiceByName(ESPEAKNG_DEFAULT_VOICE) != EE_OK) return err(error_text(e));
        }
        if (should_stop()) return {};
        if (silent_) {
            g_should_stop.store(&should_stop);
            busy_.store(true);
        }
        espeak_ERROR e = espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr,
                                      nullptr);
        if (silent_) {
            busy_.store(false);
            g_should_stop.store(nullptr);
        }
        if (e != EE_OK) return err(error_text(e));
        return {};
    }

    bool busy() override {
        if (silent_) return busy_.load();
        std::lock_guard lock(g_espeak_mu);
        return espeak_IsPlaying() != 0;
    }

    void cancel() override {
        if (silent_) return;  // silent synthesis stops through `should_stop`
        std::lock_guard lock(g_espeak_mu);
        espeak_Cancel();
    }

private:
    bool silent_;
    std::atomic<bool> busy_{false};
};

}  // namespace

Result<std::shared_ptr<SpeechEngine>> espeak_engine() {
    std::lock_guard lock(g_espeak_mu);
    if (g_engine) return g_engine;
    const char* output = std::getenv("ORBELIN_SPEECH_OUTPUT");
    bool silent = output != nullptr && std::strcmp(output, "silent") == 0;
    load_voices_locked();  // before the first utterance, while no synthesis can run
    espeak_ng_ERROR_CONTEXT context = nullptr;
    espeak_ng_STATUS status = espeak_ng_Initialize(&context);
    if (status != ENS_OK) {
        std::string text = status_text(status);
        espeak_ng_ClearErrorContext(&context);
        return err(text);
    }
    status = silent ? espeak_ng_InitializeOutput(ENOUTPUT_MODE_SYNCHRONOUS, 100, nullptr)
                    : espeak_ng_InitializeOutput(ENOUTPUT_MODE_SPEAK_AUDIO, 0, nullptr);
    if (status != ENS_OK) return err(status_text(status));
    if (silent) espeak_SetSynthCallback(silent_callback);
    status = espeak_ng_SetVoiceByName(ESPEAKNG_DEFAULT_VOICE);
    if (status != ENS_OK) return err(status_text(status));
    g_engine = std::make_shared<EspeakEngine>(silent);
    return g_engine;
}

std::vector<SpeechVoice> espeak_voices() { return voice_snapshot(); }

}  // namespace orb::platform
