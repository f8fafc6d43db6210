#pragma once
// The rows arranged for growth (TrainingColumns) on worker threads while the
// calling thread waits in slices (WaitFor), free to answer signals, as
// ForestGrowth leaves it free during the growth itself. Arranging a large
// input takes seconds, so it is cancellable like the growth.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "forest/forest_growth.h"
#include "growth/growth_cancelled.h"
#include "growth/training_columns.h"
#include "tree/data.h"

namespace quelm {

class ColumnsArrangement {
public:
    // Starts arranging X's columns on n_threads >= 1 threads, none of them
    // the calling one; X must outlive the object. If no thread can be
    // started, std::runtime_error(kThreadRefusedMessage) is thrown.
    ColumnsArrangement(const DenseMatrix& X, std::int32_t n_threads, const ThreadStarter& starter = ThreadStarter());
    // Cancels whatever has not finished and joins every thread.
    ~ColumnsArrangement();
    ColumnsArrangement(const ColumnsArrangement&) = delete;
    ColumnsArrangement& operator=(const ColumnsArrangement&) = delete;

    // Waits up to `timeout`; true once the arranging has ended (finished,
    // failed or cancelled).
    bool WaitFor(std::chrono::milliseconds timeout);
    // Asks the threads to stop within a slice of rows. Safe from any thread.
    void Cancel();
    // Waits for the end and joins; then rethrows the arranging's failure,
    // throws GrowthCancelled after Cancel, or returns the columns.
    std::shared_ptr<TrainingColumns> Finish();

private:
    std::atomic<bool> cancel_{false};
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    std::shared_ptr<TrainingColumns> columns_;
    std::exception_ptr failure_;
    std::thread worker_;
};

}  // namespace quelm
