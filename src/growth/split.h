#pragma once
// The vocabulary of a split search: its result, the tolerance between
// neighbouring values, the threshold rule and the order of values.
#include <cstdint>
#include <vector>

namespace quelm {

struct SplitResult {
    std::int64_t feature = -1;
    double threshold = 0.0;
    std::int32_t pos = 0;
    double impurity_left = 0.0;
    double impurity_right = 0.0;
    std::vector<std::int32_t> value_left;
    std::vector<std::int32_t> value_right;
    // A weighted search's class weights of both sides (empty otherwise);
    // after Commit, each side's sums over its rows in ascending row order.
    std::vector<double> weights_left;
    std::vector<double> weights_right;
    // A regression search's sides' predictions, set by Commit.
    double prediction_left = 0.0;
    double prediction_right = 0.0;
    bool found = false;  // no other field has a meaning when false
};

// Neighbouring values that differ by at most this much count as equal.
constexpr double kFeatureTolerance = 1e-8;

// The threshold between the largest left value `lo` and the smallest right
// value `hi`: their midpoint, unless rounding puts it onto `hi` or it
// overflows, in which case `lo` keeps every training row on its own side.
// When `hi` is NaN (present values left of missing ones) it is +infinity,
// so that every present value, seen in training or not, goes left.
double SplitThreshold(double lo, double hi);

// Orders feature values ascending with NaN after every number, a strict weak
// order even on NaN data.
inline bool ValueLess(double a, double b) { return a < b || (a == a && b != b); }

}  // namespace quelm
