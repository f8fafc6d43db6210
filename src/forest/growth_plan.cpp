#include "forest/growth_plan.h"

#include <algorithm>

#include "base/tree_record.h"
#include "growth/presorted_splitter.h"
#include "growth/training_data.h"

namespace quelm {

std::uint64_t ForestGrowthBytes(std::size_t n_rows, std::size_t n_features, const ForestGrowthPlan& plan,
                                std::size_t n_workers) {
    // The arranged rows: per feature, an order, the sorted values and ranks.
    const std::uint64_t columns = static_cast<std::uint64_t>(n_rows) * n_features *
                                  (2 * sizeof(std::int32_t) + sizeof(double));
    // Each worker grows from one sample, with the search's smallest state
    // for it, and one more sample waits for it.
    const std::uint64_t entries = plan.bootstrap ? static_cast<std::uint64_t>(plan.sample_size) : n_rows;
    const std::uint64_t samples =
        plan.bootstrap ? 2 * static_cast<std::uint64_t>(n_workers) * entries * sizeof(std::int32_t) : 0;
    const std::uint64_t searches =
        static_cast<std::uint64_t>(n_workers) * PresortedSplitter::MinimumBytes(plan.n_classes, entries);
    // Every tree keeps at least its root: the record and one node's fields.
    const std::uint64_t n_trees = static_cast<std::uint64_t>(std::max(plan.tree_end - plan.tree_begin, 0));
    const std::uint64_t one_node = 3 * sizeof(std::int32_t) + sizeof(double) +
                                   static_cast<std::uint64_t>(std::max(plan.n_classes, 0)) * sizeof(std::int32_t);
    return columns + samples + searches + n_trees * (sizeof(TreeRecord) + one_node);
}

ForestGrowthPlan BuildGrowthPlan(const TreeParams& params, std::int32_t n_classes, std::int32_t tree_begin,
                                 std::int32_t tree_end, bool bootstrap, std::int32_t sample_size, std::uint32_t seed,
                                 std::size_t n_rows, std::size_t n_features, std::size_t n_workers) {
    // Without bootstrap no sample is drawn, so none has a size.
    const ForestGrowthPlan plan{params, n_classes, tree_begin, tree_end, bootstrap, bootstrap ? sample_size : 0, seed};
    CheckAllocationFits(ForestGrowthBytes(n_rows, n_features, plan, n_workers));
    return plan;
}

}  // namespace quelm
