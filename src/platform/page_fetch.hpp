// Reading one public web page for the page: the address's name is resolved here, every
// address it gives is checked against the non-public ranges, and the connection goes only to
// a checked address. Redirects are followed one hop at a time, each hop checked before it is
// requested. Used by the "http" service (plugin:http|fetch_page).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace orb::platform {

struct FetchedPage {
    long status = 0;
    std::string url;           // the address of the last hop
    std::string content_type;  // empty when the reply had none
    std::string body;          // at most the byte cap
};

struct PageFetchLimits {
    std::size_t max_bytes = 2 * 1024 * 1024;
    std::chrono::milliseconds timeout{8000};  // for the whole call, redirects included
    int max_redirects = 5;
};

// True for an address (IPv4 or IPv6 text) that is not a public one: loopback, private,
// link-local, unique-local, CGNAT, multicast, reserved, unspecified, cloud metadata, and the
// IPv4-mapped (and NAT64 / 6to4) forms of them. Text that is no address is refused too.
bool is_refused_address(const std::string& address);

// Refusal for a host name or one of its addresses, in the page's own words.
std::string private_address_text(const std::string& host);

Result<FetchedPage> fetch_public_page(const std::string& url, const PageFetchLimits& limits = {});

// The most name lookups that run at once, one per name (the fetches of a name whose lookup
// runs wait for that one). The system's resolver cannot be stopped, so a lookup that does not
// answer keeps its thread until it does; past this many, a fetch of another name fails at once
// with the time-out text instead of starting another. Names in the hosts file need none.
inline constexpr std::size_t kMaxNameLookups = 16;

// The most page fetches that run at once, on workers of their own (never the file service's):
// as many as lookups may hang, so that fetches waiting on those leave workers for the rest.
inline constexpr std::size_t kPageFetchWorkers = 16;

// Tests only: replace name resolution, and let chosen address:port pairs count as public (a
// fake server on 127.0.0.1). Empty functions restore the defaults.
// `hosts_file` stands for the system's hosts file (with a resolver of the test's own and no
// hosts file, every name goes to that resolver).
struct PageFetchSeams {
    std::function<Result<std::vector<std::string>>(const std::string& host)> resolve;
    std::function<bool(const std::string& address, long port)> treat_as_public;
    std::string hosts_file;
};
void set_page_fetch_seams(PageFetchSeams seams);

}  // namespace orb::platform
