// The sync service client against the fake sync service.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sync/api.hpp"
#include "sync/bytes.hpp"
#include "sync_service.hpp"

using namespace orb::sync;
using orb::fakes::FakeSyncService;

namespace {

// Blob ids are 64 lowercase hex digits; the client refuses other forms before sending anything.
const std::string kBlob(64, 'a');
const std::string kBlob2(64, 'b');

// Gives each test its own fake service with one registered device. "tok-a" is that device's token
// and the default of client(), and the tests rely on its device id being 1.
class SyncApiTest : public ::testing::Test {
protected:
    SyncApiTest() { service.add_device("tok-a"); }

    SyncApiClient client(std::string token = "tok-a") { return sync_api_client(service.base_url(), std::move(token)); }
    // Puts one answer in place of the service's own for the next request that matches. The path
    // also matches as a prefix: "/sync/blobs/" covers a request for a particular blob. Call it
    // right before the request it is meant for, since one call serves one request.
    void force(std::string method, std::string path, int status, std::string body,
               std::vector<std::pair<std::string, std::string>> headers = {}) {
        service.add_fault({std::move(method), std::move(path), status, std::move(body), std::move(headers), 0, 1});
    }

    FakeSyncService service;
};

TEST_F(SyncApiTest, BaseLosesTrailingSlashesAndEveryRequestCarriesTheBearer) {
    auto c = sync_api_client(service.base_url() + "//", "tok-a");
    EXPECT_EQ(c.base_url(), service.base_url());
    ASSERT_TRUE(c.fetch_changes(0).ok());
    // An empty token is still sent, as "Bearer " with nothing after it, so the refusal comes from
    // the service and not from the client. The error joins the service's own message with the
    // status.
    auto empty = sync_api_client(service.base_url(), "");
    auto r = empty.fetch_changes(0);
    EXPECT_EQ(r.error(), "unknown device token (401 Unauthorized)");
    auto log = service.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].target, "/sync/changes?since=0");
    EXPECT_EQ(log[0].authorization, "Bearer tok-a");
    EXPECT_EQ(log[0].content_type, std::nullopt);
    EXPECT_EQ(log[1].authorization, "Bearer ");
}

TEST_F(SyncApiTest, BlobRoundTripWithRevisionsAndTombstones) {
    auto c = client();
    const Bytes body = to_bytes("sealed bytes");
    auto none = c.fetch_blob(kBlob);
    ASSERT_TRUE(none.ok());
    // A blob that doesn't exist is a success without a value, which lets callers tell it from a
    // failed request.
    EXPECT_FALSE(none->has_value());

    auto stored = c.store_blob(kBlob, 0, body);
    ASSERT_TRUE(stored.ok()) << stored.error();
    // A write names the revision it replaces, with 0 for a blob that isn't there yet. The first
    // write therefore gives revision 1.
    EXPECT_EQ(*stored, StoreOutcome::stored(1));
    auto stale = c.store_blob(kBlob, 0, body);
    // The blob is at revision 1 by now, so naming 0 again is refused. The conflict is a normal
    // outcome, not an error, and carries the current revision for the caller to retry with.
    EXPECT_EQ(*stale, StoreOutcome::conflict(1));

    auto got = c.fetch_blob(kBlob);
    ASSERT_TRUE(got.ok() && got->has_value());
    EXPECT_EQ((*got)->rev, 1u);
    EXPECT_EQ((*got)->bytes, body);

    auto tomb = c.store_tombstone(kBlob, 1);
    // A deletion is a write like the others: it names revision 1 and produces revision 2.
    EXPECT_EQ(*tomb, StoreOutcome::stored(2));
    auto gone = c.fetch_blob(kBlob);
    ASSERT_TRUE(gone.ok());
    EXPECT_FALSE(gone->has_value());
    // The tombstone keeps its revision: a later write must name it.
    EXPECT_EQ(*c.store_blob(kBlob, 0, body), StoreOutcome::conflict(2));
    EXPECT_EQ(*c.store_blob(kBlob, 2, body), StoreOutcome::stored(3));

    auto log = service.requests();
    // The log holds every request in order: 0 the first fetch, 1 the first store, 2 the stale
    // store, 3 the second fetch and 4 the tombstone, which is sent without a body.
    EXPECT_EQ(log[1].target, "/sync/blobs/" + kBlob + "?base_rev=0");
    EXPECT_EQ(log[1].content_type, "application/octet-stream");
    EXPECT_EQ(log[4].target, "/sync/blobs/" + kBlob + "?base_rev=1&deleted=1");
    EXPECT_EQ(log[4].content_type, std::nullopt);
    EXPECT_EQ(log[4].body_size, 0u);
}

// The fake keeps contents in large chunks: blobs written across several chunks, rewritten,
// and one larger than a chunk's rest all read back as written.
TEST_F(SyncApiTest, FakeKeepsEveryContentAcrossItsChunks) {
    auto c = client();
    std::vector<std::pair<std::string, Bytes>> written;
    for (int i = 0; i < 40; ++i) {
        // Room for 64 hex digits and the terminating null.
        char id[65];
        std::snprintf(id, sizeof id, "%064x", i);
        // Each blob has its own length and its own fill byte (blob 5 is 1,000,005 bytes of value
        // 5), so a content read from the wrong place or cut at the wrong length shows up.
        Bytes body(1'000'000 + static_cast<size_t>(i), static_cast<uint8_t>(i));
        ASSERT_EQ(*c.store_blob(id, 0, body), StoreOutcome::stored(1));
        written.emplace_back(id, std::move(body));
    }
    const Bytes again = to_bytes("rewritten");
    ASSERT_EQ(*c.store_blob(written[0].first, 1, again), StoreOutcome::stored(2));
    // The expected content changes along with the stored one, so the loop below checks the short
    // rewrite and also that it left its neighbours intact.
    written[0].second = again;
    for (const auto& [id, body] : written) {
        auto got = c.fetch_blob(id);
        ASSERT_TRUE(got.ok() && got->has_value()) << id;
        EXPECT_EQ((*got)->bytes, body) << id;
        EXPECT_EQ(service.blob(id)->bytes.size(), body.size());
    }
}

// The fake writes its feed pages out by hand: each page is the dump of the JSON value the
// feed stands for (members in key order), across pages, deletions, devices and a last page.
TEST_F(SyncApiTest, FakeFeedPagesAreTheDumpOfTheirValue) {
    service.set_page_size(3);
    const int64_t other = service.add_device("tok-b");
    // Five writes over four ids, since kBlob is written twice. A blob stands in the feed once,
    // under its latest sequence number: with the tombstone below as the sixth write, the order
    // becomes c (3), d (4), kBlob (5), kBlob2 (6).
    const std::vector<std::pair<std::string, int64_t>> writes = {
        {kBlob, 0}, {kBlob2, other}, {std::string(64, 'c'), other}, {std::string(64, 'd'), 0}, {kBlob, other}};
    for (const auto& [id, device] : writes) service.put_blob(id, "content of " + id, device);
    ASSERT_EQ(*client().store_tombstone(kBlob2, 1), StoreOutcome::stored(2));

    // The feed as a JSON value, from what the service holds.
    std::vector<std::pair<uint64_t, std::string>> by_seq;
    for (const auto& [id, blob] : service.blobs()) by_seq.emplace_back(blob.seq, id);
    // The feed runs by sequence number, not by id.
    std::sort(by_seq.begin(), by_seq.end());
    // These starting points give a full page with more to come (0), exactly a full page (3), a
    // partly filled one (4 leaves 3 out of reach and ends after two or fewer more), and empty ones
    // at and beyond the last change (6, 99).
    for (const uint64_t since : {uint64_t{0}, uint64_t{3}, uint64_t{4}, uint64_t{6}, uint64_t{99}}) {
        nlohmann::json changes = nlohmann::json::array();
        bool more = false;
        for (const auto& [seq, id] : by_seq) {
            if (seq <= since) continue;
            // Set only when a further change exists after a full page. A feed that ends exactly at
            // the third change has `more` false.
            if (changes.size() == 3) {
                more = true;
                break;
            }
            const auto blob = *service.blob(id);
            changes.push_back({{"blob_id", id}, {"rev", blob.rev}, {"seq", seq}, {"size", blob.bytes.size()},
                               {"deleted", blob.deleted}, {"device_id", blob.device_id}});
        }
        // nlohmann::json keeps object members sorted by key, so the order they are written in here
        // doesn't affect the dump. This device_id is the one asking, while the device_id inside a
        // change is the one that wrote it.
        const nlohmann::json page{
            {"seq", service.head_seq()}, {"more", more}, {"device_id", 1}, {"changes", changes}};
        // Handed straight to the service without a client, so the raw body can be compared byte
        // for byte. Path, query and headers must be filled in by hand, as no HTTP parsing happens
        // here.
        orb::fakes::FakeSyncService::Request request;
        request.method = "GET";
        request.target = "/sync/changes?since=" + std::to_string(since);
        request.path = "/sync/changes";
        request.query["since"] = std::to_string(since);
        request.headers["authorization"] = "Bearer tok-a";
        const auto answer = service.handle(request);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, page.dump()) << "since " << since;
    }
}

TEST_F(SyncApiTest, AFeedPageOfTenThousandChangesIsRead) {
    // About 1.6 MB of JSON: above the bound of the other JSON answers.
    constexpr size_t kChanges = 10'000;
    service.set_page_size(kChanges);
    char id[65];
    for (size_t i = 0; i < kChanges; ++i) {
        std::snprintf(id, sizeof id, "%064zx", i);
        service.put_blob(id, "x", 1);
    }
    auto page = client().fetch_changes(0);
    ASSERT_TRUE(page.ok()) << page.error();
    EXPECT_EQ(page->changes.size(), kChanges);
    EXPECT_FALSE(page->more);
    EXPECT_EQ(page->changes.back().seq, kChanges);
}

TEST_F(SyncApiTest, ChangeFeedPagesCarryTheRequestingDevice) {
    // Three changes at two per page: the first page holds 1 and 2 with `more` set, the second only
    // 3.
    service.set_page_size(2);
    const int64_t other = service.add_device("tok-b");
    service.put_blob(kBlob, "x", other);
    service.put_blob(kBlob2, "y", other);
    service.put_blob(std::string(64, 'c'), "z", other);
    auto c = client();
    auto page = c.fetch_changes(0);
    ASSERT_TRUE(page.ok()) << page.error();
    EXPECT_TRUE(page->more);
    EXPECT_EQ(page->device_id, 1);
    ASSERT_EQ(page->changes.size(), 2u);
    EXPECT_EQ(page->changes[0].device_id, other);
    // A reader goes on from the last sequence number it got. `since` is exclusive, so that change
    // isn't sent twice.
    auto next = c.fetch_changes(page->changes.back().seq);
    ASSERT_TRUE(next.ok());
    EXPECT_FALSE(next->more);
    ASSERT_EQ(next->changes.size(), 1u);
    EXPECT_EQ(next->changes[0].seq, 3u);
}

TEST_F(SyncApiTest, CheckResponseTexts) {
    struct Case {
        int status;
        std::string body;
        std::string text;
    };
    // The message is the body's "error" member if that is a string, even an empty one, which
    // leaves just the space and the status. A missing body, other JSON or a member of another type
    // falls back to "request failed". A status with no standard name still gets a text.
    const std::vector<Case> cases = {
        {404, "", "request failed (404 Not Found)"},
        {403, R"({"error":"no access"})", "no access (403 Forbidden)"},
        {403, R"({"error":5})", "request failed (403 Forbidden)"},
        {403, R"({"error":""})", " (403 Forbidden)"},
        {599, "<html>", "request failed (599 <unknown status code>)"},
        {500, R"(["error"])", "request failed (500 Internal Server Error)"},
    };
    auto c = client();
    for (const auto& k : cases) {
        force("GET", "/sync/changes", k.status, k.body);
        auto r = c.fetch_changes(0);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), k.text) << k.status << " " << k.body;
    }
    // With a success status, a body that isn't JSON and JSON without the needed members give the
    // same error.
    force("GET", "/sync/changes", 200, "not json");
    EXPECT_EQ(c.fetch_changes(0).error(), "error decoding response body");
    force("GET", "/sync/changes", 200, R"({"seq":1})");
    EXPECT_EQ(c.fetch_changes(0).error(), "error decoding response body");
}

TEST_F(SyncApiTest, StoreResultReading) {
    struct Case {
        int status;
        std::string body;
        std::optional<StoreOutcome> outcome;
        std::string error;
    };
    // A 412 always reads as a conflict, and a revision that is missing, negative, fractional or a
    // string becomes 0. A 200 is stricter: without a usable revision the store counts as failed.
    // 18446744073709551615 is the largest 64-bit value; one more no longer fits and is treated as
    // missing.
    const std::vector<Case> cases = {
        {412, R"({"rev":7})", StoreOutcome::conflict(7), ""},
        {412, "", StoreOutcome::conflict(0), ""},
        {412, "<oops>", StoreOutcome::conflict(0), ""},
        {412, R"({"rev":-1})", StoreOutcome::conflict(0), ""},
        {412, R"({"rev":7.5})", StoreOutcome::conflict(0), ""},
        {412, R"({"rev":"7"})", StoreOutcome::conflict(0), ""},
        {200, R"({"rev":"7"})", std::nullopt, "missing rev"},
        {200, R"({"rev":18446744073709551615})", StoreOutcome::stored(18446744073709551615ull), ""},
        {200, R"({"rev":18446744073709551616})", std::nullopt, "missing rev"},
        {200, "", std::nullopt, "error decoding response body"},
        {503, R"({"error":"busy"})", std::nullopt, "busy (503 Service Unavailable)"},
    };
    auto c = client();
    for (const auto& k : cases) {
        force("PUT", "/sync/blobs/", k.status, k.body);
        auto r = c.store_blob(kBlob, 0, to_bytes("x"));
        if (k.outcome) {
            ASSERT_TRUE(r.ok()) << k.body << ": " << r.error();
            EXPECT_EQ(*r, *k.outcome) << k.body;
        } else {
            ASSERT_FALSE(r.ok()) << k.body;
            EXPECT_EQ(r.error(), k.error) << k.body;
        }
    }
}

TEST_F(SyncApiTest, RevisionHeaderRule) {
    service.put_blob(kBlob, "content");
    struct Case {
        std::optional<std::string> value;
        std::optional<uint64_t> rev;
    };
    // Accepted are decimal digits with an optional leading plus, up to the largest 64-bit value. A
    // trailing space, a minus, a lone plus, an empty text or a larger number is handled like an
    // absent header.
    const std::vector<Case> cases = {
        {"12", 12}, {"+12", 12}, {"12 ", std::nullopt}, {"-12", std::nullopt}, {"+", std::nullopt},
        {"", std::nullopt}, {"123456789012345678901", std::nullopt}, {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt}, {std::nullopt, std::nullopt},
    };
    auto c = client();
    for (const auto& k : cases) {
        if (k.value) {
            service.set_xrev_override(k.value);
        } else {
            service.set_xrev_override(std::nullopt);
            // Nothing switches this back off, so the case without a value has to stay last in the
            // list.
            service.set_omit_xrev(true);
        }
        auto r = c.fetch_blob(kBlob);
        if (k.rev) {
            ASSERT_TRUE(r.ok()) << *k.value << ": " << r.error();
            EXPECT_EQ((*r)->rev, *k.rev);
        } else {
            ASSERT_FALSE(r.ok()) << k.value.value_or("(none)");
            EXPECT_EQ(r.error(), "missing X-Rev header");
        }
    }
    // The header's name is matched without regard to case; the first one counts.
    service.set_omit_xrev(true);
    service.set_xrev_override(std::nullopt);
    force("GET", "/sync/blobs/", 200, "b", {{"x-rev", "5"}, {"X-REV", "6"}});
    auto r = c.fetch_blob(kBlob);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)->rev, 5u);
}

TEST_F(SyncApiTest, UnsafeInputSendsNoRequest) {
    auto c = client();
    // One digit short, upper case, path characters, a letter beyond f, and empty. The third is
    // padded to exactly 64 characters, so a length check alone would let it through into the URL.
    for (const std::string& id : {std::string(63, 'a'), std::string(64, 'A'), std::string(60, 'a') + "/../",
                                  std::string(64, 'g'), std::string()}) {
        EXPECT_EQ(c.fetch_blob(id).error(), "invalid blob id");
        EXPECT_EQ(c.store_blob(id, 0, to_bytes("x")).error(), "invalid blob id");
        EXPECT_EQ(c.store_tombstone(id, 0).error(), "invalid blob id");
    }
    // Control characters can't stand in a header value; a newline, for one, would begin a header
    // of its own. The failure comes while the request is being built, and its text names the URL
    // but not the token.
    for (const std::string& token : {std::string("tok\nX-Evil: 1"), std::string("tok\r"), std::string("a\tb"),
                                     std::string("a\x7f")}) {
        auto bad = sync_api_client(service.base_url(), token);
        auto r = bad.fetch_changes(0);
        EXPECT_EQ(r.error(), "builder error for url (" + service.base_url() + "/sync/changes?since=0)");
    }
    // Counts over both loops: all of the refusals above happened before anything was sent.
    EXPECT_EQ(service.request_count(), 0u);
}

TEST_F(SyncApiTest, TransportTexts) {
    // A base that can't be parsed leaves no URL to name in the error. The ftp one parses, so its
    // error can name it, but its scheme isn't one the client sends to.
    auto nowhere = sync_api_client("not a url", "t");
    EXPECT_EQ(nowhere.fetch_changes(0).error(), "builder error");
    auto ftp = sync_api_client("ftp://127.0.0.1", "t");
    EXPECT_EQ(ftp.fetch_changes(0).error(), "builder error for url (ftp://127.0.0.1/sync/changes?since=0)");

    // The redirect leads back to the same request, so following it never reaches an answer and the
    // client has to give up by itself.
    force("GET", "/sync/changes", 302, "", {{"Location", "/sync/changes?since=0"}});
    service.add_fault({"GET", "/sync/changes", 302, "", {{"Location", "/sync/changes?since=0"}}, 0, -1});
    auto c = client();
    EXPECT_EQ(c.fetch_changes(0).error(),
              "error following redirect for url (" + service.base_url() + "/sync/changes?since=0)");
    // Takes away the standing redirect, so that the next error can only come from the closed
    // service.
    service.clear_faults();

    // Copied while the service is still up, for the text expected after close.
    const std::string url = service.base_url();
    service.close();
    EXPECT_EQ(c.fetch_changes(0).error(), "error sending request for url (" + url + "/sync/changes?since=0)");
}

TEST_F(SyncApiTest, RecoveryAndDeviceKey) {
    auto c = client();
    auto none = c.fetch_recovery_escrow();
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
    const Bytes escrow = {1, 2, 3, 4, 5};
    ASSERT_TRUE(c.store_recovery_escrow(escrow).ok());
    // The service holds the escrow as base64 text; the client encodes on the way out and decodes
    // on the way back.
    EXPECT_EQ(service.recovery_ciphertext(), base64_encode(escrow));
    auto back = c.fetch_recovery_escrow();
    ASSERT_TRUE(back.ok() && back->has_value());
    EXPECT_EQ(**back, escrow);

    // An answer without a ciphertext is an error, unlike the case above where no escrow was
    // stored.
    force("GET", "/sync/recovery", 200, R"({"ciphertext":null})");
    EXPECT_EQ(c.fetch_recovery_escrow().error(), "missing ciphertext");
    // One byte encodes as "AQ==". Without the two padding characters the text is refused, not
    // decoded leniently.
    force("GET", "/sync/recovery", 200, R"({"ciphertext":"AQ"})");
    EXPECT_EQ(c.fetch_recovery_escrow().error(), "Invalid padding");

    std::array<uint8_t, 32> pub{};
    pub.fill(7);
    ASSERT_TRUE(c.register_device_key(pub).ok());
    EXPECT_EQ(service.device_key("tok-a"), base64_encode(pub));
    auto log = service.requests();
    EXPECT_EQ(log.back().content_type, "application/json");
}

TEST_F(SyncApiTest, EnrollmentRecords) {
    auto c = client();
    auto missing = c.fetch_enrollment_request("ABCD");
    ASSERT_TRUE(missing.ok());
    EXPECT_FALSE(missing->has_value());

    Bytes salt(16, 9);
    ASSERT_TRUE(c.create_enrollment("ABCD", salt).ok());
    auto req = c.fetch_enrollment_request("ABCD");
    ASSERT_TRUE(req.ok() && req->has_value()) << req.error();
    EXPECT_EQ((*req)->salt, salt);
    // Creating an enrollment stores only the salt; the ciphertext appears once a "request" message
    // is posted.
    EXPECT_FALSE((*req)->ciphertext.has_value());
    auto no_grant = c.fetch_enrollment_grant("ABCD");
    ASSERT_TRUE(no_grant.ok());
    // The enrollment exists but has no grant yet, and this too is a success without a value, so a
    // caller can keep asking.
    EXPECT_FALSE(no_grant->has_value());

    // Both messages go under one code but are kept apart by kind: the grant read below is
    // "welcome", not the request's "hello".
    ASSERT_TRUE(c.post_enrollment_message("ABCD", "request", to_bytes("hello")).ok());
    ASSERT_TRUE(c.post_enrollment_message("ABCD", "grant", to_bytes("welcome")).ok());
    auto grant = c.fetch_enrollment_grant("ABCD");
    ASSERT_TRUE(grant.ok() && grant->has_value());
    EXPECT_EQ((*grant)->ciphertext, to_bytes("welcome"));

    struct Case {
        std::string body;
        size_t salt_size;
        bool has_ciphertext;
        std::string error;
    };
    // A salt that is missing or not a string reads as empty, without an error. An empty ciphertext
    // still counts as present. Sixteen bytes encode to 24 characters ending in "==", so cutting at
    // 22 removes just the padding, which is an error.
    const std::vector<Case> cases = {
        {"{}", 0, false, ""},
        {R"({"salt":"","ciphertext":""})", 0, true, ""},
        {R"({"salt":5})", 0, false, ""},
        {R"({"salt":")" + base64_encode(salt).substr(0, 22) + R"("})", 0, false, "Invalid padding"},
        {"nope", 0, false, "error decoding response body"},
    };
    for (const auto& k : cases) {
        force("GET", "/sync/enrollments/", 200, k.body);
        auto r = c.fetch_enrollment_request("ABCD");
        if (!k.error.empty()) {
            EXPECT_EQ(r.error(), k.error) << k.body;
            continue;
        }
        ASSERT_TRUE(r.ok() && r->has_value()) << k.body;
        EXPECT_EQ((*r)->salt.size(), k.salt_size);
        EXPECT_EQ((*r)->ciphertext.has_value(), k.has_ciphertext);
    }
}

}  // namespace
