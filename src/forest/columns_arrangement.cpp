/*
 * Builds the training columns on a background thread and hands them over through members guarded
 * by a mutex. The constructor starts the work, WaitFor polls for its end, and Finish joins and
 * delivers the columns or the failure.
 */
#include "forest/columns_arrangement.h"

#include <stdexcept>
#include <system_error>
#include <utility>

namespace quelm {

ColumnsArrangement::ColumnsArrangement(const DenseMatrix& X, std::int32_t n_threads, const ThreadStarter& starter) {
    // The one thread started here arranges with its own helpers, as the
    // calling thread would; it only reports its end.
    auto work = [this, &X, n_threads] {
        std::shared_ptr<TrainingColumns> columns;
        std::exception_ptr failure;
        try {
            columns = std::make_shared<TrainingColumns>(X, n_threads, &cancel_);
        } catch (...) {
            // An exception leaving a thread's function would end the program, so it is carried to
            // Finish instead.
            failure = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            columns_ = std::move(columns);
            failure_ = failure;
            done_ = true;
        }
        ended_.notify_all();
    };
    try {
        worker_ = starter ? starter(work) : std::thread(work);
    } catch (const std::system_error&) {
        throw std::runtime_error(kThreadRefusedMessage);
    }
}

ColumnsArrangement::~ColumnsArrangement() {
    // Raised before joining, so the wait is for a cancelled build rather than a full one.
    cancel_ = true;
    if (worker_.joinable()) worker_.join();
}

bool ColumnsArrangement::WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return ended_.wait_for(lock, timeout, [this] { return done_; });
}

void ColumnsArrangement::Cancel() { cancel_ = true; }

std::shared_ptr<TrainingColumns> ColumnsArrangement::Finish() {
    // After the join the worker can no longer write, so the members are read without the lock.
    if (worker_.joinable()) worker_.join();
    if (failure_) std::rethrow_exception(failure_);
    if (cancel_) throw GrowthCancelled();
    return std::move(columns_);
}

}  // namespace quelm
