#pragma once
// The search for the best division of one node's samples.
#include <cstdint>
#include <vector>

#include "growth/criterion.h"
#include "growth/draws.h"

namespace quelm {

struct SplitResult {
    std::int64_t feature = -1;
    double threshold = 0.0;
    std::int32_t pos = 0;
    double impurity_left = 0.0;
    double impurity_right = 0.0;
    std::vector<std::int32_t> value_left;
    std::vector<std::int32_t> value_right;
    bool found = false;  // no other field has a meaning when false
};

// Neighbouring values that differ by at most this much count as equal.
constexpr double kFeatureTolerance = 1e-8;

// The threshold between the largest left value `lo` and the smallest right
// value `hi`: their midpoint, unless rounding puts it onto `hi` or it
// overflows, in which case `lo` keeps every training row on its own side.
double SplitThreshold(double lo, double hi);

// Orders feature values ascending with NaN after every number, a strict weak
// order even on NaN data.
inline bool ValueLess(double a, double b) { return a < b || (a == a && b != b); }

// The literal search: every node sorts its range once per tried feature. It
// is the reference that the presorted search (presorted_splitter.h) must
// match bit for bit.
class Splitter {
public:
    Splitter() = default;
    // `sample_indices` empty means every row of X once, in order.
    Splitter(const FeatureMatrix* X, const LabelVector* y, const std::vector<std::int32_t>& sample_indices,
             std::uint64_t n_features, std::uint64_t max_features, std::int32_t min_samples_leaf,
             std::int32_t n_labels, ImpurityMeasure impurity_measure, Generator* generator);

    // Points the criterion at this splitter's own sample list; needed after
    // the splitter has been moved or copied.
    void attach_criterion();

    // The builder's view: make [start, end) the node and count its labels...
    void node_init(std::int32_t start_, std::int32_t end_);
    const std::vector<std::int32_t>& node_counts() const { return criterion.node_counts; }
    std::int32_t n_node() const { return criterion.n_node; }
    std::int32_t n_entries() const { return static_cast<std::int32_t>(samples.size()); }
    // ...and divide it by a split, which search() has already done here.
    void commit(const SplitResult&) {}

    // Finds the best division of [start, end); the criterion must have been
    // initialised on the same range. When a split is found, [start, pos)
    // holds its left side and [pos, end) its right side afterwards.
    SplitResult search();
    // Only the generator draws of a search.
    void make_draws();

    const FeatureMatrix* X = nullptr;
    const LabelVector* y = nullptr;
    Criterion criterion;
    std::int32_t start = 0;
    std::int32_t end = 0;
    std::int32_t min_samples_leaf = 1;
    std::uint64_t max_features = 0;
    Generator* generator = nullptr;
    std::vector<std::int32_t> features;
    bool sample_features = false;
    std::vector<SampleEntry> samples;
    std::uint64_t n_samples = 0;
    std::uint64_t n_features = 0;
};

}  // namespace quelm
