#include "growth/decision_tree_classifier.h"

#include <iostream>
#include <stdexcept>
#include <utility>

#include "growth/impurity.h"
#include "growth/presorted_splitter.h"
#include "growth/splitter.h"
#include "growth/training_data.h"
#include "tree/print_tree.h"

namespace quelm {

namespace {

constexpr std::uint32_t kTrainingSeed = 42;

template <typename Search>
void SearchNode(Search& search, std::int32_t start, std::int32_t end, SplitResult& split) {
    search.node_init(start, end);
    split = search.search();
}

// Grows the tree depth first from an explicit stack, so even a tree as deep as
// its row count never deepens the call stack. The left child is pushed last
// and so popped first: ids follow pre-order with left subtrees first.
template <typename Search>
DecisionTree GrowNodes(Search& search, const TreeParams& params, ImpurityFunction impurity, std::int32_t n_labels,
                       const std::atomic<bool>* cancel = nullptr) {
    DecisionTree grown;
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
        if (splittable) SearchNode(search, record.start, record.end, split);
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
            search.commit(split);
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
    // The list grew by doubling; a forest holds many trees for long.
    grown.nodes.shrink_to_fit();
    grown.is_built = true;
    return grown;
}

}  // namespace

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
    CheckSampleIndices(sample_indices, X_.size());
    // The count is resolved (and stored) and the measure checked before the
    // rows are rearranged, so a failure costs nothing.
    ResolveMaxFeatures(params, X_.front().size());
    SelectImpurity(params.impurity_measure);
    const TrainingColumns columns(X_);
    GrowTree(columns, y_, std::move(sample_indices), n_labels, rng);
}

void DecisionTreeClassifier::GrowTree(const TrainingColumns& columns, const LabelVector& y_,
                                      std::vector<std::int32_t> sample_indices, std::int32_t n_labels,
                                      Generator* rng, const std::atomic<bool>* cancel) {
    CheckLabelsNotNegative(y_);
    CheckHasRows(columns.n_rows());
    CheckTrainingLabels(y_, columns.n_rows());
    CheckLabelsBelow(y_, n_labels);
    CheckSampleIndices(sample_indices, columns.n_rows());
    const std::uint64_t max_features = ResolveMaxFeatures(params, columns.n_features());
    const ImpurityFunction impurity = SelectImpurity(params.impurity_measure);
    CheckAllocationFits(PresortedSplitter::MinimumBytes(
        n_labels, sample_indices.empty() ? columns.n_rows() : sample_indices.size()));
    PresortedSplitter search(columns, y_, sample_indices, max_features, params.min_samples_leaf, n_labels,
                             params.impurity_measure, rng);
    tree = GrowNodes(search, params, impurity, n_labels, cancel);
}

void DecisionTreeClassifier::GrowTreeReference(const FeatureMatrix& X_, const LabelVector& y_,
                                               std::vector<std::int32_t> sample_indices, std::int32_t n_labels,
                                               Generator* rng) {
    CheckLabelsNotNegative(y_);
    CheckTrainingData(X_, y_);
    CheckLabelsBelow(y_, n_labels);
    CheckSampleIndices(sample_indices, X_.size());
    const std::uint64_t n_features = X_.front().size();
    const std::uint64_t max_features = ResolveMaxFeatures(params, n_features);
    const ImpurityFunction impurity = SelectImpurity(params.impurity_measure);
    Splitter search(&X_, &y_, sample_indices, n_features, max_features, params.min_samples_leaf, n_labels,
                    params.impurity_measure, rng);
    search.criterion.impurity = impurity;
    tree = GrowNodes(search, params, impurity, n_labels);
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
