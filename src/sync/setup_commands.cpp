/*
 * Implements the commands that turn sync on and off for a device, bring an account's notebook key
 * onto another device, and read or edit the list of devices. Whether sync is on is decided by the
 * presence of a notebook key in the credential store, looked up through the runtime's cache, so
 * the setup commands update the store first and the cache after it. Enabling makes a new key and
 * uploads it sealed under a recovery code; restoring opens that escrow, while joining receives the
 * key from another device through a sealed request and grant. The flags about first sync and
 * recovery live apart from the keys, in the state file under the device's data folder. Errors are
 * returned at the step where they occur, and steps already done are not rolled back.
 */
#include "sync/setup_commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "platform/folders.hpp"
#include "sync/api.hpp"
#include "sync/codes.hpp"
#include "sync/crypto.hpp"
#include "sync/enroll.hpp"
#include "sync/files.hpp"
#include "sync/journal.hpp"
#include "sync/keys.hpp"
#include "sync/labels.hpp"
#include "sync/roster.hpp"
#include "sync/state.hpp"

namespace orb::sync {

// --- the device ----------------------------------------------------------------

platform::CredentialStore& SyncDevice::credentials() const {
    return store != nullptr ? *store : platform::credential_store();
}

// An empty data_dir has to be refused here: joined with the file name it would give a relative
// path, and the state would land in the current working directory.
Result<std::filesystem::path> SyncDevice::state_file() const {
    if (data_dir.empty()) return err("unknown path");
    return data_dir / kStateFileName;
}

void SyncDevice::pause(std::chrono::milliseconds d) const {
    if (sleep) {
        sleep(d);
    } else {
        std::this_thread::sleep_for(d);
    }
}

// The store stays null and the sleeper empty, which select the process-wide credential store and a
// real thread sleep.
SyncDevice process_device() {
    SyncDevice device;
    device.data_dir = platform::app_data_dir();
    return device;
}

namespace {

// Loads the state, lets `change` set one flag, saves every other field as it was loaded; under
// the lock of every state writer, so a sync run in flight cannot undo it.
Status update_device_state(const SyncDevice& device, const std::function<void(SyncState&)>& change) {
    // With no readable state file, `change` is applied to a default state and the save creates the
    // file.
    auto path = device.state_file();
    if (!path) return err(path.error());
    return update_state(*path, change);
}

// The end state of a restore or a join: first sync still to come, recovery acknowledged
// (the device shares the account's existing escrow).
Status mark_restored(const SyncDevice& device) {
    return update_device_state(device, [](SyncState& s) {
        s.first_sync_done = false;
        s.recovery_acked = true;
    });
}

// Stores the notebook key, then the device secret.
Status store_device_keys(const SyncDevice& device, const Key& notebook_key, const DeviceKeypair& pair) {
    if (auto s = store_key(kNotebookKeyAccount, notebook_key, device.credentials()); !s) return s;
    return store_key(kDeviceSecretAccount, pair.secret, device.credentials());
}

Key random_notebook_key() {
    Key key;
    random_bytes(key.bytes);
    return key;
}

// Fails when sync is on here (or with the key lookup's error).
Status require_off(SyncRuntime& runtime, const SyncDevice& device) {
    auto key = cached_notebook_key(runtime, device.credentials());
    if (!key) return err(key.error());
    if (key->has_value()) return err(kSyncAlreadyEnabledText);
    return {};
}

// The lookup has two layers: the outer result fails when the key could not be looked up, and the
// empty optional inside it means sync is off. Callers get the plain key, with both cases already
// turned into errors.
Result<Key> require_on(SyncRuntime& runtime, const SyncDevice& device) {
    auto key = cached_notebook_key(runtime, device.credentials());
    if (!key) return err(key.error());
    if (!key->has_value()) return err(kSyncNotEnabledText);
    return **key;
}

}  // namespace

// --- setup -----------------------------------------------------------------

Result<SyncStatus> sync_status(SyncRuntime& runtime, const SyncDevice& device) {
    // `enabled` comes from the key and the other fields from the state file, so the two sources
    // can disagree. An unreadable state file is not an error: it gives default values. The last
    // sync time is the later of the two stored ones, so 1000 in the state file and 1500 in
    // "sync-last.json" reports 1500.
    auto key = cached_notebook_key(runtime, device.credentials());
    if (!key) return err(key.error());
    auto path = device.state_file();
    if (!path) return err(path.error());
    const SyncState state = load_state(*path);
    SyncStatus status;
    status.enabled = key->has_value();
    status.first_sync_done = state.first_sync_done;
    status.recovery_acked = state.recovery_acked;
    status.last_sync_ms = state.last_sync_ms;
    status.tracked_files = state.files.size();
    return status;
}

Result<std::string> sync_enable(SyncRuntime& runtime, const SyncDevice& device, const SyncArgs& args) {
    if (is_blank_notebook_folder(args.orbel_home)) return err(kBlankNotebookText);
    if (auto off = require_off(runtime, device); !off) return err(off.error());
    SyncApiClient client = sync_api_client(args.api_base, args.device_token);
    auto escrow = client.fetch_recovery_escrow();
    if (!escrow) return err(escrow.error());
    // An existing escrow means the account already has a notebook key. Going on would replace that
    // escrow with one for a different key, so this device has to join or restore instead.
    if (escrow->has_value()) return err(kAccountAlreadySyncsText);

    const Key notebook_key = random_notebook_key();
    const DeviceKeypair pair = new_device_keypair();
    std::string code = new_recovery_code();
    const Bytes sealed = escrow_encrypt(notebook_key, code);

    // Registering comes before anything is kept locally, so a failure here leaves sync off on this
    // device and the command can be run again.
    if (auto s = client.register_device_key(pair.public_key); !s) return err(s.error());
    // Both keys are kept on this device before the escrow goes out: an escrow whose code was
    // never shown, with no device holding its key, would lock the account out of sync.
    if (auto s = store_device_keys(device, notebook_key, pair); !s) return err(s.error());
    set_cached_notebook_key(runtime, notebook_key);
    if (auto s = client.store_recovery_escrow(sealed); !s) return err(s.error());
    // There is no earlier device to catch up with, so the first sync counts as done, unlike after
    // a restore or a join. `recovery_acked` keeps its loaded value until sync_ack_recovery sets
    // it.
    if (auto s = update_device_state(device, [](SyncState& st) { st.first_sync_done = true; }); !s) return err(s.error());
    return code;
}

// Seals the same notebook key under a new code, so the key held by other devices stays valid. The
// stored escrow is replaced, and the previous code no longer matches it.
Result<std::string> sync_regenerate_recovery(SyncRuntime& runtime, const SyncDevice& device, const SyncArgs& args) {
    auto key = require_on(runtime, device);
    if (!key) return err(key.error());
    SyncApiClient client = sync_api_client(args.api_base, args.device_token);
    std::string code = new_recovery_code();
    const Bytes sealed = escrow_encrypt(*key, code);
    if (auto s = client.store_recovery_escrow(sealed); !s) return err(s.error());
    // Cleared after the upload has succeeded: if the upload fails, the old escrow and its
    // acknowledgement both stand. The user now has a new code to confirm.
    if (auto s = update_device_state(device, [](SyncState& st) { st.recovery_acked = false; }); !s) return err(s.error());
    return code;
}

Status sync_ack_recovery(const SyncDevice& device) {
    return update_device_state(device, [](SyncState& st) { st.recovery_acked = true; });
}

// Works on this device alone and sends nothing to the server, so the account's escrow stays.
// Running sync_enable afterwards therefore stops with kAccountAlreadySyncsText while that escrow
// exists, and the way back is a restore or a join. The cached key is cleared once both stored keys
// are deleted.
Status sync_disable(SyncRuntime& runtime, const SyncDevice& device) {
    if (auto s = delete_key(kNotebookKeyAccount, device.credentials()); !s) return s;
    if (auto s = delete_key(kDeviceSecretAccount, device.credentials()); !s) return s;
    set_cached_notebook_key(runtime, std::nullopt);
    auto path = device.state_file();
    if (!path) return err(path.error());
    struct stat st {};
    // A state file that was never written is fine, and ENOENT covers one that disappears between
    // the two calls. lstat and unlink act on a link itself, not on its target. The two removals
    // that follow are best effort and their results are ignored.
    if (::lstat(path->c_str(), &st) == 0 && ::unlink(path->c_str()) != 0 && errno != ENOENT) {
        return err(os_error_text(errno));
    }
    ::unlink(last_sync_path(*path).c_str());
    ::unlink(journal_path(*path).c_str());
    return {};
}

// --- restoring and joining --------------------------------------------------

Status sync_restore_with_code(SyncRuntime& runtime, const SyncDevice& device, const SyncArgs& args,
                              std::string_view code) {
    if (is_blank_notebook_folder(args.orbel_home)) return err(kBlankNotebookText);
    if (auto off = require_off(runtime, device); !off) return off;
    SyncApiClient client = sync_api_client(args.api_base, args.device_token);
    auto escrow = client.fetch_recovery_escrow();
    if (!escrow) return err(escrow.error());
    if (!escrow->has_value()) return err(kNothingToRestoreText);
    // A code that fails to open the escrow ends the command here, before any key is stored or
    // registered.
    auto notebook_key = escrow_decrypt(**escrow, code);
    if (!notebook_key) return err(notebook_key.error());
    // The notebook key is shared by the account's devices, but the keypair is made anew for this
    // one.
    const DeviceKeypair pair = new_device_keypair();
    if (auto s = store_device_keys(device, *notebook_key, pair); !s) return s;
    set_cached_notebook_key(runtime, *notebook_key);
    if (auto s = client.register_device_key(pair.public_key); !s) return s;
    return mark_restored(device);
}

// The pairing code carries a handle and a secret. The handle goes to the server to find the
// enrollment record; the secret is used here just to derive the key that seals both messages.
Status sync_join_with_code(SyncRuntime& runtime, const SyncDevice& device, const SyncArgs& args,
                           std::string_view code) {
    if (is_blank_notebook_folder(args.orbel_home)) return err(kBlankNotebookText);
    if (auto off = require_off(runtime, device); !off) return off;
    SyncApiClient client = sync_api_client(args.api_base, args.device_token);
    auto parsed = parse_device_code(code);
    if (!parsed) return err(parsed.error());
    const DeviceCode device_code = std::move(parsed).value();

    auto record = client.fetch_enrollment_request(device_code.handle);
    if (!record) return err(record.error());
    if (!record->has_value()) return err(kJoinCodeNotFoundText);
    auto enroll_key = derive_enroll_key(device_code.secret, (*record)->salt);
    if (!enroll_key) return err(enroll_key.error());

    const DeviceKeypair pair = new_device_keypair();
    EnrollRequest request;
    request.name = args.device_name;
    request.pubkey = base64_encode(pair.public_key);
    request.platform = kDevicePlatform;
    // Request and grant are sealed under the same key but with different labels, so the label used
    // here must match the one the other device opens the request with.
    const Bytes sealed_request = enroll_encrypt(*enroll_key, enroll_request_label, as_bytes(to_json(request)));
    if (auto s = client.post_enrollment_message(device_code.handle, "request", sealed_request); !s) return s;

    std::optional<Bytes> grant_message;
    // Each round waits before it asks, so 200 rounds of 3000 ms give up after 600 seconds of
    // waiting, plus the time of the requests. A record that is absent or has no ciphertext yet
    // means another round, while a failed request ends the join at once.
    for (int poll = 0; poll < kJoinGrantPolls && !grant_message; ++poll) {
        device.pause(kJoinGrantInterval);
        auto grant = client.fetch_enrollment_grant(device_code.handle);
        if (!grant) return err(grant.error());
        if (grant->has_value() && (*grant)->ciphertext) grant_message = std::move(*(*grant)->ciphertext);
    }
    if (!grant_message) return err(kJoinTimedOutText);

    auto plaintext = enroll_decrypt(*enroll_key, enroll_grant_label, *grant_message);
    if (!plaintext) return err(plaintext.error());
    auto grant = read_enroll_grant(to_string(*plaintext));
    // Wiped before the parse result is checked, so that the decrypted grant is cleared on the
    // error path too. The encoded key below is treated the same way.
    wipe(*plaintext);
    if (!grant) return err(grant.error());
    auto nk = base64_decode(grant->nk);
    wipe(grant->nk);
    if (!nk) return err(nk.error());
    // The span below has a fixed extent of 32 and does not check the length itself, so a shorter
    // buffer would be read past its end. A key of 31 bytes, for example, is wiped and refused
    // here.
    if (nk->size() != 32) {
        wipe(*nk);
        return err(kBadGrantKeyText);
    }
    const Key notebook_key(std::span<const uint8_t, 32>(nk->data(), 32));
    wipe(*nk);

    if (auto s = store_device_keys(device, notebook_key, pair); !s) return s;
    if (auto s = client.register_device_key(pair.public_key); !s) return s;
    set_cached_notebook_key(runtime, notebook_key);
    return mark_restored(device);
}

// --- roster commands ------------------------------------------------------------

Result<RosterSnapshot> sync_roster(SyncRuntime& runtime, const SyncDevice& device, const SyncArgs& args) {
    auto key = cached_notebook_key(runtime, device.credentials());
    if (!key) return err(key.error());
    // Sync being off is not an error for this command, unlike for the two below: it returns a
    // default snapshot without contacting the server.
    if (!key->has_value()) return RosterSnapshot{};
    SyncApiClient client = sync_api_client(args.api_base, args.device_token);
    auto roster = load_roster(client, **key);
    if (!roster) return err(roster.error());
    auto self = device_pubkey(device.credentials());
    if (!self) return err(self.error());

    RosterSnapshot snapshot;
    snapshot.known = true;
    snapshot.self_pubkey = *self;
    const bool listed = self->has_value() && std::any_of(roster->entries.begin(), roster->entries.end(),
                                                         [&](const RosterEntry& e) { return e.pubkey == **self; });
    // Without a public key of its own the device has nothing to record, so the roster is returned
    // as loaded.
    if (!self->has_value() || listed) {
        snapshot.entries = std::move(roster->entries);
        return snapshot;
    }
    if (auto s = record_self_in_roster(client, **key, args.device_name, device.credentials()); !s) {
        return err(s.error());
    }
    // Loaded again so that the snapshot shows the roster as stored after the recording, not a
    // local guess. If the first load gave A and B and this device is C, the entries returned come
    // from this second load.
    auto again = load_roster(client, **key);
    if (!again) return err(again.error());
    snapshot.entries = std::move(again->entries);
    return snapshot;
}

Status sync_roster_record_self(SyncRuntime& runtime, const SyncDevice& device, const SyncArgs& args) {
    auto key = require_on(runtime, device);
    if (!key) return err(key.error());
    SyncApiClient client = sync_api_client(args.api_base, args.device_token);
    return record_self_in_roster(client, *key, args.device_name, device.credentials());
}

Result<bool> sync_roster_forget(SyncRuntime& runtime, const SyncDevice& device, const SyncArgs& args,
                                std::string_view pubkey) {
    auto key = require_on(runtime, device);
    if (!key) return err(key.error());
    auto self = device_pubkey(device.credentials());
    if (!self) return err(self.error());
    // Checked before any request is made. Removing this device's own entry would not last, since
    // sync_roster records it again when it is missing.
    if (self->has_value() && **self == pubkey) return err(kForgetSelfText);

    SyncApiClient client = sync_api_client(args.api_base, args.device_token);
    const SyncKeys keys = derive_sync_keys(*key);
    auto roster = fetch_roster(client, keys.content_key, keys.path_key);
    if (!roster) return err(roster.error());
    const size_t before = roster->entries.size();
    forget_roster_entry(roster->entries, pubkey);
    // The size tells whether anything matched: three entries that are still three mean an unknown
    // key, and the result is false with nothing uploaded. If two remain, they are stored together
    // with the revision they were fetched at.
    if (roster->entries.size() == before) return false;
    if (auto s = store_roster(client, keys.content_key, keys.path_key, roster->entries, roster->rev); !s) {
        return err(s.error());
    }
    return true;
}

}  // namespace orb::sync
