/*
 * Turns a tree's list of nodes into parallel arrays with one entry per node, in the same order, so
 * an index into the node list still finds that node in each array.
 */
#include "model/tree_record.h"

namespace quelm {

TreeRecord MakeTreeRecord(const DecisionTree& tree, std::int32_t n_classes) {
    TreeRecord record;
    record.n_classes = n_classes;
    const std::size_t n = tree.nodes.size();
    record.left_child.reserve(n);
    record.right_child.reserve(n);
    record.feature.reserve(n);
    record.threshold.reserve(n);
    record.impurity.reserve(n);
    record.n_samples.reserve(n);
    record.counts.reserve(n * static_cast<std::size_t>(n_classes));
    for (const Node& node : tree.nodes) {
        record.left_child.push_back(node.left_child_id);
        record.right_child.push_back(node.right_child_id);
        record.feature.push_back(node.split_feature);
        record.threshold.push_back(node.threshold);
        record.impurity.push_back(node.impurity);
        record.n_samples.push_back(node.n_samples);
        // Each node adds exactly n_classes counts, so class c of node i lies at i * n_classes + c;
        // FlatTree rejects a record whose counts have any other total.
        for (std::int32_t c = 0; c < n_classes; ++c) {
            const auto k = static_cast<std::size_t>(c);
            // Classes past the end of a node's values count as zero, and surplus values are
            // dropped: values 5, 2 with three classes give 5, 2, 0.
            record.counts.push_back(k < node.value.size() ? node.value[k] : 0);
        }
    }
    return record;
}

}  // namespace quelm
