#pragma once
// The builder shared by every split search: grows a tree record depth first
// from a search that offers NodeInit, node_counts, n_node, n_entries, Search,
// MakeDraws and Commit.
#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/growth_cancelled.h"
#include "base/impurity.h"
#include "base/tree_record.h"
#include "growth/regression_criterion.h"
#include "growth/split.h"
#include "growth/tree_params.h"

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
    std::vector<double> weights;      // from the parent's split, when weighted
    double prediction = 0.0;          // from the parent's split, in a regression tree
};

template <typename SplitSearch>
inline void SearchNode(SplitSearch& search, std::int32_t start, std::int32_t end, SplitResult& split) {
    search.NodeInit(start, end);
    split = search.Search();
}

// Grows the tree into `grown`, whose arrays are replaced (they keep their
// capacity, so a caller growing tree after tree reuses them). Depth first
// from an explicit stack, so even a tree as deep as its row count never
// deepens the call stack. The left child is pushed last and so popped first:
// ids follow pre-order with left subtrees first, and every child's id is
// greater than its parent's. A node's impurity decides whether it splits but
// is not kept: it follows from the counts (NodeImpurities).
//
// A weighted search (weighted() true) keeps each node's class weights too,
// and counts the limits on samples in entries (rows times draws), the one
// on weight (min_weight_leaf) in weight, as scikit-learn does. A regression
// search (regression() true) gives each node's prediction and impurity with
// its split, the root's from node_targets(); `impurity` is then not used.
template <typename SplitSearch>
inline void GrowNodesInto(SplitSearch& search, const TreeParams& params, ImpurityFunction impurity,
                          std::int32_t n_labels, const std::atomic<bool>* cancel, TreeRecord& grown) {
    const auto n_counts = static_cast<std::size_t>(n_labels);
    const bool weighted = search.weighted();
    const bool regression = search.regression();
    const WeightedImpurityFunction weighted_impurity =
        weighted && !regression ? SelectWeightedImpurity(params.impurity_measure) : nullptr;
    const double min_weight_leaf = search.min_weight_leaf();
    grown.n_classes = n_labels;
    grown.left_child.assign(0, 0);
    grown.right_child.assign(0, 0);
    grown.feature.assign(0, 0);
    grown.threshold.assign(0, 0.0);
    grown.counts.assign(0, 0);
    grown.class_weights.assign(0, 0.0);
    grown.values.assign(0, 0.0);
    grown.impurities.assign(0, 0.0);
    std::vector<StackRecord> stack;
    const std::int32_t n_entries = search.n_entries();
    std::vector<double> root_weights;
    if (weighted) {
        // The root's weight decides whether it may split before its search.
        search.NodeInit(0, n_entries);
        root_weights = search.node_weights();
    }
    stack.push_back(StackRecord{0, n_entries, n_entries, 0, -1, false, 0.0, {}, std::move(root_weights)});
    bool is_root = true;
    SplitResult split;
    while (!stack.empty()) {
        if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) throw GrowthCancelled();
        StackRecord record = std::move(stack.back());
        stack.pop_back();

        // 64-bit, since 2 * min_samples_leaf of a legal argument overflows int.
        const auto passes_limits = [&params, &record](double samples) {
            return record.depth < params.max_depth && samples >= static_cast<double>(params.min_samples_split) &&
                   samples >= 2.0 * static_cast<double>(params.min_samples_leaf);
        };
        const double node_weight = weighted ? WeightTotal(record.weights.data(), n_labels)
                                            : static_cast<double>(record.n_samples);
        const bool heavy_enough = node_weight >= 2.0 * min_weight_leaf;
        const bool splittable = passes_limits(static_cast<double>(record.n_samples)) && heavy_enough;
        if (splittable) {
            // A search whose result is never read still makes its draws:
            // the root's first one (the second one decides), and that of a
            // node already pure enough to be a leaf.
            if (is_root || record.impurity <= params.min_impurity_split) {
                search.MakeDraws();
            } else {
                SearchNode(search, record.start, record.end, split);
            }
        } else if (weighted && heavy_enough && passes_limits(node_weight)) {
            // Too few rows to split, but as many copies as the weight would
            // make draws: so a row of whole weight k grows the tree that k
            // copies of it grow.
            search.MakeDraws();
        }
        if (is_root) {
            // The root is searched a second time whether or not it may be
            // split; its counts and impurity come from its own range.
            SearchNode(search, record.start, record.end, split);
            record.value = search.node_counts();
            if (regression) {
                const NodeTargets root = search.node_targets();
                record.impurity = root.impurity;
                record.prediction = root.prediction;
            } else {
                record.impurity = weighted ? weighted_impurity(record.weights.data(), node_weight, n_labels)
                                           : impurity(search.node_counts(), search.n_node(), n_labels);
            }
            is_root = false;
        }
        const bool is_leaf = !splittable || !split.found || record.impurity <= params.min_impurity_split;

        const auto id = static_cast<std::int32_t>(grown.n_nodes());
        grown.left_child.push_back(-1);
        grown.right_child.push_back(-1);
        grown.feature.push_back(is_leaf ? -1 : static_cast<std::int32_t>(split.feature));
        grown.threshold.push_back(is_leaf ? 0.0 : split.threshold);
        for (std::size_t c = 0; c < n_counts; ++c) {
            grown.counts.push_back(c < record.value.size() ? record.value[c] : 0);
        }
        if (weighted) {
            for (std::size_t c = 0; c < n_counts; ++c) grown.class_weights.push_back(record.weights[c]);
        }
        if (regression) {
            grown.values.push_back(record.prediction);
            grown.impurities.push_back(record.impurity);
        }
        if (record.parent_id >= 0) {
            auto& links = record.is_left ? grown.left_child : grown.right_child;
            links.mutable_data()[record.parent_id] = id;
        }
        if (!is_leaf) {
            search.Commit(split);
            stack.push_back(StackRecord{split.pos, record.end, record.end - split.pos, record.depth + 1, id, false,
                                        split.impurity_right, std::move(split.value_right),
                                        std::move(split.weights_right), split.prediction_right});
            stack.push_back(StackRecord{record.start, split.pos, split.pos - record.start, record.depth + 1, id, true,
                                        split.impurity_left, std::move(split.value_left),
                                        std::move(split.weights_left), split.prediction_left});
        }
    }
}

}  // namespace quelm
