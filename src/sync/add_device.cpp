/*
 * Runs the approving side of pairing in three steps: begin, poll until a request is opened, then
 * grant. The steps share one enrollment in the runtime's slot. poll and grant copy its shared
 * pointer, so a cancel or a new begin during a network call can't free what that call is using.
 * poll stores the opened request in the enrollment, and grant refuses to go on without it. begin
 * and grant also need the notebook key, and an absent key is reported as sync not being enabled.
 */
#include "sync/add_device.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "sync/api.hpp"
#include "sync/codes.hpp"
#include "sync/crypto.hpp"
#include "sync/enroll.hpp"
#include "sync/keys.hpp"
#include "sync/labels.hpp"
#include "sync/roster.hpp"
#include "sync/state.hpp"

namespace orb::sync {

using PendingSlot = std::shared_ptr<PendingEnrollment>;

Result<std::string> sync_add_device_begin(SyncRuntime& runtime, const SyncDevice& device, const SyncArgs& args) {
    auto key = cached_notebook_key(runtime, device.credentials());
    if (!key) return err(key.error());
    if (!key->has_value()) return err(kSyncNotEnabledText);
    SyncApiClient client = sync_api_client(args.api_base, args.device_token);
    const std::string handle = random_code(kDeviceHandleLength);
    // The slot keeps only the handle, the derived key and the last four characters, so each return
    // from here on wipes the secret first.
    std::string secret = random_code(kDeviceSecretLength);
    std::array<uint8_t, kEnrollSaltBytes> salt{};
    random_bytes(salt);
    auto enroll_key = derive_enroll_key(secret, salt);
    if (!enroll_key) {
        wipe(secret);
        return err(enroll_key.error());
    }
    // The announcement comes before the slot changes: when it fails, an earlier enrollment stays
    // in place.
    if (auto s = client.create_enrollment(handle, salt); !s) {
        wipe(secret);
        return err(s.error());
    }
    std::string code = format_device_code(handle, secret);
    auto pending = std::make_shared<PendingEnrollment>();
    pending->handle = handle;
    pending->code_tail = secret.substr(kDeviceSecretLength - 4);
    pending->enroll_key = *enroll_key;
    wipe(secret);
    runtime.pending_enrollment.with([&](PendingSlot& slot) { slot = std::move(pending); });
    return code;
}

namespace {

PendingSlot current_enrollment(SyncRuntime& runtime) {
    return runtime.pending_enrollment.with([](PendingSlot& slot) { return slot; });
}

std::optional<EnrollRequest> opened_request(PendingEnrollment& pending) {
    return pending.request.with([](std::optional<EnrollRequest>& r) { return r; });
}

}  // namespace

Result<std::optional<EnrollRequestSummary>> sync_add_device_poll(SyncRuntime& runtime, const SyncArgs& args) {
    using Summary = std::optional<EnrollRequestSummary>;
    const PendingSlot pending = current_enrollment(runtime);
    if (!pending) return err(kNoEnrollmentText);
    // Once opened, a request is answered from memory, so later polls make no network call.
    if (auto known = opened_request(*pending)) return Summary{{known->name, pending->code_tail}};
    // One poll at a time: against a stalled service the others must not queue up.
    if (pending->polling.exchange(true)) return Summary{};
    struct Done {
        // Clears the flag on every return below; without it, one failed fetch would leave later
        // polls answering "nothing yet" for good.
        PendingEnrollment& p;
        ~Done() { p.polling = false; }
    } done{*pending};

    SyncApiClient client = sync_api_client(args.api_base, args.device_token);
    auto record = client.fetch_enrollment_request(pending->handle);
    if (!record) return err(record.error());
    // No record, and a record without a ciphertext, both mean there is no request to open yet.
    if (!record->has_value() || !(*record)->ciphertext) return Summary{};
    auto plaintext = enroll_decrypt(pending->enroll_key, enroll_request_label, *(*record)->ciphertext);
    if (!plaintext) return err(plaintext.error());
    auto request = read_enroll_request(to_string(*plaintext));
    if (!request) return err(request.error());
    // Copied first because the next line moves the request into the enrollment.
    const std::string name = request->name;
    pending->request.with([&](std::optional<EnrollRequest>& r) { r = std::move(request).value(); });
    return Summary{{name, pending->code_tail}};
}

// Stores the roster before posting the key, so a failed store sends no key. If only the post
// fails, the enrollment stays and grant can be called again; a newcomer already in the fetched
// roster is recognized by its public key, not its name, and isn't added twice.
Status sync_add_device_grant(SyncRuntime& runtime, const SyncDevice& device, const SyncArgs& args) {
    auto key = cached_notebook_key(runtime, device.credentials());
    if (!key) return err(key.error());
    if (!key->has_value()) return err(kSyncNotEnabledText);
    const Key notebook_key = **key;
    const PendingSlot pending = current_enrollment(runtime);
    if (!pending) return err(kNoEnrollmentText);
    const std::optional<EnrollRequest> opened = opened_request(*pending);
    if (!opened) return err(kNoEnrollRequestText);
    const EnrollRequest& request = *opened;
    SyncApiClient client = sync_api_client(args.api_base, args.device_token);

    const SyncKeys keys = derive_sync_keys(notebook_key);
    auto roster = fetch_roster(client, keys.content_key, keys.path_key);
    if (!roster) return err(roster.error());
    auto self = self_roster_entry(args.device_name, device.credentials());
    if (!self) return err(self.error());
    if (self->has_value()) upsert_roster_entry(roster->entries, std::move(**self));
    const bool known = std::any_of(roster->entries.begin(), roster->entries.end(),
                                   [&](const RosterEntry& e) { return e.pubkey == request.pubkey; });
    if (!known) roster->entries.push_back(RosterEntry{request.name, request.pubkey, now_ms(), request.platform});
    if (auto s = store_roster(client, keys.content_key, keys.path_key, roster->entries, roster->rev); !s) return s;

    EnrollGrant grant;
    grant.nk = base64_encode(notebook_key.span());
    grant.roster = std::move(roster->entries);
    std::string plaintext = to_json(grant);
    // The key is now inside the JSON text as well, so each plain copy is wiped as soon as the next
    // form has been made from it.
    wipe(grant.nk);
    const Bytes sealed = enroll_encrypt(pending->enroll_key, enroll_grant_label, as_bytes(plaintext));
    wipe(plaintext);
    if (auto s = client.post_enrollment_message(pending->handle, "grant", sealed); !s) return s;
    // Admitted: forget the enrollment unless a new one has replaced it meanwhile.
    runtime.pending_enrollment.with([&](PendingSlot& slot) {
        if (slot == pending) slot.reset();
    });
    return {};
}

void sync_add_device_cancel(SyncRuntime& runtime) {
    runtime.pending_enrollment.with([](PendingSlot& slot) { slot.reset(); });
}

}  // namespace orb::sync
