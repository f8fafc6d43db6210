#include "forest/forest_growth.h"
#include "growth/training_data.h"

namespace quelm {

ForestGrowthPlan BuildGrowthPlan(const TreeParams& params, std::int32_t n_classes, std::int32_t tree_begin,
                                 std::int32_t tree_end, bool bootstrap, std::int32_t sample_size, std::uint32_t seed,
                                 std::size_t n_rows, std::size_t n_features, std::size_t n_workers) {
    // Without bootstrap no sample is drawn, so none has a size.
    const ForestGrowthPlan plan{params, n_classes, tree_begin, tree_end, bootstrap, bootstrap ? sample_size : 0, seed};
    CheckAllocationFits(ForestGrowthBytes(n_rows, n_features, plan, n_workers));
    return plan;
}

}  // namespace quelm
