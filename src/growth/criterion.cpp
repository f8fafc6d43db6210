/*
 * Keeps the class counts on both sides of a division point while a split search sweeps it through
 * a node's entries. init counts the whole node, reset puts the point back at the start, and each
 * update moves it forward from where the last one stopped. init leaves pos alone, so reset must
 * run between init and the first update.
 */
#include "growth/criterion.h"

#include <algorithm>

namespace quelm {

Criterion::Criterion(const LabelVector* y, const std::vector<SampleEntry>* samples, std::int32_t n_labels,
                     ImpurityMeasure impurity_measure)
    : y(y),
      samples(samples),
      impurity_measure(impurity_measure),
      n_labels(n_labels),
      node_counts(static_cast<std::size_t>(n_labels), 0),
      left_counts(static_cast<std::size_t>(n_labels), 0),
      right_counts(static_cast<std::size_t>(n_labels), 0) {}

void Criterion::init(std::int32_t start_, std::int32_t end_) {
    start = start_;
    end = end_;
    n_node = end - start;
    std::fill(node_counts.begin(), node_counts.end(), 0);
    std::fill(left_counts.begin(), left_counts.end(), 0);
    std::fill(right_counts.begin(), right_counts.end(), 0);
    const SampleEntry* entries = samples->data();
    const std::int32_t* labels = y->data();
    for (std::int32_t p = start; p < end; ++p) {
        ++node_counts[static_cast<std::size_t>(labels[entries[p].index])];
    }
}

void Criterion::reset() {
    pos = start;
    std::fill(left_counts.begin(), left_counts.end(), 0);
    std::fill(right_counts.begin(), right_counts.end(), 0);
}

void Criterion::update(std::int32_t p) {
    const SampleEntry* entries = samples->data();
    const std::int32_t* labels = y->data();
    for (std::int32_t q = pos; q < p; ++q) {
        ++left_counts[static_cast<std::size_t>(labels[entries[q].index])];
    }
    // The right side is derived, not counted: node counts {5, 3} with left counts {2, 3} give {3,
    // 0}, so no entry right of p is read.
    for (std::size_t k = 0; k < node_counts.size(); ++k) {
        right_counts[k] = node_counts[k] - left_counts[k];
    }
    pos = p;
    n_left = p - start;
    n_right = end - p;
}

}  // namespace quelm
