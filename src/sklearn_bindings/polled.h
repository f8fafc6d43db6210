#pragma once
// Long native calls waited for with the interpreter lock released, the
// calling thread waking every poll interval to answer signals (Ctrl-C).
#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif
#include <exception>
#include <functional>
#include <optional>
#include <utility>

#include "forest/cancellable_call.h"
#include "sklearn_bindings/released_lock.h"

namespace quelm::sklearn_bindings {

// How long the calling thread leaves the workers alone between checks for
// signals and progress reports.
constexpr std::chrono::milliseconds kPollInterval(50);

// Waits for `task` (a CancellableCall or a ForestGrowth) with the
// interpreter lock released, waking every poll interval to check for
// signals and call `tick`; then returns result(*task). Any exception there
// cancels the task's threads, joins them and propagates.
template <typename Task, typename Tick, typename Result>
auto Polled(std::optional<Task>& task, const Tick& tick, const Result& result) {
    // A thread abandoned at interpreter exit leaves the task's threads idle.
    const auto cancel = [&task] { task->Cancel(); };
    std::exception_ptr failure;
    try {
        for (bool done = false; !done;) {
            {
                ReleasedLock release(cancel);
                done = task->WaitFor(kPollInterval);
            }
            if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
            tick();
        }
        ReleasedLock release(cancel);
        return result(*task);
#if defined(__GLIBCXX__)
    } catch (const abi::__forced_unwind&) {
        throw;  // the thread is being ended (pthread_exit): it must unwind on
#endif
    } catch (...) {
        failure = std::current_exception();
    }
    // Outside the handler: the lock is re-taken where an interpreter shutting
    // down may stop this thread.
    {
        ReleasedLock release;
        task.reset();  // cancels and joins the threads
    }
    std::rethrow_exception(failure);
}

// work(cancel) on a thread of its own, waited for as Polled waits; or, when
// `long_call` is false (a call shorter than starting a thread), on this
// thread with the interpreter lock released.
template <typename T, typename Work>
T CallPolled(bool long_call, Work&& work) {
    if (!long_call) {
        static const std::atomic<bool> never{false};
        ReleasedLock release;
        return work(never);
    }
    std::optional<CancellableCall<T>> call;
    {
        ReleasedLock release;
        call.emplace(std::forward<Work>(work));
    }
    return Polled(call, [] {}, [](CancellableCall<T>& c) { return c.Finish(); });
}

}  // namespace quelm::sklearn_bindings
