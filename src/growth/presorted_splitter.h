#pragma once
// The split search of every growth, on presorted feature orders.
//
// It finds exactly the split of the literal search that sorts every node
// (the tests' oracle: same candidates, same arithmetic, same tie rules, same
// generator draws) without sorting at every node: large nodes keep, per feature, their rows in
// ascending value order, and a split divides each of those orders stably
// into the two children. Small nodes, where sorting the few tried features
// is cheaper than dividing every feature's order, sort as the literal search
// does, by the rows' ranks. And where each node tries only a few of many
// features, no orders are kept at all: a large node gathers the rows of each
// feature it tries in rank order, through a bitmap of ranks, which costs
// less than dividing every feature's order at every split. Within a node the
// rows are kept in ascending row order, so that reading their ranks walks
// each feature's rank array forwards.
//
// A row drawn several times into a bootstrap sample is held once, with its
// draw count as a weight: the copies of a row have equal values, so no
// division ever falls between them, and the counts are the same as the
// literal search's over the repeated entries. The builder still speaks in
// entries (positions with repeats); the splitter keeps, for every node it
// handed out, the matching range of distinct rows.
//
// Given row weights, the search is weighted: a row weighs its weight times
// its draws, a row of weight 0 is left out as if never drawn, and sides are
// compared by weighted impurity. The candidates' class weights are summed in
// the scanned order, the right side's as the node's less the left's; the
// chosen split's sides are summed again over their rows in ascending row
// order when it is committed, which is how every node's weights are kept.
// With whole-number weights every sum is exact, so a row of weight k gives
// the tree that k copies of it give.
//
// Given targets, the search is a regression tree's: a single label, every
// row weighing its weight (1 without weights) times its draws, and
// divisions judged by the criterion's quality (RegressionQuality, or for
// absolute error the sides' least deviations from MedianTracker), summed
// in the scanned order as the weights are. When a split is committed, each
// side's weight, prediction and impurity are computed anew over its rows in
// ascending row order (TargetsOf).
#include <atomic>
#include <cstdint>
#include <vector>

#include "base/data.h"
#include "base/growth_cancelled.h"
#include "base/impurity.h"
#include "growth/draws.h"
#include "growth/median_tracker.h"
#include "growth/page_buffer.h"
#include "growth/regression_criterion.h"
#include "growth/split.h"
#include "growth/training_columns.h"

namespace quelm {

// A row and its rank in one feature (TrainingColumns::rank): what the
// orders hold and small nodes sort by. The value is sorted_values[rank], read
// only where a scan needs it, so that dividing an order moves eight bytes an
// entry, one load and store each.
struct RankedEntry {
    std::int32_t rank;
    std::int32_t row;
};

// How far the computed weighted Gini impurity of a division of n entries
// into two sides over n_labels labels can lie from n - Q, Q its quality
// computed from exact integer sums of squares, plus the error of comparing Q:
// a candidate whose Q falls short of the best's by more cannot win. Sums of
// squares below 2^53 (n < 94,906,266) are exact; above, the error of the
// double sum grows with the labels added, so the margin does too.
double GiniDismissalMargin(std::int32_t n, std::int32_t n_labels);

// What a regression scan reads of a row, in one place so that a row in
// value order costs one scattered read rather than three: its weight (its
// sample weight, or 1, times its draws), that times its target, and its draws.
struct RowTarget {
    double weight;
    double weighted_target;
    std::int32_t draws;
};

// The half-open range [begin, end) of positions.
struct RowRange {
    std::int32_t begin;
    std::int32_t end;
};

// A search's working memory: per feature, the drawn rows in value order
// (each with its rank), and the per-row arrays. A forest's worker
// keeps one from tree to tree, so that each tree finds its memory in place
// instead of asking the allocator for it again (which, set to give memory
// back eagerly as cluster workers are, maps and zeroes fresh pages for every
// tree); the orders' pages go back to the system when it ends.
struct SearchBuffers {
    PageBuffer<RankedEntry> orders;
    std::vector<std::int32_t> weight;
    std::vector<std::int32_t> drawn_rows;
    std::vector<RankedEntry> ranked;
    std::vector<std::uint8_t> goes_left;
    std::vector<RowRange> rows_of_node;
    std::vector<std::int32_t> row_at;
    std::vector<std::uint64_t> rank_bits;     // a gathering search's bitmap of ranks, clear between gathers
    std::vector<std::uint64_t> rank_summary;  // which of its words have a bit set
    std::vector<std::int32_t> right_rows;     // a division's right side, before it joins the left
    std::vector<double> row_weight;           // a weighted search's weight per row, draws counted
    // An absolute-error search's node: per row its position by ascending
    // target, and by position the targets and their weights.
    std::vector<std::int32_t> target_position;
    std::vector<double> sorted_targets;
    std::vector<double> sorted_target_weights;
    std::vector<std::int32_t> scan_positions;  // those positions in the order a scan reads the rows
    std::vector<std::pair<double, double>> target_pairs;  // TargetsOf's and the node sort's scratch
    std::vector<RowTarget> row_targets;  // a regression search's, per training row

    // Room for at least `n` entries in each order; what they held is lost.
    void Reserve(std::size_t n);
};

class PresortedSplitter {
public:
    // `sample_indices` empty means every row once. The search works in
    // `buffers` when given (reused, whatever they held), in its own otherwise.
    // A raised `cancel` flag, looked at before each feature of every step
    // that goes over all the rows (this construction, a search, a commit),
    // ends the step with GrowthCancelled and leaves the splitter unusable.
    // `row_weights`, when given, holds a finite weight per training row, not
    // all of the drawn rows' 0, and makes the search weighted. `targets`,
    // when given, holds a finite target per training row and makes the search
    // a regression tree's: `y` is then not read, n_labels is 1 and
    // `impurity_measure` a regression criterion.
    PresortedSplitter(const TrainingColumns& columns, const LabelVector& y,
                      const std::vector<std::int32_t>& sample_indices, std::uint64_t max_features,
                      bool search_past_max_features, std::int32_t min_samples_leaf, std::int32_t n_labels,
                      ImpurityMeasure impurity_measure, Generator* generator, SearchBuffers* buffers = nullptr,
                      const std::atomic<bool>* cancel = nullptr, const std::vector<double>* row_weights = nullptr,
                      double min_weight_fraction_leaf = 0.0, const std::vector<double>* targets = nullptr);
    // Not copied or moved: buffers_ may point into the splitter itself.
    PresortedSplitter(const PresortedSplitter&) = delete;
    PresortedSplitter& operator=(const PresortedSplitter&) = delete;

    // The bytes a growth on this many labels and entries needs at least,
    // before any node: the class-count arrays of a node and the node table.
    static std::uint64_t MinimumBytes(std::int32_t n_labels, std::size_t n_entries);

    // The entries of the whole sample, repeats counted.
    std::int32_t n_entries() const { return n_entries_; }

    // Makes [start, end) the node to search (entry positions, as the
    // builder counts them; the root or a child of the last committed split)
    // and counts its labels.
    void NodeInit(std::int32_t start, std::int32_t end);
    const std::vector<std::int32_t>& node_counts() const { return node_counts_; }
    std::int32_t n_node() const { return end_ - start_; }
    // Whether the search is weighted; if so, the node's class weights.
    bool weighted() const { return weighted_; }
    const std::vector<double>& node_weights() const { return node_weights_; }
    // The least weight a side of a split may have.
    double min_weight_leaf() const { return min_weight_leaf_; }
    // Whether the search is a regression tree's; if so, the node's weight,
    // prediction and impurity (TargetsOf over its rows in ascending order).
    bool regression() const { return targets_ != nullptr; }
    NodeTargets node_targets();

    // The best split of the node; changes no order.
    SplitResult Search();
    // Only the generator draws of a search, for a node whose split is not
    // needed.
    void MakeDraws();
    // Divides the node by `split`, the result of the last search: the rows
    // of [start, pos) are the left side and those of [pos, end) the right.
    // A weighted search sums each side's class weights anew over its rows
    // into the split, with the impurities that follow from them.
    void Commit(SplitResult& split);

private:
    bool uses_orders(std::int32_t n_rows) const { return !gathers_ && n_rows > sort_below_; }
    // Throws GrowthCancelled once the cancel flag is raised.
    void StopIfCancelled() const {
        if (cancel_ != nullptr && cancel_->load(std::memory_order_relaxed)) throw GrowthCancelled();
    }
    // Divides the node's rows stably, those for which goes_left(row) first.
    template <class GoesLeft>
    void DivideRows(const GoesLeft& goes_left);
    // The node's rows in ascending rank of `feature`, in scratch_.
    const RankedEntry* Gather(std::size_t feature, std::int32_t n_rows);
    RankedEntry* order_of(std::size_t feature) { return buffers_->orders.get() + feature * rows_.size(); }
    // Scans the node's rows in one feature's ascending order (`entries`,
    // whose values are sorted[rank]) for the best admissible division;
    // updates best_* when a candidate wins.
    void Scan(const RankedEntry* entries, const double* sorted, std::int32_t feature);
    // The scan with the left side's counts kept by `Tally`, a policy for the
    // label count (two labels in a register, others in the count arrays).
    template <class Tally>
    void ScanWith(const RankedEntry* entries, const double* sorted, std::int32_t feature);
    // The scan of a weighted search.
    void ScanWeighted(const RankedEntry* entries, const double* sorted, std::int32_t feature);
    // The scan of a regression search: by the sides' sums, and for absolute
    // error by their deviations from their medians.
    void ScanRegression(const RankedEntry* entries, const double* sorted, std::int32_t feature);
    // Numbers the node's rows by ascending target for an absolute-error scan.
    void RankNodeTargets();
    // Keeps the division after i entries (k rows) as the best so far.
    void KeepBest(double w_split, std::int32_t feature, std::int32_t i, std::int32_t k, double lower, double next);
    // Where a scan's candidates end: after the last number, as no division
    // falls between two NaN values.
    std::int32_t CandidateLimit(const RankedEntry* entries, const double* sorted) const;
    // In a weighted search, the committed split's side weights and
    // impurities summed over the divided rows (no-op otherwise).
    void SumSides(SplitResult& split) const;
    // A weighted search's class weights of the node's rows [begin, end) of
    // rows_, in that order, into `weights`.
    void SumRowWeights(std::int32_t begin, std::int32_t end, std::vector<double>& weights) const;

    const TrainingColumns* columns_;
    const LabelVector* y_;
    const std::vector<double>* targets_;  // a regression search's, else null
    const std::atomic<bool>* cancel_;
    Generator* generator_;
    ImpurityMeasure impurity_measure_;
    ImpurityFunction impurity_;
    std::uint64_t max_features_;
    bool search_past_max_features_;  // see TreeParams
    std::int32_t n_labels_;
    bool weighted_ = false;
    bool negative_weights_ = false;  // a class's weight on a side may then fall below 0
    WeightedImpurityFunction weighted_impurity_ = nullptr;
    double min_weight_leaf_ = 0.0;
    // Sides of fewer entries are refused: min_samples_leaf, and in an
    // unweighted search also the entries min_weight_leaf_ asks for.
    std::int32_t min_entries_leaf_ = 1;
    bool sample_features_;
    bool gathers_;             // no orders: large nodes gather their tried features' rows by rank
    std::int32_t sort_below_;  // nodes of at most this many entries sort instead

    std::vector<std::int32_t> features_;
    std::int32_t n_entries_ = 0;
    // Per feature, the drawn rows in ascending value order with their ranks,
    // and the arrays below, all in buffers_.
    SearchBuffers own_buffers_;
    SearchBuffers* buffers_;
    std::vector<std::int32_t>& weight_;          // per training row: times drawn
    std::vector<double>& row_weight_;            // per training row: weight times draws, when weighted
    std::vector<std::int32_t>& rows_;            // the drawn rows, each once, grouped by node, ascending in each
    std::vector<RankedEntry>& scratch_;          // a small node's order, and the stable division's buffer
    std::vector<std::uint8_t>& goes_left_;       // per row, for the division being committed
    std::vector<RowRange>& rows_of_node_;        // by a node's first entry position

    std::int32_t start_ = 0;  // the node's entries
    std::int32_t end_ = 0;
    RowRange node_rows_{0, 0};  // the node's rows in rows_ and in each order
    std::vector<std::int32_t> node_counts_;
    std::int64_t node_square_sum_ = 0;
    std::vector<std::int32_t> left_counts_;
    std::vector<std::int32_t> right_counts_;
    std::vector<double> node_weights_;
    std::vector<double> left_weights_;
    std::vector<double> right_weights_;

    bool best_found_ = false;
    double best_w_ = 0.0;
    double best_bound_ = 0.0;  // see Scan()
    std::int32_t best_feature_ = 0;
    std::int32_t best_pos_ = 0;       // entries left of the best division
    std::int32_t best_row_pos_ = 0;   // rows left of it
    double best_threshold_ = 0.0;
    std::vector<std::int32_t> best_left_;
    std::vector<double> best_left_weights_;
    // A regression search's node sums, in row order, and its median tracker.
    double node_weight_ = 0.0;
    double node_sum_ = 0.0;
    MedianTracker medians_;
};

}  // namespace quelm
