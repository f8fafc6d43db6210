#pragma once
// The literal split search, the oracle of the tests: every node sorts its
// range once per tried feature and moves a criterion through it, one
// division point at a time. The presorted search that every growth uses must
// match it bit for bit.
#include <cstdint>
#include <vector>

#include "base/data.h"
#include "base/impurity.h"
#include "growth/draws.h"
#include "growth/regression_criterion.h"
#include "growth/split.h"
#include "quelm/decision_tree_classifier.h"

namespace quelm {
namespace testing_support {

// One entry of the splitter's sample list: a training row, and that row's
// value of the feature under examination. A row may stand in several entries
// (bootstrap samples).
struct SampleEntry {
    std::int32_t index = 0;
    double value = 0.0;
};

// Class counts of the node being split. The node's entries are [start, end)
// of a sample list; the division point pos splits them into the left side
// [start, pos) and the right side [pos, end); left_counts and right_counts
// are the label histograms of exactly those two ranges, node_counts that of
// the whole node.
class Criterion {
public:
    // Throws std::invalid_argument for an unknown impurity measure.
    Criterion(const LabelVector& y, std::int32_t n_labels, ImpurityMeasure impurity_measure);

    void Init(const SampleEntry* entries, std::int32_t start, std::int32_t end);
    void Reset();
    // Moves the division point forward to p >= pos.
    void Update(const SampleEntry* entries, std::int32_t p);

    const LabelVector* y;
    ImpurityFunction impurity;
    std::int32_t n_labels;
    std::int32_t start = 0;
    std::int32_t end = 0;
    std::int32_t pos = 0;
    std::vector<std::int32_t> node_counts;
    std::vector<std::int32_t> left_counts;
    std::vector<std::int32_t> right_counts;
    std::int32_t n_node = 0;
    std::int32_t n_left = 0;
    std::int32_t n_right = 0;
};

class Splitter {
public:
    // `sample_indices` empty means every row of X once, in order.
    Splitter(const FeatureMatrix* X, const LabelVector* y, const std::vector<std::int32_t>& sample_indices,
             std::uint64_t n_features, std::uint64_t max_features, bool search_past_max_features,
             std::int32_t min_samples_leaf, std::int32_t n_labels, ImpurityMeasure impurity_measure,
             Generator* generator);

    // The builder's view: make [start, end) the node and count its labels...
    void NodeInit(std::int32_t start_, std::int32_t end_);
    const std::vector<std::int32_t>& node_counts() const { return criterion.node_counts; }
    std::int32_t n_node() const { return criterion.n_node; }
    std::int32_t n_entries() const { return static_cast<std::int32_t>(samples.size()); }
    // ...and divide it by a split, which Search() has already done here.
    void Commit(const SplitResult&) {}
    // Unweighted: entries are the only weights.
    bool weighted() const { return false; }
    const std::vector<double>& node_weights() const { return no_weights; }
    double min_weight_leaf() const { return 0.0; }
    std::vector<double> no_weights;
    // A classifier's search: no targets.
    bool regression() const { return false; }
    NodeTargets node_targets() const { return NodeTargets(); }

    // Finds the best division of [start, end); the criterion must have been
    // initialised on the same range. When a split is found, [start, pos)
    // holds its left side and [pos, end) its right side afterwards.
    SplitResult Search();
    // Only the generator draws of a search.
    void MakeDraws();

    const FeatureMatrix* X;
    const LabelVector* y;
    Criterion criterion;
    std::int32_t start = 0;
    std::int32_t end = 0;
    std::int32_t min_samples_leaf;
    std::uint64_t max_features;
    // Past max_features, the rest of the shuffled list is tried, one feature
    // after the other, until one gives a split (TreeParams).
    bool search_past_max_features;
    Generator* generator;
    std::vector<std::int32_t> features;
    bool sample_features;
    std::vector<SampleEntry> samples;
    std::uint64_t n_features;
};

// What GrowTree does on `clf`, with the literal search: the same checks, the
// same resolution of max_features, the same builder.
void GrowTreeLiteral(DecisionTreeClassifier& clf, const FeatureMatrix& X, const LabelVector& y,
                     const std::vector<std::int32_t>& sample_indices, std::int32_t n_labels, Generator* generator);

}  // namespace testing_support
}  // namespace quelm
