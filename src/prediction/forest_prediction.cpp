#include "prediction/forest_prediction.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <optional>
#include <stdexcept>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/growth_cancelled.h"
#include "base/worker_threads.h"
#include "prediction/flat_tree.h"
#include "prediction/prediction_sizes.h"

namespace quelm {

void MatrixRows::Pack(std::size_t begin, std::size_t count, std::size_t n_features,
                      std::vector<double>& packed) const {
    const std::vector<double>* rows = rows_.data() + begin;
    FlatTree::Pack(count, n_features, packed, [rows](std::size_t k, std::size_t f) { return rows[k][f]; });
}

const double* MatrixRows::Row(std::size_t i, std::vector<double>&) const { return rows_[i].data(); }

namespace {

// Whether any of n doubles is plus or minus infinity (NaN is not). No early
// exit: the rows almost never hold one, and a loop without one runs two
// values per comparison where SSE2 is at hand.
bool AnyInfinite(const double* values, std::size_t n) {
    std::size_t k = 0;
    bool found = false;
#if defined(__SSE2__)
    const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFFLL));
    const __m128d infinity = _mm_set1_pd(std::numeric_limits<double>::infinity());
    __m128d any = _mm_setzero_pd();
    for (; k + 2 <= n; k += 2) {
        any = _mm_or_pd(any, _mm_cmpeq_pd(_mm_and_pd(_mm_loadu_pd(values + k), magnitude), infinity));
    }
    found = _mm_movemask_pd(any) != 0;
#endif
    for (; k < n; ++k) found |= std::isinf(values[k]);
    return found;
}

}  // namespace

void DenseRows::Pack(std::size_t begin, std::size_t count, std::size_t n_features,
                     std::vector<double>& packed) const {
    FlatTree::Pack(count, n_features, packed,
                   [this, begin](std::size_t k, std::size_t f) { return matrix_.at(begin + k, f); });
    if (infinity_message_ == nullptr) return;
    // The packed values are checked in the cache they were just written to,
    // rather than in a pass of their own over the rows in memory (the padding
    // lanes are zeros); only the columns past the packed ones are read for
    // the check alone.
    if (AnyInfinite(packed.data(), packed.size()) || InfiniteFrom(begin, count, n_features)) ThrowInfinite();
}

bool DenseRows::InfiniteFrom(std::size_t begin, std::size_t count, std::size_t first_column) const {
    bool infinite = false;
    for (std::size_t i = begin; i < begin + count; ++i) {
        for (std::size_t f = first_column; f < matrix_.n_features; ++f) infinite |= std::isinf(matrix_.at(i, f));
    }
    return infinite;
}

void DenseRows::ThrowInfinite() const {
    throw std::invalid_argument(infinity_message_);
}

void DenseRows::CheckBlock(std::size_t begin, std::size_t count) const {
    if (infinity_message_ != nullptr && InfiniteFrom(begin, count, 0)) ThrowInfinite();
}

const double* DenseRows::Row(std::size_t i, std::vector<double>& scratch) const {
    scratch.resize(matrix_.n_features);
    for (std::size_t f = 0; f < matrix_.n_features; ++f) scratch[f] = matrix_.at(i, f);
    return scratch.data();
}

namespace {

// One thread's buffers, reused from block to block.
struct BlockState {
    std::vector<double> packed;
    std::vector<std::int32_t> leaves;
    std::vector<double> row;
};

// The trees ready for walking many rows: flattened once, with the number of
// values the deepest-reaching test needs. Each slot is filled by whichever
// thread prepares its tree.
struct FlatForest {
    std::vector<std::optional<FlatTree>> trees;
    std::atomic<std::size_t> features_needed{0};  // raised by each tree's thread
};

// Finds the leaves of rows [begin, begin + count) in every tree, tree by
// tree, and hands each tree's leaves to `visit(t, begin, count, leaves)`.
template <typename Visit>
void WalkBlock(const std::vector<TreeRecord>& trees, const FlatForest* flat, const RowSource& rows,
               std::size_t begin, std::size_t count, BlockState& state, Visit& visit) {
    state.leaves.resize(count);
    std::int32_t* leaves = state.leaves.data();
    std::size_t shortest = 0;
    std::size_t width = 0;
    if (flat != nullptr) {
        shortest = rows.row_length(begin);
        for (std::size_t k = 1; k < count; ++k) shortest = std::min(shortest, rows.row_length(begin + k));
        width = std::min(shortest, flat->features_needed.load(std::memory_order_relaxed));
        rows.Pack(begin, count, width, state.packed);  // checks the block as it packs it
    } else {
        rows.CheckBlock(begin, count);
    }
    for (std::size_t t = 0; t < trees.size(); ++t) {
        if (flat != nullptr && flat->trees[t]->well_formed() && shortest >= flat->trees[t]->features_needed()) {
            flat->trees[t]->LeavesOf(state.packed.data(), count, width, leaves);
        } else {
            // A short row or a broken tree: every row of the block walks with
            // checks, so the fault (if a walk meets it) is reported.
            for (std::size_t k = 0; k < count; ++k) {
                const std::size_t i = begin + k;
                leaves[k] = FindLeaf(trees[t], rows.Row(i, state.row), rows.row_length(i));
            }
        }
        visit(t, begin, count, static_cast<const std::int32_t*>(leaves));
    }
}

// Runs visit over every block of rows on up to n_threads threads (the
// calling one included). When the trees are flattened, the same threads
// first share the trees: each flattens a tree and calls prepare(t) for it,
// and no block is walked before every tree is done. A thread the system
// refuses only means fewer threads. Rethrows the fault of the lowest tree,
// then of the lowest block, that failed; then throws GrowthCancelled if
// `cancel` was raised, which every thread looks at before each tree and block.
template <typename Prepare, typename Visit>
void WalkAllRows(const std::vector<TreeRecord>& trees, const RowSource& rows, std::int32_t n_threads,
                 const std::atomic<bool>* cancel, Prepare& prepare, Visit& visit) {
    const std::size_t n_rows = rows.n_rows();
    if (n_rows == 0) return;
    const auto cancelled = [cancel] { return cancel != nullptr && cancel->load(std::memory_order_relaxed); };
    if (n_rows < kFlattenFrom) {
        BlockState state;
        WalkBlock(trees, nullptr, rows, 0, n_rows, state, visit);
        return;
    }
    const std::size_t n_trees = trees.size();
    FlatForest flat;
    flat.trees.resize(n_trees);
    std::vector<std::exception_ptr> tree_failures(n_trees);
    std::atomic<std::size_t> next_tree{0};
    std::atomic<std::size_t> trees_done{0};
    const std::size_t n_blocks = (n_rows + kPredictionBlock - 1) / kPredictionBlock;
    std::vector<std::exception_ptr> failures(n_blocks);
    std::atomic<std::size_t> next_block{0};
    std::atomic<bool> failed{false};
    auto work = [&] {
        for (;;) {
            const std::size_t t = next_tree++;
            if (t >= n_trees) break;
            if (cancelled()) {
                trees_done.fetch_add(1, std::memory_order_release);
                continue;
            }
            try {
                const FlatTree& tree = flat.trees[t].emplace(trees[t]);
                std::size_t needed = flat.features_needed.load(std::memory_order_relaxed);
                while (needed < tree.features_needed() &&
                       !flat.features_needed.compare_exchange_weak(needed, tree.features_needed(),
                                                                    std::memory_order_relaxed)) {
                }
                prepare(t);
            } catch (...) {
                tree_failures[t] = std::current_exception();
                failed = true;
            }
            trees_done.fetch_add(1, std::memory_order_release);
        }
        // The last trees are still being flattened by other threads: a
        // tree's worth of work, not worth a lock.
        while (trees_done.load(std::memory_order_acquire) < n_trees) std::this_thread::yield();
        if (failed) return;
        BlockState state;
        for (;;) {
            const std::size_t b = next_block++;
            if (b >= n_blocks || failed || cancelled()) return;
            const std::size_t begin = b * kPredictionBlock;
            try {
                WalkBlock(trees, &flat, rows, begin, std::min(kPredictionBlock, n_rows - begin), state, visit);
            } catch (...) {
                failures[b] = std::current_exception();
                failed = true;
            }
        }
    };
    const std::size_t n_workers = std::min(
        {static_cast<std::size_t>(std::max(n_threads, 1)), std::max(n_blocks, n_trees), MaxWorkerThreads()});
    // The threads started (and this one) share the trees and blocks, however
    // many the system allows.
    std::vector<std::thread> helpers =
        StartWorkers(n_workers > 1 ? n_workers - 1 : 0, [&work](std::size_t) { work(); });
    work();
    for (std::thread& helper : helpers) helper.join();
    for (const std::exception_ptr& failure : tree_failures) {
        if (failure) std::rethrow_exception(failure);
    }
    // Blocks are taken in order, so every block below a failed one was
    // walked: the lowest failure is the one a single thread would meet.
    for (const std::exception_ptr& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
    if (cancelled()) throw GrowthCancelled();
}

// Adds each row's leaf fractions of one tree to the row's sums. kClasses is
// n_classes when fixed at compile time, 0 when it is not.
template <std::size_t kClasses>
void AddLeafFractions(const double* tree_fractions, const std::int32_t* leaves, std::size_t count,
                      std::size_t n_classes, double* block_sums) {
    const std::size_t nc = kClasses != 0 ? kClasses : n_classes;
    for (std::size_t k = 0; k < count; ++k) {
        const double* leaf_fractions = tree_fractions + static_cast<std::size_t>(leaves[k]) * nc;
        double* row_sums = block_sums + k * nc;
        for (std::size_t c = 0; c < nc; ++c) row_sums[c] += leaf_fractions[c];
    }
}

}  // namespace

std::vector<double> SumLeafFractions(const std::vector<TreeRecord>& trees, std::size_t n_classes,
                                     const RowSource& rows, std::int32_t n_threads,
                                     const std::atomic<bool>* cancel) {
    std::vector<double> sums(rows.n_rows() * n_classes, 0.0);
    // For many rows each leaf's fractions are divided out once per tree, by
    // the threads that flatten the trees; the quotients are the same either way.
    std::vector<std::vector<double>> fractions;
    if (rows.n_rows() >= kFlattenFrom) fractions.resize(trees.size());
    auto prepare = [&](std::size_t t) {
        const TreeRecord& tree = trees[t];
        std::vector<double>& tree_fractions = fractions[t];
        tree_fractions.assign(tree.n_nodes() * n_classes, 0.0);
        for (std::size_t id = 0; id < tree.n_nodes(); ++id) {
            if (IsLeaf(tree, id)) NodeFractions(tree, id, &tree_fractions[id * n_classes]);
        }
    };
    // Few rows are walked on the calling thread alone, so one buffer serves them.
    std::vector<double> leaf_fractions(fractions.empty() ? n_classes : 0);
    auto visit = [&](std::size_t t, std::size_t begin, std::size_t count, const std::int32_t* leaves) {
        double* block_sums = sums.data() + begin * n_classes;
        if (!fractions.empty()) {
            const double* tree_fractions = fractions[t].data();
            if (n_classes == 2) {  // the common case, with the class loop unrolled: the same sums
                AddLeafFractions<2>(tree_fractions, leaves, count, 2, block_sums);
            } else {
                AddLeafFractions<0>(tree_fractions, leaves, count, n_classes, block_sums);
            }
            return;
        }
        const TreeRecord& tree = trees[t];
        for (std::size_t k = 0; k < count; ++k) {
            double* row_sums = block_sums + k * n_classes;
            NodeFractions(tree, static_cast<std::size_t>(leaves[k]), leaf_fractions.data());
            for (std::size_t c = 0; c < n_classes; ++c) row_sums[c] += leaf_fractions[c];
        }
    };
    WalkAllRows(trees, rows, n_threads, cancel, prepare, visit);
    return sums;
}

std::vector<std::int32_t> LeafIds(const std::vector<TreeRecord>& trees, const RowSource& rows,
                                  std::int32_t n_threads, const std::atomic<bool>* cancel) {
    const std::size_t n_trees = trees.size();
    std::vector<std::int32_t> ids(rows.n_rows() * n_trees, 0);
    auto visit = [&](std::size_t t, std::size_t begin, std::size_t count, const std::int32_t* leaves) {
        for (std::size_t k = 0; k < count; ++k) ids[(begin + k) * n_trees + t] = leaves[k];
    };
    auto prepare = [](std::size_t) {};
    WalkAllRows(trees, rows, n_threads, cancel, prepare, visit);
    return ids;
}

}  // namespace quelm
