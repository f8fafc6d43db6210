#include "base/worker_threads.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

namespace quelm {

const char* const kThreadRefusedMessage =
    "A worker thread could not be started: the operating system refused to create another thread.";

std::size_t MaxWorkerThreads() {
    const std::size_t cores = std::thread::hardware_concurrency();
    return std::max<std::size_t>(cores, 1) * 4;
}

namespace {

// Address space mapped but never touched, so it costs no memory.
void* MapReserve() {
    void* reserve = mmap(nullptr, kWorkerStartReserve, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (reserve == MAP_FAILED) throw std::system_error(errno, std::generic_category());
    return reserve;
}

// One side sets it, the other waits for it.
struct Signal {
    void Set() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            set = true;
        }
        changed.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return set; });
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool set = false;
};

// The first call that needs the runtime's per-thread storage in this thread:
// it is allocated here if it was not yet.
void ClaimThreadStorage() {
    volatile int claimed = std::uncaught_exceptions();
    (void)claimed;
}

}  // namespace

std::thread StartWorkerThread(std::function<void()> work) {
    void* reserve = MapReserve();
    bool handed_over = false;
    try {
        auto ready = std::make_shared<Signal>();
        std::thread thread([reserve, ready, work = std::move(work)] {
            munmap(reserve, kWorkerStartReserve);
            ClaimThreadStorage();  // with the reserve just given back
            ready->Set();
            work();
        });
        handed_over = true;
        // The starting thread allocates nothing until the reserve is used.
        ready->Wait();
        return thread;
    } catch (...) {
        if (!handed_over) munmap(reserve, kWorkerStartReserve);
        throw;
    }
}

std::vector<std::thread> StartWorkers(std::size_t count, const std::function<void(std::size_t)>& work,
                                      const ThreadStarter& starter) {
    struct Gate {
        Signal open;
        bool run = false;  // read by the workers once `open` is set
    };
    // The calling thread rethrows what the workers throw: it needs the
    // storage as well, and memory is scarcer once they have worked.
    ClaimThreadStorage();
    const auto gate = std::make_shared<Gate>();
    std::vector<std::thread> threads;
    try {
        threads.reserve(count);
        for (std::size_t k = 0; k < count; ++k) {
            std::function<void()> gated = [gate, work, k] {
                gate->open.Wait();
                if (gate->run) work(k);
            };
            try {
                threads.push_back(starter ? starter(std::move(gated)) : StartWorkerThread(std::move(gated)));
            } catch (const std::system_error&) {
                break;
            }
        }
    } catch (...) {
        gate->open.Set();
        for (std::thread& thread : threads) thread.join();
        throw;
    }
    gate->run = true;
    gate->open.Set();
    return threads;
}

}  // namespace quelm
