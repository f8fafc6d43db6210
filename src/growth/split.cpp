#include "growth/split.h"

#include <cmath>
#include <limits>

namespace quelm {

double SplitThreshold(double lo, double hi) {
    // Present values on the left, missing ones on the right: any finite
    // threshold would send larger unseen values to the missing side.
    if (std::isnan(hi)) return std::numeric_limits<double>::infinity();
    const double mid = (hi + lo) * 0.5;
    // Outside [lo, hi) when rounding lands on hi or the sum overflows to
    // either infinity (or is NaN, for -inf and +inf).
    return (mid >= lo && mid < hi) ? mid : lo;
}

}  // namespace quelm
