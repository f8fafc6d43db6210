#pragma once
// Long native calls waited for with the interpreter lock released, the
// calling thread waking every poll interval to answer signals (Ctrl-C).
#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include "forest/cancellable_call.h"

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
    try {
        for (bool done = false; !done;) {
            {
                pybind11::gil_scoped_release release;
                done = task->WaitFor(kPollInterval);
            }
            if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
            tick();
        }
        pybind11::gil_scoped_release release;
        return result(*task);
    } catch (...) {
        pybind11::gil_scoped_release release;
        task.reset();  // cancels and joins the threads
        throw;
    }
}

// work(cancel) on a thread of its own, waited for as Polled waits; or, when
// `long_call` is false (a call shorter than starting a thread), on this
// thread with the interpreter lock released.
template <typename T, typename Work>
T CallPolled(bool long_call, Work&& work) {
    if (!long_call) {
        static const std::atomic<bool> never{false};
        pybind11::gil_scoped_release release;
        return work(never);
    }
    std::optional<CancellableCall<T>> call;
    {
        pybind11::gil_scoped_release release;
        call.emplace(std::forward<Work>(work));
    }
    return Polled(call, [] {}, [](CancellableCall<T>& c) { return c.Finish(); });
}

}  // namespace quelm::sklearn_bindings
