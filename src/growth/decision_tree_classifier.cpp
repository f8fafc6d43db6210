/*
 * Trains a single decision tree and answers predictions from it. Both BuildTree entries check
 * their input and meet in BuildChecked, which starts from a freshly seeded generator, while
 * GrowTree takes the caller's row sample, label count and generator. Either way the rows are
 * rearranged into columns, the tree is grown by GrowCheckedTree, and the tree and resolved
 * parameters are stored only once the growth succeeded. Prediction and printing refuse a tree that
 * is not built.
 */
#include "growth/decision_tree_classifier.h"

#include <iostream>
#include <stdexcept>
#include <utility>

#include "growth/impurity.h"
#include "growth/presorted_splitter.h"
#include "growth/grow_nodes.h"
#include "growth/training_data.h"
#include "tree/print_tree.h"

namespace quelm {

namespace {

// The parameters with max_features resolved for `n_features`, the measure
// checked: a copy, stored by the caller only once its growth succeeded.
TreeParams ResolvedParams(const TreeParams& params, std::uint64_t n_features) {
    TreeParams resolved = params;
    ResolveMaxFeatures(resolved, n_features);
    CheckImpurityMeasure(resolved.impurity_measure);
    return resolved;
}

}  // namespace

void GrowCheckedTreeInto(const TrainingColumns& columns, const LabelVector& y,
                         const std::vector<std::int32_t>& sample_indices, std::int32_t n_labels,
                         const TreeParams& resolved, Generator* rng, const std::atomic<bool>* cancel,
                         SearchBuffers* buffers, DecisionTree& tree) {
    // The size is checked before the search is built, so a request that does not fit fails while
    // `tree` is still untouched. An empty sample list stands for every row once, hence the row
    // count in its place.
    CheckAllocationFits(PresortedSplitter::MinimumBytes(
        n_labels, sample_indices.empty() ? columns.n_rows() : sample_indices.size()));
    PresortedSplitter search(columns, y, sample_indices, resolved.max_features, resolved.search_past_max_features,
                             resolved.min_samples_leaf, n_labels, resolved.impurity_measure, rng, buffers, cancel);
    GrowNodesInto(search, resolved, SelectImpurity(resolved.impurity_measure), n_labels, cancel, tree);
}

DecisionTree GrowCheckedTree(const TrainingColumns& columns, const LabelVector& y,
                             const std::vector<std::int32_t>& sample_indices, std::int32_t n_labels,
                             const TreeParams& resolved, Generator* rng, const std::atomic<bool>* cancel,
                             SearchBuffers* buffers) {
    DecisionTree tree;
    GrowCheckedTreeInto(columns, y, sample_indices, n_labels, resolved, rng, cancel, buffers, tree);
    // The list grew by doubling; the tree may be kept for long.
    tree.nodes.shrink_to_fit();
    return tree;
}

DecisionTreeClassifier::DecisionTreeClassifier(const TreeParams& params_) : params(params_) {}

void DecisionTreeClassifier::BuildTree(FeatureMatrix X_, LabelVector y_) {
    CheckTrainingData(X_, y_);
    // Read now, because the callback below empties X_ before the growth begins.
    const std::size_t n_features = X_.front().size();
    BuildChecked(n_features, std::move(y_), [&X_] {
        TrainingColumns columns(X_);
        FeatureMatrix().swap(X_);  // the growth reads the columns alone
        return columns;
    });
}

void DecisionTreeClassifier::BuildTreeFromArray(const DenseMatrix& X_, LabelVector y_) {
    CheckHasRows(X_.n_rows);
    CheckTrainingLabels(y_, X_.n_rows);
    // X_ belongs to the caller here, so this callback copies from it and leaves it whole, where
    // BuildTree's frees its own copy.
    BuildChecked(X_.n_features, std::move(y_), [&X_] { return TrainingColumns(X_); });
}

// `arrange` runs only after the labels and parameters have passed their checks, so rejected input
// never pays for the rearrangement. It may destroy the rows it reads, which is why the feature
// count arrives as an argument.
template <typename Arrange>
void DecisionTreeClassifier::BuildChecked(std::size_t n_features, LabelVector y_, Arrange arrange) {
    CheckLabelsNotNegative(y_);
    const TreeParams resolved = ResolvedParams(params, n_features);
    const std::int32_t n_labels = CountLabels(y_);
    // A local generator with the fixed seed makes repeated builds start alike, whatever the member
    // `generator` held. The member takes over its advanced state only after success.
    Generator training(kTrainingSeed);
    const TrainingColumns columns = arrange();
    DecisionTree grown = GrowCheckedTree(columns, y_, {}, n_labels, resolved, &training);
    // Nothing below throws: a failure above left every field as it was.
    tree = std::move(grown);
    params = resolved;
    generator = training;
}

// The growth draws from the caller's `rng` and does not wind it back if it throws, although `tree`
// and `params` then stay as they were. The label count is the caller's too, so labels are checked
// against it rather than counted.
void DecisionTreeClassifier::GrowTree(const FeatureMatrix& X_, const LabelVector& y_,
                                      std::vector<std::int32_t> sample_indices, std::int32_t n_labels,
                                      Generator* rng) {
    CheckLabelsNotNegative(y_);
    CheckTrainingData(X_, y_);
    CheckSampleIndices(sample_indices, X_.size());
    // Resolved and checked before the rows are rearranged, so a failure
    // costs nothing.
    const TreeParams resolved = ResolvedParams(params, X_.front().size());
    CheckLabelsBelow(y_, n_labels);
    DecisionTree grown;
    {
        // The inner block frees the columns as soon as the growth ends, before the old tree is
        // replaced.
        const TrainingColumns columns(X_);
        grown = GrowCheckedTree(columns, y_, sample_indices, n_labels, resolved, rng);
    }
    tree = std::move(grown);
    params = resolved;
}

LabelVector DecisionTreeClassifier::predict_classes(const FeatureMatrix& rows) const {
    // Must come first: the leaf ids found below are used to index tree.nodes directly.
    RequireBuiltForPrediction(tree);
    const std::vector<std::int32_t> leaves = tree.find_leaves(rows);
    LabelVector classes;
    classes.reserve(rows.size());
    for (const std::int32_t leaf : leaves) {
        classes.push_back(MajorityClass(tree.nodes[static_cast<std::size_t>(leaf)].value));
    }
    return classes;
}

void DecisionTreeClassifier::print_tree() const { print_tree(std::cout); }

void DecisionTreeClassifier::print_tree(std::ostream& out) const {
    if (!tree.is_built) {
        throw std::logic_error("Decision tree must be built before it can be printed.");
    }
    WriteTree(tree, out);
}

void RequireBuiltForPrediction(const DecisionTree& tree) {
    if (!tree.is_built) {
        throw std::logic_error("Decision tree must be built with BuildTree method before predictions can be made.");
    }
}

}  // namespace quelm
