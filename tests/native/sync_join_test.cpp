// Adding a device and joining with its pairing code, against the fake sync service: the
// approving side's four commands, the joining side's wait for the grant, and the whole pairing
// of two devices.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "sync/add_device.hpp"
#include "sync/api.hpp"
#include "sync/codes.hpp"
#include "sync/commands.hpp"
#include "sync/enroll.hpp"
#include "sync/labels.hpp"
#include "sync/roster.hpp"
#include "sync_device_fixture.hpp"

using namespace orb::sync;
using orb::fakes::FakeSyncService;
using orb::synctest::SimDevice;

namespace {

// Matches the method exactly and the target by its start, since rfind(prefix, 0) looks at position
// 0 alone. The count covers the whole request log, so the tests here clear it first.
size_t count_requests(const FakeSyncService& service, const std::string& method, const std::string& prefix) {
    size_t n = 0;
    for (const auto& r : service.requests()) n += (r.method == method && r.target.rfind(prefix, 0) == 0) ? 1 : 0;
    return n;
}

// A file that cannot be opened reads as an empty string, so comparing it with a note's text fails
// the check instead of stopping the test.
std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The first value() unwraps the load, the second the key that may be absent, so use this with a
// device that has already enabled or joined sync.
Key notebook_key_of(const SimDevice& d) { return load_key(kNotebookKeyAccount, *d.store).value().value(); }

// Fetches the stored roster with the device's own token and notebook key, without going through
// its runtime or sync_roster. It therefore also shows whether that device's key opens the roster.
orb::sync::Roster roster_of(const SimDevice& d) {
    SyncApiClient c = sync_api_client(d.args.api_base, d.args.device_token);
    return load_roster(c, notebook_key_of(d)).value().entries;
}

// Plays the approving device by hand: announces an enrollment and answers the request with
// `grant_plaintext` sealed under the code's key.
struct HandApprover {
    // Takes the token of `as`, then does what an approving device does: picks the two code parts,
    // derives the key and announces the handle and salt. The secret is not sent; the joiner gets
    // it from code().
    HandApprover(FakeSyncService& service, const SimDevice& as) : client(sync_api_client(as.args.api_base, as.args.device_token)) {
        (void)service;
        // A fresh handle for each approver lets several of them use one service within a test, as
        // BadGrants does.
        handle = random_code(kDeviceHandleLength);
        secret = random_code(kDeviceSecretLength);
        salt.assign(kEnrollSaltBytes, 0x5a);
        // The salt used here must be the one announced below, because the joiner derives its key
        // from the typed secret and the announced salt.
        key = derive_enroll_key(secret, salt).value();
        EXPECT_TRUE(client.create_enrollment(handle, salt).ok());
    }
    std::string code() const { return format_device_code(handle, secret); }
    // Seals the text exactly as given, so a malformed grant still decrypts and the join has to
    // reject it for its content.
    void grant(std::string_view plaintext) {
        EXPECT_TRUE(client.post_enrollment_message(handle, "grant", enroll_encrypt(key, enroll_grant_label, as_bytes(plaintext))).ok());
    }

    SyncApiClient client;
    std::string handle, secret;
    Bytes salt;
    Key key;
};

// Every test starts with A enabled and B not yet joined, both on one fake service. A failure in
// SetUp keeps the test body from running.
class Pairing : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(sync_enable(a.runtime, a.device, a.args).ok()); }

    // Declared before the devices because they are built with a reference to it; members are
    // destroyed in reverse, so it also outlives them.
    FakeSyncService service;
    SimDevice a{service, "token-a", "Desk"};
    SimDevice b{service, "token-b", "Laptop"};
};

}  // namespace

// Runs the join on a thread of its own, unlike the other tests, which approve from inside B's
// sleeper.
TEST_F(Pairing, TwoDevicesPair) {
    // A's notebook is on the service before B joins.
    std::filesystem::create_directories(a.notebook() / "Journal");
    std::ofstream(a.notebook() / "Journal" / "2026-12-15.md") << "# Tuesday\nPaired the laptop.\n";
    std::ofstream(a.notebook() / "Inbox.md") << "- [ ] buy stamps\n";
    {
        // The block limits A's data home to this sync; B's is set the same way for its own sync
        // further down.
        orb::synctest::ScopedDataHome home(a.data_home());
        auto pushed = sync_now(a.runtime, a.args, *a.store);
        ASSERT_TRUE(pushed.ok()) << pushed.error();
        EXPECT_EQ(pushed->pushed, 2u);
    }

    auto code = sync_add_device_begin(a.runtime, a.device, a.args);
    ASSERT_TRUE(code.ok()) << code.error();
    // Four dash-separated groups of four, 19 characters in all. The alphabet has no 0, 1, I, L or
    // O.
    EXPECT_TRUE(std::regex_match(*code, std::regex("[2-9A-HJKMNP-Z]{4}(-[2-9A-HJKMNP-Z]{4}){3}"))) << *code;
    // The first group is the handle, which the service knows; the other twelve characters are the
    // secret.
    const std::string handle = code->substr(0, 4);
    EXPECT_EQ(service.enrollment(handle)->salt.size(), 24u);  // 16 bytes in Base64
    // An empty value means the enrollment is pending with no request yet. Without an enrollment
    // the same call returns an error, as checked after the grant.
    EXPECT_EQ(sync_add_device_poll(a.runtime, a.args).value(), std::nullopt);

    // B joins on its own thread; its sleeper waits a little so A has time to approve.
    b.device.sleep = [this](std::chrono::milliseconds) {
        ++b.sleeps;
        // Replaces the 3 second wait the join asks for. The join gives up after 200 waits, so at
        // 20 ms each A still has at least 4 seconds to approve.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    // Starts as an error so that a join that never assigned its result cannot pass. The thread
    // writes it, so it is read only after join().
    orb::Status joined = orb::err("not run");
    std::thread joiner([&] { joined = sync_join_with_code(b.runtime, b.device, b.args, *code); });

    // However long B takes to ask (its key derivation is slow under the sanitizers): a request
    // that never comes is the watchdog's.
    std::optional<EnrollRequestSummary> seen;
    while (!seen) {
        auto polled = sync_add_device_poll(a.runtime, a.args);
        ASSERT_TRUE(polled.ok()) << polled.error();
        seen = *polled;
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->name, "Laptop");
    // In a 19-character code the groups start at 0, 5, 10 and 15, so this is the last group, which
    // the user can compare on both screens.
    EXPECT_EQ(seen->code_tail, code->substr(15, 4));
    // Has to come before joiner.join(), because B's thread is still waiting for this grant.
    ASSERT_TRUE(sync_add_device_grant(a.runtime, a.device, a.args).ok());
    joiner.join();
    ASSERT_TRUE(joined.ok()) << joined.error();

    // B holds A's notebook key and its own device key, registered with the service.
    EXPECT_EQ(notebook_key_of(b), notebook_key_of(a));
    EXPECT_EQ(service.device_key("token-b"), b.pubkey());
    auto status = sync_status(b.runtime, b.device);
    EXPECT_TRUE(status->enabled);
    // Joining hands over the keys but pulls no notes; the flag turns true after the sync_now at
    // the end of this test.
    EXPECT_FALSE(status->first_sync_done);
    EXPECT_TRUE(status->recovery_acked);
    // A's enrollment is over.
    EXPECT_EQ(sync_add_device_poll(a.runtime, a.args).error(), "no enrollment in progress");

    // Both devices list both, A first, with platform "linux".
    for (SimDevice* d : {&a, &b}) {
        auto snapshot = sync_roster(d->runtime, d->device, d->args);
        ASSERT_TRUE(snapshot.ok()) << snapshot.error();
        EXPECT_TRUE(snapshot->known);
        EXPECT_EQ(snapshot->self_pubkey, d->pubkey());
        // Stops the test on a wrong size, since the lines below index both entries.
        ASSERT_EQ(snapshot->entries.size(), 2u);
        EXPECT_EQ(snapshot->entries[0].name, "Desk");
        EXPECT_EQ(snapshot->entries[0].pubkey, a.pubkey());
        EXPECT_EQ(snapshot->entries[1].name, "Laptop");
        EXPECT_EQ(snapshot->entries[1].pubkey, b.pubkey());
        for (const auto& e : snapshot->entries) EXPECT_EQ(e.platform, "linux");
    }

    // B's first sync pulls A's notes.
    {
        orb::synctest::ScopedDataHome home(b.data_home());
        auto pulled = sync_now(b.runtime, b.args, *b.store);
        ASSERT_TRUE(pulled.ok()) << pulled.error();
        EXPECT_EQ(pulled->pulled, 2u);
        EXPECT_TRUE(pulled->errors.empty());
    }
    EXPECT_EQ(read_text(b.notebook() / "Journal" / "2026-12-15.md"), "# Tuesday\nPaired the laptop.\n");
    EXPECT_EQ(read_text(b.notebook() / "Inbox.md"), "- [ ] buy stamps\n");
    EXPECT_TRUE(sync_status(b.runtime, b.device)->first_sync_done);
}

TEST_F(Pairing, AddDeviceStates) {
    // On the same service but never enabled, so both calls must fail on that before they look for
    // an enrollment.
    SimDevice off{service, "token-off", "Off"};
    EXPECT_EQ(sync_add_device_begin(off.runtime, off.device, off.args).error(), "sync is not enabled on this device");
    EXPECT_EQ(sync_add_device_grant(off.runtime, off.device, off.args).error(), "sync is not enabled on this device");

    EXPECT_EQ(sync_add_device_poll(a.runtime, a.args).error(), "no enrollment in progress");
    EXPECT_EQ(sync_add_device_grant(a.runtime, a.device, a.args).error(), "no enrollment in progress");
    sync_add_device_cancel(a.runtime);  // nothing pending: fine

    // A runtime keeps one pending enrollment: the second begin replaces the first, and its handle
    // is the one polled from here on.
    auto first = sync_add_device_begin(a.runtime, a.device, a.args);
    auto second = sync_add_device_begin(a.runtime, a.device, a.args);
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_NE(first->substr(0, 4), second->substr(0, 4));

    // The joining device posts to the first handle: polls look only at the second.
    service.clear_requests();
    EXPECT_EQ(sync_add_device_poll(a.runtime, a.args).value(), std::nullopt);
    EXPECT_EQ(count_requests(service, "GET", "/sync/enrollments/" + second->substr(0, 4) + "/request"), 1u);
    // Granting before a poll has opened a request is refused, yet the enrollment survives: the
    // next poll returns an empty value, not an error.
    EXPECT_EQ(sync_add_device_grant(a.runtime, a.device, a.args).error(), "no enrollment request to approve");
    EXPECT_EQ(sync_add_device_poll(a.runtime, a.args).value(), std::nullopt);  // still pending

    sync_add_device_cancel(a.runtime);
    EXPECT_EQ(sync_add_device_poll(a.runtime, a.args).error(), "no enrollment in progress");
}

TEST_F(Pairing, RequestUnderAnotherSecretNeverOpens) {
    auto code = sync_add_device_begin(a.runtime, a.device, a.args);
    ASSERT_TRUE(code.ok());
    const std::string handle = code->substr(0, 4);
    // The joining device typed the handle right and the secret wrong.
    const Bytes salt = base64_decode(service.enrollment(handle)->salt).value();
    const Key wrong = derive_enroll_key("ABCDEFGHJKMN", salt).value();
    SyncApiClient c = sync_api_client(b.args.api_base, b.args.device_token);
    const std::string request = to_json(EnrollRequest{"Laptop", "kx", "linux"});
    ASSERT_TRUE(c.post_enrollment_message(handle, "request", enroll_encrypt(wrong, enroll_request_label, as_bytes(request))).ok());
    // The second round shows that a failed opening does not end the enrollment; otherwise the
    // error would become "no enrollment in progress".
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(sync_add_device_poll(a.runtime, a.args).error(), "enrollment message failed to authenticate");
    }
    // A request that did not authenticate does not count as opened, so there is nothing to grant.
    EXPECT_EQ(sync_add_device_grant(a.runtime, a.device, a.args).error(), "no enrollment request to approve");
}

// Drives B's join with a sleeper that lets A poll and approve on the same thread, after the
// given number of waits.
struct ApproveDuringWait {
    // Acts once, in wait number `after`, counted by b.sleeps, which must start at zero. `extra`
    // runs between poll and grant, while the request is open but not approved. The sleeper
    // outlives this call, so `after` and `extra` are captured by value; both devices must outlive
    // the join.
    static void arm(SimDevice& a, SimDevice& b, int after, std::function<void()> extra = {}) {
        b.device.sleep = [&a, &b, after, extra](std::chrono::milliseconds d) {
            ++b.sleeps;
            b.slept += d;
            if (b.sleeps != after) return;
            auto polled = sync_add_device_poll(a.runtime, a.args);
            // A failed assertion here returns from the sleeper alone; the join goes on waiting
            // without a grant and then fails in the test.
            ASSERT_TRUE(polled.ok()) << polled.error();
            ASSERT_TRUE(polled->has_value());
            if (extra) extra();
            auto granted = sync_add_device_grant(a.runtime, a.device, a.args);
            ASSERT_TRUE(granted.ok()) << granted.error();
        };
    }
};

TEST_F(Pairing, PollAfterOpeningAsksNothingAndGrantCanBeRepeated) {
    auto code = sync_add_device_begin(a.runtime, a.device, a.args);
    ASSERT_TRUE(code.ok());
    // Filled at the end of the sleeper and checked after the join, so a sleeper that stopped early
    // is noticed.
    std::optional<orb::Status> second_grant;
    b.device.sleep = [&](std::chrono::milliseconds) {
        if (++b.sleeps != 1) return;
        // This poll fetches and opens the request. The next one answers from what the runtime
        // remembers, hence zero requests after the clear.
        ASSERT_TRUE(sync_add_device_poll(a.runtime, a.args).value().has_value());
        service.clear_requests();
        auto again = sync_add_device_poll(a.runtime, a.args);
        EXPECT_EQ(again.value()->name, "Laptop");
        EXPECT_EQ(service.request_count(), 0u);

        // The grant post fails once: the approval stays pending and can be repeated; the
        // repeat finds the newcomer already in the roster and does not add it twice.
        service.add_fault({"POST", "/sync/enrollments/" + code->substr(0, 4) + "/grant", 502, ""});
        EXPECT_EQ(sync_add_device_grant(a.runtime, a.device, a.args).error(), "request failed (502 Bad Gateway)");
        // B is already listed although the post failed: the grant writes the roster first and
        // posts to the enrollment second.
        EXPECT_EQ(roster_of(a).size(), 2u);
        second_grant = sync_add_device_grant(a.runtime, a.device, a.args);
    };
    ASSERT_TRUE(sync_join_with_code(b.runtime, b.device, b.args, *code).ok());
    ASSERT_TRUE(second_grant.has_value());
    EXPECT_TRUE(second_grant->ok()) << second_grant->error();
    EXPECT_EQ(roster_of(a).size(), 2u);
    EXPECT_EQ(b.sleeps, 1);
}

TEST_F(Pairing, GrantRacingAnotherRosterWrite) {
    ASSERT_TRUE(sync_roster(a.runtime, a.device, a.args).ok());  // a roster to race on
    auto code = sync_add_device_begin(a.runtime, a.device, a.args);
    ASSERT_TRUE(code.ok());
    b.device.sleep = [&](std::chrono::milliseconds) {
        if (++b.sleeps != 1) return;
        ASSERT_TRUE(sync_add_device_poll(a.runtime, a.args).value().has_value());
        service.race_blob_writes();
        // Losing the race fails this grant but keeps the opened request, so the second call can
        // approve without another poll.
        EXPECT_EQ(sync_add_device_grant(a.runtime, a.device, a.args).error(),
                  "roster changed concurrently \xE2\x80\x94 try approving again");
        auto again = sync_add_device_grant(a.runtime, a.device, a.args);
        EXPECT_TRUE(again.ok()) << again.error();
    };
    ASSERT_TRUE(sync_join_with_code(b.runtime, b.device, b.args, *code).ok());
    // Read with B's key, so this also shows that the key B received opens the roster.
    EXPECT_EQ(roster_of(b).size(), 2u);
}

TEST_F(Pairing, GrantFromADeviceWithoutADeviceKey) {
    // A already lists another device; A itself has no device key.
    SyncApiClient c = sync_api_client(a.args.api_base, a.args.device_token);
    const SyncKeys k = derive_sync_keys(notebook_key_of(a));
    ASSERT_TRUE(store_roster(c, k.content_key, k.path_key, {RosterEntry{"Phone", "kp", 1, std::nullopt}}, 0).ok());
    // Done after SetUp enabled A, so A keeps its notebook key and can still seal a grant.
    ASSERT_TRUE(a.store->remove(kKeyService, kDeviceSecretAccount).ok());

    auto code = sync_add_device_begin(a.runtime, a.device, a.args);
    ASSERT_TRUE(code.ok());
    ApproveDuringWait::arm(a, b, 2);
    ASSERT_TRUE(sync_join_with_code(b.runtime, b.device, b.args, *code).ok());
    auto roster = roster_of(b);
    // Phone and the newcomer. A is not added, having no device key to list, and Phone's entry must
    // come through unchanged.
    ASSERT_EQ(roster.size(), 2u);
    EXPECT_EQ(roster[0], (RosterEntry{"Phone", "kp", 1, std::nullopt}));
    EXPECT_EQ(roster[1].pubkey, b.pubkey());
    EXPECT_EQ(b.sleeps, 2);
    // The join waits 3000 ms before each look for the grant; approval in the second wait gives 2 x
    // 3000 = 6000.
    EXPECT_EQ(b.slept, std::chrono::milliseconds(6000));
}

TEST_F(Pairing, JoinSendsTheNameAsGivenAndKeepsTheCursor) {
    // State left from earlier use of this device. The join must keep the cursor, clear
    // first_sync_done and set recovery_acked.
    SyncState earlier;
    earlier.cursor = 99;
    earlier.first_sync_done = true;
    ASSERT_TRUE(save_state(b.state_file(), earlier).ok());
    b.args.device_name = "";

    auto code = sync_add_device_begin(a.runtime, a.device, a.args);
    ASSERT_TRUE(code.ok());
    std::string typed = code_from_typed(*code);  // without dashes, lower case
    for (char& ch : typed) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // By the time this runs the request is open, so the extra poll returns the same request, with
    // its empty name intact.
    ApproveDuringWait::arm(a, b, 1, [&] {
        auto polled = sync_add_device_poll(a.runtime, a.args);
        EXPECT_EQ(polled.value()->name, "");
    });
    ASSERT_TRUE(sync_join_with_code(b.runtime, b.device, b.args, typed).ok());
    const SyncState after = load_state(b.state_file());
    EXPECT_EQ(after.cursor, 99u);
    EXPECT_FALSE(after.first_sync_done);
    EXPECT_TRUE(after.recovery_acked);
    EXPECT_EQ(roster_of(a)[1].name, "");
}

TEST_F(Pairing, JoinRefusals) {
    // Drops the requests made while A was enabled, so the counts below belong to the joins alone.
    service.clear_requests();
    EXPECT_EQ(sync_join_with_code(a.runtime, a.device, a.args, "2222-3333-4444-5555").error(),
              "sync is already enabled on this device");
    EXPECT_EQ(service.request_count(), 0u);

    // Two groups instead of four: the shape of the code is checked before anything is sent.
    EXPECT_EQ(sync_join_with_code(b.runtime, b.device, b.args, "2222-3333").error(),
              "that doesn't look like a device code");
    EXPECT_EQ(service.request_count(), 0u);

    // Well formed but unknown, so it takes one request to find out. B's store stays empty, so a
    // refused join leaves no key behind.
    EXPECT_EQ(sync_join_with_code(b.runtime, b.device, b.args, "2222-3333-4444-5555").error(),
              "code not found or expired \xE2\x80\x94 mint a fresh one on your other device");
    EXPECT_EQ(service.request_count(), 1u);
    EXPECT_EQ(b.store->size(), 0u);
}

TEST_F(Pairing, JoinTimesOutAfterTwoHundredWaits) {
    HandApprover approver(service, a);
    // Cleared after the approver announced its enrollment, leaving just the join's own traffic to
    // count.
    service.clear_requests();
    auto joined = sync_join_with_code(b.runtime, b.device, b.args, approver.code());
    EXPECT_EQ(joined.error(), "approval timed out \xE2\x80\x94 try again with a fresh code");
    EXPECT_EQ(b.sleeps, 200);
    // 200 waits of 3000 ms, ten minutes in all. Each wait is followed by one look for the grant,
    // while the request itself is posted once.
    EXPECT_EQ(b.slept, std::chrono::milliseconds(600000));
    EXPECT_EQ(count_requests(service, "GET", "/sync/enrollments/" + approver.handle + "/grant"), 200u);
    EXPECT_EQ(count_requests(service, "POST", "/sync/enrollments/" + approver.handle + "/request"), 1u);
    EXPECT_EQ(b.store->size(), 0u);
    EXPECT_FALSE(std::filesystem::exists(b.state_file()));
}

TEST_F(Pairing, BadGrants) {
    struct Case {
        std::string plaintext;
        std::string error;
    };
    // Keys of 31 and 33 bytes, one either side of the 32 required, are refused by length. "AAA"
    // fails earlier, in Base64 decoding, because its length is not a multiple of four, and the
    // decoder's message is passed on.
    const std::vector<Case> cases = {
        {R"({"nk":")" + base64_encode(Bytes(31, 1)) + R"(","roster":[]})", "bad notebook key in grant"},
        {R"({"nk":")" + base64_encode(Bytes(33, 1)) + R"(","roster":[]})", "bad notebook key in grant"},
        {R"({"nk":"AAA","roster":[]})", "Invalid padding"},
    };
    for (const Case& c : cases) {
        HandApprover approver(service, a);
        // B is reused for every case, and the sleeper grants only when the count reaches 1.
        b.sleeps = 0;
        b.device.sleep = [&](std::chrono::milliseconds) {
            if (++b.sleeps == 1) approver.grant(c.plaintext);
        };
        EXPECT_EQ(sync_join_with_code(b.runtime, b.device, b.args, approver.code()).error(), c.error);
        // The grant is checked in full before anything is stored.
        EXPECT_EQ(b.store->size(), 0u);
    }

    // A grant half without a ciphertext is no grant yet; a failing request ends the wait.
    HandApprover approver(service, a);
    b.sleeps = 0;
    // Replaces the loop's sleeper, which refers to an approver that no longer exists.
    b.device.sleep = [&](std::chrono::milliseconds) { ++b.sleeps; };
    service.add_fault({"GET", "/sync/enrollments/" + approver.handle + "/grant", 200, R"({"salt":null})", {}, 0, 2});
    service.add_fault({"GET", "/sync/enrollments/" + approver.handle + "/grant", 500, R"({"error":"gone"})", {}, 0, 1});
    EXPECT_EQ(sync_join_with_code(b.runtime, b.device, b.args, approver.code()).error(),
              "gone (500 Internal Server Error)");
    // A wait precedes each request: two answers without a ciphertext, then the 500, make three.
    // The error text comes from that reply's body.
    EXPECT_EQ(b.sleeps, 3);
    EXPECT_EQ(b.store->size(), 0u);
}
