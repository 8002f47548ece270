/*
 * Talks to the sync service over HTTP with libcurl and turns its answers into typed results. Each
 * endpoint method builds a path, and a body where needed, and goes through send, which returns a
 * completed answer whatever its status. check_response, read_store_result and read_rev_header then
 * judge that answer. A 404 when fetching a blob, the recovery escrow or an enrollment record
 * becomes an empty optional, and a 412 on a store becomes a conflict, so neither is reported as an
 * error. Each client reuses one curl handle, whose options are reset for every request.
 */
#include "sync/api.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

namespace orb::sync {

namespace {

using json = nlohmann::json;

// curl's global setup is process-wide, so it runs once however many clients are built, and threads
// that arrive together wait for it to finish.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // The casts matter: tolower is undefined for negative values, which a plain char above 0x7f
    // can be.
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// A header value cannot carry control characters (CR and LF would end the header).
bool has_control_character(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        // Thanks to the unsigned cast, bytes from 0x80 up, such as UTF-8 text, don't count as
        // control characters.
        return b < 0x20 || b == 0x7f;
    });
}

// The JSON value of a body, or nothing when it is not JSON.
std::optional<json> parse_json(std::string_view text) {
    // The last argument turns exceptions off, so bad input gives a discarded value instead of a
    // throw.
    json value = json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

// A non-negative integer that fits 64 bits; fractions, negative numbers and strings are not.
std::optional<uint64_t> unsigned_field(const json& value, const char* key) {
    if (!value.is_object()) return std::nullopt;
    auto it = value.find(key);
    if (it == value.end()) return std::nullopt;
    // The parser stores non-negative integers as unsigned, so 7 is taken here. 7.0 is a float and
    // falls through, and so does 18446744073709551616, which is one too large for 64 bits and is
    // parsed as a float.
    if (it->is_number_unsigned()) return it->get<uint64_t>();
    if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
    return std::nullopt;
}

// A missing key, a null and a value of another type all give nothing, so callers can't tell them
// apart.
std::optional<std::string> string_field(const json& value, const char* key) {
    if (!value.is_object()) return std::nullopt;
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Writes compact JSON. The strict handler throws on text that isn't valid UTF-8 instead of
// replacing the bad bytes.
Bytes json_body(const nlohmann::ordered_json& value) {
    return to_bytes(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict));
}

// Target of write_body for one transfer. `over` lets send tell an answer cut off at the limit from
// other failed transfers, because curl reports the cut only as a write error.
struct BodySink {
    Bytes* body;
    size_t limit;
    bool over = false;
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    const size_t n = size * count;
    // Tested before the append, so the body never grows past the limit. With a limit of 10 and 8
    // bytes held, a chunk of 2 is taken and a chunk of 3 is refused whole.
    if (sink->body->size() + n > sink->limit) {
        sink->over = true;
        return 0;  // ends the transfer
    }
    sink->body->insert(sink->body->end(), reinterpret_cast<uint8_t*>(data), reinterpret_cast<uint8_t*>(data) + n);
    return n;
}

// Target of write_header for one transfer. last_status follows the newest status line, while the
// flag behind got_status stays set once any status line has arrived.
struct HeaderSink {
    std::vector<std::pair<std::string, std::string>>* headers;
    bool* got_status;
    long last_status = 0;
};

// curl calls this once per header line, and the data isn't null-terminated. Each path returns the
// full length, since any other number would make curl abort the transfer.
size_t write_header(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<HeaderSink*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new answer begins (after a redirect or an interim answer): drop what came before.
        sink->headers->clear();
        *sink->got_status = true;
        const auto sp = line.find(' ');
        // Takes the three characters after the first space: "HTTP/1.1 302 Found" and "HTTP/2 302"
        // both give 302. A line without a space gives 0.
        sink->last_status = sp == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
        return size * count;
    }
    // Only the line break goes; a trailing blank belongs to the value and is judged there.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    const auto colon = line.find(':');
    // The empty line that closes the headers has no colon and is skipped here.
    if (colon == std::string_view::npos) return size * count;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    // Repeated headers are all kept in order of arrival; HttpResponse::header then returns the
    // first.
    sink->headers->emplace_back(std::string(name), std::string(value));
    return size * count;
}

std::string with_url(const char* text, const std::string& url) { return std::string(text) + " for url (" + url + ")"; }

}  // namespace

// Names are compared without regard to case, because HTTP/2 sends them in lower case: "X-Rev" has
// to find "x-rev".
std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (iequals(k, name)) return v;
    }
    return std::nullopt;
}

// A prefix test, because send adds the limit in bytes after this text.
bool is_body_too_large(std::string_view error_text) { return error_text.starts_with(kBodyTooLargeText); }

std::string_view redirect_protocols(std::string_view url) {
    std::string scheme;
    for (char c : url.substr(0, url.find(':'))) scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return scheme == "https" ? "https" : "http,https";
}

// Accepts exactly 64 lower-case hex digits. Callers put the id straight into the URL path, so this
// also keeps out "/", "?" and other characters that would change the request.
bool is_valid_blob_id(std::string_view blob_id) {
    return blob_id.size() == 64 &&
           std::all_of(blob_id.begin(), blob_id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Supplies the wording for check_response's error text; a code not listed gets the placeholder at
// the end.
std::string_view reason_phrase(long status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "<unknown status code>";
    }
}

// Accepts 200 to 299. Otherwise the service's own "error" string is preferred over the general
// text: status 409 with {"error":"handle taken"} gives "handle taken (409 Conflict)". A body that
// isn't JSON or lacks that string isn't an error of its own.
Status check_response(const HttpResponse& response) {
    if (response.status >= 200 && response.status <= 299) return {};
    std::string message = kRequestFailedText;
    if (auto value = parse_json(response.body_text())) {
        if (auto text = string_field(*value, "error")) message = *text;
    }
    char code[8];
    std::snprintf(code, sizeof code, "%03ld", response.status);
    return err(message + " (" + code + " " + std::string(reason_phrase(response.status)) + ")");
}

Result<StoreOutcome> read_store_result(const HttpResponse& response) {
    // Must come before check_response, which would turn the 412 into an error. The conflict
    // carries the revision the service reports, or 0 when the body has none that can be read.
    if (response.status == 412) {
        uint64_t rev = 0;
        if (auto value = parse_json(response.body_text())) rev = unsigned_field(*value, "rev").value_or(0);
        return StoreOutcome::conflict(rev);
    }
    if (auto checked = check_response(response); !checked) return err(checked.error());
    auto value = parse_json(response.body_text());
    if (!value) return err(kDecodeErrorText);
    auto rev = unsigned_field(*value, "rev");
    // A success without a revision is still an error, because the caller would not know which
    // revision was stored.
    if (!rev) return err(kMissingRevText);
    return StoreOutcome::stored(*rev);
}

// Reads a decimal number with an optional single "+". Blanks, a minus sign, an empty value or
// overflow all give the same error as a missing header.
Result<uint64_t> read_rev_header(const HttpResponse& response) {
    auto value = response.header("X-Rev");
    if (!value) return err(kMissingRevHeaderText);
    std::string_view digits = *value;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return err(kMissingRevHeaderText);
    uint64_t rev = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return err(kMissingRevHeaderText);
        const auto d = static_cast<uint64_t>(c - '0');
        // Checks before multiplying, so the sum can't wrap. With rev at 1844674407370955161, a
        // digit 5 just reaches UINT64_MAX and passes, while for a 6 the bound drops to
        // 1844674407370955160 and the value is refused.
        if (rev > (UINT64_MAX - d) / 10) return err(kMissingRevHeaderText);
        rev = rev * 10 + d;
    }
    return rev;
}

// --- the client -------------------------------------------------------------

struct SyncApiClient::Handle {
    // Stays null when curl_easy_init fails; send checks for that, since a constructor has no
    // result to report it in.
    CURL* curl = nullptr;
    ~Handle() {
        if (curl != nullptr) curl_easy_cleanup(curl);
    }
};

SyncApiClient::SyncApiClient(std::string_view api_base, std::string token) : token_(std::move(token)) {
    while (api_base.ends_with('/')) api_base.remove_suffix(1);
    base_url_ = std::string(api_base);
    init_curl_once();
    handle_ = std::make_unique<Handle>();
    handle_->curl = curl_easy_init();
}

SyncApiClient::~SyncApiClient() {
    wipe(token_);
}
// Defaulted here, where Handle is a complete type. A moved-from client has a null handle_, which
// send answers with an error.
SyncApiClient::SyncApiClient(SyncApiClient&&) noexcept = default;
SyncApiClient& SyncApiClient::operator=(SyncApiClient&&) noexcept = default;

SyncApiClient sync_api_client(std::string_view api_base, std::string token) {
    return SyncApiClient(api_base, std::move(token));
}

// Validates the address and token, sets up the handle, runs the transfer and sorts failures into
// error texts. A 404 or 500 is a normal result here; only a transfer that did not complete is an
// error. It blocks until done and takes no lock, and a curl easy handle must not be used by two
// threads at once, so neither may a client.
Result<HttpResponse> SyncApiClient::send(std::string_view method, std::string_view path_and_query,
                                         std::optional<std::span<const uint8_t>> body,
                                         std::string_view content_type, size_t max_body) {
    // Stays 0 if this call fails, so a status from an earlier request can't be mistaken for this
    // one.
    last_status_ = 0;
    const std::string url = base_url_ + std::string(path_and_query);

    // The request must name an absolute http(s) address with a host.
    {
        CURLU* parsed = curl_url();
        // Without a scheme the address is refused: an empty base leaves just "/sync/recovery",
        // which fails here.
        const bool formed = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
        bool served = false;
        if (formed) {
            char* scheme = nullptr;
            char* host = nullptr;
            if (curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
                const std::string_view s(scheme);
                served = (s == "http" || s == "https") && host[0] != '\0';
            }
            // curl allocates both strings. They start as null, so freeing them is also right when
            // a lookup failed.
            curl_free(scheme);
            curl_free(host);
        }
        curl_url_cleanup(parsed);
        if (!formed) return err(kBuilderErrorText);
        if (!served || has_control_character(url)) return err(with_url(kBuilderErrorText, url));
    }
    // Checked before the token becomes part of a header line, where a line break would start
    // another header.
    if (has_control_character(token_)) return err(with_url(kBuilderErrorText, url));
    if (handle_ == nullptr || handle_->curl == nullptr) return err(with_url(kBuilderErrorText, url));

    CURL* curl = handle_->curl;
    // Without the reset, the method override of an earlier PUT and pointers to that call's local
    // variables would carry over into this request.
    curl_easy_reset(curl);  // keeps the live connections

    HttpResponse response;
    bool got_status = false;
    // curl only holds the addresses of these sinks, so they have to live until the transfer has
    // ended.
    HeaderSink sink{&response.headers, &got_status};
    BodySink body_sink{&response.body, max_body};

    std::string auth = "Authorization: Bearer " + token_;
    curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
    // curl_slist_append copied the text, so this copy can be wiped at once; the list's own copy
    // lasts until the list is freed.
    wipe(auth);
    std::string type_line;
    if (body) {
        type_line = "Content-Type: " + std::string(content_type);
        headers = curl_slist_append(headers, type_line.c_str());
    } else {
        // A name with nothing after the colon makes curl leave that header out. A PUT without a
        // body would otherwise get curl's default form type.
        headers = curl_slist_append(headers, "Content-Type:");  // no type without a body
    }
    // No "Expect: 100-continue" round trip before a body.
    headers = curl_slist_append(headers, "Expect:");

    static const uint8_t empty = 0;
    const std::string method_text(method);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Keeps curl from using signals, which affect the whole process and don't mix with threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    const std::string redirects(redirect_protocols(url));
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, redirects.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    // Ends a transfer that stays below this rate for the time set on the next line. No total time
    // limit is set, so a large answer may take long as long as it keeps moving.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedLimitBytes);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kLowSpeedTimeSeconds);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body_sink);
    // Refuses an answer whose announced length is too large before reading it. When no length is
    // announced, write_body enforces the same limit as data arrives.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_body));
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, write_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &sink);
    if (method_text == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else {
        // With a null data pointer curl would ask its read callback for the body, so a missing or
        // empty body points at a static byte with size 0.
        const uint8_t* data = body && !body->empty() ? body->data() : &empty;
        const auto size = static_cast<curl_off_t>(body ? body->size() : 0);
        // Bodies can be binary, so the size is given explicitly; curl would otherwise stop at the
        // first zero byte. curl doesn't copy the data, and the caller's span has to stay valid
        // until the transfer ends.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, size);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, data);
        // Changes only the method name: a PUT is sent the way a POST is.
        if (method_text != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method_text.c_str());
    }

    const CURLcode code = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    // The list is gone, so the handle must not keep pointing to it.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);

    if (code != CURLE_OK) {
        // Comes first because a cut at the limit happens after the status line and would otherwise
        // be reported as a general body error.
        if (body_sink.over || code == CURLE_FILESIZE_EXCEEDED) {
            return err(std::string(kBodyTooLargeText) + " (more than " + std::to_string(max_body) + " bytes)");
        }
        // A redirect was on its way when the request failed for its target.
        const bool redirecting = sink.last_status >= 300 && sink.last_status <= 399;
        switch (code) {
            case CURLE_TOO_MANY_REDIRECTS:
                return err(with_url(kRedirectErrorText, url));
            case CURLE_URL_MALFORMAT:
            case CURLE_UNSUPPORTED_PROTOCOL:
                // The same curl code has two causes. After a 302 to an unsupported scheme,
                // last_status is 302 and the redirect is named; with no redirect under way, the
                // request's own address is at fault.
                return err(with_url(redirecting ? kRedirectErrorText : kBuilderErrorText, url));
            default:
                // Once the answer's status line arrived, what failed was its body.
                if (got_status) return err(kBodyErrorText);
                return err(with_url(kSendErrorText, url));
        }
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    last_status_ = response.status;
    return response;
}

// Asks for the changes since `cursor` under the feed's own size limit. An answer read_changes
// can't read is reported as a decode error.
Result<Changes> SyncApiClient::fetch_changes(uint64_t cursor) {
    auto response = send("GET", "/sync/changes?since=" + std::to_string(cursor), std::nullopt, {}, kMaxFeedAnswerBytes);
    if (!response) return err(response.error());
    if (auto checked = check_response(*response); !checked) return err(checked.error());
    auto page = read_changes(response->body_text());
    if (!page) return err(kDecodeErrorText);
    return std::move(page).value();
}

Result<std::optional<FetchedBlob>> SyncApiClient::fetch_blob(std::string_view blob_id) {
    if (!is_valid_blob_id(blob_id)) return err(kInvalidBlobIdText);
    auto response = send("GET", "/sync/blobs/" + std::string(blob_id), std::nullopt, {}, kMaxBlobAnswerBytes);
    if (!response) return err(response.error());
    // A missing blob is an empty optional, not an error, and has to be caught before
    // check_response would reject the 404.
    if (response->status == 404) return std::optional<FetchedBlob>{};
    if (auto checked = check_response(*response); !checked) return err(checked.error());
    // Without a readable revision the blob is refused, even though its bytes arrived.
    auto rev = read_rev_header(*response);
    if (!rev) return err(rev.error());
    return std::optional<FetchedBlob>(FetchedBlob{*rev, std::move(response->body)});
}

// base_rev goes to the service in the query, and a 412 answer comes back as a conflict outcome. A
// malformed id fails before any request is made.
Result<StoreOutcome> SyncApiClient::store_blob(std::string_view blob_id, uint64_t base_rev,
                                               std::span<const uint8_t> envelope) {
    if (!is_valid_blob_id(blob_id)) return err(kInvalidBlobIdText);
    auto response = send("PUT", "/sync/blobs/" + std::string(blob_id) + "?base_rev=" + std::to_string(base_rev),
                         envelope, "application/octet-stream");
    if (!response) return err(response.error());
    return read_store_result(*response);
}

// Same path and result handling as store_blob, but with deleted=1 in the query and no body.
Result<StoreOutcome> SyncApiClient::store_tombstone(std::string_view blob_id, uint64_t base_rev) {
    if (!is_valid_blob_id(blob_id)) return err(kInvalidBlobIdText);
    auto response =
        send("PUT", "/sync/blobs/" + std::string(blob_id) + "?base_rev=" + std::to_string(base_rev) + "&deleted=1");
    if (!response) return err(response.error());
    return read_store_result(*response);
}

Result<std::optional<Bytes>> SyncApiClient::fetch_recovery_escrow() {
    auto response = send("GET", "/sync/recovery");
    if (!response) return err(response.error());
    if (response->status == 404) return std::optional<Bytes>{};
    if (auto checked = check_response(*response); !checked) return err(checked.error());
    auto value = parse_json(response->body_text());
    // Three faults are told apart from here on: a body that isn't JSON, JSON without a
    // "ciphertext" string, and text that isn't valid base64.
    if (!value) return err(kDecodeErrorText);
    auto text = string_field(*value, "ciphertext");
    if (!text) return err(kMissingCiphertextText);
    auto bytes = base64_decode(*text);
    if (!bytes) return err(bytes.error());
    return std::optional<Bytes>(std::move(bytes).value());
}

namespace {

// A request with a JSON body whose answer carries nothing but its status.
Status send_json(SyncApiClient& client, std::string_view method, const std::string& path,
                 const nlohmann::ordered_json& body) {
    // Held in a local because send only borrows the bytes while the transfer runs.
    const Bytes bytes = json_body(body);
    auto response = client.send(method, path, bytes, "application/json");
    if (!response) return err(response.error());
    return check_response(*response);
}

}  // namespace

Status SyncApiClient::store_recovery_escrow(std::span<const uint8_t> escrow) {
    // The nested braces become a JSON object, not an array, because the one inner pair starts with
    // a string.
    return send_json(*this, "PUT", "/sync/recovery", {{"ciphertext", base64_encode(escrow)}});
}

Status SyncApiClient::register_device_key(std::span<const uint8_t> public_key) {
    return send_json(*this, "PUT", "/sync/device-key", {{"pubkey", base64_encode(public_key)}});
}

Status SyncApiClient::create_enrollment(std::string_view handle, std::span<const uint8_t> salt) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["handle"] = std::string(handle);
    body["salt"] = base64_encode(salt);
    return send_json(*this, "POST", "/sync/enrollments", body);
}

Result<std::optional<EnrollmentRecord>> SyncApiClient::fetch_enrollment_request(std::string_view handle) {
    return fetch_enrollment_record("/sync/enrollments/" + std::string(handle) + "/request");
}

Result<std::optional<EnrollmentRecord>> SyncApiClient::fetch_enrollment_grant(std::string_view handle) {
    return fetch_enrollment_record("/sync/enrollments/" + std::string(handle) + "/grant");
}

// `kind` is the last path segment; sync_add_device_grant passes "grant".
Status SyncApiClient::post_enrollment_message(std::string_view handle, std::string_view kind,
                                              std::span<const uint8_t> message) {
    return send_json(*this, "POST", "/sync/enrollments/" + std::string(handle) + "/" + std::string(kind),
                     {{"ciphertext", base64_encode(message)}});
}

// Both fields are optional: an absent one stays unset, which sync_add_device_poll reads as "no
// request yet" for the ciphertext. A field that is present but isn't valid base64 fails the whole
// fetch.
Result<std::optional<EnrollmentRecord>> SyncApiClient::fetch_enrollment_record(std::string_view path) {
    auto response = send("GET", path);
    if (!response) return err(response.error());
    if (response->status == 404) return std::optional<EnrollmentRecord>{};
    if (auto checked = check_response(*response); !checked) return err(checked.error());
    auto value = parse_json(response->body_text());
    if (!value) return err(kDecodeErrorText);
    EnrollmentRecord record;
    if (auto salt = string_field(*value, "salt")) {
        auto bytes = base64_decode(*salt);
        if (!bytes) return err(bytes.error());
        record.salt = std::move(bytes).value();
    }
    if (auto ciphertext = string_field(*value, "ciphertext")) {
        auto bytes = base64_decode(*ciphertext);
        if (!bytes) return err(bytes.error());
        record.ciphertext = std::move(bytes).value();
    }
    return std::optional<EnrollmentRecord>(std::move(record));
}

}  // namespace orb::sync
