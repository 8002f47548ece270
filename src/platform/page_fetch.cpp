/*
 * Fetches a page over http or https and refuses hosts whose names or addresses are local or
 * private. Each hop splits its URL, tests the name, gathers addresses from the literal, the hosts
 * file or a resolver thread, and tests those before curl connects. Redirects are taken one at a
 * time by the loop here, so a later hop passes the same tests as the first. One deadline spans the
 * hops and their lookups. The seams and the table of running lookups are shared between threads,
 * each under its own mutex.
 */
#include "platform/page_fetch.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace orb::platform {
namespace {

std::mutex g_seams_mu;
PageFetchSeams g_seams;

// Returns a copy, so a fetch calls the hooks without holding the lock and keeps one set of them
// even when they are replaced while it runs.
PageFetchSeams seams() {
    std::lock_guard lock(g_seams_mu);
    return g_seams;
}

// Takes the four bytes in network order. A prefix that ends inside a byte becomes a range of that
// byte: a /10 after 100 leaves two fixed bits in the second byte, hence 64 to 127, and a /12 after
// 172 leaves four, hence 16 to 31.
bool refused_v4(const std::array<unsigned, 4>& q) {
    const unsigned a = q[0], b = q[1], c = q[2];
    return a == 0 ||                               // 0.0.0.0/8
           a == 10 ||                              // 10.0.0.0/8
           a == 127 ||                             // loopback
           (a == 100 && b >= 64 && b <= 127) ||    // 100.64.0.0/10 (CGNAT; also a metadata address)
           (a == 169 && b == 254) ||               // link-local, 169.254.169.254 metadata
           (a == 172 && b >= 16 && b <= 31) ||     // 172.16.0.0/12
           (a == 192 && b == 0 && c == 0) ||       // 192.0.0.0/24
           (a == 192 && b == 168) ||               // 192.168.0.0/16
           (a == 198 && (b == 18 || b == 19)) ||   // 198.18.0.0/15
           a >= 224;                               // multicast, reserved, broadcast
}

bool refused_v6(const unsigned char* s) {
    // The range is half open: all_zero(0, 12) looks at bytes 0 to 11.
    auto all_zero = [&](int from, int to) {
        for (int i = from; i < to; ++i)
            if (s[i] != 0) return false;
        return true;
    };
    auto v4_at = [&](int i) { return refused_v4({s[i], s[i + 1], s[i + 2], s[i + 3]}); };
    if (all_zero(0, 12)) return true;                                  // ::, ::1 and the old IPv4-compatible form
    if (all_zero(0, 10) && s[10] == 0xff && s[11] == 0xff) return v4_at(12);  // ::ffff:a.b.c.d
    if (s[0] == 0x00 && s[1] == 0x64 && s[2] == 0xff && s[3] == 0x9b && all_zero(4, 12)) return v4_at(12);  // NAT64
    if (s[0] == 0x20 && s[1] == 0x02) return v4_at(2);                 // 6to4
    // The mask drops the lowest bit, so first bytes fc and fd both match.
    if ((s[0] & 0xfe) == 0xfc) return true;                            // fc00::/7 (fd00:ec2::254 metadata)
    // Only the top two bits of the second byte count: 80 to bf match here, c0 to ff on the next
    // line.
    if (s[0] == 0xfe && (s[1] & 0xc0) == 0x80) return true;            // fe80::/10
    if (s[0] == 0xfe && (s[1] & 0xc0) == 0xc0) return true;            // fec0::/10
    if (s[0] == 0xff) return true;                                     // multicast
    return false;
}

std::string lower(std::string s) {
    // tolower is undefined for negative values other than EOF, which a plain char above 0x7f may
    // be, hence the cast.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The page's guard on the name as written: "localhost" and the local suffixes.
bool refused_name(std::string host) {
    while (!host.empty() && host.back() == '.') host.pop_back();
    // The size test comes first because the subtraction would wrap around for a host shorter than
    // the suffix.
    auto ends = [&](std::string_view suffix) {
        return host.size() >= suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    // The suffixes keep their leading dot: "printer.local" is refused, while "notlocal" is not
    // matched.
    return host == "localhost" || ends(".localhost") || ends(".local");
}

// Blocks for as long as getaddrinfo does, so resolve_until runs it on a separate thread. The
// answer holds each address once, as text, in the resolver's order, and a success is never an
// empty list.
Result<std::vector<std::string>> system_resolve(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) return err("Could not resolve the host " + host + ": " + ::gai_strerror(rc) + ".");
    std::vector<std::string> out;
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* raw = ai->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
                                                   : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
        if ((ai->ai_family == AF_INET || ai->ai_family == AF_INET6) && ::inet_ntop(ai->ai_family, raw, text, sizeof text)) {
            if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
        }
    }
    ::freeaddrinfo(res);
    if (out.empty()) return err("Could not resolve the host " + host + ".");
    return out;
}

// The addresses the hosts file gives the name, in its order; none when it names it not. The
// file is read as the system's resolver reads it before asking DNS (one address and its names
// per line, "#" to the end of a line a comment), without a thread or a lookup of its own, so a
// resolver that hangs never holds up such a name. Only a regular file is read, without waiting.
std::vector<std::string> hosts_file_addresses(const std::string& file, const std::string& host) {
    std::vector<std::string> out;
    if (file.empty()) return out;
    // O_NONBLOCK keeps the open from hanging on a FIFO. The type is then checked on the open
    // descriptor, so the file tested is the one that is read.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return out;
    struct stat st {};
    std::string text;
    // A file over 4 MiB is left unread and counts as one that does not list the name, which sends
    // the caller on to the resolver.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= (4 << 20)) {
        char buf[65536];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::string name = host;
    while (!name.empty() && name.back() == '.') name.pop_back();
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        // The last line may lack its newline; it then ends with the text, and the step past it
        // ends the loop.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (const auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        std::vector<std::string> words;
        std::size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
            const std::size_t from = i;
            while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
            if (i > from) words.push_back(line.substr(from, i - from));
        }
        if (words.size() < 2) continue;
        unsigned char raw[16];
        std::string address = words[0];
        // inet_pton takes no zone, so "fe80::1%eth0" is cut to "fe80::1" before it is parsed.
        if (const auto zone = address.find('%'); zone != std::string::npos) address.resize(zone);
        if (::inet_pton(AF_INET, address.c_str(), raw) != 1 && ::inet_pton(AF_INET6, address.c_str(), raw) != 1) continue;
        for (std::size_t k = 1; k < words.size(); ++k) {
            // Only the file's word is lowered here; the host has to arrive in lower case, as
            // split_url makes it. The search keeps an address listed on two lines from being
            // returned twice.
            if (lower(words[k]) == name && std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
        }
    }
    return out;
}

// A name lookup on its thread, shared by every fetch of that name while it runs.
struct Lookup {
    // Guards result, which the lookup's thread sets once and the waiting fetches copy. Each waiter
    // and the thread hold the Lookup through a shared_ptr, so it outlives a fetch that gave up.
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<std::vector<std::string>>> result;
};

// The lookups running now (their threads alive), at most kMaxNameLookups, by name. Never
// destroyed: a lookup's thread may end after the program's exit has begun.
struct Lookups {
    // Guards the map and the count. It is released before a Lookup's own mutex is taken, on both
    // the fetch and the thread side, so the two are never held together; keep it so to rule out a
    // deadlock.
    std::mutex mu;
    std::map<std::string, std::shared_ptr<Lookup>> by_name;
    std::size_t threads = 0;
};
Lookups& lookups() {
    static auto* all = new Lookups;
    return *all;
}

// The system's resolver cannot be told a time limit: the name is resolved on a thread of its
// own, and the call stops waiting for it at the deadline (the thread ends on its own later).
// A fetch of a name whose lookup still runs waits for that one instead of starting another,
// so a name that never answers costs only its own fetches. At most kMaxNameLookups such
// threads live at once; past them a fetch of another name fails at once.
Result<std::vector<std::string>> resolve_until(const std::string& host, const PageFetchSeams& s,
                                               std::chrono::steady_clock::time_point deadline) {
    std::shared_ptr<Lookup> lookup;
    Lookups& all = lookups();
    {
        std::lock_guard lock(all.mu);
        // Joining a running lookup is tried before the limit is checked, so a fetch of a name
        // already being resolved still gets in when the threads are used up.
        if (const auto it = all.by_name.find(host); it != all.by_name.end()) {
            lookup = it->second;
        } else {
            if (all.threads >= kMaxNameLookups) return err("The operation timed out.");
            lookup = std::make_shared<Lookup>();
            try {
                // The thread may outlive this call, so host, hook and Lookup are captured by
                // value; the table can go by reference because it is never destroyed.
                std::thread([&all, lookup, resolve = s.resolve, host] {
                    auto r = resolve ? resolve(host) : system_resolve(host);
                    {
                        std::lock_guard lock(all.mu);
                        // The entry goes before the result is published, so finished answers are
                        // not cached: a later fetch of the name starts a new lookup, while those
                        // already waiting still hold this one. Comparing the pointer leaves an
                        // entry of another lookup alone.
                        if (const auto it = all.by_name.find(host); it != all.by_name.end() && it->second == lookup) all.by_name.erase(it);
                        --all.threads;
                    }
                    std::lock_guard lock(lookup->mu);
                    lookup->result.emplace(std::move(r));
                    lookup->cv.notify_all();
                }).detach();
            } catch (const std::system_error&) {
                // A thread that could not be started has changed neither the count nor the map, so
                // there is nothing to undo.
                return err("The operation timed out.");
            }
            // The new thread needs the table's lock to count itself out, and this call still holds
            // it, so the increment and the map entry come before that decrement even when the
            // lookup ends at once.
            ++all.threads;
            all.by_name.emplace(host, lookup);
        }
    }
    std::unique_lock lock(lookup->mu);
    // The predicate covers a result that was set before the wait began as well as spurious
    // wakeups. On a timeout only this fetch gives up; the lookup runs on for the others.
    if (!lookup->cv.wait_until(lock, deadline, [&] { return lookup->result.has_value(); })) {
        return err("The operation timed out.");
    }
    // Copied, not moved, since other fetches may be waiting for the same result.
    return *lookup->result;
}

struct UrlParts {
    std::string scheme, host, shown_host;  // host without brackets; shown_host as the page shows it
    long port = 0;
};

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// Gives an empty string both for a part the URL lacks and for a failure, so callers test for
// empty. curl allocates the text, which is copied and then handed back to curl_free.
std::string url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
    char* out = nullptr;
    if (curl_url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) return {};
    std::string s = out;
    curl_free(out);
    return s;
}

// Takes the parts from curl's own parse of the URL, so the host that is checked is read by the
// same rules as the one curl requests. `text` serves only the error message.
Result<UrlParts> split_url(CURLU* u, const std::string& text) {
    UrlParts p;
    p.scheme = lower(url_part(u, CURLUPART_SCHEME));
    if (p.scheme != "http" && p.scheme != "https") {
        return err("I can only open http or https web pages, not " + p.scheme + " links.");
    }
    p.shown_host = lower(url_part(u, CURLUPART_HOST));
    if (p.shown_host.empty()) return err("\"" + text + "\" isn't a valid web address.");
    p.host = p.shown_host;
    // inet_pton does not accept the brackets a URL puts around an IPv6 address; shown_host keeps
    // them for messages.
    if (p.host.front() == '[' && p.host.back() == ']') p.host = p.host.substr(1, p.host.size() - 2);
    if (const auto zone = p.host.find('%'); zone != std::string::npos) p.host.resize(zone);
    // With CURLU_DEFAULT_PORT a URL without a port answers its scheme's, 443 for https. The pin
    // entry needs that number.
    const std::string port = url_part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    p.port = port.empty() ? 0 : std::strtol(port.c_str(), nullptr, 10);
    return p;
}

bool is_literal(const std::string& host) {
    unsigned char buf[16];
    return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The checked addresses of one hop, or the refusal.
Result<std::vector<std::string>> checked_addresses(const UrlParts& p, const PageFetchSeams& s,
                                                   std::chrono::steady_clock::time_point deadline) {
    const std::string refusal = private_address_text(p.shown_host);
    if (refused_name(p.host)) return err(refusal);
    std::vector<std::string> addresses;
    if (is_literal(p.host)) {
        addresses.push_back(p.host);
    } else if (auto listed = hosts_file_addresses(s.hosts_file.empty() && !s.resolve ? "/etc/hosts" : s.hosts_file, p.host);
               !listed.empty()) {
        addresses = std::move(listed);
    } else {
        auto r = resolve_until(p.host, s, deadline);
        if (!r) return err(r.error());
        addresses = std::move(r).value();
    }
    for (const auto& a : addresses) {
        // One refused address refuses the whole host, even beside public ones, since curl may
        // connect to any address on the list. The treat_as_public hook can exempt an address for a
        // given port.
        if (is_refused_address(a) && !(s.treat_as_public && s.treat_as_public(a, p.port))) return err(refusal);
    }
    return addresses;
}

struct Sink {
    std::string* body;
    std::size_t cap;
    // Tells a stop at the cap from other write errors, which curl reports with the same code.
    bool full = false;
};

size_t collect(char* data, size_t size, size_t n, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t len = size * n;
    // Cannot wrap, because the append below never takes the body past the cap. With a cap of 100
    // and 90 bytes held, room is 10 and a block of 30 adds just 10.
    const std::size_t room = sink->cap - sink->body->size();
    sink->body->append(data, std::min(len, room));
    // A block that fills the room exactly stops the transfer too, so a body of exactly the cap's
    // length also ends this way.
    if (len >= room) {
        sink->full = true;
        return 0;  // stop reading: the cap is reached
    }
    return len;
}

}  // namespace

bool is_refused_address(const std::string& address) {
    unsigned char buf[16];
    if (::inet_pton(AF_INET, address.c_str(), buf) == 1) return refused_v4({buf[0], buf[1], buf[2], buf[3]});
    if (::inet_pton(AF_INET6, address.c_str(), buf) == 1) return refused_v6(buf);
    // Text that parses as neither family is refused, so an address that cannot be judged does not
    // pass.
    return true;
}

std::string private_address_text(const std::string& host) {
    return "I can't open " + host + " — it's a local or private network address, not a public web page.";
}

void set_page_fetch_seams(PageFetchSeams s) {
    std::lock_guard lock(g_seams_mu);
    g_seams = std::move(s);
}

Result<FetchedPage> fetch_public_page(const std::string& start, const PageFetchLimits& limits) {
    // curl's global setup has to be complete before other threads use the library, and call_once
    // makes concurrent first fetches wait for it.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    const PageFetchSeams s = seams();
    const auto deadline = std::chrono::steady_clock::now() + limits.timeout;
    UrlHandle u(curl_url(), &curl_url_cleanup);
    // CURLU_NON_SUPPORT_SCHEME lets curl parse schemes it cannot fetch, so split_url can answer
    // with a message that names the scheme.
    if (!u || curl_url_set(u.get(), CURLUPART_URL, start.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return err("\"" + start + "\" isn't a valid web address.");
    }
    for (int hop = 0;; ++hop) {
        const std::string url = url_part(u.get(), CURLUPART_URL);
        auto parts = split_url(u.get(), url);
        if (!parts) return err(parts.error());
        auto addresses = checked_addresses(*parts, s, deadline);
        if (!addresses) return err(addresses.error());

        // The fraction of a millisecond is cut off, so 0.6 ms left counts as 0. That must end the
        // fetch here, because curl reads a timeout of 0 as no limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return err("The operation timed out.");
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
        if (!curl) return err("The page could not be fetched: the HTTP client did not start.");
        // The connection goes to the checked addresses only: the name is pinned to them.
        curl_slist* pins = nullptr;
        if (!is_literal(parts->host)) {
            std::string entry = parts->host + ":" + std::to_string(parts->port) + ":";
            for (std::size_t i = 0; i < addresses->size(); ++i) {
                const auto& a = (*addresses)[i];
                // Builds curl's form host:port:first,[second]. IPv6 addresses get brackets so
                // their colons are not taken for separators.
                entry += (i ? "," : "") + (a.find(':') != std::string::npos ? "[" + a + "]" : a);
            }
            pins = curl_slist_append(nullptr, entry.c_str());
        }
        // curl keeps a pointer to this list instead of copying it, so the list has to live until
        // the transfer is over.
        std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> pin_guard(pins, &curl_slist_free_all);
        FetchedPage page;
        page.url = url;
        Sink sink{&page.body, limits.max_bytes};
        CURL* c = curl.get();
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        // Left to curl, a redirect would be followed without a pass through checked_addresses.
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        if (pins) curl_easy_setopt(c, CURLOPT_RESOLVE, pins);
        curl_easy_setopt(c, CURLOPT_NOPROXY, "*");  // a proxy would resolve the name again itself
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        // Keeps curl from using signals for its timeouts, which would affect the whole
        // multithreaded process.
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
        const CURLcode rc = curl_easy_perform(c);
        if (rc == CURLE_OPERATION_TIMEDOUT) return err("The operation timed out.");
        // A write error with a full sink is the cap's doing and counts as success: the page is
        // returned with its body cut at max_bytes.
        if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.full)) {
            return err("The page " + url + " could not be fetched: " + curl_easy_strerror(rc) + ".");
        }
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &page.status);
        char* type = nullptr;
        if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr) page.content_type = type;
        char* location = nullptr;
        // CURLINFO_REDIRECT_URL gives the target as an absolute URL, also for a relative Location
        // header. A 3xx answer without a target is returned as an ordinary page.
        const bool redirect = page.status >= 300 && page.status < 400 &&
                              curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr;
        if (!redirect) return page;
        // With max_redirects at 3, hops 0 to 3 may each send a request, and a redirect answered by
        // the fourth is the error.
        if (hop >= limits.max_redirects) return err("The page " + start + " redirected too many times.");
        // location belongs to the curl handle, which goes at the end of this pass; curl_url_set
        // copies it into `u`, the one thing carried to the next hop.
        if (curl_url_set(u.get(), CURLUPART_URL, location, CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
            return err("\"" + std::string(location) + "\" isn't a valid web address.");
        }
    }
}

}  // namespace orb::platform
