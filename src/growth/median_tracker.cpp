#include "growth/median_tracker.h"

#include <algorithm>

namespace quelm {

void MedianTracker::Reset(const double* targets, const double* weights, std::int32_t n) {
    n_ = n;
    targets_ = targets;
    weights_ = weights;
    top_ = 1;
    while (top_ * 2 <= n) top_ *= 2;
    const auto size = static_cast<std::size_t>(n) + 1;
    left_.weight.assign(size, 0.0);
    left_.sum.assign(size, 0.0);
    right_.weight.assign(size, 0.0);
    right_.sum.assign(size, 0.0);
    // Built in linear time: each entry passes its sums on to its parent.
    for (std::int32_t i = 1; i <= n; ++i) {
        right_.weight[i] += weights[i - 1];
        right_.sum[i] += weights[i - 1] * targets[i - 1];
        const std::int32_t parent = i + (i & -i);
        if (parent <= n) {
            right_.weight[parent] += right_.weight[i];
            right_.sum[parent] += right_.sum[i];
        }
    }
}

void MedianTracker::Add(Side& side, std::int32_t position, double weight, double sum, std::int32_t n) {
    for (std::int32_t i = position + 1; i <= n; i += i & -i) {
        side.weight[i] += weight;
        side.sum[i] += sum;
    }
}

void MedianTracker::MoveLeft(std::int32_t position) {
    const double w = weights_[position];
    const double s = w * targets_[position];
    Add(left_, position, w, s, n_);
    Add(right_, position, -w, -s, n_);
}

double MedianTracker::Deviation(const Side& side, double weight, double sum) const {
    if (!(weight > 0.0)) return 0.0;
    // The longest prefix of positions whose weight stays below half the
    // side's: the median is the target just after it.
    const double half = weight / 2.0;
    std::int32_t pos = 0;
    double below_weight = 0.0;
    double below_sum = 0.0;
    for (std::int32_t step = top_; step > 0; step /= 2) {
        const std::int32_t next = pos + step;
        if (next <= n_ && below_weight + side.weight[next] < half) {
            pos = next;
            below_weight += side.weight[next];
            below_sum += side.sum[next];
        }
    }
    const double median = targets_[std::min(pos, n_ - 1)];
    // Rows below the median lie median - y under it, the rest y - median
    // over it (the median's own rows add 0 on either count).
    return (median * below_weight - below_sum) + ((sum - below_sum) - median * (weight - below_weight));
}

}  // namespace quelm
