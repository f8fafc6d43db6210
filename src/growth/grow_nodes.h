#pragma once
// The builder shared by every split search: grows a tree depth first from a
// search that offers NodeInit, node_counts, n_node, n_entries, Search,
// MakeDraws and Commit.
#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "growth/growth_cancelled.h"
#include "growth/impurity.h"
#include "growth/split.h"
#include "growth/tree_params.h"
#include "tree/decision_tree.h"

namespace quelm {

// A node waiting on the builder's stack.
struct StackRecord {
    std::int32_t start = 0;
    std::int32_t end = 0;
    std::int32_t n_samples = 0;
    std::int32_t depth = 0;
    std::int32_t parent_id = -1;
    bool is_left = false;
    double impurity = 0.0;            // from the parent's split
    std::vector<std::int32_t> value;  // from the parent's split
};

template <typename SplitSearch>
inline void SearchNode(SplitSearch& search, std::int32_t start, std::int32_t end, SplitResult& split) {
    search.NodeInit(start, end);
    split = search.Search();
}

// Grows the tree into `grown`, whose nodes are replaced (their list keeps its
// capacity, so a caller growing tree after tree reuses it). Depth first from
// an explicit stack, so even a tree as deep as its row count never deepens
// the call stack. The left child is pushed last and so popped first: ids
// follow pre-order with left subtrees first.
template <typename SplitSearch>
inline void GrowNodesInto(SplitSearch& search, const TreeParams& params, ImpurityFunction impurity,
                          std::int32_t n_labels, const std::atomic<bool>* cancel, DecisionTree& grown) {
    grown.nodes.clear();
    grown.is_built = false;
    std::vector<StackRecord> stack;
    const std::int32_t n_entries = search.n_entries();
    stack.push_back(StackRecord{0, n_entries, n_entries, 0, -1, false, 0.0, {}});
    bool is_root = true;
    SplitResult split;
    while (!stack.empty()) {
        if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) throw GrowthCancelled();
        StackRecord record = std::move(stack.back());
        stack.pop_back();

        // 64-bit, since 2 * min_samples_leaf of a legal argument overflows int.
        const bool splittable = record.depth < params.max_depth && record.n_samples >= params.min_samples_split &&
                                static_cast<std::int64_t>(record.n_samples) >=
                                    2 * static_cast<std::int64_t>(params.min_samples_leaf);
        if (splittable) {
            // A search whose result is never read still makes its draws:
            // the root's first one (the second one decides), and that of a
            // node already pure enough to be a leaf.
            if (is_root || record.impurity <= params.min_impurity_split) {
                search.MakeDraws();
            } else {
                SearchNode(search, record.start, record.end, split);
            }
        }
        if (is_root) {
            // The root is searched a second time whether or not it may be
            // split; its counts and impurity come from its own range.
            SearchNode(search, record.start, record.end, split);
            record.impurity = impurity(search.node_counts(), search.n_node(), n_labels);
            record.value = search.node_counts();
            is_root = false;
        }
        const bool is_leaf = !splittable || !split.found || record.impurity <= params.min_impurity_split;

        Node node;
        node.parent_id = record.parent_id;
        node.is_left = record.is_left;
        node.is_leaf = is_leaf;
        node.impurity = record.impurity;
        node.n_samples = record.n_samples;
        node.value = std::move(record.value);
        if (!is_leaf) {
            node.split_feature = static_cast<std::int32_t>(split.feature);
            node.threshold = split.threshold;
        }
        const auto id = static_cast<std::int32_t>(grown.nodes.size());
        grown.nodes.push_back(std::move(node));
        if (!is_leaf) {
            search.Commit(split);
            stack.push_back(StackRecord{split.pos, record.end, record.end - split.pos, record.depth + 1, id, false,
                                        split.impurity_right, std::move(split.value_right)});
            stack.push_back(StackRecord{record.start, split.pos, split.pos - record.start, record.depth + 1, id, true,
                                        split.impurity_left, std::move(split.value_left)});
        }
    }
    for (std::size_t k = 1; k < grown.nodes.size(); ++k) {
        Node& parent = grown.nodes[static_cast<std::size_t>(grown.nodes[k].parent_id)];
        (grown.nodes[k].is_left ? parent.left_child_id : parent.right_child_id) = static_cast<std::int32_t>(k);
    }
    grown.is_built = true;
}

// The same into a tree of its own.
template <typename SplitSearch>
inline DecisionTree GrowNodes(SplitSearch& search, const TreeParams& params, ImpurityFunction impurity, std::int32_t n_labels,
                              const std::atomic<bool>* cancel = nullptr) {
    DecisionTree grown;
    GrowNodesInto(search, params, impurity, n_labels, cancel, grown);
    // The list grew by doubling; the tree may be kept for long.
    grown.nodes.shrink_to_fit();
    return grown;
}

}  // namespace quelm
