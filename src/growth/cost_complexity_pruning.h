#pragma once
// Minimal cost-complexity pruning of a grown tree, as scikit-learn defines
// it: a subtree's cost is the sum over its leaves of weight share times
// impurity, R(t) = w(t) / w(root) * impurity(t). The weakest link, the inner
// node of least effective alpha (R(node) - R(its leaves)) / (leaves - 1),
// ties going to the lowest node id, is made a leaf, again and again; pruning
// at ccp_alpha stops before the first link whose alpha exceeds it.
#include <vector>

#include "base/tree_record.h"

namespace quelm {

// The effective alpha of each pruning step, from 0 for the whole tree, and
// the total leaf cost after it: scikit-learn's cost_complexity_pruning_path.
struct PruningPath {
    std::vector<double> ccp_alphas;
    std::vector<double> impurities;
};

// `impurities` are the tree's node impurities (NodeImpurities); node
// weights are NodeWeight's.
PruningPath CostComplexityPath(const TreeRecord& tree, const std::vector<double>& impurities);

// The tree pruned at ccp_alpha (>= 0): the nodes below every pruned link
// are dropped, the links become leaves keeping their counts, weights and
// values, and the kept nodes keep their order (ids renumbered).
TreeRecord CostComplexityPruned(const TreeRecord& tree, const std::vector<double>& impurities, double ccp_alpha);

}  // namespace quelm
