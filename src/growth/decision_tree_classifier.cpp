#include "growth/decision_tree_classifier.h"

#include <iostream>
#include <stdexcept>
#include <utility>

#include "growth/impurity.h"
#include "growth/training_data.h"
#include "tree/print_tree.h"

namespace quelm {

namespace {
constexpr std::uint32_t kTrainingSeed = 42;
}

DecisionTreeClassifier::DecisionTreeClassifier(const TreeParams& params_) : params(params_) {}

void DecisionTreeClassifier::BuildTree(FeatureMatrix X_, LabelVector y_) {
    CheckTrainingData(X_, y_);
    X = std::move(X_);
    y = std::move(y_);
    const std::int32_t n_labels = CountLabels(y);
    generator.seed(kTrainingSeed);
    GrowTree(X, y, {}, n_labels, &generator);
}

void DecisionTreeClassifier::GrowTree(const FeatureMatrix& X_, const LabelVector& y_,
                                      std::vector<std::int32_t> sample_indices, std::int32_t n_labels,
                                      Generator* rng) {
    CheckLabelsNotNegative(y_);
    CheckTrainingData(X_, y_);
    for (const std::int32_t index : sample_indices) {
        if (index < 0 || static_cast<std::size_t>(index) >= X_.size()) {
            throw std::invalid_argument("A sample index is outside the training rows.");
        }
    }
    const std::uint64_t n_features = X_.front().size();
    const std::uint64_t max_features = ResolveMaxFeatures(params, n_features);
    Splitter splitter(&X_, &y_, sample_indices, n_features, max_features, params.min_samples_leaf, n_labels,
                      params.impurity_measure, rng);
    const ImpurityFunction impurity = SelectImpurity(params.impurity_measure);
    splitter.criterion.impurity = impurity;
    splitter_ = std::move(splitter);
    splitter_.attach_criterion();

    // Grown aside and moved in at the end, so a growth interrupted by memory
    // exhaustion leaves the earlier tree in place.
    DecisionTree grown;
    const auto n_entries = static_cast<std::int32_t>(splitter_.n_samples);
    stack_.clear();
    stack_.push_back(StackRecord{0, n_entries, n_entries, 0, -1, false, 0.0, {}});
    bool is_root = true;
    SplitResult split;
    while (!stack_.empty()) {
        StackRecord record = std::move(stack_.back());
        stack_.pop_back();

        // 64-bit, since 2 * min_samples_leaf of a legal argument overflows int.
        const bool splittable = record.depth < params.max_depth && record.n_samples >= params.min_samples_split &&
                                static_cast<std::int64_t>(record.n_samples) >=
                                    2 * static_cast<std::int64_t>(params.min_samples_leaf);
        if (splittable) {
            splitter_.start = record.start;
            splitter_.end = record.end;
            splitter_.criterion.init(record.start, record.end);
            split = splitter_.search();
        }
        if (is_root) {
            // The root is searched a second time whether or not it may be
            // split; its counts and impurity come from its own range.
            splitter_.start = record.start;
            splitter_.end = record.end;
            splitter_.criterion.init(record.start, record.end);
            split = splitter_.search();
            record.impurity = impurity(splitter_.criterion.node_counts, splitter_.criterion.n_node, n_labels);
            record.value = splitter_.criterion.node_counts;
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
            stack_.push_back(StackRecord{split.pos, record.end, record.end - split.pos, record.depth + 1, id, false,
                                         split.impurity_right, split.value_right});
            stack_.push_back(StackRecord{record.start, split.pos, split.pos - record.start, record.depth + 1, id,
                                         true, split.impurity_left, split.value_left});
        }
    }
    for (std::size_t k = 1; k < grown.nodes.size(); ++k) {
        Node& parent = grown.nodes[static_cast<std::size_t>(grown.nodes[k].parent_id)];
        (grown.nodes[k].is_left ? parent.left_child_id : parent.right_child_id) = static_cast<std::int32_t>(k);
    }
    grown.is_built = true;
    tree = std::move(grown);
    // Nothing of the search state is read after growth; keeping it would
    // only hold a copy of the sample list per tree.
    splitter_ = Splitter();
}

LabelVector DecisionTreeClassifier::predict_classes(const FeatureMatrix& rows) const {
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
