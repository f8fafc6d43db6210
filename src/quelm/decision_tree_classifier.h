#pragma once
// quelm's single-tree classifier: grows through growth/grow_tree.h and keeps
// the tree as the view its users read and edit.
#include <cstdint>
#include <ostream>
#include <vector>

#include "growth/draws.h"
#include "growth/tree_params.h"
#include "quelm/decision_tree.h"

namespace quelm {

class DecisionTreeClassifier {
public:
    explicit DecisionTreeClassifier(const TreeParams& params = TreeParams());

    // Trains on X and y: n_labels is the largest label + 1 and the generator
    // is reseeded with 42, so equal data and parameters always give equal
    // trees. The rows are not kept: nothing reads them once the tree is grown.
    // Throws std::invalid_argument for input outside the limits, a negative
    // label or an unknown impurity measure, std::bad_alloc for a growth beyond
    // the machine's memory; every field is kept as it was on every failure.
    void BuildTree(FeatureMatrix X, LabelVector y);
    // The same from a dense array read in place: the same checks and
    // messages (its rows cannot be ragged), the same tree, and no copy of the
    // rows beside the arranged columns.
    void BuildTreeFromArray(const DenseMatrix& X, LabelVector y);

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

private:
    // BuildTree and BuildTreeFromArray once their rows are checked: the remaining
    // checks, then the growth on the columns that `arrange()` makes.
    template <typename Arrange>
    void BuildChecked(std::size_t n_features, LabelVector y, Arrange arrange);
};

// Throws the not-built error of prediction unless `tree` is built.
void RequireBuiltForPrediction(const DecisionTree& tree);

}  // namespace quelm
