// Audio status and the microphone check. This build offers no microphone access: the
// status reports everything unavailable and the check always fails.
#pragma once

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace orb::audio {

// {"micPermission":"unavailable","speechPermission":"unavailable","onDeviceRecognition":false,
//  "inputDevices":[],"defaultInput":null}
nlohmann::ordered_json audio_status();

// Always "The microphone check isn't available on Linux yet."
Status mic_check();

}  // namespace orb::audio
