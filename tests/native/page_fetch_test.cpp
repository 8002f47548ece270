// Page fetch through the host: names are judged by the addresses they resolve to, the
// connection goes only to a checked address, and every redirect hop is checked before it is
// requested. Name resolution is a test seam; the fakes listen on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../fakes/update_server.hpp"
#include "bridge_fixture.hpp"
#include "desktop_fixture.hpp"
#include "platform/builtin_services.hpp"
#include "platform/page_fetch.hpp"

namespace {

using orb::platform::fetch_public_page;
using orb::platform::private_address_text;

// Names resolve through a table; the one fake port listed in `public_port` counts as public.
class PageFetch : public ::testing::Test {
protected:
    // Both hooks capture this fixture and read `names` and `public_port` when a fetch runs, not
    // when they are installed. A test can therefore fill or change either one after SetUp, but the
    // fixture has to outlive the fetches it starts.
    void SetUp() override {
        orb::platform::set_page_fetch_seams({
            [this](const std::string& host) -> orb::Result<std::vector<std::string>> {
                auto it = names.find(host);
                // A host missing from the table is an error with its own text rather than an empty
                // list. Tests use the difference: seeing the refusal text for an unlisted host
                // proves the lookup was never reached.
                if (it == names.end()) return orb::err("Could not resolve the host " + host + ".");
                return it->second;
            },
            [this](const std::string& address, long port) { return address == "127.0.0.1" && port == public_port; },
        });
    }
    // The installed lambdas hold a pointer to this fixture, so they are replaced before it is
    // destroyed; a later fetch would otherwise call through a dangling pointer.
    void TearDown() override { orb::platform::set_page_fetch_seams({}); }

    std::map<std::string, std::vector<std::string>> names;
    long public_port = -1;
};

TEST(PageFetchAddresses, NonPublicRangesAreRefused) {
    for (const char* a : {"127.0.0.1", "127.8.9.10", "10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.1.1",
                          "169.254.169.254", "100.64.0.1", "100.100.100.200", "0.0.0.0", "192.0.0.8", "198.18.0.1",
                          "224.0.0.1", "240.0.0.1", "255.255.255.255", "::", "::1", "fe80::1", "fc00::1",
                          "fd00:ec2::254", "ff02::1", "::ffff:127.0.0.1", "::ffff:10.0.0.1", "64:ff9b::a00:1",
                          "2002:7f00:1::", "not an address", ""}) {
        EXPECT_TRUE(orb::platform::is_refused_address(a)) << a;
    }
    for (const char* a : {"93.184.216.34", "172.32.0.1", "100.128.0.1", "8.8.8.8", "2606:4700::1111",
                          "::ffff:93.184.216.34", "2002:5db8:d822::"}) {
        EXPECT_FALSE(orb::platform::is_refused_address(a)) << a;
    }
}

TEST_F(PageFetch, NamesThatResolveToNonPublicAddressesAreRefusedWithoutARequest) {
    // The server really listens and has a page at "/", so a fetch that slipped past the check
    // would succeed and be counted. `public_port` stays -1 here, so nothing is exempt.
    orb::fakes::UpdateServer server;
    server.put("/", "inside");
    // mixed.example has one public and one private address and is still refused: a single
    // non-public address condemns the whole name, whatever its position in the list.
    names = {{"localtest.me", {"127.0.0.1"}},
             {"intranet", {"10.0.0.5"}},
             {"ip6-localhost", {"::1"}},
             {"mixed.example", {"93.184.216.34", "192.168.1.20"}},
             {"mapped.example", {"::ffff:127.0.0.1"}}};
    const std::string port = ":" + std::to_string(server.port());
    for (const auto& [name, _] : names) {
        auto r = fetch_public_page("http://" + name + port + "/");
        ASSERT_FALSE(r.ok()) << name;
        // The message carries the host as the URL wrote it, not the address it resolved to.
        EXPECT_EQ(r.error(), private_address_text(name));
    }
    // None of these hosts is in `names`, so a lookup would have produced the "Could not resolve"
    // text. Getting the refusal text instead shows they are decided from the spelling alone,
    // including the trailing dot of "localhost." and the brackets of "[::1]", which the message
    // keeps.
    for (const std::string host : {"localhost", "printer.local", "a.localhost", "localhost.", "127.0.0.1", "[::1]"}) {
        auto r = fetch_public_page("http://" + host + port + "/");
        ASSERT_FALSE(r.ok()) << host;
        EXPECT_EQ(r.error(), private_address_text(host));
    }
    // example.org is not in the table either, so this text also shows that the scheme is judged
    // before the name is looked up.
    EXPECT_EQ(fetch_public_page("ftp://example.org/").error(), "I can only open http or https web pages, not ftp links.");
    EXPECT_EQ(server.requests(), 0);
}

TEST_F(PageFetch, RedirectToAPrivateAddressIsRefusedBeforeItIsRequested) {
    orb::fakes::UpdateServer outer, inner;
    public_port = outer.port();
    names = {{"public.example", {"127.0.0.1"}}};
    inner.put("/secret", "internal data");
    outer.redirect("/go", inner.url("/secret"));
    // The second redirect hides the same inner server behind a name, so the check on a hop has to
    // resolve the new host and not merely look for literal addresses.
    outer.redirect("/go-by-name", "http://localtest.me:" + std::to_string(inner.port()) + "/secret");
    names["localtest.me"] = {"127.0.0.1"};
    const std::string base = "http://public.example:" + std::to_string(outer.port());
    EXPECT_EQ(fetch_public_page(base + "/go").error(), private_address_text("127.0.0.1"));
    EXPECT_EQ(fetch_public_page(base + "/go-by-name").error(), private_address_text("localtest.me"));
    // One request for each of the two fetches, namely the redirecting page itself. With the inner
    // count at zero, this shows the refusal falls between receiving the redirect and connecting to
    // its target.
    EXPECT_EQ(outer.requests(), 2);
    EXPECT_EQ(inner.requests(), 0);
}

TEST_F(PageFetch, PinnedToTheCheckedAddressFollowingPublicRedirectsUpToTheCaps) {
    orb::fakes::UpdateServer server;
    public_port = server.port();
    // No such name exists: the page can only be reached through the pinned address.
    names = {{"public.example", {"127.0.0.1"}}};
    const std::string base = "http://public.example:" + std::to_string(server.port());
    // The redirect target is a bare path, so it has to be resolved against the current URL; the
    // expected `moved->url` is the absolute address of the last hop.
    server.redirect("/old", "/new");
    server.reply("/new", "200 OK", "Content-Type: text/html; charset=utf-8\r\n", "<p>moved here</p>");
    server.reply("/missing", "404 Not Found", "Content-Type: text/plain\r\n", "no");
    // The body is 3 MiB, one more than the 2 MiB expected back: an oversized page is cut at the
    // cap and still counts as a success.
    server.put("/big", std::string(3 * 1024 * 1024, 'x'));
    server.redirect("/loop", "/loop");

    auto moved = fetch_public_page(base + "/old");
    ASSERT_TRUE(moved.ok()) << moved.error();
    EXPECT_EQ(moved->status, 200);
    EXPECT_EQ(moved->url, base + "/new");
    EXPECT_EQ(moved->content_type, "text/html; charset=utf-8");
    EXPECT_EQ(moved->body, "<p>moved here</p>");

    // An HTTP error status is an ordinary page with its status filled in; a failed result is kept
    // for fetches that produced no page.
    auto missing = fetch_public_page(base + "/missing");
    ASSERT_TRUE(missing.ok());
    EXPECT_EQ(missing->status, 404);

    auto big = fetch_public_page(base + "/big");
    ASSERT_TRUE(big.ok()) << big.error();
    EXPECT_EQ(big->body.size(), 2u * 1024 * 1024);

    // The request count runs over the server's whole life and already includes the fetches above,
    // so only the difference belongs to the loop.
    const int before = server.requests();
    auto loop = fetch_public_page(base + "/loop");
    ASSERT_FALSE(loop.ok());
    EXPECT_EQ(loop.error(), "The page " + base + "/loop redirected too many times.");
    EXPECT_EQ(server.requests() - before, 6);  // the first request and five redirects
}

TEST_F(PageFetch, ServiceAnswersWithThePageRecord) {
    orb::fakes::UpdateServer server;
    public_port = server.port();
    names = {{"public.example", {"127.0.0.1"}}, {"localtest.me", {"127.0.0.2"}}};
    server.reply("/", "200 OK", "Content-Type: text/plain\r\n", "hello");
    const std::string port = ":" + std::to_string(server.port());
    auto a = plugin("plugin:http|fetch_page", {{"url", "http://public.example" + port + "/"}});
    ASSERT_TRUE(a.ok) << a.value.dump();
    // The comparison is on the serialized text, so the order of the keys is part of what is
    // checked, not just their values.
    EXPECT_EQ(a.value.dump(), R"({"status":200,"url":"http://public.example)" + port +
                                  R"(/","contentType":"text/plain","body":"hello"})");
    auto refused = plugin("plugin:http|fetch_page", {{"url", "http://localtest.me" + port + "/"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, private_address_text("localtest.me"));
}

// The time-out holds for the whole call, the name lookup included: a resolver that does not
// answer is left behind when the time is up.
TEST(PageFetchDeadline, ANameLookupThatDoesNotAnswerEndsTheCallAtItsTimeOut) {
    // The resolver may still be running after the fetch has returned, so what it touches is shared
    // and captured by value rather than referring to this stack frame. The future is a shared one
    // because the resolver hook has to be copyable.
    auto gate = std::make_shared<std::promise<void>>();
    auto released = gate->get_future().share();
    auto answered = std::make_shared<std::atomic<bool>>(false);
    orb::platform::set_page_fetch_seams({[released, answered](const std::string&) -> orb::Result<std::vector<std::string>> {
                                             released.wait();
                                             answered->store(true);
                                             return std::vector<std::string>{"93.184.216.34"};
                                         },
                                         {}});
    orb::platform::PageFetchLimits limits;
    limits.timeout = std::chrono::milliseconds(300);
    auto page = fetch_public_page("http://slow.example/", limits);
    // This has to be read before the gate opens; afterwards the resolver may set the flag at any
    // moment, and the check would prove nothing.
    const bool resolver_answered = answered->load();
    // The waiting lookup is released ahead of the assertions, since a failing ASSERT returns from
    // the test and would leave it blocked.
    gate->set_value();
    orb::platform::set_page_fetch_seams({});
    ASSERT_FALSE(page.ok());
    EXPECT_EQ(page.error(), "The operation timed out.");
    EXPECT_FALSE(resolver_answered) << "the call waited for the resolver past its time-out";
}

// A server that takes connections into its queue and never answers them; closing it resets
// them all.
class SilentServer {
public:
    // The port is left at zero, so the system picks a free one and getsockname reads it back.
    // There is no accept call: the kernel completes the connections into the backlog of 64, so
    // clients connect and then wait for an answer.
    SilentServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 64);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~SilentServer() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        // Marking the descriptor as gone lets the destructor run after an explicit close without
        // closing a number the system may have reused.
        fd_ = -1;
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Page fetches have workers of their own: while eight fetches wait on a server that does
// not answer, note reads go on as if none were running.
TEST(PageFetchWorkers, NoteReadsDoNotWaitBehindSlowFetches) {
    SilentServer silent;
    const long port = silent.port();
    orb::platform::set_page_fetch_seams({{}, [port](const std::string& a, long p) { return a == "127.0.0.1" && p == port; }});
    auto services = std::make_shared<orb::platform::BuiltinServices>(
        orb::platform::ServicesConfig{"Orbelin", "com.kestrum.orbelin", "0.2.15", {}}, nullptr);
    constexpr int kFetches = 8;
    std::atomic<int> fetched{0};
    // Sized once and never grown, because the callbacks reach into it by reference. Each callback
    // touches only its own element, so no lock is needed.
    std::vector<std::promise<void>> done(kFetches);
    for (int i = 0; i < kFetches; ++i) {
        const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/slow/" + std::to_string(i);
        ASSERT_TRUE(services->handle({"plugin:http|fetch_page", {{"url", url}}}, [&, i](bool, ordered_json) {
            // The count goes up before the promise is set, so whoever has waited for the promise
            // also sees the count.
            fetched.fetch_add(1);
            done[i].set_value();
        }));
    }
    TempHome t;
    TempHome::write(t.home() / "note.md", "- [ ] task\n");
    int reads_while_fetches_wait = 0;
    constexpr int kReads = 40;
    for (int i = 0; i < kReads; ++i) {
        const auto a = plugin("plugin:fs|read_text_file", {{"path", t.home().string() + "/note.md"}});
        ASSERT_TRUE(a.ok);
        // A read scores only if no fetch had finished by the time it returned. Requiring all 40
        // therefore shows that the eight fetches were outstanding throughout, and not that they
        // had failed early and freed their workers.
        if (fetched.load() == 0) ++reads_while_fetches_wait;
    }
    std::printf("reads completed while %d fetches waited: %d of %d\n", kFetches, reads_while_fetches_wait, kReads);
    EXPECT_EQ(reads_while_fetches_wait, kReads);
    // Closing the listener resets the queued connections, which ends the fetches. Waiting for
    // every promise comes next because the callbacks refer to locals of this test.
    silent.close();
    for (auto& d : done) d.get_future().wait();
    orb::platform::set_page_fetch_seams({});
}

// At most a few name lookups run at once; past them a fetch fails at once with the time-out
// text, so a resolver that never answers leaves a bounded number of threads behind.
TEST(PageFetchDeadline, LookupsThatNeverAnswerAreBounded) {
    // The counters are guarded by `mu`: `inside` is the number of lookups waiting now, `most` its
    // peak and `entered` the total ever started. The lookups outlive the fetches that began them,
    // so the gate is held by shared pointer.
    struct Gate {
        std::mutex mu;
        std::condition_variable cv;
        bool open = false;
        int inside = 0, most = 0, entered = 0;
    };
    auto gate = std::make_shared<Gate>();
    orb::platform::set_page_fetch_seams({[gate](const std::string&) -> orb::Result<std::vector<std::string>> {
                                             std::unique_lock lock(gate->mu);
                                             ++gate->entered;
                                             gate->most = std::max(gate->most, ++gate->inside);
                                             // Waiting gives up the mutex, so further lookups can
                                             // enter and be counted while earlier ones are stuck.
                                             gate->cv.wait(lock, [&] { return gate->open; });
                                             --gate->inside;
                                             gate->cv.notify_all();
                                             return orb::err("Could not resolve the host.");
                                         },
                                         {}});
    orb::platform::PageFetchLimits limits;
    limits.timeout = std::chrono::milliseconds(20);
    std::vector<std::thread> callers;
    std::atomic<int> timed_out{0};
    for (int c = 0; c < 8; ++c) {
        callers.emplace_back([&, c] {
            for (int i = 0; i < 25; ++i) {
                // The numbers run from 0 to 199 (caller 7, round 24 gives 7 * 25 + 24), so no two
                // fetches ask for the same name. Fetches of one name share a lookup, which would
                // hide whether the bound holds.
                auto page = fetch_public_page("http://silent-" + std::to_string(c * 25 + i) + ".example/", limits);
                if (!page.ok() && page.error() == "The operation timed out.") timed_out.fetch_add(1);
            }
        });
    }
    for (auto& th : callers) th.join();
    int most = 0, entered = 0;
    {
        // The counters are copied and the gate opened under one lock, so the figures describe the
        // time when no lookup had been answered.
        std::lock_guard lock(gate->mu);
        most = gate->most;
        entered = gate->entered;
        gate->open = true;
    }
    gate->cv.notify_all();
    std::printf("200 fetches against a silent resolver: %d lookups started, at most %d at once (cap %zu)\n", entered, most,
                orb::platform::kMaxNameLookups);
    EXPECT_EQ(timed_out.load(), 200);
    EXPECT_LE(most, static_cast<int>(orb::platform::kMaxNameLookups));
    // No lookup returns while the gate is shut, so a started one never frees its place. The total
    // is therefore bounded by the same cap as the peak.
    EXPECT_LE(entered, static_cast<int>(orb::platform::kMaxNameLookups));
    {
        std::unique_lock lock(gate->mu);
        // The lookups left behind are given time to drain before the hooks are replaced; each one
        // signals as it leaves.
        gate->cv.wait(lock, [&] { return gate->inside == 0; });
    }
    orb::platform::set_page_fetch_seams({});
}

// A name whose lookup never answers costs only the fetches of that name: four of them wait
// on one lookup, while a name of the hosts file (answered without a lookup) and another name
// of the resolver are fetched meanwhile.
TEST(PageFetchDeadline, ALookupThatNeverAnswersCostsOnlyItsOwnFetches) {
    orb::fakes::UpdateServer server;
    server.reply("/", "200 OK", "Content-Type: text/plain\r\n", "answered");
    const long port = server.port();
    orb::testing::TempDir dir;
    // The file exercises the format: a comment line, a tab as separator, a blank line, two names
    // on one line with a double space between them, and a comment after the names.
    orb::testing::write_file(dir / "hosts", "# the test's hosts\n127.0.0.1\tlocalhost\n::1 ip6-localhost\n\n127.0.0.1 notes.test  wiki.test # a comment\n");
    struct Gate {
        std::mutex mu;
        std::condition_variable cv;
        bool open = false;
        int silent_lookups = 0;
    };
    auto gate = std::make_shared<Gate>();
    orb::platform::PageFetchSeams seams;
    seams.resolve = [gate](const std::string& host) -> orb::Result<std::vector<std::string>> {
        // Only silent.example blocks. other.example gets its address at once, which shows that the
        // resolver as a whole is not held up by one stuck name.
        if (host != "silent.example") return std::vector<std::string>{"127.0.0.1"};
        std::unique_lock lock(gate->mu);
        ++gate->silent_lookups;
        gate->cv.wait(lock, [&] { return gate->open; });
        return orb::err("Could not resolve the host silent.example.");
    };
    seams.treat_as_public = [port](const std::string& a, long p) { return a == "127.0.0.1" && p == port; };
    seams.hosts_file = (dir / "hosts").string();
    orb::platform::set_page_fetch_seams(seams);
    auto services = std::make_shared<orb::platform::BuiltinServices>(
        orb::platform::ServicesConfig{"Orbelin", "com.kestrum.orbelin", "0.2.15", {}}, nullptr);
    std::atomic<int> silent_answered{0};
    std::vector<std::promise<void>> silent_done(4);
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(services->handle({"plugin:http|fetch_page", {{"url", "http://silent.example/" + std::to_string(i)}}},
                                     [&, i](bool, ordered_json) {
                                         silent_answered.fetch_add(1);
                                         silent_done[i].set_value();
                                     }));
    }
    // Starts a fetch and hands back a future for its answer. The promise is shared with the
    // callback because this lambda returns before the answer arrives.
    const auto fetch = [&](const std::string& url) {
        auto p = std::make_shared<std::promise<std::pair<bool, ordered_json>>>();
        auto f = p->get_future();
        services->handle({"plugin:http|fetch_page", {{"url", url}}}, [p](bool ok, ordered_json v) { p->set_value({ok, std::move(v)}); });
        return f;
    };
    const std::string at = ":" + std::to_string(port) + "/";
    for (const std::string name : {"notes.test", "wiki.test", "other.example"}) {
        auto answer = fetch("http://" + name + at);
        // Answered while the silent lookups still wait: had it waited on them, it would never
        // answer (the watchdog ends the test).
        const auto [ok, value] = answer.get();
        EXPECT_TRUE(ok) << name << ": " << value.dump();
        EXPECT_EQ(value.is_object() ? value.value("body", "") : value.dump(), "answered") << name;
        EXPECT_EQ(silent_answered.load(), 0) << name << " waited for the silent lookups";
    }
    // The gate is still shut here, so these four end by their own time-out and not by an answer.
    // Reading the lookup count only after that means all four have had their chance to start one.
    for (auto& d : silent_done) d.get_future().wait();
    int lookups = 0;
    {
        std::lock_guard lock(gate->mu);
        lookups = gate->silent_lookups;
        gate->open = true;
    }
    gate->cv.notify_all();
    EXPECT_EQ(lookups, 1) << "the fetches of one name share its lookup";
    orb::platform::set_page_fetch_seams({});
}

}  // namespace
