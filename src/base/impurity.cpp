#include "base/impurity.h"

#include <cmath>
#include <stdexcept>

namespace quelm {

double GiniImpurity(const std::vector<std::int32_t>& counts, std::int32_t n, std::int32_t n_labels) {
    double s = 0.0;
    for (std::int32_t k = 0; k < n_labels; ++k) {
        const std::int64_t c = counts[k];
        s = s + static_cast<double>(c * c);
    }
    const std::int64_t nn = static_cast<std::int64_t>(n) * n;
    return 1.0 - s / static_cast<double>(nn);
}

double EntropyImpurity(const std::vector<std::int32_t>& counts, std::int32_t n, std::int32_t n_labels) {
    double s = 0.0;
    for (std::int32_t k = 0; k < n_labels; ++k) {
        if (counts[k] <= 0) continue;
        const double p = static_cast<double>(counts[k]) / static_cast<double>(n);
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

}  // namespace quelm
