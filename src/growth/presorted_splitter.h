#pragma once
// The split search of every growth, on presorted feature orders.
//
// It finds exactly the split of the literal search in splitter.h (same
// candidates, same arithmetic, same tie rules, same generator draws) without
// sorting at every node: large nodes keep, per feature, their entries in
// ascending value order, and a split divides each of those orders stably
// into the two children. Small nodes, where sorting the few tried features
// is cheaper than dividing every feature's order, sort as the literal search
// does, by the rows' ranks.
#include <cstdint>
#include <memory>
#include <vector>

#include "growth/draws.h"
#include "growth/impurity.h"
#include "growth/splitter.h"
#include "growth/training_columns.h"
#include "tree/data.h"

namespace quelm {

// One sample entry in a feature's order: the row's rank in that feature
// (TrainingColumns::rank), which also locates its value, and the row. A row
// drawn several times stands in several entries. Eight bytes, so dividing an
// order moves little memory.
struct RankedEntry {
    std::int32_t rank;
    std::int32_t row;
};

class PresortedSplitter {
public:
    // `sample_indices` empty means every row once.
    PresortedSplitter(const TrainingColumns& columns, const LabelVector& y,
                      const std::vector<std::int32_t>& sample_indices, std::uint64_t max_features,
                      std::int32_t min_samples_leaf, std::int32_t n_labels, ImpurityMeasure impurity_measure,
                      Generator* generator);

    std::int32_t n_entries() const { return static_cast<std::int32_t>(rows_.size()); }

    // Makes [start, end) the node to search and counts its labels.
    void node_init(std::int32_t start, std::int32_t end);
    const std::vector<std::int32_t>& node_counts() const { return node_counts_; }
    std::int32_t n_node() const { return end_ - start_; }

    // The best split of the node; changes no entry order.
    SplitResult search();
    // Divides the node's entries so that [start, pos) holds the left side of
    // `split` and [pos, end) its right side.
    void commit(const SplitResult& split);

private:
    bool uses_orders(std::int32_t n) const { return n > sort_below_; }
    RankedEntry* order_of(std::size_t feature) { return &orders_[feature * rows_.size()]; }
    // Scans one feature's entries of the node, in ascending rank order, for
    // the best admissible division; updates best_* when a candidate wins.
    void scan(const RankedEntry* entries, std::int32_t feature);
    // The scan for a fixed label count: two labels keep their counts in
    // registers, others in the count vectors.
    template <bool kTwoLabels>
    void scan_labels(const RankedEntry* entries, std::int32_t feature);

    const TrainingColumns* columns_;
    const LabelVector* y_;
    Generator* generator_;
    ImpurityMeasure impurity_measure_;
    ImpurityFunction impurity_;
    std::uint64_t max_features_;
    std::int32_t min_samples_leaf_;
    std::int32_t n_labels_;
    bool sample_features_;
    std::int32_t sort_below_;  // nodes of at most this many entries sort instead

    std::vector<std::int32_t> features_;
    std::vector<std::int32_t> rows_;          // the node's entries, in no order
    std::unique_ptr<RankedEntry[]> orders_;   // per feature, one order over all entries
    std::vector<RankedEntry> scratch_;        // sorting and stable division buffer
    std::vector<std::uint8_t> goes_left_;     // per row, for the division being committed

    std::int32_t start_ = 0;
    std::int32_t end_ = 0;
    std::vector<std::int32_t> node_counts_;
    std::int64_t node_square_sum_ = 0;
    std::vector<std::int32_t> left_counts_;
    std::vector<std::int32_t> right_counts_;

    bool best_found_ = false;
    double best_w_ = 0.0;
    double best_bound_ = 0.0;  // see scan()
    std::int32_t best_feature_ = 0;
    std::int32_t best_pos_ = 0;
    double best_threshold_ = 0.0;
    std::vector<std::int32_t> best_left_;
};

}  // namespace quelm
