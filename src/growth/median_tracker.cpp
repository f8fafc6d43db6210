#include "growth/median_tracker.h"

#include <numeric>

namespace quelm {

void MedianTracker::SetNode(const double* targets, const double* weights, std::int32_t n) {
    n_ = n;
    targets_ = targets;
    weights_ = weights;
    const auto size = static_cast<std::size_t>(n);
    weighted_.resize(size);
    left_deviation_.assign(size + 1, 0.0);
    next_.resize(size + 1);
    previous_.resize(size + 1);
    whole_ = Side();
    for (std::size_t q = 0; q < size; ++q) {
        weighted_[q] = weights[q] * targets[q];
        whole_.weight += weights[q];
        whole_.sum += weighted_[q];
    }
    // The first position whose weight, with all before it, reaches half.
    const double half = whole_.weight / 2.0;
    while (whole_.median < n - 1 && whole_.below_weight + weights[whole_.median] < half) {
        whole_.below_weight += weights[whole_.median];
        whole_.below_sum += weighted_[static_cast<std::size_t>(whole_.median)];
        ++whole_.median;
    }
}

void MedianTracker::LinkAll() {
    std::iota(next_.begin(), next_.end(), 1);
    std::iota(previous_.begin(), previous_.end(), -1);
}

void MedianTracker::StartScan(const std::int32_t* scan_positions) {
    LinkAll();
    Side left = whole_;
    for (std::int32_t k = n_ - 1; k >= 1; --k) {
        Remove(left, scan_positions[k]);
        left_deviation_[static_cast<std::size_t>(k)] = Deviation(left);
    }
    LinkAll();
    right_ = whole_;
}

void MedianTracker::Remove(Side& side, std::int32_t position) {
    const auto q = static_cast<std::size_t>(position);
    const std::int32_t after = next_[q];
    const std::int32_t before = previous_[q];
    if (before >= 0) next_[static_cast<std::size_t>(before)] = after;
    previous_[static_cast<std::size_t>(after)] = before;
    side.weight -= weights_[q];
    side.sum -= weighted_[q];
    if (position < side.median) {
        side.below_weight -= weights_[q];
        side.below_sum -= weighted_[q];
    } else if (position == side.median) {
        side.median = after;
    }
    // Back while the rows below hold half the weight, then on while they
    // and the median's row hold less: one row per removal, for equal weights.
    const double half = side.weight / 2.0;
    while (side.below_weight >= half) {
        const std::int32_t lower = previous_[static_cast<std::size_t>(side.median)];
        if (lower < 0) break;
        side.median = lower;
        side.below_weight -= weights_[static_cast<std::size_t>(lower)];
        side.below_sum -= weighted_[static_cast<std::size_t>(lower)];
    }
    while (side.median < n_ && side.below_weight + weights_[static_cast<std::size_t>(side.median)] < half) {
        side.below_weight += weights_[static_cast<std::size_t>(side.median)];
        side.below_sum += weighted_[static_cast<std::size_t>(side.median)];
        side.median = next_[static_cast<std::size_t>(side.median)];
    }
}

double MedianTracker::Deviation(const Side& side) const {
    if (!(side.weight > 0.0)) return 0.0;
    // Past the end only by rounding: the last row is then the median, and
    // the sums below hold it, which the formula allows.
    const std::int32_t at = side.median < n_ ? side.median : previous_[static_cast<std::size_t>(n_)];
    const double median = targets_[static_cast<std::size_t>(at)];
    // Rows below the median lie median - y under it, the rest y - median
    // over it (the median's own rows add 0 on either count).
    return (median * side.below_weight - side.below_sum) +
           ((side.sum - side.below_sum) - median * (side.weight - side.below_weight));
}

}  // namespace quelm
