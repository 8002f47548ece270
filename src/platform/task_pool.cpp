/*
 * Runs posted jobs on background threads, either from a fixed set that shares one queue or from a
 * set that grows when no thread is idle. In both, a queued job is taken out under the mutex and
 * runs with it unlocked, so a job can itself post. Both destructors wait until the queued jobs
 * have run.
 */
#include "platform/task_pool.hpp"

#include <chrono>

namespace orb::platform {

TaskPool::TaskPool(std::size_t workers) : size_(workers) {
    if (size_ == 0) {
        const unsigned hw = std::thread::hardware_concurrency();
        // A count of 0 (unknown) or 1 gives 2 workers; 8 gives 8.
        size_ = hw < 2 ? 2 : hw;
    }
}

TaskPool::~TaskPool() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
}

void TaskPool::start_locked() {
    if (!threads_.empty()) return;
    threads_.reserve(size_);
    for (std::size_t i = 0; i < size_; ++i) threads_.emplace_back([this] { worker(); });
}

void TaskPool::post(std::function<void()> job) {
    {
        std::lock_guard lock(mu_);
        start_locked();
        jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
}

void TaskPool::worker() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;  // stopping and drained
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
    }
}

BlockingPool::~BlockingPool() {
    std::unique_lock lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    done_cv_.wait(lock, [this] { return live_ == 0; });
}

void BlockingPool::post(std::function<void()> job) {
    std::lock_guard lock(mu_);
    if (idle_ > 0) {
        jobs_.push_back(std::move(job));
        // Counted down here and not when the thread wakes: with one idle thread, two quick posts
        // see 1 and then 0, so the second starts a thread instead of queueing behind the first.
        --idle_;  // that idle thread is now spoken for
        cv_.notify_one();
        return;
    }
    ++live_;
    std::thread([this, j = std::move(job)]() mutable { worker(std::move(j)); }).detach();
}

void BlockingPool::worker(std::function<void()> first) {
    first();
    first = nullptr;
    std::unique_lock lock(mu_);
    for (;;) {
        ++idle_;
        // An idle thread lingers a while for the next job, then ends.
        const bool got = cv_.wait_for(lock, std::chrono::seconds(10),
                                      [this] { return stopping_ || !jobs_.empty(); });
        if (!got || jobs_.empty()) {  // timed out, or stopping with nothing left
            // No post has claimed this thread, so it takes itself off the idle count; for a
            // claimed thread `post` has done that.
            --idle_;
            break;
        }
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        lock.lock();
    }
    --live_;
    // Signalled with `mu_` still held, so the destructor can't return and take `done_cv_` away
    // during the call.
    done_cv_.notify_all();
}

TaskPool& worker_pool() {
    static auto* pool = new TaskPool();  // lives until the process ends
    return *pool;
}

BlockingPool& blocking_pool() {
    static auto* pool = new BlockingPool();
    return *pool;
}

}  // namespace orb::platform
