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

#include "base/data.h"
#include "base/forest_model.h"
#include "base/tree_record.h"
#include "base/worker_threads.h"
#include "forest/bootstrap.h"
#include "forest/growth_plan.h"
#include "growth/draws.h"
#include "growth/training_columns.h"
#include "growth/tree_params.h"

namespace quelm {

// Per row of y, the "balanced" class weight of its class in `sample` (row
// indices, repeats counted): n / (k * n_c), for n entries, k classes present
// and n_c entries of the row's class; 0 for a class the sample lacks.
void BalancedSampleWeights(const LabelVector& y, const std::vector<std::int32_t>& sample, std::int32_t n_classes,
                           std::vector<double>& weights);

class ForestGrowth {
public:
    // Starts min(n_threads, trees, MaxWorkerThreads()) workers, n_threads
    // >= 1. `bootstrap` is the sample generator's state at tree_begin.
    // `columns` and `y` must outlive the object. If a thread cannot be
    // started, the workers already started are stopped and joined and
    // std::runtime_error(kThreadRefusedMessage) is thrown. `sample_weight`,
    // when given (one checked weight per row, outliving the object), is what
    // the bootstrap draws rows in proportion to, or without bootstrap the
    // weight every tree gives each row. `targets`, when given (one checked
    // target per row, outliving the object, the plan's criterion a
    // regression one and n_classes 1), makes every tree a regression tree,
    // and `y` is not read.
    ForestGrowth(const TrainingColumns& columns, const LabelVector& y, const ForestGrowthPlan& plan,
                 Generator bootstrap, std::int32_t n_threads, const ThreadStarter& starter = ThreadStarter(),
                 const std::vector<double>* sample_weight = nullptr, const std::vector<double>* targets = nullptr);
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
    const std::vector<double>* tree_weights_;  // every tree's row weights without bootstrap
    const std::vector<double>* targets_;       // a regression forest's
    BootstrapRows rows_;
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
