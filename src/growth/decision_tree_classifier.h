#pragma once
// The single-tree classifier and its builder.
#include <atomic>
#include <cstdint>
#include <exception>
#include <ostream>
#include <vector>

#include "growth/draws.h"
#include "growth/training_columns.h"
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

// Thrown by a growth whose cancel flag was raised; the caller that raised it
// discards the half-grown tree.
struct GrowthCancelled : std::exception {
    const char* what() const noexcept override { return "The tree growth was cancelled."; }
};

class DecisionTreeClassifier {
public:
    explicit DecisionTreeClassifier(const TreeParams& params = TreeParams());

    // Trains on copies of X and y: n_labels is the largest label + 1 and the
    // generator is reseeded with 42, so equal data and parameters always give
    // equal trees. Throws std::invalid_argument for input outside the limits
    // (before anything changes), a negative label or an unknown impurity
    // measure; the earlier tree is kept on every failure.
    void BuildTree(FeatureMatrix X, LabelVector y);

    // Grows a tree from the rows listed in `sample_indices` (empty: every row
    // once, in order), drawing feature shuffles from `generator`. Every label
    // of y must be below n_labels. Resolves and stores max_features first.
    void GrowTree(const FeatureMatrix& X, const LabelVector& y, std::vector<std::int32_t> sample_indices,
                  std::int32_t n_labels, Generator* generator);
    // The same from rows already arranged for the search; the forest shares
    // one arrangement among all its trees. A raised `cancel` flag, checked
    // before every node, ends the growth with GrowthCancelled.
    void GrowTree(const TrainingColumns& columns, const LabelVector& y, std::vector<std::int32_t> sample_indices,
                  std::int32_t n_labels, Generator* generator, const std::atomic<bool>* cancel = nullptr);
    // The same tree, grown by the literal search that sorts every node; kept
    // as the reference that the presorted search is tested against.
    void GrowTreeReference(const FeatureMatrix& X, const LabelVector& y, std::vector<std::int32_t> sample_indices,
                           std::int32_t n_labels, Generator* generator);

    // The majority class of the leaf each row reaches. Throws std::logic_error
    // for a tree that is not built.
    LabelVector predict_classes(const FeatureMatrix& rows) const;

    // Writes the tree in its text form to std::cout (or `out`). Throws
    // std::logic_error for a tree that is not built.
    void print_tree() const;
    void print_tree(std::ostream& out) const;

    TreeParams params;
    DecisionTree tree;
    Generator generator;  // default seed 5489 until the first BuildTree
    FeatureMatrix X;      // copies of the last BuildTree's data; empty for forest trees
    LabelVector y;
};

// Throws the not-built error of prediction unless `tree` is built.
void RequireBuiltForPrediction(const DecisionTree& tree);

}  // namespace quelm
