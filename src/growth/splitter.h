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

    // Finds the best division of [start, end); the criterion must have been
    // initialised on the same range. When a split is found, [start, pos)
    // holds its left side and [pos, end) its right side afterwards.
    SplitResult search();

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
