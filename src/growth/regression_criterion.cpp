/*
 * Turns a set of rows into a regression node's weight, prediction and impurity. One pass sums the
 * weights and weighted targets, the criterion then picks the weighted median or the weighted mean
 * as prediction, and a second pass averages each row's loss around it. Sums run in the order of
 * the given rows, so another order can round differently.
 */
#include "growth/regression_criterion.h"

#include <algorithm>

namespace quelm {

namespace {

// The weighted median of (target, weight) pairs sorted by target, as
// TargetsOf defines it, with total weight `total` > 0.
double WeightedMedian(const std::vector<std::pair<double, double>>& sorted, double total) {
    const double half = total / 2.0;
    double below = 0.0;
    for (std::size_t k = 0; k < sorted.size(); ++k) {
        // Targets 1, 2, 5 with weights 1, 1, 2 have half 2: the running weight reaches exactly 2
        // at target 2, so the result is (2 + 5) / 2 = 3.5. With weights 1, 2, 2, half is 2.5 and
        // the sum passes it at 2, which is returned.
        below += sorted[k].second;
        if (below < half) continue;
        if (below == half && k + 1 < sorted.size()) return (sorted[k].first + sorted[k + 1].first) / 2.0;
        return sorted[k].first;
    }
    return sorted.back().first;  // rounding kept the sum below half
}

}  // namespace

NodeTargets TargetsOf(ImpurityMeasure criterion, const std::int32_t* rows, std::int32_t n, const double* targets,
                      const double* weights, std::vector<std::pair<double, double>>& scratch) {
    NodeTargets node;
    double sum = 0.0;
    bool constant = true;
    const double first = n > 0 ? targets[rows[0]] : 0.0;
    for (std::int32_t q = 0; q < n; ++q) {
        const auto row = static_cast<std::size_t>(rows[q]);
        node.weight += weights[row];
        sum += weights[row] * targets[row];
        constant = constant && targets[row] == first;
    }
    // Written as a negation so that a NaN weight also stops here, as do no rows at all, before
    // anything is divided by the weight.
    if (!(node.weight > 0.0)) return NodeTargets{node.weight, 0.0, 0.0};
    if (criterion == ImpurityMeasure::kAbsoluteError) {
        scratch.clear();
        for (std::int32_t q = 0; q < n; ++q) {
            const auto row = static_cast<std::size_t>(rows[q]);
            scratch.emplace_back(targets[row], weights[row]);
        }
        std::sort(scratch.begin(), scratch.end(),
                  [](const std::pair<double, double>& a, const std::pair<double, double>& b) { return a.first < b.first; });
        node.prediction = WeightedMedian(scratch, node.weight);
    } else {
        node.prediction = sum / node.weight;
    }
    if (constant) return node;  // impurity 0, whatever the rounding of the mean
    double loss = 0.0;
    for (std::int32_t q = 0; q < n; ++q) {
        const auto row = static_cast<std::size_t>(rows[q]);
        const double y = targets[row];
        switch (criterion) {
            case ImpurityMeasure::kAbsoluteError:
                loss += weights[row] * std::fabs(y - node.prediction);
                break;
            case ImpurityMeasure::kPoisson:
                // A zero target adds nothing, the limit of y log y, whereas computing it would
                // give 0 times minus infinity, a NaN. The deviance's y - prediction terms are left
                // out because their weighted sum around the mean is zero.
                if (y != 0.0) loss += weights[row] * (y * std::log(y / node.prediction));
                break;
            default: {
                const double d = y - node.prediction;
                loss += weights[row] * (d * d);
            }
        }
    }
    node.impurity = loss / node.weight;
    return node;
}

}  // namespace quelm
