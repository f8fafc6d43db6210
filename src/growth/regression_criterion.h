#pragma once
// What a regression tree's split search measures: the quality of a division
// from both sides' summed weights and weighted targets, and a node's
// prediction and impurity from its rows.
//
// Squared error, Friedman's MSE and Poisson deviance judge a division by the
// sides' sums alone, which a scan keeps as it moves rows across: the quality
// is what the sides' impurities, weighted and added, fall short of a
// constant by, so the largest quality is the least impurity. Absolute error
// needs the sides' weighted medians, which MedianTracker keeps.
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "base/impurity.h"

namespace quelm {

// A side of a Poisson division whose targets add up to this or less has no
// finite deviance; such a division is not considered. scikit-learn's bound.
constexpr double kPoissonLeastSum = 10 * std::numeric_limits<double>::epsilon();

// The quality of a division into sides of weights wl, wr (both > 0) and
// weighted target sums sl, sr under a criterion other than absolute error:
//   squared error  sl^2 / wl + sr^2 / wr
//   Friedman MSE   (wr sl - wl sr)^2 / (wl wr)
//   Poisson        sl log(sl / wl) + sr log(sr / wr), -infinity when a
//                  side's sum is kPoissonLeastSum or less.
inline double RegressionQuality(ImpurityMeasure criterion, double wl, double sl, double wr, double sr) {
    switch (criterion) {
        case ImpurityMeasure::kFriedmanMse: {
            const double diff = wr * sl - wl * sr;
            return diff * diff / (wl * wr);
        }
        case ImpurityMeasure::kPoisson:
            if (sl <= kPoissonLeastSum || sr <= kPoissonLeastSum) return -std::numeric_limits<double>::infinity();
            return sl * std::log(sl / wl) + sr * std::log(sr / wr);
        default:
            return sl * sl / wl + sr * sr / wr;
    }
}

// A node's summed weight, prediction and impurity.
struct NodeTargets {
    double weight = 0.0;
    double prediction = 0.0;
    double impurity = 0.0;
};

// Those of the rows rows[0 .. n) (each weighing weights[row], targets[row]
// its target), every sum taken in the order of `rows`:
//   weight      the sum of the weights;
//   prediction  the weighted mean target, or for absolute error the
//               weighted median: the least target at which the weights of
//               the targets up to it reach half the weight, or, if they
//               reach exactly half, the mean of it and the next target;
//   impurity    the weighted mean of (target - mean)^2 for squared error and
//               Friedman MSE, of |target - median| for absolute error, and
//               of target log(target / mean) - target + mean (half the
//               Poisson deviance; the last two terms cancel in the sum) for
//               Poisson. Exactly 0 when every target is the same.
// A node whose weight is not positive (only negative weights make one) has
// prediction and impurity 0. `scratch` is working memory.
NodeTargets TargetsOf(ImpurityMeasure criterion, const std::int32_t* rows, std::int32_t n, const double* targets,
                      const double* weights, std::vector<std::pair<double, double>>& scratch);

}  // namespace quelm
