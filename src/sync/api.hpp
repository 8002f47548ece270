// The client of the sync service: one operation per request of the service's HTTP interface.
//
// A client belongs to one command (or one sync run): it is made at the start, used for every
// request of that command one after another, and dropped at the end. It keeps nothing between
// requests but its kept-alive connections, never retries and never logs anything (the bearer
// token is a secret).
//
// Every request carries "Authorization: Bearer <token>", also when the token is empty. A token
// holding a control character is refused before anything is sent ("builder error …"). Blob
// ids are checked to be 64 lowercase hexadecimal digits before they go into a path.
//
// Connections give up when no connection is made within 30 s, or when less than 1 byte per
// second arrives for 120 s. Answer bodies have a size bound (below); redirects from an https
// address stay on https.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"
#include "sync/bytes.hpp"
#include "sync/records.hpp"

namespace orb::sync {

inline constexpr long kConnectTimeoutSeconds = 30;
inline constexpr long kLowSpeedLimitBytes = 1;
inline constexpr long kLowSpeedTimeSeconds = 120;

inline constexpr const char* kRequestFailedText = "request failed";
inline constexpr const char* kMissingRevHeaderText = "missing X-Rev header";
inline constexpr const char* kMissingRevText = "missing rev";
inline constexpr const char* kMissingCiphertextText = "missing ciphertext";
inline constexpr const char* kBuilderErrorText = "builder error";
inline constexpr const char* kSendErrorText = "error sending request";
inline constexpr const char* kRedirectErrorText = "error following redirect";
inline constexpr const char* kBodyErrorText = "request or response body error";
inline constexpr const char* kDecodeErrorText = "error decoding response body";
inline constexpr const char* kInvalidBlobIdText = "invalid blob id";

// Answer bodies are cut off while they arrive: a blob at the largest synced file plus room for
// its envelope, a page of the change feed at a bound that holds a large page (about 100,000
// changes of some 160 bytes), any other answer (JSON, failure texts) at a small fixed bound.
inline constexpr size_t kMaxBlobAnswerBytes = 1'048'576 + 65'536;
inline constexpr size_t kMaxFeedAnswerBytes = 16 * 1'048'576;
inline constexpr size_t kMaxJsonAnswerBytes = 1'048'576;
inline constexpr const char* kBodyTooLargeText = "response body too large";

// True for the failure text of an answer body above its bound.
bool is_body_too_large(std::string_view error_text);

// The schemes a redirect may lead to from `url`: an https address never leaves https.
std::string_view redirect_protocols(std::string_view url);

// One HTTP answer, read whole.
struct HttpResponse {
    long status = 0;
    // Header lines of the final answer, in arrival order; names as sent.
    std::vector<std::pair<std::string, std::string>> headers;
    Bytes body;

    // The first header of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
    std::string_view body_text() const { return {reinterpret_cast<const char*>(body.data()), body.size()}; }
};

// The answer to a write of a blob or a tombstone.
struct StoreOutcome {
    enum class Kind { Stored, Conflict };
    Kind kind = Kind::Stored;
    // Stored: the new revision. Conflict: the revision the service holds (0 when not said).
    uint64_t rev = 0;

    static StoreOutcome stored(uint64_t r) { return {Kind::Stored, r}; }
    static StoreOutcome conflict(uint64_t r) { return {Kind::Conflict, r}; }
    bool is_stored() const { return kind == Kind::Stored; }
    bool is_conflict() const { return kind == Kind::Conflict; }
    bool operator==(const StoreOutcome&) const = default;
};

// A blob's content as the service holds it.
struct FetchedBlob {
    uint64_t rev = 0;
    Bytes bytes;
};

// One half (request or grant) of an enrollment.
struct EnrollmentRecord {
    Bytes salt;                       // empty when the answer carried none
    std::optional<Bytes> ciphertext;  // absent when the answer carried none
};

// True for exactly 64 lowercase hexadecimal digits.
bool is_valid_blob_id(std::string_view blob_id);

// The registered reason phrase of a status code; "<unknown status code>" for any other.
std::string_view reason_phrase(long status);

// Success (200-299) passes; any other status gives "<message> (<code> <reason>)", the message
// being the body's top-level string `error`, else "request failed".
Status check_response(const HttpResponse& response);

// 412 is a Conflict (with the body's non-negative integer `rev`, else 0); other failures go
// through check_response; success needs a JSON body whose `rev` is an unsigned 64-bit integer.
Result<StoreOutcome> read_store_result(const HttpResponse& response);

// The "X-Rev" header: an optional "+" and decimal digits that fit 64 bits, else
// "missing X-Rev header".
Result<uint64_t> read_rev_header(const HttpResponse& response);

class SyncApiClient {
public:
    // `api_base` loses every trailing "/"; the token is kept as given.
    SyncApiClient(std::string_view api_base, std::string token);
    ~SyncApiClient();
    SyncApiClient(SyncApiClient&&) noexcept;
    SyncApiClient& operator=(SyncApiClient&&) noexcept;
    SyncApiClient(const SyncApiClient&) = delete;
    SyncApiClient& operator=(const SyncApiClient&) = delete;

    const std::string& base_url() const { return base_url_; }
    // The status of the final answer to the last request; 0 when none came (the request failed
    // before its answer, or was never sent). A write answered with a failure was not stored.
    long last_status() const { return last_status_; }

    // GET /sync/changes?since=<cursor>
    Result<Changes> fetch_changes(uint64_t cursor);
    // GET /sync/blobs/<id>: nothing on 404.
    Result<std::optional<FetchedBlob>> fetch_blob(std::string_view blob_id);
    // PUT /sync/blobs/<id>?base_rev=<rev> with the envelope.
    Result<StoreOutcome> store_blob(std::string_view blob_id, uint64_t base_rev, std::span<const uint8_t> envelope);
    // PUT /sync/blobs/<id>?base_rev=<rev>&deleted=1 without a body.
    Result<StoreOutcome> store_tombstone(std::string_view blob_id, uint64_t base_rev);
    // GET /sync/recovery: nothing on 404, else the decoded `ciphertext`.
    Result<std::optional<Bytes>> fetch_recovery_escrow();
    // PUT /sync/recovery {"ciphertext"}
    Status store_recovery_escrow(std::span<const uint8_t> escrow);
    // PUT /sync/device-key {"pubkey"}
    Status register_device_key(std::span<const uint8_t> public_key);
    // POST /sync/enrollments {"handle","salt"}
    Status create_enrollment(std::string_view handle, std::span<const uint8_t> salt);
    // GET /sync/enrollments/<handle>/request
    Result<std::optional<EnrollmentRecord>> fetch_enrollment_request(std::string_view handle);
    // GET /sync/enrollments/<handle>/grant
    Result<std::optional<EnrollmentRecord>> fetch_enrollment_grant(std::string_view handle);
    // POST /sync/enrollments/<handle>/<kind> {"ciphertext"}; kind is "request" or "grant".
    Status post_enrollment_message(std::string_view handle, std::string_view kind, std::span<const uint8_t> message);
    // The shared reader of the two enrollment GETs; `path` begins with "/sync/enrollments/".
    Result<std::optional<EnrollmentRecord>> fetch_enrollment_record(std::string_view path);

    // One request: base_url + path_and_query. `content_type` is set only with a body.
    // Transport failures give the texts above; any status is a response. An answer body
    // above `max_body` bytes ends the request with kBodyTooLargeText and the bound.
    Result<HttpResponse> send(std::string_view method, std::string_view path_and_query,
                              std::optional<std::span<const uint8_t>> body = std::nullopt,
                              std::string_view content_type = {}, size_t max_body = kMaxJsonAnswerBytes);

private:
    struct Handle;
    std::string base_url_;
    std::string token_;
    std::unique_ptr<Handle> handle_;
    long last_status_ = 0;
};

// A new client for one command; cannot fail.
SyncApiClient sync_api_client(std::string_view api_base, std::string token);

}  // namespace orb::sync
