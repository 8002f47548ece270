// Adding a device: this device (with sync on) mints a pairing code, opens the joining
// device's sealed request, records the newcomer in the roster and sends it the notebook key
// sealed under the key derived from the code.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "platform/result.hpp"
#include "sync/bytes.hpp"
#include "sync/mod.hpp"
#include "sync/records.hpp"
#include "sync/setup_commands.hpp"

namespace orb::sync {

inline constexpr const char* kNoEnrollmentText = "no enrollment in progress";
inline constexpr const char* kNoEnrollRequestText = "no enrollment request to approve";

// The one enrollment this device is running, held in SyncRuntime::pending_enrollment. Lost
// when the program ends. The code's secret and the salt are not kept. The slot's lock is held
// only to take or replace it, never across a request.
struct PendingEnrollment {
    std::string handle;     // the code's 4 handle characters
    std::string code_tail;  // the last 4 characters of the secret
    Key enroll_key;         // derive_enroll_key(secret, salt)
    // Once a poll has opened the joining device's request.
    Guarded<std::optional<EnrollRequest>> request;
    // Set while a poll waits for the service: a second poll then answers "nothing yet".
    std::atomic<bool> polling{false};
};

// Announces a new enrollment and gives its code "HHHH-SSSS-SSSS-SSSS"; replaces any pending one.
Result<std::string> sync_add_device_begin(SyncRuntime& runtime, const SyncDevice& device, const SyncArgs& args);
// Nothing until the joining device has posted its request; then its name and the code tail.
// Also nothing, at once and without a request, while another poll is still waiting.
Result<std::optional<EnrollRequestSummary>> sync_add_device_poll(SyncRuntime& runtime, const SyncArgs& args);
// Records this device and the newcomer in the roster and posts the sealed notebook key.
Status sync_add_device_grant(SyncRuntime& runtime, const SyncDevice& device, const SyncArgs& args);
// Forgets the pending enrollment; never fails.
void sync_add_device_cancel(SyncRuntime& runtime);

}  // namespace orb::sync
