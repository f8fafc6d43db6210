/*
 * Prunes a grown tree by minimal cost complexity, repeatedly collapsing the internal node whose
 * subtree lowers the impurity least per extra leaf. One routine does the collapsing for both entry
 * points: CostComplexityPath runs it down to the root and records each step, while
 * CostComplexityPruned stops at a given alpha and copies the surviving nodes into a new tree. The
 * input tree is not changed. Both need children to have larger ids than their parent, and one
 * impurity per node.
 */
#include "growth/cost_complexity_pruning.h"

#include <cstddef>
#include <cstdint>
#include <limits>

namespace quelm {

namespace {

// Prunes weakest links while their alpha is at most `stop_above`, recording
// each step in `path` when given; returns which nodes became leaves.
std::vector<char> PruneWeakestLinks(const TreeRecord& tree, const std::vector<double>& impurities,
                                    double stop_above, PruningPath* path) {
    const std::size_t n = tree.n_nodes();
    // The root keeps -1, which ends the upward walks below.
    std::vector<std::int32_t> parent(n, -1);
    for (std::size_t k = 0; k < n; ++k) {
        if (IsLeaf(tree, k)) continue;
        parent[static_cast<std::size_t>(tree.left_child[k])] = static_cast<std::int32_t>(k);
        parent[static_cast<std::size_t>(tree.right_child[k])] = static_cast<std::int32_t>(k);
    }
    const double root_weight = NodeWeight(tree, 0);
    std::vector<double> cost(n);
    std::vector<double> branch_cost(n, 0.0);
    std::vector<std::int64_t> n_leaves(n, 0);
    // A node's cost is its impurity scaled by its share of the root's weight: weight 40 of 100
    // with impurity 0.5 costs 0.2. Sums over leaves are thus comparable anywhere in the tree.
    for (std::size_t k = 0; k < n; ++k) cost[k] = NodeWeight(tree, k) * impurities[k] / root_weight;
    // Children come after their parent: going down the ids from the last
    // sums every subtree before its root.
    for (std::size_t k = n; k-- > 0;) {
        if (IsLeaf(tree, k)) {
            branch_cost[k] = cost[k];
            n_leaves[k] = 1;
        }
        if (parent[k] >= 0) {
            branch_cost[static_cast<std::size_t>(parent[k])] += branch_cost[k];
            n_leaves[static_cast<std::size_t>(parent[k])] += n_leaves[k];
        }
    }
    // Marks the internal nodes that can still be collapsed. Each of them has at least two leaves
    // below it, so the division by n_leaves - 1 in the search never divides by zero.
    std::vector<char> candidate(n, 0);
    for (std::size_t k = 0; k < n; ++k) candidate[k] = IsLeaf(tree, k) ? 0 : 1;
    std::vector<char> pruned(n, 0);
    if (path != nullptr) {
        // The path opens with the unpruned tree at alpha 0, so it has one entry more than there
        // are collapses; a tree that is a single leaf yields just this one.
        path->ccp_alphas.assign(1, 0.0);
        path->impurities.assign(1, branch_cost[0]);
    }
    std::vector<std::size_t> below;
    while (candidate[0]) {
        double alpha = std::numeric_limits<double>::max();
        std::size_t link = 0;
        for (std::size_t k = 0; k < n; ++k) {
            if (!candidate[k]) continue;
            // Impurity added per leaf removed if k collapses: cost 0.5 against a branch cost of
            // 0.2 over 4 leaves gives 0.3 / 3 = 0.1.
            const double link_alpha = (cost[k] - branch_cost[k]) / static_cast<double>(n_leaves[k] - 1);
            // The strict comparison gives ties to the lowest id, hence to an ancestor before its
            // descendants.
            if (link_alpha < alpha) {
                alpha = link_alpha;
                link = k;
            }
        }
        // An alpha equal to the limit is still pruned.
        if (alpha > stop_above) break;
        // The link's descendants leave the tree with it.
        below.assign(1, link);
        while (!below.empty()) {
            const std::size_t k = below.back();
            below.pop_back();
            candidate[k] = 0;
            if (IsLeaf(tree, k)) continue;
            below.push_back(static_cast<std::size_t>(tree.left_child[k]));
            below.push_back(static_cast<std::size_t>(tree.right_child[k]));
        }
        pruned[link] = 1;
        // Both differences must be taken before the link's own totals are overwritten, since every
        // ancestor is corrected by them: a link going from 3 leaves to 1 takes 2 from each node
        // above it.
        const std::int64_t leaves_removed = n_leaves[link] - 1;
        const double cost_added = cost[link] - branch_cost[link];
        n_leaves[link] = 1;
        branch_cost[link] = cost[link];
        for (std::int32_t up = parent[link]; up >= 0; up = parent[static_cast<std::size_t>(up)]) {
            n_leaves[static_cast<std::size_t>(up)] -= leaves_removed;
            branch_cost[static_cast<std::size_t>(up)] += cost_added;
        }
        if (path != nullptr) {
            path->ccp_alphas.push_back(alpha);
            path->impurities.push_back(branch_cost[0]);
        }
    }
    return pruned;
}

}  // namespace

PruningPath CostComplexityPath(const TreeRecord& tree, const std::vector<double>& impurities) {
    PruningPath path;
    // No alpha exceeds infinity, so the loop ends only once the root has been collapsed.
    PruneWeakestLinks(tree, impurities, std::numeric_limits<double>::infinity(), &path);
    return path;
}

TreeRecord CostComplexityPruned(const TreeRecord& tree, const std::vector<double>& impurities, double ccp_alpha) {
    const std::vector<char> pruned = PruneWeakestLinks(tree, impurities, ccp_alpha, nullptr);
    const std::size_t n = tree.n_nodes();
    // A node is kept unless an ancestor was pruned; children come after their
    // parent, so one pass in id order drops whole subtrees and numbers the
    // kept nodes in their order.
    std::vector<std::int32_t> new_id(n, -1);
    std::vector<char> dropped(n, 0);
    std::int32_t n_kept = 0;
    for (std::size_t k = 0; k < n; ++k) {
        if (!dropped[k]) new_id[k] = n_kept++;
        // A pruned node keeps its own id and loses only its children; a dropped node passes the
        // mark on. If 0 has children 1 and 4, and 1 has children 2 and 3, pruning 1 drops 2 and 3
        // and renumbers 4 as 2.
        if (IsLeaf(tree, k) || !(dropped[k] || pruned[k])) continue;
        dropped[static_cast<std::size_t>(tree.left_child[k])] = 1;
        dropped[static_cast<std::size_t>(tree.right_child[k])] = 1;
    }
    const auto nc = static_cast<std::size_t>(tree.n_classes);
    std::vector<std::int32_t> left, right, feature, counts;
    std::vector<double> threshold, class_weights, values, node_impurities;
    for (std::size_t k = 0; k < n; ++k) {
        if (dropped[k]) continue;
        // A collapsed node takes the leaf form, with -1 links and feature and a zero threshold. A
        // node that stays internal has both children kept, so their new ids are valid.
        const bool leaf = IsLeaf(tree, k) || pruned[k];
        left.push_back(leaf ? -1 : new_id[static_cast<std::size_t>(tree.left_child[k])]);
        right.push_back(leaf ? -1 : new_id[static_cast<std::size_t>(tree.right_child[k])]);
        feature.push_back(leaf ? -1 : tree.feature[k]);
        threshold.push_back(leaf ? 0.0 : tree.threshold[k]);
        // Counts are node-major, so with 3 classes node 2 copies entries 6 to 8.
        counts.insert(counts.end(), tree.counts.begin() + k * nc, tree.counts.begin() + (k + 1) * nc);
        if (tree.weighted()) {
            class_weights.insert(class_weights.end(), tree.class_weights.begin() + k * nc,
                                 tree.class_weights.begin() + (k + 1) * nc);
        }
        if (tree.regression()) {
            values.push_back(tree.values[k]);
            node_impurities.push_back(tree.impurities[k]);
        }
    }
    TreeRecord result;
    result.n_classes = tree.n_classes;
    result.left_child = NodeArray<std::int32_t>(std::move(left));
    result.right_child = NodeArray<std::int32_t>(std::move(right));
    result.feature = NodeArray<std::int32_t>(std::move(feature));
    result.threshold = NodeArray<double>(std::move(threshold));
    result.counts = NodeArray<std::int32_t>(std::move(counts));
    // This array stays empty for an unweighted tree, as the next two do for a tree that is not a
    // regression tree.
    result.class_weights = NodeArray<double>(std::move(class_weights));
    result.values = NodeArray<double>(std::move(values));
    result.impurities = NodeArray<double>(std::move(node_impurities));
    return result;
}

}  // namespace quelm
