/*
 * Answers with fixed values and asks no device: the status still carries every key, with an empty
 * list and a null for the inputs.
 */
#include "audio/audio.hpp"

namespace orb::audio {

nlohmann::ordered_json audio_status() {
    nlohmann::ordered_json status;
    status["micPermission"] = "unavailable";
    status["speechPermission"] = "unavailable";
    status["onDeviceRecognition"] = false;
    status["inputDevices"] = nlohmann::ordered_json::array();
    status["defaultInput"] = nullptr;
    return status;
}

Status mic_check() { return err("The microphone check isn't available on Linux yet."); }

}  // namespace orb::audio
