#pragma once
// The runner that grows a forest's trees on worker threads, shared by the
// forest classifier and the native half of the estimators' package.
//
// Every tree's seed and bootstrap sample are fixed before a worker sees it:
// the calling thread draws the samples in tree order from one generator and
// hands each tree out just after drawing it, so a forest depends on neither
// the thread count nor the scheduling, and no more than a few samples exist
// at once. The caller waits in slices (WaitFor), so it can answer signals and
// report progress while the workers grow.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "growth/draws.h"
#include "growth/training_columns.h"
#include "growth/tree_params.h"
#include "model/forest_model.h"
#include "model/tree_record.h"
#include "tree/data.h"
#include "tree/worker_threads.h"

namespace quelm {

// What the trees of one growth are grown with, apart from the rows.
struct ForestGrowthPlan {
    TreeParams params;              // checked; max_features resolved (see BuildGrowthPlan)
    std::int32_t n_classes = 0;     // every label is below it
    std::int32_t tree_begin = 0;    // the trees [tree_begin, tree_end) of the forest are grown
    std::int32_t tree_end = 0;
    bool bootstrap = true;          // false: every tree sees every row once, in order
    std::int32_t sample_size = 0;   // row indices drawn per tree when bootstrapping
    // The forest's seed: tree t shuffles its features with a generator of
    // its own seeded TreeGrowthSeed(seed, t), whichever thread grows it.
    std::uint32_t seed = 0;

    // What the grown model keeps of this plan.
    GrowthRecord Record() const { return {params.impurity_measure, bootstrap, seed, bootstrap ? sample_size : 0}; }
};

// The one maker of a growth's plan, for the contract forest, the estimators'
// forests and their lone trees alike: each caller checks its arguments with
// its own messages first and hands over the checked values. max_features
// comes resolved for the columns, once per fit, by the caller's facade (the
// contract forest resolves its method in BuildChecked; the estimators resolve
// scikit-learn's forms in Python and MakeGrowthPlan checks the count): the
// plan, the runner and every tree's search use it as it is. Throws as
// CheckAllocationFits does when the growth of n_rows rows of n_features
// values on `n_workers` workers cannot fit in memory.
ForestGrowthPlan BuildGrowthPlan(const TreeParams& params, std::int32_t n_classes, std::int32_t tree_begin,
                                 std::int32_t tree_end, bool bootstrap, std::int32_t sample_size, std::uint32_t seed,
                                 std::size_t n_rows, std::size_t n_features, std::size_t n_workers);

// The most worker threads one growth or prediction starts: four per core
// (at least four). More threads than that only add switching and stacks.
std::size_t MaxWorkerThreads();

// The message of the std::runtime_error thrown when a worker thread cannot
// be started.
extern const char* const kThreadRefusedMessage;

// Bytes a growth holds besides what each tree's search allocates: the
// arranged rows, the samples in flight and the grown records, counted before
// anything is allocated so that a request beyond the machine's memory fails
// at once (CheckAllocationFits).
std::uint64_t ForestGrowthBytes(std::size_t n_rows, std::size_t n_features, const ForestGrowthPlan& plan,
                                std::size_t n_workers);

class ForestGrowth {
public:
    // Starts min(n_threads, trees, MaxWorkerThreads()) workers, n_threads
    // >= 1. `bootstrap` is the sample generator's state at tree_begin.
    // `columns` and `y` must outlive the object. If a thread cannot be
    // started, the workers already started are stopped and joined and
    // std::runtime_error(kThreadRefusedMessage) is thrown.
    ForestGrowth(const TrainingColumns& columns, const LabelVector& y, const ForestGrowthPlan& plan,
                 Generator bootstrap, std::int32_t n_threads, const ThreadStarter& starter = ThreadStarter());
    // Cancels whatever has not finished and joins every worker.
    ~ForestGrowth();
    ForestGrowth(const ForestGrowth&) = delete;
    ForestGrowth& operator=(const ForestGrowth&) = delete;

    std::size_t n_workers() const { return workers_.size(); }

    // Draws and hands out samples while workers have room for them, and
    // waits up to `timeout` for trees to finish. True once every tree has
    // finished (or, after a failure or Cancel, once no tree is running).
    bool WaitFor(std::chrono::milliseconds timeout);
    // Trees grown so far.
    std::int32_t trees_done() const { return trees_done_.load(); }
    // Asks the workers to stop: trees not started are skipped, growing ones
    // stop at their next node. Safe from any thread.
    void Cancel();
    // Waits for every tree and joins the workers; then rethrows the first
    // failure of a tree, throws GrowthCancelled after Cancel, or returns the
    // trees in order.
    std::vector<TreeRecord> Finish();

private:
    struct Task {
        std::int32_t tree;
        std::vector<std::int32_t> sample;
    };
    void Work();
    bool AllFinished() const;  // with mutex_ held
    void StopAndJoin();  // workers finish the tasks they hold and return

    const TrainingColumns& columns_;
    const LabelVector& y_;
    const ForestGrowthPlan plan_;
    Generator bootstrap_;
    std::size_t capacity_ = 1;  // samples waiting for a worker

    std::mutex mutex_;
    std::condition_variable work_ready_;  // a task or the stop signal for workers
    std::condition_variable progress_;    // a task taken or finished, for the caller
    std::deque<Task> queue_;
    std::int32_t next_tree_;  // next tree to hand out
    std::int32_t finished_ = 0;  // trees taken and finished, grown or not
    bool stopping_ = false;
    std::exception_ptr failure_;  // the first tree failure, in time
    std::atomic<bool> cancel_{false};
    std::atomic<std::int32_t> trees_done_{0};

    std::vector<TreeRecord> records_;
    std::vector<std::thread> workers_;
};

}  // namespace quelm
