#pragma once
// Worker threads that can always report a failure. A thread's first
// exception needs the C++ runtime's per-thread storage, which the runtime,
// loaded after the process started, allocates at first use; if memory has
// run out by then, the C library ends the process instead of failing. So
// every worker claims that storage before it does anything else, and none
// begins its work until all of its fellows have.
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

namespace quelm {

// The most worker threads one growth or prediction starts: four per core
// (at least four). More threads than that only add switching and stacks.
std::size_t MaxWorkerThreads();

// The message of the std::runtime_error thrown when a worker thread cannot
// be started.
extern const char* const kThreadRefusedMessage;

// Starts a thread running `work`. Throws std::system_error when the
// operating system refuses the thread. Tests inject starters that fail.
using ThreadStarter = std::function<std::thread(std::function<void()>)>;

// Address space held from before a worker thread is created until it has
// its per-thread storage, then given back for that storage's allocation:
// enough for the allocator to extend its heap, or to map a fresh region
// where the heap cannot grow (1 MiB), and the bookkeeping around either.
constexpr std::size_t kWorkerStartReserve = std::size_t{2} << 20;

// The default ThreadStarter. Returns once the new thread holds its
// per-thread storage; throws std::system_error when the operating system
// refuses the thread or the reserve above.
std::thread StartWorkerThread(std::function<void()> work);

// Starts up to `count` threads through `starter` (StartWorkerThread when
// empty), thread k running work(k); no thread begins its work before every
// thread has been started or one has been refused. Returns the threads
// started, in order: fewer than `count` when one was refused. The calling
// thread claims its own per-thread storage first. Any other failure joins
// the threads started, which then do no work, and propagates.
std::vector<std::thread> StartWorkers(std::size_t count, const std::function<void(std::size_t)>& work,
                                      const ThreadStarter& starter = ThreadStarter());

}  // namespace quelm
