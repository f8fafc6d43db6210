#pragma once
// What the trees of one growth are grown with, made in one place for quelm's
// forest, the estimators' forests and their lone trees.
#include <cstddef>
#include <cstdint>

#include "base/forest_model.h"
#include "growth/tree_params.h"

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
    // Each tree's rows weigh, besides their draws, the "balanced" class
    // weights of its own sample: n / (k * n_c) for a sample of n entries,
    // k classes present, n_c in class c.
    bool balanced_subsample = false;

    // What the grown model keeps of this plan.
    GrowthRecord Record() const { return {params.impurity_measure, bootstrap, seed, bootstrap ? sample_size : 0}; }
};

// The one maker of a growth's plan, for quelm's forest, the estimators'
// forests and their lone trees alike: each caller checks its arguments with
// its own messages first and hands over the checked values. max_features
// comes resolved for the columns, once per fit, by the caller's facade
// (quelm's forest resolves its method in BuildChecked; the estimators resolve
// scikit-learn's forms in Python and MakeGrowthPlan checks the count): the
// plan, the runner and every tree's search use it as it is. Throws as
// CheckAllocationFits does when the growth of n_rows rows of n_features
// values on `n_workers` workers cannot fit in memory.
ForestGrowthPlan BuildGrowthPlan(const TreeParams& params, std::int32_t n_classes, std::int32_t tree_begin,
                                 std::int32_t tree_end, bool bootstrap, std::int32_t sample_size, std::uint32_t seed,
                                 std::size_t n_rows, std::size_t n_features, std::size_t n_workers);

// Bytes a growth holds besides what each tree's search allocates: the
// arranged rows, the samples in flight and the grown records, counted before
// anything is allocated so that a request beyond the machine's memory fails
// at once (CheckAllocationFits).
std::uint64_t ForestGrowthBytes(std::size_t n_rows, std::size_t n_features, const ForestGrowthPlan& plan,
                                std::size_t n_workers);

}  // namespace quelm
