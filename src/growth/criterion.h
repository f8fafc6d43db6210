#pragma once
// Class counts of the node being split, moved forward one division point at
// a time so that every candidate's counts cost one update per entry.
#include <cstdint>
#include <vector>

#include "growth/impurity.h"
#include "tree/data.h"

namespace quelm {

// One entry of the splitter's sample list: a training row, and that row's
// value of the feature under examination. A row may stand in several entries
// (bootstrap samples).
struct SampleEntry {
    std::int32_t index = 0;
    double value = 0.0;
};

// The node's entries are [start, end) of the sample list. The current
// division point pos splits them into the left side [start, pos) and the
// right side [pos, end); left_counts and right_counts are the label
// histograms of exactly those two ranges, node_counts that of the whole node.
class Criterion {
public:
    Criterion() = default;
    Criterion(const LabelVector* y, const std::vector<SampleEntry>* samples, std::int32_t n_labels,
              ImpurityMeasure impurity_measure);

    void init(std::int32_t start, std::int32_t end);
    void reset();
    // Moves the division point forward to p >= pos.
    void update(std::int32_t p);

    const LabelVector* y = nullptr;
    const std::vector<SampleEntry>* samples = nullptr;
    ImpurityMeasure impurity_measure = ImpurityMeasure::gini;
    ImpurityFunction impurity = nullptr;
    std::int32_t start = 0;
    std::int32_t end = 0;
    std::int32_t pos = 0;
    std::int32_t n_labels = 0;
    std::vector<std::int32_t> node_counts;
    std::vector<std::int32_t> left_counts;
    std::vector<std::int32_t> right_counts;
    std::int32_t n_node = 0;
    std::int32_t n_left = 0;
    std::int32_t n_right = 0;
};

}  // namespace quelm
