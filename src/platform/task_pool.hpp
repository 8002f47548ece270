// Thread pools for work that must not run on the event-loop thread.
//
// `TaskPool` is a fixed set of worker threads (started on first use) for short tasks.
// `BlockingPool` has no upper bound: every job gets a thread of its own, idle threads are
// reused, so a job that waits on a child process never holds up anything else.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orb::platform {

class TaskPool {
public:
    explicit TaskPool(std::size_t workers = 0);  // 0: one per core, at least 2
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    void post(std::function<void()> job);

private:
    void start_locked();
    void worker();

    std::size_t size_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    bool stopping_ = false;
};

class BlockingPool {
public:
    BlockingPool() = default;
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    void post(std::function<void()> job);

private:
    void worker(std::function<void()> first);

    std::mutex mu_;
    std::condition_variable cv_;
    std::condition_variable done_cv_;
    std::deque<std::function<void()>> jobs_;
    std::size_t idle_ = 0;
    std::size_t live_ = 0;
    bool stopping_ = false;
};

// The process-wide pools used by the command bridge and the built-in services.
TaskPool& worker_pool();
BlockingPool& blocking_pool();

}  // namespace orb::platform
