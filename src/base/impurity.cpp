/*
 * Computes Gini and entropy impurity from integer class counts or from summed double weights, and
 * hands callers a pointer to the matching function. Both selectors validate the measure first, so
 * their two-way choice can take whatever is not Gini as entropy.
 */
#include "base/impurity.h"

#include <cmath>
#include <stdexcept>

namespace quelm {

double GiniImpurity(const std::vector<std::int32_t>& counts, std::int32_t n, std::int32_t n_labels) {
    double s = 0.0;
    for (std::int32_t k = 0; k < n_labels; ++k) {
        // Widened before multiplying: a count of 50000 squares to 2500000000, which overflows 32
        // bits.
        const std::int64_t c = counts[k];
        s = s + static_cast<double>(c * c);
    }
    const std::int64_t nn = static_cast<std::int64_t>(n) * n;
    // Counts 3 and 1 with n = 4 give 1 - 10/16 = 0.375.
    return 1.0 - s / static_cast<double>(nn);
}

double EntropyImpurity(const std::vector<std::int32_t>& counts, std::int32_t n, std::int32_t n_labels) {
    double s = 0.0;
    for (std::int32_t k = 0; k < n_labels; ++k) {
        // An absent class must be skipped, since 0 * log2(0) evaluates to NaN and would spoil the
        // sum.
        if (counts[k] <= 0) continue;
        const double p = static_cast<double>(counts[k]) / static_cast<double>(n);
        s = s - p * std::log2(p);
    }
    return s;
}

double WeightedGiniImpurity(const double* weights, double total, std::int32_t n_labels) {
    // The negated comparison also catches a NaN total, which "total <= 0.0" would let through.
    if (!(total > 0.0)) return 0.0;
    double s = 0.0;
    for (std::int32_t k = 0; k < n_labels; ++k) s = s + weights[k] * weights[k];
    return 1.0 - s / (total * total);
}

double WeightedEntropyImpurity(const double* weights, double total, std::int32_t n_labels) {
    if (!(total > 0.0)) return 0.0;
    double s = 0.0;
    for (std::int32_t k = 0; k < n_labels; ++k) {
        // Negative weights are skipped too, as their logarithm could be NaN.
        if (weights[k] <= 0.0) continue;
        const double p = weights[k] / total;
        s = s - p * std::log2(p);
    }
    return s;
}

void CheckImpurityMeasure(ImpurityMeasure measure) {
    if (measure != ImpurityMeasure::kGini && measure != ImpurityMeasure::kEntropy) {
        throw std::invalid_argument("Unknown impurity measure.");
    }
}

ImpurityFunction SelectImpurity(ImpurityMeasure measure) {
    CheckImpurityMeasure(measure);
    return measure == ImpurityMeasure::kGini ? &GiniImpurity : &EntropyImpurity;
}

WeightedImpurityFunction SelectWeightedImpurity(ImpurityMeasure measure) {
    CheckImpurityMeasure(measure);
    return measure == ImpurityMeasure::kGini ? &WeightedGiniImpurity : &WeightedEntropyImpurity;
}

}  // namespace quelm
