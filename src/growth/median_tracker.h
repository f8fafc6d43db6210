#pragma once
// The two sides of an absolute-error scan: each side's least absolute
// deviation (the weighted sum of |target - median| over its rows) at every
// division of a feature's order, in O(1) amortized per row, where
// recomputing it would cost O(n) per candidate.
//
// The node's rows are numbered by ascending target once (positions). A side
// is a doubly linked list of its positions, in target order, with a pointer
// at its weighted median and the weight and weighted target below it. Taking
// a row out unlinks it in O(1) and moves the pointer by the weight it took
// away, so a side is only ever shrunk: the right side from the whole node as
// rows cross to the left, and the left side likewise backwards, from the
// whole node in the scan's reverse order, before the scan, its deviations
// kept for each division.
#include <cstdint>
#include <vector>

namespace quelm {

class MedianTracker {
public:
    // Makes the node: `targets` ascending and `weights` (their weights),
    // n >= 1 of each, both outliving the use.
    void SetNode(const double* targets, const double* weights, std::int32_t n);
    // Prepares the scan of an order of the node's rows, given as their
    // positions in scan order: computes the left side's deviation at every
    // division, and puts every row on the right side.
    void StartScan(const std::int32_t* scan_positions);
    // Moves the row at `position` from the right side to the left.
    void MoveLeft(std::int32_t position) { Remove(right_, position); }
    // The left side's deviation when it holds the first k rows of the scan
    // (0 < k < n), and the right side's now.
    double LeftDeviation(std::int32_t k) const { return left_deviation_[static_cast<std::size_t>(k)]; }
    double RightDeviation() const { return Deviation(right_); }

private:
    // A side: its weight and weighted target sum, the position of its
    // median (n_ past the end, as rounding may leave it), and the weight and
    // weighted target of its rows before the median. Sums are kept by
    // subtraction from the node's, in the order rows leave.
    struct Side {
        double weight = 0.0;
        double sum = 0.0;
        std::int32_t median = 0;
        double below_weight = 0.0;
        double below_sum = 0.0;
    };
    void LinkAll();
    void Remove(Side& side, std::int32_t position);
    double Deviation(const Side& side) const;

    std::int32_t n_ = 0;
    const double* targets_ = nullptr;
    const double* weights_ = nullptr;
    std::vector<double> weighted_;            // weight times target, by position
    std::vector<std::int32_t> next_;          // n_ ends the list
    std::vector<std::int32_t> previous_;      // -1 starts it; previous_[n_] is the last
    std::vector<double> left_deviation_;      // by division
    Side whole_;  // the node's
    Side right_;
};

}  // namespace quelm
