#pragma once
// A grown tree in compact form, one array per node field and the class
// counts of every node in one array. This is what a forest keeps for as long
// as it lives and what a saved model holds: no generator, no training rows,
// no per-node allocation. A node's sample count and impurity are not kept:
// both follow from its class counts (NodeSamples, NodeImpurities), and
// leaving them out takes 12 of every 40 bytes of a two-class tree.
#include <cstddef>
#include <cstdint>
#include <vector>
#include "base/impurity.h"
#include "base/node_array.h"

namespace quelm {

// Node k's fields are element k of each per-node array; node 0 is the root.
// A record made from a grown tree (or read from a saved model) satisfies:
// every array has n_nodes() entries (counts: n_nodes() * n_classes); an
// inner node has feature >= 0 and both children, each with an id greater
// than its parent's and below n_nodes(); a leaf has feature, left_child and
// right_child all -1; the counts of a node are not negative and add up to
// between 1 and 2^31 - 1 (its NodeSamples), and an inner node's sum is the
// sum of its children's; class_weights is empty or, laid out as counts,
// holds finite values.
//
// A regression tree has n_classes 1: its counts are each node's entries, its
// class_weights (when weighted) each node's weight, and `values` and
// `impurities`, which are empty for a classification tree, hold each node's
// prediction and its impurity under the criterion, both finite. Its
// impurities are kept since, unlike class counts, the entries' count and
// weight do not give them.
struct TreeRecord {
    std::int32_t n_classes = 0;
    NodeArray<std::int32_t> left_child;
    NodeArray<std::int32_t> right_child;
    NodeArray<std::int32_t> feature;
    NodeArray<double> threshold;  // 0.0 for a leaf
    // Training entries reaching node k in class c, at k * n_classes + c;
    // repeated draws counted.
    NodeArray<std::int32_t> counts;
    // Empty for a tree grown without weights, whose counts are its weights.
    // Otherwise laid out as counts: the summed weight of those entries, a
    // row's weight times its draws, added in ascending row order. Finite,
    // and negative only where a user gave negative weights.
    NodeArray<double> class_weights;

    // A regression tree's node predictions (the weighted mean of the
    // entries' targets, or their weighted median for absolute error) and
    // impurities, as growth computed them.
    NodeArray<double> values;
    NodeArray<double> impurities;

    bool weighted() const { return !class_weights.empty(); }
    bool regression() const { return !values.empty(); }

    std::size_t n_nodes() const { return feature.size(); }
};

// The training entries that reached node k, repeated draws counted: the sum
// of its class counts, which a valid record keeps within an int32.
inline std::int32_t NodeSamples(const TreeRecord& record, std::size_t k) {
    const auto nc = static_cast<std::size_t>(record.n_classes);
    const std::int32_t* counts = record.counts.data() + k * nc;
    std::int64_t total = 0;
    for (std::size_t c = 0; c < nc; ++c) total += counts[c];
    return static_cast<std::int32_t>(total);
}

// The summed weight of node k's entries: its class weights added in class
// order, or its sample count for a tree grown without weights.
inline double NodeWeight(const TreeRecord& record, std::size_t k) {
    if (!record.weighted()) return static_cast<double>(NodeSamples(record, k));
    return WeightTotal(record.class_weights.data() + k * static_cast<std::size_t>(record.n_classes),
                       record.n_classes);
}

// The class shares of node k into out[0 .. n_classes): its class weights
// divided by their sum (NodeWeight), a sum of 0 taken as 1, as scikit-learn
// normalises a node's value; for a tree grown without weights its counts
// divided by its sample count, as before weights existed. Prediction and
// the estimators' tree views both take a node's shares from here. A
// regression tree's one "share" is the node's prediction, so that a forest's
// mean over its trees is the regression forest's prediction.
inline void NodeFractions(const TreeRecord& record, std::size_t k, double* out) {
    if (record.regression()) {
        out[0] = record.values[k];
        return;
    }
    const auto nc = static_cast<std::size_t>(record.n_classes);
    if (!record.weighted()) {
        const double n = static_cast<double>(NodeSamples(record, k));
        const std::int32_t* counts = record.counts.data() + k * nc;
        for (std::size_t c = 0; c < nc; ++c) out[c] = static_cast<double>(counts[c]) / n;
        return;
    }
    const double total = NodeWeight(record, k);
    const double divisor = total == 0.0 ? 1.0 : total;
    const double* weights = record.class_weights.data() + k * nc;
    for (std::size_t c = 0; c < nc; ++c) out[c] = weights[c] / divisor;
}

// Every node's impurity under `measure`, from its class counts by the very
// function that growth used, so bit for bit what the grower computed; a
// regression tree's kept impurities. Throws std::invalid_argument "Unknown
// impurity measure." for a value that is no member or does not match the
// tree's kind.
std::vector<double> NodeImpurities(const TreeRecord& record, ImpurityMeasure measure);

// Node k of a record is a leaf when both its child ids are -1.
inline bool IsLeaf(const TreeRecord& record, std::size_t k) {
    return record.left_child[k] == -1 && record.right_child[k] == -1;
}

// The id of the leaf that a row of `n_features` values reaches, checking
// every step, so that it serves records that break the invariants above (an
// edited tree's, see WalkRecord): throws std::invalid_argument, with a fixed
// message, for a record with no nodes, a child id outside the nodes, a cycle,
// a negative feature, or a row too short for a tested feature.
std::int32_t FindLeaf(const TreeRecord& record, const double* row, std::size_t n_features);

}  // namespace quelm
