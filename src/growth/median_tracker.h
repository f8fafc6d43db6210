#pragma once
// The two sides of an absolute-error scan: as rows move from the right side
// to the left, each side's least absolute deviation (the weighted sum of
// |target - median| over its rows) in O(log n) per row and per query,
// where recomputing it would cost O(n) per candidate.
//
// The node's rows are numbered by ascending target once (positions). The
// left side keeps its weights and weighted targets by position in a Fenwick
// tree; the right side's tree is the node's, built once per node, less the
// left's, entry by entry. A descent through a side's tree finds its weighted
// median and the weight and weighted target below it, from which the
// deviation follows without visiting the rows.
#include <cstdint>
#include <vector>

namespace quelm {

class MedianTracker {
public:
    // Makes the node: `targets` ascending and `weights` (their weights, not
    // negative), n of each, both outliving the use. Every row is on the
    // right side.
    void SetNode(const double* targets, const double* weights, std::int32_t n);
    // Moves every row back to the right side, for the next feature's scan.
    void ClearLeft();
    // Moves the row at target position `position` from the right side to
    // the left.
    void MoveLeft(std::int32_t position);
    // Each side's least absolute deviation, given its total weight and
    // weighted target sum (as the scan keeps them); 0 for an empty side.
    double LeftDeviation(double weight, double sum) const;
    double RightDeviation(double weight, double sum) const;

private:
    // An entry of a Fenwick tree: the weight and the weighted target of the
    // positions it covers, together so that a descent reads one place.
    struct Sums {
        double weight;
        double sum;
    };
    // The deviation from the median found by descending the tree whose
    // entry j is entry(j).
    template <class Entry>
    double Deviation(const Entry& entry, double weight, double sum) const;

    std::int32_t n_ = 0;
    std::int32_t size_ = 1;  // the least power of two not below n_: the trees' positions
    const double* targets_ = nullptr;
    const double* weights_ = nullptr;
    std::vector<Sums> node_;  // 1-based
    std::vector<Sums> left_;  // 1-based
};

}  // namespace quelm
