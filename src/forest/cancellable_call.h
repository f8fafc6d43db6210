#pragma once
// A long native call (arranging the rows, a prediction) run on a thread of
// its own while the calling thread waits in slices (WaitFor), free to answer
// signals, as ForestGrowth leaves it free during a growth. The call looks at
// the cancel flag it is given and throws GrowthCancelled once it is raised.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "base/growth_cancelled.h"
#include "base/worker_threads.h"
#include "forest/forest_growth.h"

namespace quelm {

template <typename T>
class CancellableCall {
public:
    // Starts work(cancel) on a thread of its own; whatever the call reads
    // must outlive the object. If the thread cannot be started,
    // std::runtime_error(kThreadRefusedMessage) is thrown.
    explicit CancellableCall(std::function<T(const std::atomic<bool>&)> work,
                             const ThreadStarter& starter = ThreadStarter()) {
        auto run = [this, work = std::move(work)] {
            std::optional<T> result;
            std::exception_ptr failure;
            try {
                result.emplace(work(cancel_));
            } catch (...) {
                failure = std::current_exception();
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                result_ = std::move(result);
                failure_ = failure;
                done_ = true;
            }
            ended_.notify_all();
        };
        try {
            worker_ = starter ? starter(run) : StartWorkerThread(run);
        } catch (const std::system_error&) {
            throw std::runtime_error(kThreadRefusedMessage);
        }
    }
    // Cancels the call if it has not finished and joins its thread.
    ~CancellableCall() {
        cancel_ = true;
        if (worker_.joinable()) worker_.join();
    }
    CancellableCall(const CancellableCall&) = delete;
    CancellableCall& operator=(const CancellableCall&) = delete;

    // Waits up to `timeout`; true once the call has ended (returned,
    // failed or stopped after Cancel).
    bool WaitFor(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return ended_.wait_for(lock, timeout, [this] { return done_; });
    }
    // Raises the call's cancel flag. Safe from any thread.
    void Cancel() { cancel_ = true; }
    // Waits for the end and joins; then rethrows the call's failure, throws
    // GrowthCancelled after Cancel, or returns what the call returned.
    T Finish() {
        if (worker_.joinable()) worker_.join();
        if (failure_) std::rethrow_exception(failure_);
        if (cancel_) throw GrowthCancelled();
        return std::move(*result_);
    }

private:
    std::atomic<bool> cancel_{false};
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    std::optional<T> result_;
    std::exception_ptr failure_;
    std::thread worker_;
};

}  // namespace quelm
