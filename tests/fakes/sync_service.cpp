/*
 * Serves an in-memory sync API over HTTP/1.1 on the loopback address, with switches that force
 * errors, delays and conflicts. accept_loop gives a connection its own thread running
 * serve_connection, which parses requests and passes them to handle; that logs, runs the hook,
 * then tries control requests, forced answers and the token check before answer does the API's
 * work. Blob writes go through write_blob_locked, which sets the revision and records the change
 * in the feed. mu_ guards the shared tables, and the methods that take it must not be called with
 * it held. Shutdown has to wake blocked threads before joining them.
 */
#include "sync_service.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <new>

#include <nlohmann/json.hpp>

namespace orb::fakes {

namespace {

using json = nlohmann::json;

std::string lower(std::string s) {
    // std::tolower is undefined for negative values, hence the cast to unsigned char first.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string status_line(int status) {
    switch (status) {
        case 200: return "200 OK";
        case 400: return "400 Bad Request";
        case 401: return "401 Unauthorized";
        case 403: return "403 Forbidden";
        case 404: return "404 Not Found";
        case 405: return "405 Method Not Allowed";
        case 409: return "409 Conflict";
        case 411: return "411 Length Required";
        case 412: return "412 Precondition Failed";
        case 500: return "500 Internal Server Error";
        case 503: return "503 Service Unavailable";
        // Keeps the status line well formed for any forced status: 418 becomes "418 Fake Status".
        default: return std::to_string(status) + " Fake Status";
    }
}

FakeSyncService::Response json_text_answer(int status, std::string text) {
    return {status, {{"Content-Type", "application/json"}}, std::move(text)};
}

FakeSyncService::Response json_answer(int status, const json& body) { return json_text_answer(status, body.dump()); }

FakeSyncService::Response error_answer(int status, const std::string& text) {
    return json_answer(status, json{{"error", text}});
}

// The whole text must be a decimal number that fits 64 bits. "", "-1", "12x" and an overflowing
// value all give nullopt.
std::optional<uint64_t> parse_u64(const std::string& text) {
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return std::nullopt;
    return v;
}

// send may accept only part of the data, so the loop goes on from the offset reached. MSG_NOSIGNAL
// turns a write to a closed connection into an error return instead of a SIGPIPE that would end
// the process.
bool write_all(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// compare clamps to the length of s, so a shorter s simply does not match. An empty prefix matches
// everything.
bool starts_with(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

}  // namespace

FakeSyncService::FakeSyncService() : FakeSyncService(Options{}) {}

// On failure the constructor returns early, with listen_fd_ at -1, port_ not set and no accept
// thread running.
FakeSyncService::FakeSyncService(Options options) : options_(options) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // SO_REUSEADDR lets a fixed port be bound again while connections of an earlier server linger
    // in TIME_WAIT.
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(options_.port);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
        ::close(listen_fd_);
        listen_fd_ = -1;
        return;
    }
    // With port 0 the kernel picks a free port, so the real number is read back from the socket.
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, since the loop needs the listening socket. Clients may connect even before the
    // thread runs, because the kernel queues them from listen on.
    accept_thread_ = std::thread([this] { accept_loop(); });
}

// close stops new connections and wakes the open ones; only then can the joins below finish.
FakeSyncService::~FakeSyncService() {
    close();
    std::vector<std::thread> threads;
    {
        // The threads are moved out under the lock but joined without it: serve_connection takes
        // mu_ as it ends, so joining while holding it would deadlock.
        std::lock_guard lock(mu_);
        threads.swap(connection_threads_);
    }
    for (auto& t : threads) t.join();
}

std::string FakeSyncService::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeSyncService::close() {
    // Makes repeated calls harmless: only the first goes past this line, and the destructor calls
    // close again.
    if (stopping_.exchange(true)) return;
    if (listen_fd_ >= 0) {
        ::shutdown(listen_fd_, SHUT_RDWR);
    }
    // The shutdown above wakes a blocked accept4. The descriptor is closed only after the join, so
    // the accept thread cannot use a number that has meanwhile been given to something else.
    if (accept_thread_.joinable()) accept_thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
    std::lock_guard lock(mu_);
    // Only shut down, not closed: recv then returns in the connection's thread, which closes its
    // own descriptor.
    for (int fd : connection_fds_) ::shutdown(fd, SHUT_RDWR);
}

// Waits until no connection is open and the threads that served them are joined. A kept-alive
// connection counts as open even between requests, so this gives false if a client holds one past
// the limit. The limit does not apply to the joins.
bool FakeSyncService::wait_idle(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::vector<std::thread> ended;
        {
            std::lock_guard lock(mu_);
            if (connection_fds_.empty() && connection_threads_.empty()) return true;
            // With no connection left open, each thread has only its ending left.
            if (connection_fds_.empty()) ended.swap(connection_threads_);
            else if (std::chrono::steady_clock::now() >= end) return false;
        }
        for (auto& t : ended) t.join();
        // After a join the loop checks again at once, since a new connection may have arrived;
        // otherwise it polls once a millisecond.
        if (ended.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void FakeSyncService::accept_loop() {
    while (!stopping_) {
        const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EINTR) continue;
            if (stopping_) break;
            // Errors such as running out of descriptors can persist, so the pause keeps the loop
            // from spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        // TCP_NODELAY sends small answers at once instead of holding them back to be merged with
        // later data.
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard lock(mu_);
        // Checked again under the lock, so that a connection accepted while close is under way is
        // dropped rather than served.
        if (stopping_) {
            ::close(c);
            break;
        }
        // The descriptor is entered before its thread starts, so the thread's erase at its end
        // cannot come first. Holding the lock over both steps keeps wait_idle from seeing one
        // without the other.
        connection_fds_.insert(c);
        connection_threads_.emplace_back([this, c] { serve_connection(c); });
    }
}

// Serves requests on one connection until either side ends it. Bytes read past the end of a
// request stay in buffer and begin the next one, so pipelined requests work.
void FakeSyncService::serve_connection(int fd) {
    std::string buffer;
    char chunk[65536];
    // False means the peer closed, the socket was shut down or reading failed. An interrupted read
    // returns true with nothing added, which is fine because callers test their own condition
    // again.
    auto fill = [&]() -> bool {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) return true;
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<size_t>(n));
        return true;
    };
    while (!stopping_) {
        size_t head_end;
        while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) goto done;
        }
        {
            Request request;
            const std::string head = buffer.substr(0, head_end);
            buffer.erase(0, head_end + 4);
            size_t line_end = head.find("\r\n");
            const std::string first = head.substr(0, line_end);
            const auto sp1 = first.find(' ');
            const auto sp2 = first.find(' ', sp1 + 1);
            // A request line needs two spaces, as in "GET /sync/changes?since=0 HTTP/1.1"; without
            // them the connection ends with no answer.
            if (sp1 == std::string::npos || sp2 == std::string::npos) break;
            request.method = first.substr(0, sp1);
            request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
            // With no header lines the position starts at the end, so the loop below is skipped.
            size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
            while (pos < head.size()) {
                size_t e = head.find("\r\n", pos);
                if (e == std::string::npos) e = head.size();
                const std::string line = head.substr(pos, e - pos);
                pos = e + 2;
                const auto colon = line.find(':');
                if (colon == std::string::npos) continue;
                std::string value = line.substr(colon + 1);
                while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
                // Names are stored in lower case, so the lookups here and in handle work however
                // the client spelled them.
                request.headers.emplace(lower(line.substr(0, colon)), value);
            }
            // A missing or malformed length counts as no body.
            size_t length = 0;
            if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
                length = parse_u64(it->second).value_or(0);
            }
            // Chunked bodies are not parsed, so the start of the next request could not be found;
            // the connection has to end after this answer.
            if (request.headers.count("transfer-encoding")) {
                write_all(fd, "HTTP/1.1 411 Length Required\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                break;
            }
            // A client that sent this header may hold its body back until it sees the interim
            // answer, and the read below would wait for it.
            if (auto it = request.headers.find("expect"); it != request.headers.end() && lower(it->second) == "100-continue") {
                write_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
            }
            while (buffer.size() < length) {
                if (!fill()) goto done;
            }
            request.body = buffer.substr(0, length);
            buffer.erase(0, length);

            // Splits the target at the first "?". "base_rev=3&deleted=1" gives base_rev "3" and
            // deleted "1"; a name without "=" gets an empty value. Percent escapes are left as
            // they are.
            request.path = request.target;
            if (const auto q = request.target.find('?'); q != std::string::npos) {
                request.path = request.target.substr(0, q);
                std::string query = request.target.substr(q + 1);
                size_t p = 0;
                while (p <= query.size()) {
                    size_t amp = query.find('&', p);
                    if (amp == std::string::npos) amp = query.size();
                    const std::string pair = query.substr(p, amp - p);
                    const auto eq = pair.find('=');
                    if (!pair.empty()) {
                        request.query[pair.substr(0, eq)] = eq == std::string::npos ? "" : pair.substr(eq + 1);
                    }
                    p = amp + 1;
                }
            }

            // Slept in 5 ms slices so that close need not wait out a long delay. The value is
            // rounded up to whole slices: 12 gives three of them.
            const int delay = delay_ms_.load();
            for (int waited = 0; waited < delay && !stopping_; waited += 5) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            if (stopping_) break;

            // Copied under the lock, so an answer that has begun keeps its size when the setting
            // is changed or cleared.
            uint64_t stream = 0;
            {
                std::lock_guard lock(mu_);
                if (stream_bytes_ > 0 && starts_with(request.path, stream_prefix_)) stream = stream_bytes_;
            }
            if (stream > 0) {
                // The returned response is dropped, but the hook and whatever the request changes
                // still take effect.
                handle(request);  // logged as any other request
                // No Content-Length is sent: closing the connection marks the end of the body.
                if (!write_all(fd, "HTTP/1.1 200 OK\r\nX-Rev: 1\r\nConnection: close\r\n\r\n")) break;
                const std::string zeros(65536, '\0');
                for (uint64_t sent = 0; sent < stream && !stopping_;) {
                    // The last piece may be shorter: 100000 bytes go out as 65536 and then 34464.
                    const size_t n = static_cast<size_t>(std::min<uint64_t>(zeros.size(), stream - sent));
                    if (!write_all(fd, zeros.substr(0, n))) break;
                    sent += n;
                    streamed_bytes_ += n;
                }
                break;
            }
            Response response = handle(request);
            // A forced status 0: the connection ends with no answer at all.
            if (response.status == 0) break;
            std::string out = "HTTP/1.1 " + status_line(response.status) + "\r\n";
            for (const auto& [k, v] : response.headers) out += k + ": " + v + "\r\n";
            // The exact length lets the client find the end of the answer while the connection
            // stays open for its next request.
            out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n\r\n";
            out += response.body;
            if (!write_all(fd, out)) break;
            if (auto it = request.headers.find("connection"); it != request.headers.end() && lower(it->second) == "close") {
                break;
            }
        }
    }
done:
    {
        // Removed from the set before the descriptor is closed. Afterwards its number could be
        // given to a new connection, and this erase would then drop that one's entry.
        std::lock_guard lock(mu_);
        connection_fds_.erase(fd);
    }
    ::close(fd);
}

// The order matters: requests are logged even if they are later refused, and control requests come
// before the faults so that a fault on "/" cannot block the request that clears it.
FakeSyncService::Response FakeSyncService::handle(const Request& request) {
    std::function<void(const Request&)> hook;
    {
        std::lock_guard lock(mu_);
        Logged entry;
        entry.method = request.method;
        entry.target = request.target;
        if (auto it = request.headers.find("authorization"); it != request.headers.end()) entry.authorization = it->second;
        if (auto it = request.headers.find("content-type"); it != request.headers.end()) entry.content_type = it->second;
        entry.body_size = request.body.size();
        log_.push_back(std::move(entry));
        // The hook is copied and run without the lock, so it may call this object's own methods,
        // which take mu_.
        hook = hook_;
    }
    if (hook) hook(request);

    if (options_.control && starts_with(request.path, "/__fake/")) return control(request);

    {
        std::lock_guard lock(mu_);
        // The first matching fault with no skips left decides the answer. One that still has skips
        // counts down and lets the search go on, so several faults can count the same request.
        // With skip 2 and times 1, the third matching request is forced and the fault is gone.
        for (auto it = faults_.begin(); it != faults_.end(); ++it) {
            if (!it->method.empty() && it->method != request.method) continue;
            if (!starts_with(request.path, it->path_prefix)) continue;
            if (it->skip > 0) {
                --it->skip;
                continue;
            }
            // Copied before the erase below, which destroys the fault it comes from. A times value
            // of 0 or less leaves the fault in place for good.
            Response forced{it->status, it->headers, it->body};
            if (it->times > 0 && --it->times == 0) faults_.erase(it);
            return forced;
        }
    }

    // Only the id is taken out of this block: answer locks mu_ itself, so the lock must be
    // released first.
    int64_t device_id = 0;
    {
        std::lock_guard lock(mu_);
        auto auth = request.headers.find("authorization");
        if (auth == request.headers.end() || !starts_with(auth->second, "Bearer ")) {
            return error_answer(401, "missing device token");
        }
        // Skips the seven characters of "Bearer " to leave the bare token.
        auto device = devices_.find(auth->second.substr(7));
        if (device == devices_.end()) return error_answer(401, "unknown device token");
        device_id = device->second.id;
    }
    return answer(request, device_id);
}

// Unmaps whole chunks, so views handed out by keep end with the arena.
FakeSyncService::ContentArena::~ContentArena() {
    for (const auto& [start, size] : chunks_) ::munmap(start, size);
}

// Copies bytes to the next free place of a chunk and returns a view of the copy. Nothing is moved
// or freed before the arena goes, so earlier views stay valid, and content that a blob no longer
// holds keeps its space.
std::string_view FakeSyncService::ContentArena::keep(std::string_view bytes) {
    if (bytes.empty()) return {};
    // What is left of the current chunk is given up when the new bytes do not fit.
    if (bytes.size() > left_) {
        constexpr size_t kHugePage = size_t{2} << 20;
        constexpr size_t kChunk = size_t{32} << 20;
        // Usable space is at least 32 MiB, or the size rounded up to whole 2 MiB pages: 33 MiB of
        // content gets 34 MiB usable and 36 MiB mapped.
        const size_t usable = std::max(kChunk, (bytes.size() + kHugePage - 1) / kHugePage * kHugePage);
        // One huge page more than needed, so that the usable part can start on a boundary.
        const size_t mapped = usable + kHugePage;
        void* start = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (start == MAP_FAILED) throw std::bad_alloc();
        chunks_.emplace_back(start, mapped);
        const auto address = reinterpret_cast<uintptr_t>(start);
        // Rounds up to the next 2 MiB boundary. That skips less than one huge page, which the
        // extra page in the mapping covers.
        next_ = reinterpret_cast<char*>((address + kHugePage - 1) & ~(kHugePage - 1));
        left_ = usable;
        (void)::madvise(next_, left_, MADV_HUGEPAGE);  // a hint: without it the chunk still works
    }
    std::memcpy(next_, bytes.data(), bytes.size());
    const std::string_view kept(next_, bytes.size());
    next_ += bytes.size();
    left_ -= bytes.size();
    return kept;
}

// Copies the content out of the arena, so the result can be used after the lock is released and
// after the server is gone.
FakeSyncService::Blob FakeSyncService::blob_of(const StoredBlob& stored) {
    return Blob{stored.rev, stored.deleted, std::string(stored.bytes), stored.device_id, stored.seq};
}

// The caller must hold mu_. Absent bytes store a tombstone, while present but empty bytes store a
// live, empty blob. Returns the new revision; comparing it with a client's base is left to the
// caller.
uint64_t FakeSyncService::write_blob_locked(const std::string& blob_id, std::optional<std::string_view> bytes,
                                            int64_t device_id) {
    StoredBlob& blob = blobs_[blob_id];
    // In Latest mode a blob is listed only under its newest change: written as seq 1 and again as
    // seq 3, it keeps just entry 3. Otherwise the older entries remain.
    if (blob.seq != 0 && feed_kind_ == Feed::Latest) feed_.erase(blob.seq);
    // From revision 4, PerBlob gives 5 and StepsOfTwo gives 6, while Global takes the next value
    // of the counter shared by all blobs.
    switch (revisions_) {
        case Revisions::PerBlob: blob.rev += 1; break;
        case Revisions::Global: blob.rev = ++global_rev_; break;
        case Revisions::StepsOfTwo: blob.rev += 2; break;
    }
    blob.deleted = !bytes.has_value();
    blob.bytes = bytes ? contents_.keep(*bytes) : std::string_view();
    blob.device_id = device_id;
    blob.seq = ++head_seq_;
    // Size and revision are copied into the entry, so older entries still describe their own
    // change after the blob moves on.
    feed_[blob.seq] = FeedEntry{blob_id, blob.rev, blob.deleted, device_id, blob.bytes.size()};
    return blob.rev;
}

// The feed page after `from`, written out directly: the same bytes as the dump of its JSON
// value (members in key order), without building that value change by change, which made
// the feed's answers cost more than the client's reading of them.
std::string FakeSyncService::feed_page_locked(uint64_t from, int64_t device_id) const {
    std::string out;
    out.reserve(64 + std::min(options_.page_size, feed_.size()) * 160);
    out += "{\"changes\":[";
    // Strictly after `from`: a client passes the last seq it has seen and does not get that change
    // again.
    auto it = feed_.upper_bound(from);
    for (size_t n = 0; it != feed_.end() && n < options_.page_size; ++it, ++n) {
        const FeedEntry& blob = it->second;
        if (n != 0) out += ',';
        out += "{\"blob_id\":";
        // Dumped as JSON so that quotes and other special characters in the id are escaped.
        out += json(blob.blob_id).dump();
        out += ",\"deleted\":";
        out += blob.deleted ? "true" : "false";
        out += ",\"device_id\":";
        out += std::to_string(blob.device_id);
        out += ",\"rev\":";
        out += std::to_string(blob.rev);
        out += ",\"seq\":";
        out += std::to_string(it->first);
        out += ",\"size\":";
        out += std::to_string(blob.size);
        out += '}';
    }
    // A stalled feed claims more even on its last page.
    const bool more = stall_feed_ || it != feed_.end();
    out += "],\"device_id\":";
    out += std::to_string(device_id);
    out += ",\"more\":";
    out += more ? "true" : "false";
    out += ",\"seq\":";
    // This is the head of the whole feed, not the end of the page. With page size 2 and changes 1,
    // 2 and 3, the first page ends at 2 but reports 3; asking on from 3 would skip the last
    // change.
    out += std::to_string(head_seq_);
    out += '}';
    return out;
}

// Holds mu_ for the whole answer, so a PUT's revision check and its write cannot be split by
// another request.
FakeSyncService::Response FakeSyncService::answer(const Request& request, int64_t device_id) {
    const std::string& path = request.path;
    const std::string& method = request.method;
    std::lock_guard lock(mu_);

    if (path == "/sync/changes") {
        if (method != "GET") return error_answer(405, "method not allowed");
        auto since_it = request.query.find("since");
        auto since = since_it == request.query.end() ? std::nullopt : parse_u64(since_it->second);
        if (!since) return error_answer(400, "bad since");
        // Makes up one change right after the asked position and promises more, so paging never
        // ends. No such blob is stored.
        if (endless_feed_) {
            json change{{"blob_id", std::string(64, 'e')}, {"rev", 1},        {"seq", *since + 1},
                        {"size", 0},                       {"deleted", false}, {"device_id", device_id}};
            return json_answer(200, json{{"seq", *since + 1}, {"more", true}, {"device_id", device_id},
                                         {"changes", json::array({change})}});
        }
        // A stalled feed starts again from the beginning whatever the client asks for, so paging
        // makes no progress.
        const uint64_t from = stall_feed_ ? 0 : *since;
        return json_text_answer(200, feed_page_locked(from, device_id));
    }

    if (starts_with(path, "/sync/blobs/")) {
        // 12 is the length of "/sync/blobs/". An id that is empty or holds a further slash is not
        // a blob path.
        const std::string blob_id = path.substr(12);
        if (blob_id.empty() || blob_id.find('/') != std::string::npos) return error_answer(404, "not found");
        if (method == "GET") {
            auto it = blobs_.find(blob_id);
            // A tombstone reads as absent, although it still holds a revision that the next PUT
            // has to name.
            if (it == blobs_.end() || it->second.deleted) return error_answer(404, "blob not found");
            Response r{200, {{"Content-Type", "application/octet-stream"}}, std::string(it->second.bytes)};
            // The override is sent as it stands, number or not, and wins over the switch that
            // omits the header.
            if (xrev_override_) {
                r.headers.emplace_back("X-Rev", *xrev_override_);
            } else if (!omit_xrev_) {
                r.headers.emplace_back("X-Rev", std::to_string(it->second.rev));
            }
            return r;
        }
        if (method == "PUT") {
            auto base_it = request.query.find("base_rev");
            auto base = base_it == request.query.end() ? std::nullopt : parse_u64(base_it->second);
            if (!base) return error_answer(400, "bad base_rev");
            const bool deleted = request.query.count("deleted") && request.query.at("deleted") == "1";
            // Plays another device that writes just before this PUT. With per-blob revisions, a
            // client at 3 sends base_rev=3, the race moves the blob to 4, and the check below
            // answers 412 with rev 4. At most one race is used per PUT.
            for (auto race = races_.begin(); race != races_.end(); ++race) {
                if (!starts_with(path, race->path_prefix)) continue;
                if (race->skip > 0) {
                    --race->skip;
                    continue;
                }
                auto existing = blobs_.find(blob_id);
                std::string_view content = race->content;
                // Without content of its own the race writes the present bytes again, so only the
                // revision and the feed move. The old view stays valid during the write because
                // the arena frees nothing.
                if (content.empty() && existing != blobs_.end()) content = existing->second.bytes;
                write_blob_locked(blob_id, content, 0);
                // Erased only after the write, since content may point into the race's own string.
                if (race->times > 0 && --race->times == 0) races_.erase(race);
                break;
            }
            auto it = blobs_.find(blob_id);
            // A blob never written counts as revision 0, so base_rev=0 creates it. A deleted blob
            // keeps its revision and cannot be recreated with 0.
            const uint64_t held = it == blobs_.end() ? 0 : it->second.rev;
            // The answer carries the revision held, so the client can tell what it has to catch up
            // with.
            if (*base != held) return json_answer(412, json{{"error", "revision mismatch"}, {"rev", held}});
            const uint64_t rev =
                write_blob_locked(blob_id, deleted ? std::nullopt : std::optional<std::string_view>(request.body), device_id);
            return json_answer(200, json{{"rev", rev}});
        }
        return error_answer(405, "method not allowed");
    }

    if (path == "/sync/recovery") {
        if (method == "GET") {
            if (!recovery_) return error_answer(404, "no recovery escrow");
            return json_answer(200, json{{"ciphertext", *recovery_}});
        }
        if (method == "PUT") {
            // Parsing with exceptions off gives a discarded value for bad JSON; it is not an
            // object, so the next check answers 400.
            json body = json::parse(request.body, nullptr, false);
            if (!body.is_object() || !body.contains("ciphertext") || !body["ciphertext"].is_string()) {
                return error_answer(400, "ciphertext required");
            }
            recovery_ = body["ciphertext"].get<std::string>();
            return json_answer(200, json::object());
        }
        return error_answer(405, "method not allowed");
    }

    if (path == "/sync/device-key") {
        if (method != "PUT") return error_answer(405, "method not allowed");
        json body = json::parse(request.body, nullptr, false);
        if (!body.is_object() || !body.contains("pubkey") || !body["pubkey"].is_string()) {
            return error_answer(400, "pubkey required");
        }
        // Only the id was passed on from the token check, so the device is found by a scan.
        for (auto& [token, device] : devices_) {
            if (device.id == device_id) device.pubkey = body["pubkey"].get<std::string>();
        }
        return json_answer(200, json::object());
    }

    if (path == "/sync/enrollments") {
        if (method != "POST") return error_answer(405, "method not allowed");
        json body = json::parse(request.body, nullptr, false);
        if (!body.is_object() || !body.contains("handle") || !body["handle"].is_string() || !body.contains("salt") ||
            !body["salt"].is_string()) {
            return error_answer(400, "handle and salt required");
        }
        // Posting a handle again starts over: the new salt replaces the old one, and any request
        // or grant held under it is dropped.
        enrollments_[body["handle"].get<std::string>()] = Enrollment{body["salt"].get<std::string>(), {}, {}};
        return json_answer(200, json::object());
    }

    if (starts_with(path, "/sync/enrollments/")) {
        // 18 is the length of "/sync/enrollments/"; what follows must be a handle, a slash and
        // "request" or "grant".
        const std::string rest = path.substr(18);
        const auto slash = rest.find('/');
        if (slash == std::string::npos) return error_answer(404, "not found");
        const std::string handle = rest.substr(0, slash);
        const std::string kind = rest.substr(slash + 1);
        if (kind != "request" && kind != "grant") return error_answer(404, "not found");
        auto it = enrollments_.find(handle);
        if (it == enrollments_.end()) return error_answer(404, "enrollment not found");
        Enrollment& e = it->second;
        if (method == "GET") {
            // The salt is readable as soon as the enrollment exists, and ciphertext joins it once
            // a request is posted. A grant, by contrast, is 404 until it is there.
            if (kind == "request") {
                json out{{"salt", e.salt}};
                if (e.request) out["ciphertext"] = *e.request;
                return json_answer(200, out);
            }
            if (!e.grant) return error_answer(404, "no grant yet");
            return json_answer(200, json{{"ciphertext", *e.grant}});
        }
        if (method == "POST") {
            // Both kinds take the same body and differ only in the field set below; posting again
            // replaces the earlier text.
            json body = json::parse(request.body, nullptr, false);
            if (!body.is_object() || !body.contains("ciphertext") || !body["ciphertext"].is_string()) {
                return error_answer(400, "ciphertext required");
            }
            (kind == "request" ? e.request : e.grant) = body["ciphertext"].get<std::string>();
            return json_answer(200, json::object());
        }
        return error_answer(405, "method not allowed");
    }

    return error_answer(404, "not found");
}

// Turns a control request into calls of the public setters. It must run without mu_, because those
// take the lock themselves. An empty body counts as an empty object, so the defaults below apply.
FakeSyncService::Response FakeSyncService::control(const Request& request) {
    json body = request.body.empty() ? json::object() : json::parse(request.body, nullptr, false);
    if (body.is_discarded()) return error_answer(400, "bad json");
    // 8 is the length of "/__fake/".
    const std::string what = request.path.substr(8);
    if (what == "devices") {
        const int64_t id = add_device(body.value("token", std::string()));
        return json_answer(200, json{{"device_id", id}});
    }
    if (what == "fault") {
        // The defaults add up to a single 500 with an empty body for the next request outside the
        // control paths.
        Fault f;
        f.method = body.value("method", std::string());
        f.path_prefix = body.value("path", std::string("/"));
        f.status = body.value("status", 500);
        f.body = body.value("body", std::string());
        f.skip = body.value("skip", 0);
        f.times = body.value("times", 1);
        if (body.contains("headers") && body["headers"].is_object()) {
            // Values that are not strings are written as JSON text, so the number 7 becomes "7".
            for (auto& [k, v] : body["headers"].items()) f.headers.emplace_back(k, v.is_string() ? v.get<std::string>() : v.dump());
        }
        add_fault(std::move(f));
        return json_answer(200, json::object());
    }
    if (what == "race") {
        race_blob_writes(body.value("path", std::string("/sync/blobs/")), body.value("times", 1), body.value("skip", 0),
                         body.value("content", std::string()));
        return json_answer(200, json::object());
    }
    if (what == "flags") {
        // Only the members present are applied; the other flags keep their values.
        if (body.contains("omit_xrev")) set_omit_xrev(body["omit_xrev"].get<bool>());
        // Anything but a string, such as null, takes the override away.
        if (body.contains("xrev")) {
            set_xrev_override(body["xrev"].is_string() ? std::optional<std::string>(body["xrev"].get<std::string>())
                                                       : std::nullopt);
        }
        if (body.contains("stall_feed")) set_stall_feed(body["stall_feed"].get<bool>());
        if (body.contains("delay_ms")) set_delay_ms(body["delay_ms"].get<int>());
        if (body.contains("page_size")) set_page_size(body["page_size"].get<size_t>());
        if (body.contains("revisions")) {
            const std::string scheme = body["revisions"].get<std::string>();
            // An unknown scheme name falls back to PerBlob.
            set_revisions(scheme == "global" ? Revisions::Global
                          : scheme == "steps_of_two" ? Revisions::StepsOfTwo
                                                     : Revisions::PerBlob);
        }
        if (body.contains("every_change")) set_feed(body["every_change"].get<bool>() ? Feed::EveryChange : Feed::Latest);
        return json_answer(200, json::object());
    }
    if (what == "clear") {
        clear_faults();
        return json_answer(200, json::object());
    }
    if (what == "blobs") {
        json out = json::object();
        for (const auto& [id, b] : blobs()) {
            out[id] = json{{"rev", b.rev}, {"deleted", b.deleted}, {"size", b.bytes.size()}, {"device_id", b.device_id}};
        }
        return json_answer(200, out);
    }
    if (what == "requests") {
        json out = json::array();
        // The list includes this very request, because handle logs before it calls control.
        for (const auto& r : requests()) out.push_back(json{{"method", r.method}, {"target", r.target}});
        return json_answer(200, out);
    }
    return error_answer(404, "unknown control");
}

int64_t FakeSyncService::add_device(const std::string& token) {
    std::lock_guard lock(mu_);
    auto it = devices_.find(token);
    // Adding a known token again changes nothing and returns its existing id, so its public key is
    // kept.
    if (it != devices_.end()) return it->second.id;
    const int64_t id = next_device_id_++;
    devices_[token] = Device{id, std::nullopt};
    return id;
}

void FakeSyncService::add_fault(Fault fault) {
    std::lock_guard lock(mu_);
    faults_.push_back(std::move(fault));
}

// Races are tried in the order added. A times value of 0 or less means the race does not run out,
// and empty content means the blob's present bytes are used.
void FakeSyncService::race_blob_writes(std::string path_prefix, int times, int skip, std::string content) {
    std::lock_guard lock(mu_);
    races_.push_back(Race{std::move(path_prefix), skip, times, std::move(content)});
}

void FakeSyncService::set_omit_xrev(bool omit) {
    std::lock_guard lock(mu_);
    omit_xrev_ = omit;
}

void FakeSyncService::set_xrev_override(std::optional<std::string> value) {
    std::lock_guard lock(mu_);
    xrev_override_ = std::move(value);
}

// Needs no lock: the connection threads read the value once per request, so a delay already begun
// keeps its length.
void FakeSyncService::set_delay_ms(int ms) { delay_ms_ = ms; }

void FakeSyncService::set_stall_feed(bool stall) {
    std::lock_guard lock(mu_);
    stall_feed_ = stall;
}

void FakeSyncService::set_endless_feed(bool endless) {
    std::lock_guard lock(mu_);
    endless_feed_ = endless;
}

// Zero bytes turn streaming off. Prefix and size change under one lock, so a request cannot pair a
// new prefix with an old size.
void FakeSyncService::set_stream_body(std::string path_prefix, uint64_t bytes) {
    std::lock_guard lock(mu_);
    stream_prefix_ = std::move(path_prefix);
    stream_bytes_ = bytes;
}

void FakeSyncService::set_page_size(size_t n) {
    std::lock_guard lock(mu_);
    // A page size of 0 would give empty pages that still promise more, so at least 1 is used.
    options_.page_size = n == 0 ? 1 : n;
}

// Existing revisions stay; only later writes follow the new scheme. With blobs at 3 and 7, the
// next global revision is 8.
void FakeSyncService::set_revisions(Revisions scheme) {
    std::lock_guard lock(mu_);
    revisions_ = scheme;
    // A counter for all blobs starts above every revision given out so far.
    for (const auto& [id, blob] : blobs_) global_rev_ = std::max(global_rev_, blob.rev);
}

// Affects later writes only. Entries already in the feed stay, so older changes kept by
// EveryChange are still listed after a switch to Latest.
void FakeSyncService::set_feed(Feed feed) {
    std::lock_guard lock(mu_);
    feed_kind_ = feed;
}

// Ends the forced behaviour but leaves the page size, revision scheme, feed kind and request hook
// as set. Stored blobs, devices and the log are kept too.
void FakeSyncService::clear_faults() {
    std::lock_guard lock(mu_);
    faults_.clear();
    races_.clear();
    omit_xrev_ = false;
    xrev_override_.reset();
    stall_feed_ = false;
    endless_feed_ = false;
    stream_bytes_ = 0;
    delay_ms_ = 0;
}

// The hook runs on the connection threads, so it may run for several requests at once. A request
// that has already copied the old hook still calls that one.
void FakeSyncService::set_request_hook(std::function<void(const Request&)> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
}

// Returns a copy, which does not follow later requests.
std::vector<FakeSyncService::Logged> FakeSyncService::requests() const {
    std::lock_guard lock(mu_);
    return log_;
}

size_t FakeSyncService::request_count() const {
    std::lock_guard lock(mu_);
    return log_.size();
}

void FakeSyncService::clear_requests() {
    std::lock_guard lock(mu_);
    log_.clear();
}

// nullopt means the blob was never written; a deleted one comes back with its deleted mark and
// revision.
std::optional<FakeSyncService::Blob> FakeSyncService::blob(const std::string& blob_id) const {
    std::lock_guard lock(mu_);
    auto it = blobs_.find(blob_id);
    if (it == blobs_.end()) return std::nullopt;
    return blob_of(it->second);
}

std::map<std::string, FakeSyncService::Blob> FakeSyncService::blobs() const {
    std::lock_guard lock(mu_);
    std::map<std::string, Blob> out;
    for (const auto& [id, stored] : blobs_) out.emplace(id, blob_of(stored));
    return out;
}

// Writes directly, without a base revision check and untouched by faults or races, and returns the
// new revision.
uint64_t FakeSyncService::put_blob(const std::string& blob_id, const std::string& bytes, int64_t device_id) {
    std::lock_guard lock(mu_);
    return write_blob_locked(blob_id, bytes, device_id);
}

// Also works for an id never written: it creates the tombstone with a first revision and a feed
// entry.
uint64_t FakeSyncService::put_tombstone(const std::string& blob_id, int64_t device_id) {
    std::lock_guard lock(mu_);
    return write_blob_locked(blob_id, std::nullopt, device_id);
}

uint64_t FakeSyncService::head_seq() const {
    std::lock_guard lock(mu_);
    return head_seq_;
}

std::optional<std::string> FakeSyncService::recovery_ciphertext() const {
    std::lock_guard lock(mu_);
    return recovery_;
}

// Passing nullopt makes the recovery GET answer 404 again.
void FakeSyncService::set_recovery_ciphertext(std::optional<std::string> text) {
    std::lock_guard lock(mu_);
    recovery_ = std::move(text);
}

// nullopt stands both for an unknown token and for a device that has not sent a key.
std::optional<std::string> FakeSyncService::device_key(const std::string& token) const {
    std::lock_guard lock(mu_);
    auto it = devices_.find(token);
    if (it == devices_.end()) return std::nullopt;
    return it->second.pubkey;
}

std::optional<FakeSyncService::Enrollment> FakeSyncService::enrollment(const std::string& handle) const {
    std::lock_guard lock(mu_);
    auto it = enrollments_.find(handle);
    if (it == enrollments_.end()) return std::nullopt;
    return it->second;
}

// Later requests for the handle get 404; removing an unknown handle does nothing.
void FakeSyncService::remove_enrollment(const std::string& handle) {
    std::lock_guard lock(mu_);
    enrollments_.erase(handle);
}

}  // namespace orb::fakes
