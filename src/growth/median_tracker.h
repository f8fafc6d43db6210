#pragma once
// The two sides of an absolute-error scan: as rows move from the right side
// to the left, each side's least absolute deviation (the weighted sum of
// |target - median| over its rows) in O(log n) per row and per query,
// where recomputing it would cost O(n) per candidate.
//
// The node's rows are numbered by ascending target once (positions); each
// side keeps its weights and weighted targets by position in a Fenwick tree,
// whose prefix sums find the side's weighted median by descending the tree
// and give the weight and weighted target below it, from which the
// deviation follows without visiting the rows.
#include <cstdint>
#include <vector>

namespace quelm {

class MedianTracker {
public:
    // Makes the node: `targets` ascending and `weights` (their weights, not
    // negative), n of each. Every row is on the right side.
    void Reset(const double* targets, const double* weights, std::int32_t n);
    // Moves the row at target position `position` from the right side to
    // the left.
    void MoveLeft(std::int32_t position);
    // Each side's least absolute deviation, given its total weight and
    // weighted target sum (as the scan keeps them); 0 for an empty side.
    double LeftDeviation(double weight, double sum) const { return Deviation(left_, weight, sum); }
    double RightDeviation(double weight, double sum) const { return Deviation(right_, weight, sum); }

private:
    // A Fenwick tree of weights and weighted targets, 1-based.
    struct Side {
        std::vector<double> weight;
        std::vector<double> sum;
    };
    static void Add(Side& side, std::int32_t position, double weight, double sum, std::int32_t n);
    double Deviation(const Side& side, double weight, double sum) const;

    std::int32_t n_ = 0;
    std::int32_t top_ = 0;  // the largest power of two not above n_
    const double* targets_ = nullptr;
    const double* weights_ = nullptr;
    Side left_;
    Side right_;
};

}  // namespace quelm
