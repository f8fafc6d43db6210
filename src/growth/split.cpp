#include "growth/split.h"

namespace quelm {

double SplitThreshold(double lo, double hi) {
    const double mid = (hi + lo) * 0.5;
    // Outside [lo, hi) when rounding lands on hi or the sum overflows to
    // either infinity (or is NaN, for -inf and +inf).
    return (mid >= lo && mid < hi) ? mid : lo;
}

}  // namespace quelm
