#include "growth/median_tracker.h"

#include <algorithm>

namespace quelm {

void MedianTracker::SetNode(const double* targets, const double* weights, std::int32_t n) {
    n_ = n;
    targets_ = targets;
    weights_ = weights;
    // Padded with positions of weight 0 up to a power of two, so that no
    // step of a descent leaves the tree.
    size_ = 1;
    while (size_ < n) size_ *= 2;
    node_.assign(static_cast<std::size_t>(size_) + 1, Sums{0.0, 0.0});
    // Built in linear time: each entry passes its sums on to its parent.
    for (std::int32_t i = 1; i <= size_; ++i) {
        if (i <= n) {
            node_[i].weight += weights[i - 1];
            node_[i].sum += weights[i - 1] * targets[i - 1];
        }
        const std::int32_t parent = i + (i & -i);
        if (parent <= size_) {
            node_[parent].weight += node_[i].weight;
            node_[parent].sum += node_[i].sum;
        }
    }
    ClearLeft();
}

void MedianTracker::ClearLeft() { left_.assign(static_cast<std::size_t>(size_) + 1, Sums{0.0, 0.0}); }

void MedianTracker::MoveLeft(std::int32_t position) {
    const double w = weights_[position];
    const double s = w * targets_[position];
    for (std::int32_t i = position + 1; i <= size_; i += i & -i) {
        left_[i].weight += w;
        left_[i].sum += s;
    }
}

template <class Entry>
double MedianTracker::Deviation(const Entry& entry, double weight, double sum) const {
    if (!(weight > 0.0)) return 0.0;
    // The longest prefix of positions whose weight stays below half the
    // side's: the median is the target just after it.
    const double half = weight / 2.0;
    std::int32_t pos = 0;
    double below_weight = 0.0;
    double below_sum = 0.0;
    for (std::int32_t step = size_ / 2; step > 0; step /= 2) {
        const Sums sums = entry(pos + step);
        if (below_weight + sums.weight < half) {
            pos += step;
            below_weight += sums.weight;
            below_sum += sums.sum;
        }
    }
    const double median = targets_[std::min(pos, n_ - 1)];
    // Rows below the median lie median - y under it, the rest y - median
    // over it (the median's own rows add 0 on either count).
    return (median * below_weight - below_sum) + ((sum - below_sum) - median * (weight - below_weight));
}

double MedianTracker::LeftDeviation(double weight, double sum) const {
    return Deviation([this](std::int32_t j) { return left_[j]; }, weight, sum);
}

double MedianTracker::RightDeviation(double weight, double sum) const {
    return Deviation(
        [this](std::int32_t j) {
            return Sums{node_[j].weight - left_[j].weight, node_[j].sum - left_[j].sum};
        },
        weight, sum);
}

}  // namespace quelm
