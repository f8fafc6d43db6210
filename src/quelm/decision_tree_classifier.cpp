/*
 * Trains a single tree and predicts with it. Both build methods check their rows, then hand
 * BuildChecked a callback that arranges the columns, so the remaining checks and the growth are
 * shared. Results are held in locals and stored in the fields at the end; prediction finds each
 * row's leaf and takes the majority of its counts.
 */
#include "quelm/decision_tree_classifier.h"

#include <iostream>
#include <stdexcept>
#include <utility>

#include "base/impurity.h"
#include "growth/grow_tree.h"
#include "growth/training_data.h"
#include "quelm/print_tree.h"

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

DecisionTreeClassifier::DecisionTreeClassifier(const TreeParams& params_) : params(params_) {}

void DecisionTreeClassifier::BuildTree(FeatureMatrix X_, LabelVector y_) {
    CheckTrainingData(X_, y_);
    // Read before BuildChecked runs, because the callback empties X_.
    const std::size_t n_features = X_.front().size();
    BuildChecked(n_features, std::move(y_), [&X_] {
        TrainingColumns columns(X_);
        // Swapping with a temporary also releases the outer buffer, which clear() would keep, so
        // the rows' memory is free before growth starts.
        FeatureMatrix().swap(X_);  // the growth reads the columns alone
        return columns;
    });
}

void DecisionTreeClassifier::BuildTreeFromArray(const DenseMatrix& X_, LabelVector y_) {
    CheckHasRows(X_.n_rows);
    CheckTrainingLabels(y_, X_.n_rows);
    BuildChecked(X_.n_features, std::move(y_), [&X_] { return TrainingColumns(X_); });
}

template <typename Arrange>
void DecisionTreeClassifier::BuildChecked(std::size_t n_features, LabelVector y_, Arrange arrange) {
    CheckLabelsNotNegative(y_);
    const TreeParams resolved = ResolvedParams(params, n_features);
    // The count follows the largest label, not the number of distinct ones: labels {0, 2} give 3.
    const std::int32_t n_labels = CountLabels(y_);
    Generator training(kTrainingSeed);
    // Arranged only after the label and parameter checks, so input they refuse costs no column
    // building and leaves the rows unreleased.
    const TrainingColumns columns = arrange();
    DecisionTree grown = MakeDecisionTree(GrowCheckedTree(columns, y_, {}, n_labels, resolved, &training),
                                          resolved.impurity_measure);
    // Nothing below throws: a failure above left every field as it was.
    tree = std::move(grown);
    // The resolved parameters replace the ones set before, so a later build on this object starts
    // from them.
    params = resolved;
    generator = training;
}

LabelVector DecisionTreeClassifier::predict_classes(const FeatureMatrix& rows) const {
    RequireBuiltForPrediction(tree);
    const std::vector<std::int32_t> leaves = tree.find_leaves(rows);
    LabelVector classes;
    classes.reserve(rows.size());
    for (const std::int32_t leaf : leaves) {
        // Counts are read from the nodes at call time, so edited counts change the prediction; a
        // leaf with an empty list gives class 0.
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
