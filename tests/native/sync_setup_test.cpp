// Turning sync on and off, the recovery code and restoring a device with it, against the fake
// sync service.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "lib/commands.hpp"

#include "sync/codes.hpp"
#include "sync/enroll.hpp"
#include "sync/journal.hpp"
#include "sync_device_fixture.hpp"

using namespace orb::sync;
using orb::fakes::FakeSyncService;
using orb::synctest::SimDevice;

namespace {

// Turns the displayed recovery code into what a user might type: lower case with the dashes
// dropped, so "AB-C2" becomes "abc2". The cast to unsigned char is needed because std::tolower is
// undefined for negative char values.
std::string lower_without_dashes(std::string code) {
    std::string out;
    for (char c : code) {
        if (c != '-') out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    return out;
}

// Compares method and target for equality, so a request that carries a query string is counted
// only if the caller spells the query out too.
size_t count_requests(const FakeSyncService& service, const std::string& method, const std::string& target) {
    size_t n = 0;
    for (const auto& r : service.requests()) {
        if (r.method == method && r.target == target) ++n;
    }
    return n;
}

// GoogleTest builds a new fixture for each test, so keys, faults and the request log never carry
// over. The service is declared before the device because the device is constructed with it, and
// members are built in declaration order.
class SyncSetup : public ::testing::Test {
protected:
    FakeSyncService service;
    SimDevice a{service, "token-a", "Desk"};
};

}  // namespace

// Acknowledging the recovery code is recorded even while sync is off, so the two flags are
// independent. Neither status nor acknowledging contacts the service.
TEST_F(SyncSetup, StatusBeforeAnythingAndAfterAcknowledging) {
    auto status = sync_status(a.runtime, a.device);
    ASSERT_TRUE(status.ok()) << status.error();
    // Comparing the whole string pins the key names and their order, not just the values.
    EXPECT_EQ(to_json(*status),
              R"({"enabled":false,"firstSyncDone":false,"recoveryAcked":false,"lastSyncMs":0,"trackedFiles":0})");

    ASSERT_TRUE(sync_ack_recovery(a.device).ok());
    status = sync_status(a.runtime, a.device);
    ASSERT_TRUE(status.ok());
    EXPECT_FALSE(status->enabled);
    EXPECT_TRUE(status->recovery_acked);
    EXPECT_EQ(service.request_count(), 0u);
}

// A damaged entry has to surface as an error. Reporting it as "not enabled" would hide that the
// store still holds something under the key's account.
TEST_F(SyncSetup, StatusReportsAKeyOfTheWrongLength) {
    ASSERT_TRUE(a.store->write(kKeyService, kNotebookKeyAccount, "abcd").ok());
    auto status = sync_status(a.runtime, a.device);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "bad key length in keychain");
}

TEST_F(SyncSetup, StatusWithoutADataFolderIsUnknownPath) {
    a.device.data_dir.clear();
    EXPECT_EQ(sync_status(a.runtime, a.device).error(), "unknown path");
}

// Follows one enable through its traces: the returned code, two stored keys, the registered public
// key, the escrow and the status flags. It then shows that a second enable is turned away.
TEST_F(SyncSetup, EnableTurnsSyncOnOnce) {
    auto code = sync_enable(a.runtime, a.device, a.args);
    ASSERT_TRUE(code.ok()) << code.error();
    // The 32 characters include the dashes. Grouped like 2222-3333-4444-5555-6666-7777-88, a code
    // has 26 symbols and 6 dashes; the next check measures it after code_from_typed.
    EXPECT_EQ(code->size(), 32u);
    EXPECT_EQ(code_from_typed(*code).size(), kRecoveryCodeLength);
    EXPECT_TRUE(a.has_key(kNotebookKeyAccount));
    EXPECT_TRUE(a.has_key(kDeviceSecretAccount));
    EXPECT_EQ(service.device_key("token-a"), a.pubkey());

    // The escrow opens with the returned code and holds the stored notebook key.
    auto escrow = base64_decode(service.recovery_ciphertext().value());
    ASSERT_TRUE(escrow.ok());
    auto opened = escrow_decrypt(*escrow, *code);
    ASSERT_TRUE(opened.ok()) << opened.error();
    // load_key wraps an optional in a result, hence two value() calls: the first fails on a store
    // error, the second on an absent key.
    EXPECT_EQ(*opened, load_key(kNotebookKeyAccount, *a.store).value().value());

    auto status = sync_status(a.runtime, a.device);
    ASSERT_TRUE(status.ok());
    EXPECT_TRUE(status->enabled);
    // Enabling sets this flag without any sync run. Restoring clears it instead, which makes the
    // next run begin with a pull.
    EXPECT_TRUE(status->first_sync_done);
    EXPECT_FALSE(status->recovery_acked);

    // Emptying the log first makes the zero below speak for the second enable alone: the refusal
    // is decided locally, before any request.
    service.clear_requests();
    auto again = sync_enable(a.runtime, a.device, a.args);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "sync is already enabled on this device");
    EXPECT_EQ(service.request_count(), 0u);
}

// The folder check outranks the other refusals in enable, restore and join, so a blank folder
// gives the same text whatever else is wrong.
TEST_F(SyncSetup, BlankNotebookFolderIsTestedFirst) {
    // The U+3000 case shows that blank covers more than ASCII whitespace; a byte-wise isspace test
    // in the C locale would take it for a folder name.
    for (const char* blank : {"", "  \t", "\xE3\x80\x80"}) {  // the last is U+3000
        SyncArgs args = a.args;
        args.orbel_home = blank;
        EXPECT_EQ(sync_enable(a.runtime, a.device, args).error(), kBlankNotebookText);
        EXPECT_EQ(sync_restore_with_code(a.runtime, a.device, args, "x").error(), kBlankNotebookText);
        EXPECT_EQ(sync_join_with_code(a.runtime, a.device, args, "x").error(), kBlankNotebookText);
    }
    // With sync now on, the same call could also answer "already enabled". The blank text still
    // wins.
    ASSERT_TRUE(sync_enable(a.runtime, a.device, a.args).ok());
    service.clear_requests();
    SyncArgs blank = a.args;
    blank.orbel_home = " ";
    EXPECT_EQ(sync_enable(a.runtime, a.device, blank).error(), kBlankNotebookText);
    EXPECT_EQ(service.request_count(), 0u);
}

// An escrow on the service marks the account as already syncing. A second enable would create
// another notebook key and replace that escrow, so it must stop before writing anything, locally
// or remotely.
TEST_F(SyncSetup, SecondDeviceOfTheAccountCannotEnable) {
    ASSERT_TRUE(sync_enable(a.runtime, a.device, a.args).ok());
    const auto escrow_before = service.recovery_ciphertext();

    SimDevice b{service, "token-b", "Laptop"};
    service.clear_requests();
    auto code = sync_enable(b.runtime, b.device, b.args);
    ASSERT_FALSE(code.ok());
    EXPECT_EQ(code.error(), kAccountAlreadySyncsText);
    // The text is checked against the constant, its length and the spelled-out wording, so an edit
    // to the constant alone fails here.
    EXPECT_EQ(std::string_view(kAccountAlreadySyncsText).size(), 127u);
    EXPECT_EQ(code.error(),
              "This account already syncs a notebook from another device. Open Settings there, choose \"Add a "
              "device\", and enter the code here.");
    EXPECT_EQ(b.store->size(), 0u);
    EXPECT_FALSE(std::filesystem::exists(b.state_file()));
    EXPECT_FALSE(service.device_key("token-b").has_value());
    EXPECT_EQ(service.recovery_ciphertext(), escrow_before);
    // A single GET of the escrow is the whole exchange: the refusal comes before registration and
    // before any upload.
    ASSERT_EQ(service.request_count(), 1u);
    EXPECT_EQ(count_requests(service, "GET", "/sync/recovery"), 1u);
}

TEST_F(SyncSetup, EnableKeepsBothKeysWhenTheEscrowCannotBeStored) {
    // This fault is used up by the enable below. The regenerate call later in the test sends the
    // same PUT and succeeds.
    service.add_fault({"PUT", "/sync/recovery", 503, R"({"error":"storage is down"})"});
    auto code = sync_enable(a.runtime, a.device, a.args);
    ASSERT_FALSE(code.ok());
    // The service's own error text is used when the body has one; with an empty body the message
    // starts with "request failed" instead.
    EXPECT_EQ(code.error(), "storage is down (503 Service Unavailable)");
    // Sync is on here (the key is kept), so no escrow exists whose key no device holds.
    EXPECT_TRUE(a.has_key(kNotebookKeyAccount));
    EXPECT_TRUE(a.has_key(kDeviceSecretAccount));
    EXPECT_FALSE(service.recovery_ciphertext().has_value());
    EXPECT_TRUE(sync_status(a.runtime, a.device)->enabled);
    // A new recovery code puts the escrow in place.
    auto fresh = sync_regenerate_recovery(a.runtime, a.device, a.args);
    ASSERT_TRUE(fresh.ok()) << fresh.error();
    EXPECT_TRUE(escrow_decrypt(base64_decode(*service.recovery_ciphertext()).value(), *fresh).ok());
}

// Counterpart to the escrow failure above: when registration fails, no key stays in the store and
// no escrow is left, so the user can simply enable again.
TEST_F(SyncSetup, EnableFailingToRegisterLeavesNothing) {
    service.add_fault({"PUT", "/sync/device-key", 500, ""});
    auto code = sync_enable(a.runtime, a.device, a.args);
    ASSERT_FALSE(code.ok());
    EXPECT_EQ(code.error(), "request failed (500 Internal Server Error)");
    EXPECT_EQ(a.store->size(), 0u);
    EXPECT_FALSE(service.recovery_ciphertext().has_value());
    EXPECT_FALSE(sync_status(a.runtime, a.device)->enabled);
}

// A new code re-encrypts the escrow without changing the device's registration, which is why one
// PUT is the only request.
TEST_F(SyncSetup, RegenerateReplacesTheEscrow) {
    SyncArgs args = a.args;
    EXPECT_EQ(sync_regenerate_recovery(a.runtime, a.device, args).error(), "sync is not enabled on this device");
    EXPECT_EQ(service.request_count(), 0u);

    auto first = sync_enable(a.runtime, a.device, args);
    ASSERT_TRUE(first.ok());
    // Acknowledged here so that the false flag at the end proves regenerating resets it; without
    // this step it would be false anyway.
    ASSERT_TRUE(sync_ack_recovery(a.device).ok());
    service.clear_requests();
    auto second = sync_regenerate_recovery(a.runtime, a.device, args);
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(second->size(), 32u);
    EXPECT_NE(*second, *first);
    ASSERT_EQ(service.request_count(), 1u);
    EXPECT_EQ(count_requests(service, "PUT", "/sync/recovery"), 1u);

    const Bytes escrow = base64_decode(*service.recovery_ciphertext()).value();
    // Replacing the escrow is what retires the old code: the service holds one ciphertext, and
    // only the newest code opens it.
    EXPECT_EQ(escrow_decrypt(escrow, *first).error(), "wrong recovery code");
    EXPECT_TRUE(escrow_decrypt(escrow, *second).ok());
    auto status = sync_status(a.runtime, a.device);
    EXPECT_FALSE(status->recovery_acked);
    EXPECT_TRUE(status->first_sync_done);
}

// Disabling is local: keys, state file, last-sync file and journal go, while the service is not
// contacted and keeps the escrow. Calling it with sync already off succeeds.
TEST_F(SyncSetup, DisableForgetsKeysAndState) {
    EXPECT_TRUE(sync_disable(a.runtime, a.device).ok());  // off already, no state file

    ASSERT_TRUE(sync_enable(a.runtime, a.device, a.args).ok());
    ASSERT_TRUE(std::filesystem::exists(a.state_file()));
    // The last sync time also has a file of its own beside the state file. If it survived, the
    // status below could report 1234 instead of 0.
    ASSERT_TRUE(save_last_sync(a.state_file(), 1234).ok());
    // What a killed run left for its rerun would otherwise go to the next account's first sync.
    StateJournal(a.state_file()).recorded("n.md", FileState{1, 1, "", "", 1});
    // Checks that the journal was really written; otherwise the later check that it is gone would
    // pass without proving anything.
    ASSERT_TRUE(std::filesystem::exists(journal_path(a.state_file())));
    service.clear_requests();
    ASSERT_TRUE(sync_disable(a.runtime, a.device).ok());
    EXPECT_EQ(service.request_count(), 0u);
    EXPECT_EQ(a.store->size(), 0u);
    EXPECT_FALSE(std::filesystem::exists(a.state_file()));
    EXPECT_FALSE(std::filesystem::exists(last_sync_path(a.state_file())));
    EXPECT_FALSE(std::filesystem::exists(journal_path(a.state_file())));
    EXPECT_EQ(to_json(sync_status(a.runtime, a.device).value()),
              R"({"enabled":false,"firstSyncDone":false,"recoveryAcked":false,"lastSyncMs":0,"trackedFiles":0})");

    // The account's escrow is still there: this device comes back by restoring, not enabling.
    EXPECT_EQ(sync_enable(a.runtime, a.device, a.args).error(), kAccountAlreadySyncsText);
}

// If the store fails, disable must not go on to delete the state file. Key and state both remain,
// so the device is still on and the user can try again.
TEST_F(SyncSetup, DisableFailsOnAStoreError) {
    ASSERT_TRUE(sync_enable(a.runtime, a.device, a.args).ok());
    a.store->set_failure("The keyring is locked.");
    EXPECT_EQ(sync_disable(a.runtime, a.device).error(), "The keyring is locked.");
    // The failure has to be lifted before has_key can read the store.
    a.store->set_failure(std::nullopt);
    EXPECT_TRUE(a.has_key(kNotebookKeyAccount));
    EXPECT_TRUE(std::filesystem::exists(a.state_file()));
}

// Restoring brings back the shared notebook key but gives the device its own secret, so its public
// key differs from that of the first device.
TEST_F(SyncSetup, RestoreWithTheRecoveryCodeAsTyped) {
    auto code = sync_enable(a.runtime, a.device, a.args);
    ASSERT_TRUE(code.ok());
    const Key notebook_key = load_key(kNotebookKeyAccount, *a.store).value().value();

    SimDevice c{service, "token-c", "Tablet"};
    // An earlier state file: its cursor, device id and files stay.
    SyncState earlier;
    earlier.cursor = 41;
    earlier.device_id = 7;
    // Set to true so that the false value after restoring shows an actual reset rather than a
    // default.
    earlier.first_sync_done = true;
    earlier.last_sync_ms = 1234;
    earlier.files["a.md"] = FileState{1, 2, "h", "id", 3};
    ASSERT_TRUE(save_state(c.state_file(), earlier).ok());

    // This code has the right layout but does not open the escrow. The failure comes before any
    // key is stored or registered, so a mistyped code can be entered again.
    EXPECT_EQ(sync_restore_with_code(c.runtime, c.device, c.args, "2222-3333-4444-5555-6666-7777-88").error(),
              "wrong recovery code");
    EXPECT_EQ(c.store->size(), 0u);
    EXPECT_FALSE(service.device_key("token-c").has_value());

    auto restored = sync_restore_with_code(c.runtime, c.device, c.args, lower_without_dashes(*code));
    ASSERT_TRUE(restored.ok()) << restored.error();
    EXPECT_EQ(load_key(kNotebookKeyAccount, *c.store).value().value(), notebook_key);
    EXPECT_TRUE(c.has_key(kDeviceSecretAccount));
    EXPECT_NE(c.pubkey(), a.pubkey());
    EXPECT_EQ(service.device_key("token-c"), c.pubkey());

    SyncState after = load_state(c.state_file());
    EXPECT_EQ(after.cursor, 41u);
    EXPECT_EQ(after.device_id, 7);
    EXPECT_EQ(after.last_sync_ms, 1234u);
    EXPECT_EQ(after.files, earlier.files);
    // Cleared so the next run starts with the first-sync pull, even though the earlier cursor and
    // file records are kept. The recovery code counts as acknowledged because it was just used.
    EXPECT_FALSE(after.first_sync_done);
    EXPECT_TRUE(after.recovery_acked);
    auto status = sync_status(c.runtime, c.device);
    EXPECT_TRUE(status->enabled);

    service.clear_requests();
    // Even the correct code is refused once a key is present, again without a request.
    EXPECT_EQ(sync_restore_with_code(c.runtime, c.device, c.args, *code).error(),
              "sync is already enabled on this device");
    EXPECT_EQ(service.request_count(), 0u);
}

TEST_F(SyncSetup, RestoreWithSpacesAndWithoutAnEscrow) {
    SimDevice c{service, "token-c", "Tablet"};
    // "ABCD" is far too short for a code, yet the answer is about the missing escrow, which
    // therefore takes precedence over judging the code.
    EXPECT_EQ(sync_restore_with_code(c.runtime, c.device, c.args, "ABCD").error(),
              "This account has never enabled sync, so there is nothing to restore.");
    EXPECT_EQ(c.store->size(), 0u);

    auto code = sync_enable(a.runtime, a.device, a.args);
    ASSERT_TRUE(code.ok());
    std::string spaced = *code;
    for (char& ch : spaced) {
        if (ch == '-') ch = ' ';
    }
    // Spaces in place of dashes, as well as around the code, are ignored just like the dashes.
    ASSERT_TRUE(sync_restore_with_code(c.runtime, c.device, c.args, " " + spaced + " ").ok());
    EXPECT_TRUE(sync_status(c.runtime, c.device)->enabled);
}

// Unlike a failed enable, a restore that cannot register keeps the notebook key. The device then
// counts as enabled, so a second restore is refused rather than retried.
TEST_F(SyncSetup, RestoreWhoseRegistrationFailsStaysEnabled) {
    auto code = sync_enable(a.runtime, a.device, a.args);
    ASSERT_TRUE(code.ok());
    SimDevice c{service, "token-c", "Tablet"};
    service.add_fault({"PUT", "/sync/device-key", 403, R"({"error":"device revoked"})"});
    EXPECT_EQ(sync_restore_with_code(c.runtime, c.device, c.args, *code).error(), "device revoked (403 Forbidden)");
    EXPECT_TRUE(c.has_key(kNotebookKeyAccount));
    EXPECT_EQ(sync_restore_with_code(c.runtime, c.device, c.args, *code).error(),
              "sync is already enabled on this device");
}

// The bridge answers these commands with the JSON shapes the page reads, working on the
// process-wide credential store and the host's data folder.
TEST(SyncSetupBridge, AnswersThroughTheCommandBridge) {
    // Commands sent over the bridge take no store or folder argument, so the test installs its own
    // store process-wide and points the host's data folder at a temporary one before the first
    // call.
    FakeSyncService service;
    service.add_device("token-h");
    orb::synctest::TempFolder folder;
    auto store = std::make_shared<orb::platform::MemoryCredentialStore>();
    orb::platform::set_credential_store(store);
    auto host = orb::lib::make_standalone_host();
    host->app.data_dir = folder.path();

    // Makes the callback-style bridge synchronous: the callback fills the promise and get() waits
    // for it. The promise is captured by reference, so the lambda must not return before the
    // answer arrives.
    auto call = [&](const std::string& cmd, nlohmann::json args = nullptr) {
        std::promise<std::pair<bool, std::string>> p;
        auto f = p.get_future();
        EXPECT_TRUE(orb::lib::invoke_handler(host, {cmd, std::move(args)}, [&p](bool ok, nlohmann::ordered_json v) {
            // Error strings are passed on bare, while successful values are dumped as JSON and
            // keep their quotes. That is why a 32-character code measures 34 below.
            p.set_value({ok, v.is_string() && !ok ? v.get<std::string>() : v.dump()});
        }));
        return f.get();
    };
    const nlohmann::json args = {{"args",
                                  {{"apiBase", service.base_url()},
                                   {"deviceToken", "token-h"},
                                   {"orbelHome", (folder.path() / "notebook").string()},
                                   {"deviceName", "Host"}}}};

    EXPECT_EQ(call("sync_status"),
              std::make_pair(true, std::string(R"({"enabled":false,"firstSyncDone":false,"recoveryAcked":false,)"
                                               R"("lastSyncMs":0,"trackedFiles":0})")));
    EXPECT_EQ(call("sync_roster", args), std::make_pair(true, std::string(R"({"known":false,"selfPubkey":null,"entries":[]})")));
    auto code = call("sync_enable", args);
    ASSERT_TRUE(code.first) << code.second;
    EXPECT_EQ(code.second.size(), 34u);  // a JSON string of 32 characters
    EXPECT_TRUE(std::filesystem::exists(folder.path() / "sync-state.json"));
    EXPECT_EQ(call("sync_enable", args), std::make_pair(false, std::string("sync is already enabled on this device")));
    EXPECT_EQ(call("sync_ack_recovery"), std::make_pair(true, std::string("null")));

    auto roster = call("sync_roster", args);
    ASSERT_TRUE(roster.first) << roster.second;
    const auto snapshot = nlohmann::json::parse(roster.second);
    EXPECT_EQ(snapshot["entries"][0]["platform"], "linux");
    nlohmann::json forget = args;
    // The key to forget sits beside the "args" object, not inside it.
    forget["pubkey"] = snapshot["selfPubkey"];
    EXPECT_EQ(call("sync_roster_forget", forget),
              std::make_pair(false, std::string("that's this device \xE2\x80\x94 turn sync off here instead")));
    // Forgetting an unknown key is not an error: the command succeeds and answers false. Only the
    // device's own key is refused.
    forget["pubkey"] = "someone else";
    EXPECT_EQ(call("sync_roster_forget", forget), std::make_pair(true, std::string("false")));

    // With no enrollment under way, polling is an error but cancelling succeeds and does nothing.
    EXPECT_EQ(call("sync_add_device_poll", args), std::make_pair(false, std::string("no enrollment in progress")));
    EXPECT_EQ(call("sync_add_device_cancel"), std::make_pair(true, std::string("null")));
    EXPECT_EQ(call("sync_disable"), std::make_pair(true, std::string("null")));
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "sync-state.json"));
    EXPECT_EQ(store->size(), 0u);
    // Puts an empty store in place so later tests in this process do not share the one used here.
    orb::platform::set_credential_store(std::make_shared<orb::platform::MemoryCredentialStore>());
}
