/*
 * Converts between the grown TreeRecord and the editable node view, and walks that view.
 * MakeDecisionTree unpacks a record into linked nodes; find_leaves goes the other way on each
 * call, through WalkRecord, so an edit to `nodes` takes effect at the next call with no cached
 * copy to refresh. The ids it returns index `nodes`, and MajorityClass turns the counts found
 * there into a label.
 */
#include "quelm/decision_tree.h"

#include "prediction/flat_tree.h"
#include "prediction/prediction_sizes.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace quelm {

// The reference points into `nodes`, so it must not be used after that vector is resized or
// replaced.
Node& DecisionTree::node_at(std::size_t id) {
    if (id >= nodes.size()) {
        throw std::out_of_range("This node no longer exists: its tree was replaced by one with fewer nodes.");
    }
    return nodes[id];
}

std::vector<std::int32_t> DecisionTree::find_leaves(const FeatureMatrix& rows) const {
    std::vector<std::int32_t> leaves(rows.size());
    const TreeRecord walk = WalkRecord(*this);
    // Checking the structure once pays off over many rows; a few rows walk
    // with checks at every step, and so does any row too short for the
    // unchecked walk.
    if (rows.size() >= kFlattenFrom) {
        const FlatTree flat(walk);
        // A tree that is not well formed falls through to the loop at the end, where FindLeaf
        // checks each step.
        if (flat.well_formed()) {
            std::vector<const std::vector<double>*> long_rows;
            std::vector<std::size_t> positions;
            long_rows.reserve(rows.size());
            positions.reserve(rows.size());
            for (std::size_t i = 0; i < rows.size(); ++i) {
                // A short row is not an error in itself, since its own path may never test the
                // features it lacks. With features_needed() 2 and row lengths 3, 1, 3, rows 0 and
                // 2 are packed, `positions` is {0, 2}, and row 1 is walked here.
                if (rows[i].size() >= flat.features_needed()) {
                    long_rows.push_back(&rows[i]);
                    positions.push_back(i);
                } else {
                    leaves[i] = FindLeaf(walk, rows[i].data(), rows[i].size());
                }
            }
            std::vector<double> packed;
            std::vector<std::int32_t> found(kPredictionBlock);
            for (std::size_t begin = 0; begin < long_rows.size(); begin += kPredictionBlock) {
                // The last block may be partial: 2500 long rows give blocks of 1024, 1024 and 452.
                const std::size_t count = std::min(kPredictionBlock, long_rows.size() - begin);
                FlatTree::Pack(&long_rows[begin], count, flat.features_needed(), packed);
                flat.LeavesOf(packed.data(), count, flat.features_needed(), found.data());
                // found[k] belongs to the k-th long row of this block; `positions` maps it back to
                // its place in the input.
                for (std::size_t k = 0; k < count; ++k) leaves[positions[begin + k]] = found[k];
            }
            return leaves;
        }
    }
    for (std::size_t i = 0; i < rows.size(); ++i) leaves[i] = FindLeaf(walk, rows[i].data(), rows[i].size());
    return leaves;
}

DecisionTree MakeDecisionTree(const TreeRecord& record, ImpurityMeasure measure) {
    const std::vector<double> impurities = NodeImpurities(record, measure);
    const std::size_t n_nodes = record.n_nodes();
    const auto n_classes = static_cast<std::size_t>(record.n_classes);
    DecisionTree tree;
    // All nodes exist before the loop because a parent writes into its children, and the reference
    // `node` must stay valid meanwhile. A child's own pass leaves parent_id and is_left alone, so
    // the links survive it.
    tree.nodes.resize(n_nodes);
    for (std::size_t k = 0; k < n_nodes; ++k) {
        Node& node = tree.nodes[k];
        node.impurity = impurities[k];
        node.n_samples = NodeSamples(record, k);
        // Counts lie node after node: with 3 classes, node 2 owns entries 6 to 8.
        const std::int32_t* counts = record.counts.data() + k * n_classes;
        node.value.assign(counts, counts + n_classes);
        if (IsLeaf(record, k)) continue;
        node.is_leaf = false;
        node.split_feature = record.feature[k];
        node.threshold = record.threshold[k];
        node.left_child_id = record.left_child[k];
        node.right_child_id = record.right_child[k];
        const auto self = static_cast<std::int32_t>(k);
        Node& left = tree.nodes[static_cast<std::size_t>(node.left_child_id)];
        left.parent_id = self;
        left.is_left = true;
        tree.nodes[static_cast<std::size_t>(node.right_child_id)].parent_id = self;
    }
    tree.is_built = true;
    return tree;
}

TreeRecord WalkRecord(const DecisionTree& tree) {
    const std::size_t n_nodes = tree.nodes.size();
    TreeRecord record;
    record.n_classes = 1;
    record.left_child.reserve(n_nodes);
    record.right_child.reserve(n_nodes);
    record.feature.reserve(n_nodes);
    record.threshold.reserve(n_nodes);
    record.counts.reserve(n_nodes);
    for (const Node& node : tree.nodes) {
        const bool unlinked = !node.is_leaf && node.left_child_id == -1 && node.right_child_id == -1;
        // The is_leaf flag decides, not the links: a node marked as a leaf is written as one even
        // if it still holds child ids.
        record.left_child.push_back(node.is_leaf ? -1
                                    : unlinked   ? std::numeric_limits<std::int32_t>::min()
                                                 : node.left_child_id);
        record.right_child.push_back(node.is_leaf ? -1 : node.right_child_id);
        record.feature.push_back(node.is_leaf ? -1 : node.split_feature);
        record.threshold.push_back(node.is_leaf ? 0.0 : node.threshold);
        record.counts.push_back(std::max(node.n_samples, 0));
    }
    return record;
}

std::int32_t MajorityClass(const std::vector<std::int32_t>& value) {
    if (value.empty()) return 0;
    std::int32_t best_count = value[0];
    std::int32_t best = 0;
    for (std::size_t k = 0; k < value.size(); ++k) {
        // The strict comparison keeps the earlier label on a tie: {2, 5, 5} gives 1.
        if (value[k] > best_count) {
            best_count = value[k];
            best = static_cast<std::int32_t>(k);
        }
    }
    return best;
}

}  // namespace quelm
