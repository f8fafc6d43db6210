#pragma once
// Impurity of a set of samples from its class counts. The accumulation order
// is fixed: split selection compares sums of these values, and
// the fixed order keeps equal inputs giving bit-identical scores.
#include <cstdint>
#include <vector>

namespace quelm {

// May hold a value that is no member: growth and every reader of a record
// refuse such a value as an unknown impurity measure. The first two measure
// class counts; the others are the criteria of regression trees, whose
// impurities a tree keeps as it grew them (see TreeRecord).
enum class ImpurityMeasure : std::uint32_t {
    kGini = 0,
    kEntropy = 1,
    kSquaredError = 2,
    kFriedmanMse = 3,
    kAbsoluteError = 4,
    kPoisson = 5,
};

// Whether `measure` is one of the regression criteria.
inline bool IsRegressionCriterion(ImpurityMeasure measure) {
    return measure == ImpurityMeasure::kSquaredError || measure == ImpurityMeasure::kFriedmanMse ||
           measure == ImpurityMeasure::kAbsoluteError || measure == ImpurityMeasure::kPoisson;
}

// Reads counts[0 .. n_labels); the caller guarantees n >= 1 and that the
// counts sum to n.
using ImpurityFunction = double (*)(const std::vector<std::int32_t>& counts, std::int32_t n,
                                    std::int32_t n_labels);

// 1 - sum(c_k^2) / n^2, squares formed exactly in 64-bit integers.
double GiniImpurity(const std::vector<std::int32_t>& counts, std::int32_t n, std::int32_t n_labels);
// -sum(p_k log2 p_k) over the labels present.
double EntropyImpurity(const std::vector<std::int32_t>& counts, std::int32_t n, std::int32_t n_labels);

// The same from summed class weights, `total` their sum. For weights that
// are whole numbers below 2^26 (counts, or integer sample weights) every
// step is exact up to the same final roundings as the functions above, so
// both give the same value bit for bit. A total that is not positive (only
// negative user weights make one) gives 0: such a node is never split.
// The sum of a node's class weights, added in class order: the total that
// every weighted impurity of a node is computed with, in growth and after.
inline double WeightTotal(const double* weights, std::int32_t n_labels) {
    double total = 0.0;
    for (std::int32_t k = 0; k < n_labels; ++k) total += weights[k];
    return total;
}

using WeightedImpurityFunction = double (*)(const double* weights, double total, std::int32_t n_labels);
double WeightedGiniImpurity(const double* weights, double total, std::int32_t n_labels);
double WeightedEntropyImpurity(const double* weights, double total, std::int32_t n_labels);

// Throws std::invalid_argument "Unknown impurity measure." for a value that
// is no classification measure (gini or entropy).
void CheckImpurityMeasure(ImpurityMeasure measure);

// The function of a measure; throws as CheckImpurityMeasure does.
ImpurityFunction SelectImpurity(ImpurityMeasure measure);
WeightedImpurityFunction SelectWeightedImpurity(ImpurityMeasure measure);

}  // namespace quelm
