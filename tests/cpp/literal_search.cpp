/*
 * Grows a decision tree by a plain search that sorts every tried feature afresh at every node and
 * counts classes directly. GrowTreeLiteral checks the data, resolves the parameters and hands a
 * Splitter to GrowNodesInto, whose record becomes the classifier's tree. The Splitter keeps all
 * samples in one array; a node is a range of it, set by NodeInit, which must come before Search.
 * Search reorders that range and leaves it divided at the position it returns. Its Criterion holds
 * the class counts and needs Init for the node, then Reset before each pass of Updates.
 */
#include "literal_search.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "growth/grow_nodes.h"
#include "growth/training_data.h"

namespace quelm {
namespace testing_support {

// Keeps a pointer to the labels and not a copy, so they must outlive this object.
Criterion::Criterion(const LabelVector& y_, std::int32_t n_labels_, ImpurityMeasure impurity_measure)
    : y(&y_),
      impurity(SelectImpurity(impurity_measure)),
      n_labels(n_labels_),
      node_counts(static_cast<std::size_t>(n_labels_), 0),
      left_counts(static_cast<std::size_t>(n_labels_), 0),
      right_counts(static_cast<std::size_t>(n_labels_), 0) {}

// Counts through the row index, so a row drawn twice counts twice. The position is not set here:
// Reset has to run before the first Update.
void Criterion::Init(const SampleEntry* entries, std::int32_t start_, std::int32_t end_) {
    start = start_;
    end = end_;
    n_node = end - start;
    std::fill(node_counts.begin(), node_counts.end(), 0);
    std::fill(left_counts.begin(), left_counts.end(), 0);
    std::fill(right_counts.begin(), right_counts.end(), 0);
    const std::int32_t* labels = y->data();
    for (std::int32_t p = start; p < end; ++p) {
        ++node_counts[static_cast<std::size_t>(labels[entries[p].index])];
    }
}

// Puts every sample back on the right side in effect, but right_counts is only zeroed and becomes
// correct with the next Update.
void Criterion::Reset() {
    pos = start;
    std::fill(left_counts.begin(), left_counts.end(), 0);
    std::fill(right_counts.begin(), right_counts.end(), 0);
}

// Moves the boundary forward only. From position 3 to 5 it adds entries 3 and 4 to the left and
// gets the right side by subtraction. Entries before the boundary must not be reordered between
// Reset and the last Update.
void Criterion::Update(const SampleEntry* entries, std::int32_t p) {
    const std::int32_t* labels = y->data();
    for (std::int32_t q = pos; q < p; ++q) {
        ++left_counts[static_cast<std::size_t>(labels[entries[q].index])];
    }
    for (std::size_t k = 0; k < node_counts.size(); ++k) {
        right_counts[k] = node_counts[k] - left_counts[k];
    }
    pos = p;
    n_left = p - start;
    n_right = end - p;
}

Splitter::Splitter(const FeatureMatrix* X_, const LabelVector* y_, const std::vector<std::int32_t>& sample_indices,
                   std::uint64_t n_features_, std::uint64_t max_features_, bool search_past_max_features_,
                   std::int32_t min_samples_leaf_, std::int32_t n_labels, ImpurityMeasure impurity_measure,
                   Generator* generator_)
    : X(X_),
      y(y_),
      criterion(*y_, n_labels, impurity_measure),
      min_samples_leaf(min_samples_leaf_),
      max_features(max_features_),
      search_past_max_features(search_past_max_features_),
      generator(generator_),
      features(static_cast<std::size_t>(n_features_)),
      sample_features(n_features_ > max_features_),
      n_features(n_features_) {
    std::iota(features.begin(), features.end(), 0);
    // An empty list means every row once. Otherwise each draw gets an entry of its own, repeats
    // included.
    if (sample_indices.empty()) {
        samples.resize(X->size());
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i].index = static_cast<std::int32_t>(i);
    } else {
        samples.resize(sample_indices.size());
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i].index = sample_indices[i];
    }
}

void Splitter::NodeInit(std::int32_t start_, std::int32_t end_) {
    start = start_;
    end = end_;
    criterion.Init(samples.data(), start, end);
}

void Splitter::MakeDraws() {
    // The feature list is carried over from node to node, so the order drawn depends on all
    // earlier shuffles. The generator is used only when fewer features are tried than exist, so it
    // may be null otherwise.
    if (sample_features) ShuffleFeatures(features, *generator);
}

SplitResult Splitter::Search() {
    MakeDraws();

    const FeatureMatrix& rows = *X;
    SampleEntry* entries = samples.data();
    const ImpurityFunction impurity = criterion.impurity;
    const std::int32_t n_labels = criterion.n_labels;

    SplitResult best;
    double best_w = std::numeric_limits<double>::infinity();
    std::int32_t best_pos = 0;
    std::int32_t last_sorted = -1;  // the feature whose order the range holds

    for (std::uint64_t j = 0; j < features.size(); ++j) {
        // Beyond max_features the search goes on only while no split has been found and the
        // setting allows it.
        if (j >= max_features && (best.found || !search_past_max_features)) break;
        const std::int32_t f = features[j];
        for (std::int32_t p = start; p < end; ++p) entries[p].value = rows[entries[p].index][f];
        criterion.Reset();
        // Equal values may end up in any order; no cut is made between them, so the counts are
        // unaffected.
        std::sort(entries + start, entries + end,
                  [](const SampleEntry& a, const SampleEntry& b) { return ValueLess(a.value, b.value); });
        last_sorted = f;
        // In sorted order equal ends mean that all values are equal. NaN is unequal even to
        // itself, so a range ending in NaN goes on to the loop.
        if (entries[start].value == entries[end - 1].value) continue;  // constant on this node

        std::int32_t i = start + 1;
        while (true) {
            // NaN sorts last; a division between two NaN values would have no
            // threshold that sends either side its own way, so it is skipped.
            while (i < end && (entries[i - 1].value + kFeatureTolerance >= entries[i].value ||
                               std::isnan(entries[i - 1].value))) {
                ++i;
            }
            if (i == end) break;
            // Position i is the first entry of the right side. With 10 entries and a minimum of 3,
            // only cuts from 3 to 7 places after start pass.
            if (i - start >= min_samples_leaf && end - i >= min_samples_leaf) {
                criterion.Update(entries, i);
                const double impurity_left = impurity(criterion.left_counts, criterion.n_left, n_labels);
                const double impurity_right = impurity(criterion.right_counts, criterion.n_right, n_labels);
                // Not divided by the node size, which is the same for every cut and so cannot
                // change their order.
                const double w = static_cast<double>(criterion.n_left) * impurity_left +
                                 static_cast<double>(criterion.n_right) * impurity_right;
                // Strictly less, so among equal cuts the first one met wins and the order of the
                // features decides ties.
                if (w < best_w) {
                    best.found = true;
                    best_w = w;
                    best.feature = f;
                    best_pos = i;
                    best.threshold = SplitThreshold(entries[i - 1].value, entries[i].value);
                    best.value_left = criterion.left_counts;
                    best.value_right = criterion.right_counts;
                }
            }
            ++i;
            if (i >= end) break;
        }
    }
    if (!best.found) return best;

    // The range still holds the order of the last feature tried; any other
    // winner needs the range divided by its own threshold.
    if (best.feature != last_sorted) {
        const auto feature = static_cast<std::size_t>(best.feature);
        std::int32_t i = start;
        std::int32_t k = end;
        // Entries before i belong left and those from k on belong right. Values 5, 1, 7, 2 with
        // threshold 3 become 2, 1, 7, 5. NaN fails the comparison and goes right, as in the sort.
        // Only the indices are swapped; the stored values are stale until the next search refills
        // them.
        while (i < k) {
            if (rows[entries[i].index][feature] <= best.threshold) {
                ++i;
            } else {
                --k;
                std::swap(entries[i].index, entries[k].index);
            }
        }
    }
    // The boundary stands at the last cut tried and the entries may have moved, so the counts are
    // taken again from the start of the range.
    criterion.Reset();
    criterion.Update(entries, best_pos);
    best.pos = best_pos;
    best.impurity_left = impurity(criterion.left_counts, criterion.n_left, n_labels);
    best.impurity_right = impurity(criterion.right_counts, criterion.n_right, n_labels);
    return best;
}

void GrowTreeLiteral(DecisionTreeClassifier& clf, const FeatureMatrix& X, const LabelVector& y,
                     const std::vector<std::int32_t>& sample_indices, std::int32_t n_labels, Generator* generator) {
    CheckLabelsNotNegative(y);
    CheckTrainingData(X, y);
    CheckLabelsBelow(y, n_labels);
    CheckSampleIndices(sample_indices, X.size());
    const std::uint64_t n_features = X.front().size();
    // Works on a copy; clf gets its tree and parameters only after growth has succeeded, so an
    // exception before that leaves both as they were.
    TreeParams resolved = clf.params;
    const std::uint64_t max_features = ResolveMaxFeatures(resolved, n_features);
    Splitter search(&X, &y, sample_indices, n_features, max_features, resolved.search_past_max_features,
                    resolved.min_samples_leaf, n_labels, resolved.impurity_measure, generator);
    TreeRecord grown;
    GrowNodesInto(search, resolved, search.criterion.impurity, n_labels, nullptr, grown);
    clf.tree = MakeDecisionTree(grown, resolved.impurity_measure);
    clf.params = resolved;
}

}  // namespace testing_support
}  // namespace quelm
