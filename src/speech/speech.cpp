/*
 * Hands each text to a worker thread and wakes the caller with its outcome. speak files a numbered
 * request, run picks it up, and handle carries it to the engine and posts an Outcome under the
 * same number. generation_ decides what is current: speak, stop and the destructor raise it, and
 * work with an older number is dropped or cancelled. An exception thrown while a request is
 * handled poisons the state, after which speak, stop and is_speaking answer with an error.
 * Building the voice list at the end touches none of this state.
 */
#include "speech/speech.hpp"

#include <algorithm>
#include <chrono>
#include <exception>

namespace orb::speech {

using platform::SpeechEngine;
using platform::SpeechVoice;

SpeechState::SpeechState(EngineFactory factory) : factory_(std::move(factory)) {}

SpeechState::~SpeechState() {
    {
        // Raising the generation makes should_stop true for an utterance in synthesis, and the
        // notify wakes the worker and the callers waiting in speak. The lock has to be released
        // before the join, since run needs it to finish.
        std::lock_guard lock(mu_);
        stopping_.store(true);
        ++generation_;
        cv_.notify_all();
    }
    if (worker_.joinable()) worker_.join();
}

// Starts the worker with the first text, then blocks until an outcome with this request's number
// appears or the state shuts down, which counts as success.
Status SpeechState::speak(const std::string& text, const std::optional<std::string>& voice_id) {
    std::unique_lock lock(mu_);
    if (poisoned_) return err(kPoisonedLock);
    if (stopping_.load()) return {};
    std::uint64_t gen = ++generation_;
    // The replaced caller still waits for its own number: if request 3 is pending when 4 arrives,
    // outcomes_[3] is set to success so that caller returns.
    if (pending_) outcomes_[pending_->gen] = Outcome{};  // replaced before it started
    pending_ = Request{gen, text, voice_id.value_or("")};
    if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
    cv_.notify_all();
    cv_.wait(lock, [&] { return outcomes_.count(gen) > 0 || stopping_.load(); });
    auto it = outcomes_.find(gen);
    if (it == outcomes_.end()) return {};
    Outcome outcome = std::move(it->second);
    outcomes_.erase(it);
    if (!outcome.ok) return err(outcome.error);
    return {};
}

// Both tests compare with the newest generation, so the answer turns false right after a stop,
// even if the worker has yet to cancel playback.
Result<bool> SpeechState::is_speaking() {
    std::lock_guard lock(mu_);
    if (poisoned_) return err(kPoisonedLock);
    std::uint64_t current = generation_.load();
    return (pending_ && pending_->gen == current) || (active_ && active_gen_ == current);
}

Status SpeechState::stop() {
    std::lock_guard lock(mu_);
    if (poisoned_) return err(kPoisonedLock);
    ++generation_;
    if (pending_) {
        outcomes_[pending_->gen] = Outcome{};
        pending_.reset();
    }
    cv_.notify_all();
    return {};
}

void SpeechState::run() {
    std::unique_lock lock(mu_);
    while (!stopping_.load()) {
        if (pending_) {
            Request request = std::move(*pending_);
            pending_.reset();
            handle(lock, std::move(request));
            continue;
        }
        if (active_) {
            std::shared_ptr<SpeechEngine> engine = engine_;
            bool superseded = active_gen_ != generation_.load();
            lock.unlock();
            bool busy = false;
            if (engine) {
                if (superseded)
                    engine->cancel();
                else
                    busy = engine->busy();
            }
            lock.lock();
            // Reached with busy false when playback ended, when it was just cancelled as
            // superseded, or when there is no engine.
            if (!busy) {
                active_ = false;
                continue;
            }
            // Playback runs on the engine's own thread: look again shortly, or at once when
            // a request or a stop arrives.
            std::uint64_t seen = generation_.load();
            cv_.wait_for(lock, std::chrono::milliseconds(50),
                         [&] { return stopping_.load() || pending_.has_value() || generation_.load() != seen; });
            continue;
        }
        cv_.wait(lock, [&] { return stopping_.load() || pending_.has_value(); });
    }
    std::shared_ptr<SpeechEngine> engine = engine_;
    bool was_active = active_;
    active_ = false;
    lock.unlock();
    if (engine && was_active) engine->cancel();
}

// Entered and left with the lock held, but opens it around the engine work. On success active_
// stays true, and run then polls the engine until playback ends.
void SpeechState::handle(std::unique_lock<std::mutex>& lock, Request request) {
    active_ = true;
    active_gen_ = request.gen;
    std::shared_ptr<SpeechEngine> engine = engine_;
    lock.unlock();

    Outcome outcome;
    bool failed_inside = false;
    try {
        if (!engine) {
            auto made = factory_();
            if (made)
                engine = *made;
            else
                outcome = Outcome{false, made.error()};
        }
        if (engine) {
            std::string voice;
            if (!request.voice_id.empty()) {
                for (const auto& v : engine->voices()) {
                    if (v.id == request.voice_id) {
                        voice = v.id;
                        break;
                    }
                }
            }
            const std::uint64_t gen = request.gen;
            std::function<bool()> should_stop = [this, gen] {
                return generation_.load() != gen || stopping_.load();
            };
            // A request already overtaken skips the engine and keeps the default outcome, so its
            // caller sees success.
            if (!should_stop()) {
                Status spoken = engine->speak(request.text, voice, should_stop);
                if (!spoken) outcome = Outcome{false, spoken.error()};
            }
        }
    } catch (const std::exception&) {
        failed_inside = true;
    } catch (...) {
        failed_inside = true;
    }

    lock.lock();
    if (engine && !engine_) engine_ = engine;
    if (failed_inside) {
        poisoned_ = true;
        outcome = Outcome{false, kPoisonedLock};
    }
    if (!outcome.ok) active_ = false;
    outcomes_[request.gen] = std::move(outcome);
    cv_.notify_all();
}

bool voice_order(const SpeechVoice& a, const SpeechVoice& b) {
    bool a_en = a.language.size() >= 2 && a.language.compare(0, 2, "en") == 0;
    bool b_en = b.language.size() >= 2 && b.language.compare(0, 2, "en") == 0;
    // An English "Zoe" comes before a German "Anna"; names decide only within the same group.
    if (a_en != b_en) return a_en;
    return a.name < b.name;  // byte order; a prefix sorts first
}

nlohmann::ordered_json list_voice_records(std::vector<SpeechVoice> voices) {
    std::stable_sort(voices.begin(), voices.end(), voice_order);
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& v : voices) {
        nlohmann::ordered_json record;
        record["id"] = v.id;
        record["name"] = v.name;
        record["language"] = v.language;
        record["quality"] = "default";
        out.push_back(std::move(record));
    }
    return out;
}

nlohmann::ordered_json list_voice_records() { return list_voice_records(platform::espeak_voices()); }

}  // namespace orb::speech
