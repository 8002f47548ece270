// A tiny HTTP/1.1 server on 127.0.0.1 for the updater's and the page fetch's tests: serves
// fixed replies by path (the update manifest, the release file, pages and redirects), one
// connection at a time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace orb::fakes {

// The constructor binds, listens and starts a thread that runs serve(); tests call put, reply and
// redirect from their own thread. replies_ is shared under mu_, while stop_ and requests_ are
// atomics, so neither needs the lock.
class UpdateServer {
public:
    UpdateServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        // sin_port stays 0 from the zeroed struct, so the kernel picks a free port and tests
        // running side by side don't collide.
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 16);
        // The chosen port is known only after bind, so it is read back here, before the thread
        // starts and before url() can be called.
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~UpdateServer() {
        // The flag goes first: the shutdown wakes a blocked accept4, and the loop ends only if it
        // then finds stop_ set.
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    void put(const std::string& path, std::string body) { reply(path, "200 OK", "", std::move(body)); }
    // `headers`: extra header lines, each ending in "\r\n".
    void reply(const std::string& path, std::string status, std::string headers, std::string body) {
        std::lock_guard lock(mu_);
        // A second reply for the same path replaces the first, so a test can change what is served
        // between requests.
        replies_[path] = {std::move(status), std::move(headers), std::move(body)};
    }
    void redirect(const std::string& path, const std::string& location) {
        reply(path, "302 Found", "Location: " + location + "\r\n", "");
    }
    int port() const { return port_; }
    int requests() const { return requests_; }

private:
    void serve() {
        while (!stop_) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string req;
            char buf[4096];
            // A request may arrive in pieces, so reading goes on until the blank line that ends
            // the headers.
            while (req.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                req.append(buf, static_cast<std::size_t>(n));
            }
            // Counted before the reply is written, so a client that has its answer already finds
            // its request in requests().
            ++requests_;
            const auto sp1 = req.find(' ');
            const auto sp2 = req.find(' ', sp1 + 1);
            // For "GET /a HTTP/1.1", sp1 is 3 and sp2 is 6, so the path is the 2 characters from
            // 4: "/a". A query string stays part of the path.
            const std::string path = sp1 == std::string::npos ? "" : req.substr(sp1 + 1, sp2 - sp1 - 1);
            Reply r{"404 Not Found", "", ""};
            {
                // The reply is copied out under the lock, so a slow client does not hold up a test
                // that is calling reply().
                std::lock_guard lock(mu_);
                auto it = replies_.find(path);
                if (it != replies_.end()) r = it->second;
            }
            const std::string& body = r.body;
            const std::string head = "HTTP/1.1 " + r.status + "\r\n" + r.headers + "Content-Length: " +
                                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
            const std::string all = head + body;
            std::size_t off = 0;
            while (off < all.size()) {
                // write may take fewer bytes than offered, so off moves on by what was accepted.
                const ssize_t n = ::write(c, all.data() + off, all.size() - off);
                if (n <= 0) break;
                off += static_cast<std::size_t>(n);
            }
            ::close(c);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::mutex mu_;
    struct Reply {
        std::string status, headers, body;
    };
    std::map<std::string, Reply> replies_;
    std::thread thread_;
};

}  // namespace orb::fakes
