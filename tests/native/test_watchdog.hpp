// A watchdog for every native test: a test still running after its limit (150 s unless it
// raised its own) is failed at once. The process prints the test's full name and "still
// running after N s", kills every process it started (and their children, at any depth), and
// exits 1, so a hang costs minutes, never the run, and no grandchild is left holding the
// pipe ctest reads.
//
// It is a timer of the process (SIGALRM), not a thread: the tests that fork stay
// single-threaded, and it fires even where a hung thread holds the allocator's lock, since the
// handler uses only system calls (no allocation, no stdio). Orphaned descendants come back to
// this process (it is their subreaper), so the walk of /proc finds them too.
//
// orbelin_tests registers Listener (test_main.cpp); sync_model_check arms it around each seed.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace orb::testing::watchdog {

// The only clock over a test: no test waits with a time-out of its own, so this is far above
// what the slowest working test takes in a sanitizer run on a busy two-core machine with a
// slow disk (about 13 s measured; file-heavy tests ran 8x slower on such a machine than here).
inline constexpr int kDefaultLimitSeconds = 150;

namespace detail {

inline char g_name[1024];
inline size_t g_name_size = 0;
inline int g_limit_seconds = kDefaultLimitSeconds;
inline timespec g_started{};

inline void put(const char* s, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(2, s, n);
        if (w <= 0) return;
        s += w, n -= static_cast<size_t>(w);
    }
}

inline size_t put_number(char* out, long v) {
    char digits[24];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v > 0);
    for (size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
    return n;
}

inline long parse_number(const char* s, const char* end) {
    long v = 0;
    for (; s < end && *s >= '0' && *s <= '9'; ++s) v = v * 10 + (*s - '0');
    return v;
}

struct ProcessEntry {
    pid_t pid;
    pid_t ppid;
    bool live;  // not yet a zombie
};
inline constexpr size_t kMaxProcesses = 32768;
inline ProcessEntry g_table[kMaxProcesses];
inline bool g_mark[kMaxProcesses];

// Reads every process's parent from /proc/<pid>/stat with system calls only.
inline size_t read_process_table() {
    const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) return 0;
    size_t count = 0;
    alignas(8) char buf[8192];
    for (;;) {
        const long n = ::syscall(SYS_getdents64, proc, buf, sizeof buf);
        if (n <= 0) break;
        for (long off = 0; off < n;) {
            struct Dirent64 {
                uint64_t ino;
                int64_t off;
                unsigned short reclen;
                unsigned char type;
                char name[1];
            };
            const auto* d = reinterpret_cast<const Dirent64*>(buf + off);
            off += d->reclen;
            if (d->name[0] < '1' || d->name[0] > '9' || count == kMaxProcesses) continue;
            char path[64] = "/proc/";
            size_t p = 6;
            for (const char* c = d->name; *c && p < 40; ++c) path[p++] = *c;
            std::memcpy(path + p, "/stat", 6);
            const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            char stat[512];
            const ssize_t got = ::read(fd, stat, sizeof stat - 1);
            ::close(fd);
            if (got <= 0) continue;
            // "pid (comm) state ppid ...": the name may hold anything, so look from its last ')'.
            const char* end = stat + got;
            const char* close = nullptr;
            for (const char* c = stat; c < end; ++c) {
                if (*c == ')') close = c;
            }
            if (!close || close + 4 >= end) continue;
            const char state = close[2];
            g_table[count++] = {static_cast<pid_t>(parse_number(stat, end)),
                                static_cast<pid_t>(parse_number(close + 4, end)), state != 'Z' && state != 'X'};
        }
    }
    ::close(proc);
    return count;
}

// SIGKILLs every live descendant of this process; the number it found.
inline size_t kill_descendants() {
    const size_t count = read_process_table();
    const pid_t self = ::getpid();
    size_t found = 0;
    for (size_t i = 0; i < count; ++i) g_mark[i] = false;
    for (bool grew = true; grew;) {
        grew = false;
        for (size_t i = 0; i < count; ++i) {
            if (g_mark[i]) continue;
            bool below = g_table[i].ppid == self;
            for (size_t j = 0; !below && j < count; ++j) below = g_mark[j] && g_table[j].pid == g_table[i].ppid;
            if (below) g_mark[i] = grew = true;
        }
    }
    for (size_t i = 0; i < count; ++i) {
        if (g_mark[i] && g_table[i].live) {
            ::kill(g_table[i].pid, SIGKILL);
            ++found;
        }
    }
    return found;
}

inline void on_alarm(int) {
    char line[64];
    size_t n = 0;
    const char* mid = " still running after ";
    std::memcpy(line, mid, std::strlen(mid));
    n += std::strlen(mid);
    n += put_number(line + n, g_limit_seconds);
    std::memcpy(line + n, " s\n", 3);
    n += 3;
    put("\n", 1);
    put(g_name, g_name_size);
    put(line, n);
    // The children of killed processes come back to this one and are killed in the next round.
    for (int round = 0; round < 50 && kill_descendants() > 0; ++round) {
        const timespec pause{0, 20'000'000};
        ::nanosleep(&pause, nullptr);
    }
    ::_exit(1);
}

inline void set_timer(long seconds) {
    itimerval timer{};
    timer.it_value.tv_sec = seconds;
    ::setitimer(ITIMER_REAL, &timer, nullptr);
}

}  // namespace detail

// Starts the watch of one test (or one unit of work) called `name`.
inline void arm(const std::string& name, int seconds = kDefaultLimitSeconds) {
    static const bool installed = [] {
        struct sigaction action {};
        action.sa_handler = &detail::on_alarm;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGALRM, &action, nullptr);
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        return true;
    }();
    (void)installed;
    detail::set_timer(0);
    detail::g_name_size = std::min(name.size(), sizeof detail::g_name);
    std::memcpy(detail::g_name, name.data(), detail::g_name_size);
    detail::g_limit_seconds = seconds;
    ::clock_gettime(CLOCK_MONOTONIC, &detail::g_started);
    detail::set_timer(seconds);
}

inline void disarm() { detail::set_timer(0); }

// For a test that knowingly runs longer than the default: its limit becomes `seconds` from its
// start. ctest's own time-out (CMakeLists.txt) stays above every such limit.
inline void raise_limit(int seconds) {
    if (seconds <= detail::g_limit_seconds) return;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long spent = now.tv_sec - detail::g_started.tv_sec;
    detail::g_limit_seconds = seconds;
    detail::set_timer(seconds > spent ? seconds - spent : 1);
}

// Arms the watchdog as each test starts and stops it as the test ends.
class Listener : public ::testing::EmptyTestEventListener {
public:
    explicit Listener(int seconds = kDefaultLimitSeconds) : seconds_(seconds) {}

private:
    void OnTestStart(const ::testing::TestInfo& test) override {
        arm(std::string(test.test_suite_name()) + "." + test.name(), seconds_);
    }
    void OnTestEnd(const ::testing::TestInfo&) override { disarm(); }
    int seconds_;
};

}  // namespace orb::testing::watchdog
