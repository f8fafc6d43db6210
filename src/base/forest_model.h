#pragma once
// A trained ensemble as it is kept, predicted with and saved: its trees in
// compact form, the shape of the data they were grown on, and what of the
// growth its answers depend on. A single tree is an ensemble of one.
#include <cstdint>
#include <vector>

#include "base/impurity.h"
#include "base/tree_record.h"

namespace quelm {

// How the trees were grown, as far as what the model answers depends on it:
// the impurity measure gives every node's impurity from its counts, and the
// seed with the bootstrap sample size gives which rows each tree's sample
// left out and the seed of each tree's feature draws (TreeGrowthSeed).
struct GrowthRecord {
    ImpurityMeasure criterion = ImpurityMeasure::kGini;
    bool bootstrap = false;
    std::uint32_t seed = 0;
    std::int32_t sample_size = 0;  // rows drawn per tree when bootstrapping; 0 without bootstrap
};

inline bool operator==(const GrowthRecord& a, const GrowthRecord& b) {
    return a.criterion == b.criterion && a.bootstrap == b.bootstrap && a.seed == b.seed &&
           a.sample_size == b.sample_size;
}
inline bool operator!=(const GrowthRecord& a, const GrowthRecord& b) { return !(a == b); }

struct ForestModel {
    std::int32_t n_features = 0;  // every row to classify has at least this many values
    std::int32_t n_classes = 0;   // every tree's counts have this many entries per node
    std::vector<TreeRecord> trees;
    GrowthRecord growth;
};

}  // namespace quelm
