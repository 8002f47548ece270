// A fake of the sync service for tests and benchmarks: HTTP/1.1 with kept-alive connections on
// 127.0.0.1 (an ephemeral port unless one is asked for), one thread per connection.
//
// It speaks the service's wire format: devices by bearer token (an unknown token is 401),
// blobs with revisions (a write must name the revision the service holds, else 412 with
// {"rev"}), tombstones that answer 404 but keep their revision, the change feed in pages of
// `page_size` (one entry per blob, at the sequence number of its latest write; or, with
// `Feed::EveryChange`, one entry per write), the recovery escrow, device keys and enrollments.
// Revisions count per blob by one, or by one counter for all blobs, or per blob in steps of
// two (`Revisions`): a client may assume nothing of them but that a blob's next is higher.
//
// Fault switches: a forced answer for matching requests (any status, body and headers, after
// letting `skip` of them through), a concurrent write by another device just before a
// matching blob write (a revision race), a missing or replaced "X-Rev", a delay before every
// answer, a feed that does not advance, a feed that never ends, an endless answer body, and a
// closed port.
//
// With `control` on (the standalone program) the same switches are reachable over HTTP under
// "/__fake/" (see fake_sync_service_main.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace orb::fakes {

class FakeSyncService {
public:
    struct Options {
        uint16_t port = 0;        // 0: an ephemeral port
        size_t page_size = 100;   // changes per feed page
        bool control = false;     // serve "/__fake/" control requests
    };

    // How revisions are numbered.
    enum class Revisions {
        PerBlob,     // each blob's writes 1, 2, 3, …
        Global,      // one counter for every blob's writes
        StepsOfTwo,  // each blob's writes 2, 4, 6, …
    };
    // What the change feed keeps.
    enum class Feed {
        Latest,       // each blob's latest write only
        EveryChange,  // every write, each as it was
    };

    // A request as it arrived.
    struct Request {
        std::string method;
        std::string target;  // path and query
        std::string path;    // without the query
        std::map<std::string, std::string> query;
        std::map<std::string, std::string> headers;  // names in lower case
        std::string body;
    };

    // What the log keeps of a request (no body).
    struct Logged {
        std::string method;
        std::string target;
        std::optional<std::string> authorization;
        std::optional<std::string> content_type;
        size_t body_size = 0;
    };

    // Answers matching requests itself instead of the service.
    struct Fault {
        std::string method;       // empty: any
        std::string path_prefix;  // compared with the path (no query)
        int status = 500;         // 0: no answer, the connection is closed
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        int skip = 0;    // matching requests let through before the fault fires
        int times = 1;   // how often it fires; -1: always
    };

    struct Blob {
        uint64_t rev = 0;
        bool deleted = false;
        std::string bytes;
        int64_t device_id = 0;
        uint64_t seq = 0;
    };

    FakeSyncService();
    explicit FakeSyncService(Options options);
    ~FakeSyncService();
    FakeSyncService(const FakeSyncService&) = delete;
    FakeSyncService& operator=(const FakeSyncService&) = delete;

    uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>"
    std::string base_url() const;

    // Registers a device; gives its id (1, 2, …). The same token again gives the same id.
    int64_t add_device(const std::string& token);

    // --- fault switches ------------------------------------------------------
    void add_fault(Fault fault);
    // Just before each of the next `times` matching blob writes (after `skip`), another
    // device writes the same blob: its revision moves on and its content becomes `content`
    // (the blob's current content when empty).
    void race_blob_writes(std::string path_prefix = "/sync/blobs/", int times = 1, int skip = 0, std::string content = {});
    void set_omit_xrev(bool omit);
    void set_xrev_override(std::optional<std::string> value);
    void set_delay_ms(int ms);
    // Every feed request is answered with the first page, as if the cursor were 0, with
    // `more` true.
    void set_stall_feed(bool stall);
    // Every feed request is answered with one change of the requesting device right after
    // the cursor, with `more` true: a feed that never ends.
    void set_endless_feed(bool endless);
    // Requests whose path begins with `path_prefix` are answered 200 (with "X-Rev: 1") by a
    // body of `bytes` zero bytes that has no length and ends with the connection; `bytes` 0
    // turns it off. What was sent before the client hung up is counted in streamed_bytes().
    void set_stream_body(std::string path_prefix, uint64_t bytes);
    uint64_t streamed_bytes() const { return streamed_bytes_.load(); }
    void set_page_size(size_t n);
    void set_revisions(Revisions scheme);
    void set_feed(Feed feed);
    void clear_faults();
    // Stops listening and closes every connection: later requests find the port closed.
    void close();
    // Waits (up to `limit`) until every connection has closed and its thread has ended; true
    // when none is left: a test whose client was killed mid-request waits here before it
    // looks at what the service holds.
    bool wait_idle(std::chrono::milliseconds limit = std::chrono::seconds(30));

    // Called for every request before it is answered (on the connection's thread).
    void set_request_hook(std::function<void(const Request&)> hook);

    // --- inspection and seeding ---------------------------------------------
    std::vector<Logged> requests() const;
    size_t request_count() const;
    void clear_requests();
    std::optional<Blob> blob(const std::string& blob_id) const;
    std::map<std::string, Blob> blobs() const;
    // Writes a blob as device `device_id` would (the next revision, a new feed entry).
    uint64_t put_blob(const std::string& blob_id, const std::string& bytes, int64_t device_id = 0);
    // Writes a tombstone over a blob the same way.
    uint64_t put_tombstone(const std::string& blob_id, int64_t device_id = 0);
    uint64_t head_seq() const;
    std::optional<std::string> recovery_ciphertext() const;  // as sent (Base64 text)
    void set_recovery_ciphertext(std::optional<std::string> text);
    std::optional<std::string> device_key(const std::string& token) const;  // Base64 text
    struct Enrollment {
        std::string salt;
        std::optional<std::string> request;
        std::optional<std::string> grant;
    };
    std::optional<Enrollment> enrollment(const std::string& handle) const;
    void remove_enrollment(const std::string& handle);

    struct Response {
        int status = 200;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
    };
    // Answers one request (what a connection does with it). Public for the control layer.
    Response handle(const Request& request);

private:
    struct Device {
        int64_t id = 0;
        std::optional<std::string> pubkey;
    };
    struct Race {
        std::string path_prefix;
        int skip = 0;
        int times = 1;
        std::string content;
    };

    // A blob as the service keeps it: the content lies in `contents_`.
    struct StoredBlob {
        uint64_t rev = 0;
        bool deleted = false;
        std::string_view bytes;
        int64_t device_id = 0;
        uint64_t seq = 0;
    };
    // Blob contents, copied into large chunks that live as long as the service and are given
    // back whole when it ends (rewritten contents are not reclaimed before). Each byte then
    // costs the same whatever the number of blobs and whatever an earlier service left in the
    // process's heap, and the chunks are offered huge pages, so that storing many uploads takes
    // few page faults.
    class ContentArena {
    public:
        ContentArena() = default;
        ~ContentArena();
        ContentArena(const ContentArena&) = delete;
        ContentArena& operator=(const ContentArena&) = delete;
        std::string_view keep(std::string_view bytes);

    private:
        std::vector<std::pair<void*, size_t>> chunks_;  // as mapped
        char* next_ = nullptr;
        size_t left_ = 0;
    };

    static Blob blob_of(const StoredBlob& stored);
    void accept_loop();
    void serve_connection(int fd);
    Response answer(const Request& request, int64_t device_id);
    std::string feed_page_locked(uint64_t from, int64_t device_id) const;
    Response control(const Request& request);
    uint64_t write_blob_locked(const std::string& blob_id, std::optional<std::string_view> bytes, int64_t device_id);

    Options options_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread accept_thread_;

    mutable std::mutex mu_;
    std::vector<std::thread> connection_threads_;
    std::set<int> connection_fds_;
    std::map<std::string, Device> devices_;  // by token
    int64_t next_device_id_ = 1;
    ContentArena contents_;
    // Looked up by id on every request: hashed, so that a lookup costs the same however many
    // blobs the service holds.
    std::unordered_map<std::string, StoredBlob> blobs_;
    // One write as the feed lists it.
    struct FeedEntry {
        std::string blob_id;
        uint64_t rev = 0;
        bool deleted = false;
        int64_t device_id = 0;
        uint64_t size = 0;
    };
    std::map<uint64_t, FeedEntry> feed_;  // by seq (each blob's latest write, or every write)
    Revisions revisions_ = Revisions::PerBlob;
    Feed feed_kind_ = Feed::Latest;
    uint64_t global_rev_ = 0;
    uint64_t head_seq_ = 0;
    std::optional<std::string> recovery_;
    std::map<std::string, Enrollment> enrollments_;
    std::vector<Fault> faults_;
    std::vector<Race> races_;
    bool omit_xrev_ = false;
    std::optional<std::string> xrev_override_;
    std::atomic<int> delay_ms_{0};
    bool stall_feed_ = false;
    bool endless_feed_ = false;
    std::string stream_prefix_;
    uint64_t stream_bytes_ = 0;
    std::atomic<uint64_t> streamed_bytes_{0};
    std::vector<Logged> log_;
    std::function<void(const Request&)> hook_;
};

}  // namespace orb::fakes
