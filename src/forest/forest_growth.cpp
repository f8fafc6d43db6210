/*
 * Grows a forest with a bounded queue between one calling thread and several workers. WaitFor
 * draws samples in tree order and queues them; Work takes each task, grows the tree and stores it
 * in the slot for its position. Samples are drawn only inside WaitFor, so the caller must keep
 * calling it, or call Finish, for the growth to advance. The mutex guards the queue and the
 * counters, while the cancel flag is atomic so that growing trees can read it without the lock.
 */
#include "forest/forest_growth.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "forest/bootstrap.h"
#include "growth/grow_tree.h"
#include "growth/presorted_splitter.h"

namespace quelm {

void BalancedSampleWeights(const LabelVector& y, const std::vector<std::int32_t>& sample, std::int32_t n_classes,
                           std::vector<double>& weights) {
    std::vector<std::int64_t> per_class(static_cast<std::size_t>(n_classes), 0);
    for (const std::int32_t row : sample) ++per_class[static_cast<std::size_t>(y[static_cast<std::size_t>(row)])];
    const auto present = static_cast<double>(
        std::count_if(per_class.begin(), per_class.end(), [](std::int64_t n) { return n > 0; }));
    const auto n_sample = static_cast<double>(sample.size());
    weights.assign(y.size(), 0.0);
    for (std::size_t row = 0; row < y.size(); ++row) {
        // For six sampled rows, four of one class and two of another, the weights are 6 / (2 * 4)
        // = 0.75 and 6 / (2 * 2) = 1.5, so both classes total 3.
        const std::int64_t n_class = per_class[static_cast<std::size_t>(y[row])];
        // Rows of a class the sample missed are not in the tree at all.
        if (n_class > 0) weights[row] = n_sample / (present * static_cast<double>(n_class));
    }
}

// sample_weight takes effect in one place only: in rows_ with bootstrap, in tree_weights_ without.
// Applying it in both would count it twice.
ForestGrowth::ForestGrowth(const TrainingColumns& columns, const LabelVector& y, const ForestGrowthPlan& plan,
                           Generator bootstrap, std::int32_t n_threads, const ThreadStarter& starter,
                           const std::vector<double>* sample_weight, const std::vector<double>* targets)
    : columns_(columns),
      y_(y),
      plan_(plan),
      tree_weights_(plan.bootstrap ? nullptr : UnlessAllOnes(sample_weight)),
      targets_(targets),
      rows_(RowsToDraw(static_cast<std::int32_t>(columns.n_rows()), plan.bootstrap ? sample_weight : nullptr)),
      bootstrap_(bootstrap),
      next_tree_(plan.tree_begin) {
    const auto n_trees = static_cast<std::size_t>(std::max(plan.tree_end - plan.tree_begin, 0));
    const std::size_t n_workers =
        std::min({static_cast<std::size_t>(std::max(n_threads, 1)), std::max<std::size_t>(n_trees, 1),
                  MaxWorkerThreads()});
    capacity_ = n_workers;
    // Sized before a worker starts, so workers can fill separate slots without the lock and the
    // storage never moves.
    records_.resize(n_trees);
    // A failure other than a refused thread leaves no thread behind either.
    workers_ = StartWorkers(n_workers, [this](std::size_t) { Work(); }, starter);
    if (workers_.size() < n_workers) {
        cancel_ = true;
        // The destructor does not run when a constructor throws, and destroying a joinable
        // std::thread ends the program, so the workers are joined here.
        StopAndJoin();
        throw std::runtime_error(kThreadRefusedMessage);
    }
}

ForestGrowth::~ForestGrowth() {
    cancel_ = true;
    StopAndJoin();
}

void ForestGrowth::StopAndJoin() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex so that a worker between testing its condition and falling asleep
        // cannot miss the signal.
        stopping_ = true;
    }
    work_ready_.notify_all();
    for (std::thread& worker : workers_) {
        if (worker.joinable()) worker.join();
    }
    workers_.clear();
}

void ForestGrowth::Cancel() {
    cancel_ = true;
    progress_.notify_all();
}

bool ForestGrowth::AllFinished() const {
    // Counts trees queued so far, including those still waiting. Equality with finished_ alone is
    // not enough, since more trees may still be due.
    const std::int32_t handed_out = next_tree_ - plan_.tree_begin;
    return finished_ == handed_out && (next_tree_ == plan_.tree_end || cancel_ || failure_);
}

void ForestGrowth::Work() {
    // This worker's, from tree to tree: each tree is grown into the same
    // arrays and searched in the same buffers, then kept as an exact copy.
    SearchBuffers buffers;
    TreeRecord tree;
    std::vector<double> subsample_weights;
    for (;;) {
        Task task;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // Reached with an empty queue only when stopping, so tasks still queued are taken
            // first.
            if (queue_.empty()) return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        progress_.notify_all();  // room for the next sample
        if (!cancel_) {
            try {
                // The input was checked once, at the forest's entry.
                Generator rng(TreeGrowthSeed(plan_.seed, task.tree));
                const std::vector<double>* row_weights = tree_weights_;
                if (plan_.bootstrap && plan_.balanced_subsample) {
                    BalancedSampleWeights(y_, task.sample, plan_.n_classes, subsample_weights);
                    row_weights = &subsample_weights;
                }
                GrowCheckedTreeInto(columns_, y_, task.sample, plan_.n_classes, plan_.params, &rng, &cancel_,
                                    &buffers, tree, row_weights, targets_);
                records_[static_cast<std::size_t>(task.tree - plan_.tree_begin)] = tree;
                ++trees_done_;
            } catch (const GrowthCancelled&) {
            } catch (...) {
                std::lock_guard<std::mutex> lock(mutex_);
                // Only the first failure is kept. The cancel that follows makes other trees throw
                // GrowthCancelled, which is swallowed above.
                if (!failure_) failure_ = std::current_exception();
                cancel_ = true;  // the forest has failed: the other trees need not grow
            }
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Counts skipped and failed trees too; otherwise AllFinished would never hold after a
            // cancel.
            ++finished_;
        }
        progress_.notify_all();
    }
}

bool ForestGrowth::WaitFor(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        while (!cancel_ && !stopping_ && next_tree_ < plan_.tree_end && queue_.size() < capacity_) {
            Task task{next_tree_, {}};
            // Drawn without the lock, so workers keep taking tasks meanwhile;
            // only this thread draws, in tree order.
            lock.unlock();
            if (plan_.bootstrap) {
                task.sample.resize(static_cast<std::size_t>(plan_.sample_size));
                rows_.Draw(bootstrap_, task.sample);
            }
            lock.lock();
            queue_.push_back(std::move(task));
            // Advanced under the same lock as the push, so the count handed out always matches the
            // tasks queued. A cancel during the draw still queues this task, and the step below
            // drops it.
            ++next_tree_;
            work_ready_.notify_one();
        }
        if (cancel_ && !queue_.empty()) {
            // Trees not yet taken are dropped rather than skipped one by one.
            finished_ += static_cast<std::int32_t>(queue_.size());
            queue_.clear();
        }
        if (AllFinished()) return true;
        // The deadline is fixed at entry, so repeated wakeups do not lengthen the wait. Each
        // wakeup loops back to refill the queue.
        if (progress_.wait_until(lock, deadline) == std::cv_status::timeout) return AllFinished();
    }
}

std::vector<TreeRecord> ForestGrowth::Finish() {
    // Each pass also hands out more samples, so this loop drives the growth as well as waiting for
    // it.
    while (!WaitFor(std::chrono::milliseconds(1000))) {
    }
    StopAndJoin();
    if (failure_) std::rethrow_exception(failure_);
    if (cancel_) throw GrowthCancelled();
    return std::move(records_);
}

}  // namespace quelm
