#include "growth/presorted_splitter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

namespace quelm {

namespace {

// Below this many rows a node sorts its tried features. Dividing every
// feature's order costs about F moves per row, sorting the m tried features
// about m * log2(n) comparisons per row; a move is so much cheaper than a
// comparison (measured) that the orders pay off while log2(n) exceeds
// F / (2 m), and down to the smallest nodes when all features are tried.
std::int32_t SortBelow(std::uint64_t n_features, std::uint64_t max_features) {
    constexpr std::int32_t kAlwaysSort = 24;
    constexpr std::int32_t kNeverSortAbove = 1 << 20;
    if (max_features == 0) return kNeverSortAbove;
    const double ratio = static_cast<double>(n_features) / static_cast<double>(max_features);
    const double size = std::exp2(std::min(ratio / 2.0, 20.0));
    return std::max(kAlwaysSort, static_cast<std::int32_t>(std::min(size, static_cast<double>(kNeverSortAbove))));
}

// Asks for the cache line holding *p ahead of its read; a hint, never a fault.
inline void Prefetch(const void* p) {
#if defined(__GNUC__)
    __builtin_prefetch(p);
#else
    (void)p;
#endif
}

// The index of the lowest set bit of a word that is not 0.
inline std::int32_t LowestBit(std::uint64_t word) {
#if defined(__GNUC__)
    return __builtin_ctzll(word);
#else
    std::int32_t k = 0;
    for (; (word & 1) == 0; word >>= 1) ++k;
    return k;
#endif
}

// Whether a search keeps no orders and instead gathers, at each large node,
// the rows of the features it tries by their ranks. That costs a few reads
// per row and tried feature where dividing the orders costs a move per row
// and feature, so it pays when few of the features are tried: measured on
// one thread, trying a quarter of them took about 5% more time, an eighth 10
// to 20% less. But the ranks are read in row order, scattered, where the orders
// stream; once every feature's ranks (4 bytes a value) are far larger than
// the caches, the reads wait on memory: 60,000 x 40 took 7% less time,
// 200,000 x 40 (32 MiB of ranks) the same, 500,000 x 40 6% more, with a
// sixth of the features tried. Either way the search finds the same splits.
bool Gathers(std::size_t n_rows, std::size_t n_features, std::uint64_t max_features) {
    constexpr std::uint64_t kTriedShare = 5;  // gather when at most 1 feature in 5 is tried
    constexpr std::size_t kMostRankBytes = std::size_t{32} << 20;
    return max_features > 0 && n_features >= kTriedShare * max_features &&
           n_rows * n_features <= kMostRankBytes / sizeof(std::int32_t);
}

// In a search that gathers, nodes of at most this many rows sort, as the
// few rows sort faster than they are gathered (measured: 24 and 40 alike).
constexpr std::int32_t kGatherSortBelow = 32;

}  // namespace

double GiniDismissalMargin(std::int32_t n, std::int32_t n_labels) {
    // With u = 2^-53 and K = n_labels: the sum of K squares, each rounded
    // on conversion, errs by at most about K u of itself; the division,
    // subtraction and weighting add a few u, so each side's nS * gini errs by
    // at most (K + 8) u nS, the weighted sum W by (K + 9) u n. Q's
    // cross-multiplied comparison and n - W add under 16 u n. 2^-39 n covers
    // every fixed term with room to spare, 8 K u n = K 2^-50 n the sum.
    const double n_node = static_cast<double>(n);
    return std::ldexp(n_node, -39) + std::ldexp(n_node * static_cast<double>(n_labels), -50);
}

std::uint64_t PresortedSplitter::MinimumBytes(std::int32_t n_labels, std::size_t n_entries) {
    // Eight count arrays: the node's, both sides', the best left side, the
    // split's two results and the two children's on the builder's stack.
    return static_cast<std::uint64_t>(n_labels) * sizeof(std::int32_t) * 8 +
           static_cast<std::uint64_t>(n_entries + 1) * sizeof(RowRange);
}

void SearchBuffers::Reserve(std::size_t n) {
    if (orders.size() >= n) return;
    // Released first, so the old pages and the new are never held at once.
    orders = PageBuffer<RankedEntry>();
    orders = PageBuffer<RankedEntry>(n);
}

PresortedSplitter::PresortedSplitter(const TrainingColumns& columns, const LabelVector& y,
                                     const std::vector<std::int32_t>& sample_indices, std::uint64_t max_features,
                                     bool search_past_max_features, std::int32_t min_samples_leaf,
                                     std::int32_t n_labels, ImpurityMeasure impurity_measure, Generator* generator,
                                     SearchBuffers* buffers, const std::atomic<bool>* cancel,
                                     const std::vector<double>* row_weights, double min_weight_fraction_leaf,
                                     const std::vector<double>* targets)
    : columns_(&columns),
      y_(&y),
      targets_(targets),
      cancel_(cancel),
      generator_(generator),
      impurity_measure_(impurity_measure),
      impurity_(targets != nullptr ? nullptr : SelectImpurity(impurity_measure)),
      max_features_(max_features),
      search_past_max_features_(search_past_max_features),
      n_labels_(n_labels),
      weighted_(row_weights != nullptr),
      sample_features_(columns.n_features() > max_features),
      gathers_(Gathers(columns.n_rows(), columns.n_features(), max_features)),
      sort_below_(gathers_ ? kGatherSortBelow : SortBelow(columns.n_features(), max_features)),
      features_(columns.n_features()),
      buffers_(buffers != nullptr ? buffers : &own_buffers_),
      weight_(buffers_->weight),
      row_weight_(buffers_->row_weight),
      rows_(buffers_->drawn_rows),
      scratch_(buffers_->ranked),
      goes_left_(buffers_->goes_left),
      rows_of_node_(buffers_->rows_of_node),
      node_counts_(static_cast<std::size_t>(n_labels), 0),
      left_counts_(static_cast<std::size_t>(n_labels), 0),
      right_counts_(static_cast<std::size_t>(n_labels), 0),
      best_left_(static_cast<std::size_t>(n_labels), 0) {
    std::iota(features_.begin(), features_.end(), 0);
    const std::size_t n_rows = columns.n_rows();
    if (sample_indices.empty()) {
        weight_.assign(n_rows, 1);
        n_entries_ = static_cast<std::int32_t>(n_rows);
    } else {
        weight_.assign(n_rows, 0);
        for (const std::int32_t row : sample_indices) ++weight_[static_cast<std::size_t>(row)];
        n_entries_ = static_cast<std::int32_t>(sample_indices.size());
    }
    // The tree's total weight, summed in row order, sets the least weight
    // of a side; an unweighted search counts entries for it.
    // A regression search weighs every row, by 1 where no weights are given.
    double total_weight = static_cast<double>(n_entries_);
    if (weighted_ || targets_ != nullptr) {
        const auto nc = static_cast<std::size_t>(n_labels);
        node_weights_.assign(nc, 0.0);
        left_weights_.assign(nc, 0.0);
        right_weights_.assign(nc, 0.0);
        best_left_weights_.assign(nc, 0.0);
        if (targets_ == nullptr) weighted_impurity_ = SelectWeightedImpurity(impurity_measure);
        row_weight_.assign(n_rows, 0.0);
        total_weight = 0.0;
        for (std::size_t row = 0; row < n_rows; ++row) {
            const double w = weighted_ ? (*row_weights)[row] : 1.0;
            if (w == 0.0) {
                // Weight 0 takes the row out of the tree, as if never drawn.
                n_entries_ -= weight_[row];
                weight_[row] = 0;
            }
            row_weight_[row] = static_cast<double>(weight_[row]) * w;
            negative_weights_ = negative_weights_ || row_weight_[row] < 0.0;
            total_weight += row_weight_[row];
        }
    }
    if (n_entries_ == 0) throw std::invalid_argument("Every row of the sample weighs 0.");
    min_weight_leaf_ = min_weight_fraction_leaf * total_weight;
    // Entries are whole, so a side of at least min_weight_leaf_ entries has
    // at least its ceiling.
    const double entries_for_weight = weighted_ ? 0.0 : std::ceil(min_weight_leaf_);
    min_entries_leaf_ = std::max(std::max(1, min_samples_leaf),
                                 static_cast<std::int32_t>(std::min(entries_for_weight, 2147483647.0)));
    rows_.clear();
    for (std::size_t row = 0; row < n_rows; ++row) {
        if (weight_[row] != 0) rows_.push_back(static_cast<std::int32_t>(row));
    }
    const std::size_t n = rows_.size();
    if (targets_ != nullptr) {
        buffers_->row_targets.resize(n_rows);
        for (std::size_t row = 0; row < n_rows; ++row) {
            buffers_->row_targets[row] =
                RowTarget{row_weight_[row], row_weight_[row] * (*targets_)[row], weight_[row]};
        }
    }
    if (targets_ != nullptr && impurity_measure_ == ImpurityMeasure::kAbsoluteError) {
        buffers_->target_position.resize(n_rows);
        buffers_->sorted_targets.resize(n);
        buffers_->sorted_target_weights.resize(n);
        buffers_->scan_positions.resize(n);
    }
    scratch_.resize(n);
    buffers_->right_rows.resize(n);
    goes_left_.assign(n_rows, 0);
    rows_of_node_.resize(static_cast<std::size_t>(n_entries_) + 1);
    rows_of_node_[0] = RowRange{0, static_cast<std::int32_t>(n)};
    if (gathers_) {
        // All bits clear; Gather leaves them so.
        buffers_->rank_bits.assign(n_rows / 64 + 1, 0);
        buffers_->rank_summary.assign(n_rows / 4096 + 1, 0);
        buffers_->row_at.resize(n_rows);
        return;
    }
    if (!uses_orders(static_cast<std::int32_t>(n)) || max_features == 0) return;

    // Every entry is written below. One spare entry takes the unconditional
    // write of a last position whose row was not drawn. Room is made for as
    // many rows as any sample of this size can hold, so that buffers reused
    // from tree to tree are mapped once rather than again whenever a sample
    // draws more distinct rows than every one before it; only the pages a
    // tree writes are ever touched.
    const std::size_t most_rows = std::min(n_rows, static_cast<std::size_t>(n_entries_));
    buffers_->Reserve(most_rows * columns.n_features() + 1);
    // Each drawn row at its rank, -1 elsewhere; read back in rank order.
    std::vector<std::int32_t>& row_at = buffers_->row_at;
    row_at.resize(n_rows);
    for (std::size_t f = 0; f < columns.n_features(); ++f) {
        StopIfCancelled();
        const std::int32_t* rank = columns.rank(f);
        std::fill(row_at.begin(), row_at.end(), -1);
        for (const std::int32_t row : rows_) row_at[static_cast<std::size_t>(rank[row])] = row;
        RankedEntry* out = order_of(f);
        std::size_t written = 0;
        for (std::size_t k = 0; k < n_rows; ++k) {
            // Written unconditionally, kept only when drawn: no branch.
            out[written] = RankedEntry{static_cast<std::int32_t>(k), row_at[k]};
            written += row_at[k] >= 0;
        }
    }
}

void PresortedSplitter::NodeInit(std::int32_t start, std::int32_t end) {
    start_ = start;
    end_ = end;
    node_rows_ = rows_of_node_[static_cast<std::size_t>(start)];
    std::fill(node_counts_.begin(), node_counts_.end(), 0);
    if (targets_ != nullptr) {
        const double* y = targets_->data();
        node_weight_ = 0.0;
        node_sum_ = 0.0;
        for (std::int32_t p = node_rows_.begin; p < node_rows_.end; ++p) {
            const auto row = static_cast<std::size_t>(rows_[static_cast<std::size_t>(p)]);
            node_counts_[0] += weight_[row];
            node_weight_ += row_weight_[row];
            node_sum_ += row_weight_[row] * y[row];
        }
        if (weighted_) node_weights_[0] = node_weight_;
        return;
    }
    const std::int32_t* labels = y_->data();
    for (std::int32_t p = node_rows_.begin; p < node_rows_.end; ++p) {
        const auto row = static_cast<std::size_t>(rows_[static_cast<std::size_t>(p)]);
        node_counts_[static_cast<std::size_t>(labels[row])] += weight_[row];
    }
    node_square_sum_ = 0;
    for (const std::int32_t c : node_counts_) node_square_sum_ += static_cast<std::int64_t>(c) * c;
    if (weighted_) SumRowWeights(node_rows_.begin, node_rows_.end, node_weights_);
}

void PresortedSplitter::SumRowWeights(std::int32_t begin, std::int32_t end, std::vector<double>& weights) const {
    std::fill(weights.begin(), weights.end(), 0.0);
    const std::int32_t* labels = y_->data();
    for (std::int32_t p = begin; p < end; ++p) {
        const auto row = static_cast<std::size_t>(rows_[static_cast<std::size_t>(p)]);
        weights[static_cast<std::size_t>(labels[row])] += row_weight_[row];
    }
}

NodeTargets PresortedSplitter::node_targets() {
    return TargetsOf(impurity_measure_, rows_.data() + node_rows_.begin, node_rows_.end - node_rows_.begin,
                     targets_->data(), row_weight_.data(), buffers_->target_pairs);
}

void PresortedSplitter::RankNodeTargets() {
    const double* y = targets_->data();
    std::vector<std::pair<double, double>>& pairs = buffers_->target_pairs;
    pairs.clear();
    for (std::int32_t p = node_rows_.begin; p < node_rows_.end; ++p) {
        const std::int32_t row = rows_[static_cast<std::size_t>(p)];
        pairs.emplace_back(y[row], static_cast<double>(row));
    }
    // By target, ties by row: a fixed numbering, so the tracker's sums are too.
    std::sort(pairs.begin(), pairs.end());
    for (std::size_t q = 0; q < pairs.size(); ++q) {
        const auto row = static_cast<std::size_t>(pairs[q].second);
        buffers_->target_position[row] = static_cast<std::int32_t>(q);
        buffers_->sorted_targets[q] = pairs[q].first;
        buffers_->sorted_target_weights[q] = row_weight_[row];
    }
    medians_.SetNode(buffers_->sorted_targets.data(), buffers_->sorted_target_weights.data(),
                     static_cast<std::int32_t>(pairs.size()));
}

void PresortedSplitter::MakeDraws() {
    if (sample_features_) ShuffleFeatures(features_, *generator_);
}

SplitResult PresortedSplitter::Search() {
    MakeDraws();
    best_found_ = false;
    best_w_ = std::numeric_limits<double>::infinity();
    best_bound_ = -std::numeric_limits<double>::infinity();

    const std::int32_t n_rows = node_rows_.end - node_rows_.begin;
    const bool presorted = uses_orders(n_rows);
    if (targets_ != nullptr && impurity_measure_ == ImpurityMeasure::kAbsoluteError) RankNodeTargets();
    // The first max_features features of the shuffled list, then, where the
    // rule asks for it, the rest of the list in order until one splits.
    const std::size_t n_features = features_.size();
    for (std::size_t j = 0;
         j < max_features_ || (search_past_max_features_ && !best_found_ && j < n_features); ++j) {
        StopIfCancelled();
        const auto f = static_cast<std::size_t>(features_[j]);
        const double* sorted = columns_->sorted_values(f);
        const RankedEntry* entries;
        if (presorted) {
            entries = order_of(f) + node_rows_.begin;
        } else if (gathers_ && n_rows > sort_below_) {
            entries = Gather(f, n_rows);
        } else {
            const std::int32_t* rank = columns_->rank(f);
            RankedEntry* buffer = scratch_.data();
            for (std::int32_t q = 0; q < n_rows; ++q) {
                const std::int32_t row = rows_[static_cast<std::size_t>(node_rows_.begin + q)];
                buffer[q] = RankedEntry{rank[row], row};
            }
            std::sort(buffer, buffer + n_rows,
                      [](const RankedEntry& a, const RankedEntry& b) { return a.rank < b.rank; });
            entries = buffer;
        }
        if (sorted[entries[0].rank] == sorted[entries[n_rows - 1].rank]) continue;  // constant on this node
        Scan(entries, sorted, static_cast<std::int32_t>(f));
    }

    SplitResult result;
    if (!best_found_) return result;
    const std::int32_t n = end_ - start_;
    result.found = true;
    result.feature = best_feature_;
    result.threshold = best_threshold_;
    result.pos = start_ + best_pos_;
    if (targets_ != nullptr) {
        // The sides' weights, predictions and impurities follow at Commit.
        result.value_left.assign(1, best_pos_);
        result.value_right.assign(1, n - best_pos_);
        return result;
    }
    result.value_left = best_left_;
    result.value_right.resize(node_counts_.size());
    for (std::size_t k = 0; k < node_counts_.size(); ++k) result.value_right[k] = node_counts_[k] - best_left_[k];
    if (weighted_) {
        result.weights_left = best_left_weights_;
        result.weights_right.resize(node_weights_.size());
        for (std::size_t k = 0; k < node_weights_.size(); ++k) {
            result.weights_right[k] = node_weights_[k] - best_left_weights_[k];
        }
        result.impurity_left = weighted_impurity_(result.weights_left.data(),
                                                  WeightTotal(result.weights_left.data(), n_labels_), n_labels_);
        result.impurity_right = weighted_impurity_(result.weights_right.data(),
                                                   WeightTotal(result.weights_right.data(), n_labels_), n_labels_);
        return result;
    }
    result.impurity_left = impurity_(result.value_left, best_pos_, n_labels_);
    result.impurity_right = impurity_(result.value_right, n - best_pos_, n_labels_);
    return result;
}

const RankedEntry* PresortedSplitter::Gather(std::size_t feature, std::int32_t n_rows) {
    // Each row marks its rank in a bitmap, and each marked word of the bitmap
    // in a summary (a bit per 4,096 ranks), and is noted at its rank. Read
    // from the lowest set bit, they give the rows in ascending rank, as an
    // order would hold them, in time linear in the rows, however few of the
    // sample's they are. Reading clears both maps for the next feature.
    const std::int32_t* rank = columns_->rank(feature);
    const std::int32_t* rows = rows_.data() + node_rows_.begin;
    std::uint64_t* bits = buffers_->rank_bits.data();
    std::uint64_t* summary = buffers_->rank_summary.data();
    std::int32_t* row_at = buffers_->row_at.data();
    constexpr std::int32_t kReadAhead = 16;
    for (std::int32_t q = 0; q < n_rows; ++q) {
        Prefetch(rank + rows[std::min(q + kReadAhead, n_rows - 1)]);
        const std::int32_t row = rows[q];
        const auto r = static_cast<std::uint32_t>(rank[row]);
        row_at[r] = row;
        bits[r >> 6] |= std::uint64_t{1} << (r & 63);
        summary[r >> 12] |= std::uint64_t{1} << ((r >> 6) & 63);
    }
    RankedEntry* out = scratch_.data();
    std::int32_t q = 0;
    const std::size_t n_summary = buffers_->rank_summary.size();
    for (std::size_t s = 0; s < n_summary; ++s) {
        std::uint64_t words = summary[s];
        summary[s] = 0;
        while (words != 0) {
            const std::size_t w = (s << 6) + static_cast<std::size_t>(LowestBit(words));
            words &= words - 1;
            std::uint64_t word = bits[w];
            bits[w] = 0;
            while (word != 0) {
                const std::int32_t r = static_cast<std::int32_t>(w << 6) + LowestBit(word);
                word &= word - 1;
                out[q++] = RankedEntry{r, row_at[r]};
            }
        }
    }
    return out;
}

namespace {

// The left side's label counts as a scan moves rows across, for two labels:
// only the count of label 1, kept in a register; the sums of squares and the
// count arrays follow from it when a candidate needs them.
class TwoLabelTally {
public:
    TwoLabelTally(const std::vector<std::int32_t>& node_counts, std::int64_t, std::int32_t* left,
                  std::int32_t* right)
        : node_zeros_(node_counts[0]), node_ones_(node_counts[1]), left_(left), right_(right) {}

    void add(std::int32_t label, std::int32_t weight) { left_ones_ += label * weight; }

    // The sums of squared counts of both sides, `i` of the node's `n`
    // entries on the left.
    void squares(std::int32_t i, std::int32_t n, std::int64_t& left_squares, std::int64_t& right_squares) const {
        const std::int64_t left_zeros = i - left_ones_;
        const std::int64_t right_ones = node_ones_ - left_ones_;
        const std::int64_t right_zeros = (n - i) - right_ones;
        left_squares = left_zeros * left_zeros + static_cast<std::int64_t>(left_ones_) * left_ones_;
        right_squares = right_zeros * right_zeros + right_ones * right_ones;
    }

    // Writes both sides' counts where the impurity functions read them.
    void write_counts(std::int32_t i) const {
        left_[0] = i - left_ones_;
        left_[1] = left_ones_;
        right_[0] = node_zeros_ - left_[0];
        right_[1] = node_ones_ - left_ones_;
    }

private:
    std::int32_t node_zeros_;
    std::int32_t node_ones_;
    std::int32_t* left_;
    std::int32_t* right_;
    std::int32_t left_ones_ = 0;
};

// The same for any label count: both sides' counts in their arrays, and
// their sums of squares updated exactly with every row moved.
class ManyLabelTally {
public:
    ManyLabelTally(const std::vector<std::int32_t>& node_counts, std::int64_t node_square_sum, std::int32_t* left,
                   std::int32_t* right)
        : left_(left), right_(right), right_squares_(node_square_sum) {
        std::fill(left, left + node_counts.size(), 0);
        std::copy(node_counts.begin(), node_counts.end(), right);
    }

    void add(std::int32_t label, std::int32_t weight) {
        left_squares_ += (2 * static_cast<std::int64_t>(left_[label]) + weight) * weight;
        right_squares_ += (weight - 2 * static_cast<std::int64_t>(right_[label])) * weight;
        left_[label] += weight;
        right_[label] -= weight;
    }

    void squares(std::int32_t, std::int32_t, std::int64_t& left_squares, std::int64_t& right_squares) const {
        left_squares = left_squares_;
        right_squares = right_squares_;
    }

    void write_counts(std::int32_t) const {}  // kept current by add()

private:
    std::int32_t* left_;
    std::int32_t* right_;
    std::int64_t left_squares_ = 0;
    std::int64_t right_squares_;
};

}  // namespace

void PresortedSplitter::Scan(const RankedEntry* entries, const double* sorted, std::int32_t feature) {
    if (targets_ != nullptr) {
        ScanRegression(entries, sorted, feature);
    } else if (weighted_) {
        ScanWeighted(entries, sorted, feature);
    } else if (n_labels_ == 2) {
        ScanWith<TwoLabelTally>(entries, sorted, feature);
    } else {
        ScanWith<ManyLabelTally>(entries, sorted, feature);
    }
}

// Walks a scan's divisions in order. Every row boundary k is examined
// once: `move(row)` takes the row before it to the left side with all its
// copies and returns its draws, and `consider(i, k, lower, next)` judges the
// division after those i entries when the neighbouring values `lower` and
// `next` differ by more than the tolerance and both sides have at least
// `least` entries.
template <class Move, class Consider>
inline void WalkDivisions(const RankedEntry* entries, const double* sorted, std::int32_t limit, std::int32_t n,
                          std::int32_t least, Move&& move, Consider&& consider) {
    const std::int64_t first = least;
    const std::int64_t last = static_cast<std::int64_t>(n) - least;
    std::int32_t i = 0;
    // The values are read through the ranks. In a deep node of a large
    // column they lie far apart, so each read would wait on memory: the value
    // some entries ahead is asked for early (without it, a tree's fit on
    // 100,000 rows took a third longer).
    constexpr std::int32_t kReadAhead = 16;
    double previous = sorted[entries[0].rank];
    for (std::int32_t k = 1; k < limit; ++k) {
        Prefetch(sorted + entries[std::min(k + kReadAhead, limit - 1)].rank);
        i += move(static_cast<std::size_t>(entries[k - 1].row));
        const double next = sorted[entries[k].rank];
        const bool tied = previous + kFeatureTolerance >= next;
        const double lower = previous;
        previous = next;
        if (tied || i < first || i > last) continue;
        consider(i, k, lower, next);
    }
}

template <class Tally>
void PresortedSplitter::ScanWith(const RankedEntry* entries, const double* sorted, std::int32_t feature) {
    const std::int32_t n = end_ - start_;
    const std::int32_t* labels = y_->data();
    const std::int32_t* weights = weight_.data();
    Tally tally(node_counts_, node_square_sum_, left_counts_.data(), right_counts_.data());
    const bool gini = impurity_measure_ == ImpurityMeasure::kGini;
    // A candidate can beat the best weighted impurity W only if its Gini
    // quality Q = sL/nL + sR/nR (W = n - Q in exact arithmetic) exceeds
    // n - W - margin, the margin bounding the rounding errors of both sides
    // (GiniDismissalMargin). Comparing Q by cross-multiplication costs no
    // division, so most candidates are dismissed before the exact computation.
    const double n_node = static_cast<double>(n);
    const double margin = GiniDismissalMargin(n, n_labels_);

    // WalkDivisions' walk, written out: through the walk's two functions
    // this scan, the hot loop of every unweighted growth, took 3% longer
    // (one tree on 100,000 x 20, alternating runs), whatever was inlined.
    const std::int32_t limit = CandidateLimit(entries, sorted);
    const std::int64_t first = min_entries_leaf_;
    const std::int64_t last = static_cast<std::int64_t>(n) - min_entries_leaf_;
    std::int32_t i = 0;
    constexpr std::int32_t kReadAhead = 16;
    double previous = sorted[entries[0].rank];
    for (std::int32_t k = 1; k < limit; ++k) {
        Prefetch(sorted + entries[std::min(k + kReadAhead, limit - 1)].rank);
        const auto row = static_cast<std::size_t>(entries[k - 1].row);
        const std::int32_t w = weights[row];
        i += w;
        tally.add(labels[row], w);
        const double next = sorted[entries[k].rank];
        const bool tied = previous + kFeatureTolerance >= next;
        const double lower = previous;
        previous = next;
        if (tied || i < first || i > last) continue;
        const double n_left = static_cast<double>(i);
        const double n_right = static_cast<double>(n - i);
        if (gini) {
            std::int64_t left_squares;
            std::int64_t right_squares;
            tally.squares(i, n, left_squares, right_squares);
            if (!(static_cast<double>(left_squares) * n_right + static_cast<double>(right_squares) * n_left >
                  best_bound_ * (n_left * n_right))) {
                continue;
            }
        }
        tally.write_counts(i);
        const double impurity_left = impurity_(left_counts_, i, n_labels_);
        const double impurity_right = impurity_(right_counts_, n - i, n_labels_);
        const double w_split = n_left * impurity_left + n_right * impurity_right;
        if (w_split < best_w_) {
            best_found_ = true;
            best_w_ = w_split;
            best_bound_ = n_node - w_split - margin;
            best_feature_ = feature;
            best_pos_ = i;
            best_row_pos_ = k;
            best_threshold_ = SplitThreshold(lower, next);
            std::copy(left_counts_.begin(), left_counts_.end(), best_left_.begin());
        }
    }
}

std::int32_t PresortedSplitter::CandidateLimit(const RankedEntry* entries, const double* sorted) const {
    // NaN sorts last, and no division falls between two NaN values (no
    // threshold could send either side its own way): candidates end at the
    // first NaN.
    const std::int32_t n_rows = node_rows_.end - node_rows_.begin;
    if (!std::isnan(sorted[entries[n_rows - 1].rank])) return n_rows;
    return static_cast<std::int32_t>(std::partition_point(entries, entries + n_rows,
                                                          [sorted](const RankedEntry& e) {
                                                              return !std::isnan(sorted[e.rank]);
                                                          }) -
                                     entries) +
           1;
}

void PresortedSplitter::ScanWeighted(const RankedEntry* entries, const double* sorted, std::int32_t feature) {
    const std::int32_t* labels = y_->data();
    const std::int32_t* draws = weight_.data();
    const double* row_weight = row_weight_.data();
    const auto nc = static_cast<std::size_t>(n_labels_);
    std::fill(left_counts_.begin(), left_counts_.end(), 0);
    std::fill(left_weights_.begin(), left_weights_.end(), 0.0);

    // As the unweighted scan. Weights give no exact sums of squares, so a
    // Gini candidate is dismissed only when its quality Q = sL/wL + sR/wR
    // falls short of the best's by far more than the few roundings apart
    // that Q and the weighted impurity are computed (a 2^-30 share of the
    // weight, where those errors are below K 2^-50 of it for K labels).
    const bool gini = impurity_measure_ == ImpurityMeasure::kGini;
    WalkDivisions(
        entries, sorted, CandidateLimit(entries, sorted), end_ - start_, min_entries_leaf_,
        [&](std::size_t row) {
            const auto label = static_cast<std::size_t>(labels[row]);
            left_counts_[label] += draws[row];
            left_weights_[label] += row_weight[row];
            return draws[row];
        },
        [&](std::int32_t i, std::int32_t k, double lower, double next) {
            bool negative_class = false;
            for (std::size_t c = 0; c < nc; ++c) {
                right_weights_[c] = node_weights_[c] - left_weights_[c];
                negative_class = negative_class || left_weights_[c] < 0.0 || right_weights_[c] < 0.0;
            }
            const double w_left = WeightTotal(left_weights_.data(), n_labels_);
            const double w_right = WeightTotal(right_weights_.data(), n_labels_);
            // scikit-learn's rule for negative weights: no side of net weight
            // 0 or less, and no class of negative weight on either side.
            if (!(w_left > 0.0) || !(w_right > 0.0) || (negative_weights_ && negative_class)) return;
            if (w_left < min_weight_leaf_ || w_right < min_weight_leaf_) return;
            if (gini) {
                double left_squares = 0.0;
                double right_squares = 0.0;
                for (std::size_t c = 0; c < nc; ++c) {
                    left_squares += left_weights_[c] * left_weights_[c];
                    right_squares += right_weights_[c] * right_weights_[c];
                }
                if (!(left_squares * w_right + right_squares * w_left > best_bound_ * (w_left * w_right))) return;
            }
            const double impurity_left = weighted_impurity_(left_weights_.data(), w_left, n_labels_);
            const double impurity_right = weighted_impurity_(right_weights_.data(), w_right, n_labels_);
            const double w_split = w_left * impurity_left + w_right * impurity_right;
            if (w_split < best_w_) {
                best_found_ = true;
                best_w_ = w_split;
                best_bound_ = (w_left + w_right) - w_split - std::ldexp(w_left + w_right, -30);
                best_feature_ = feature;
                best_pos_ = i;
                best_row_pos_ = k;
                best_threshold_ = SplitThreshold(lower, next);
                std::copy(left_counts_.begin(), left_counts_.end(), best_left_.begin());
                std::copy(left_weights_.begin(), left_weights_.end(), best_left_weights_.begin());
            }
        });
}

void PresortedSplitter::KeepBest(double w_split, std::int32_t feature, std::int32_t i, std::int32_t k, double lower,
                                 double next) {
    best_found_ = true;
    best_w_ = w_split;
    best_feature_ = feature;
    best_pos_ = i;
    best_row_pos_ = k;
    best_threshold_ = SplitThreshold(lower, next);
}

void PresortedSplitter::ScanRegression(const RankedEntry* entries, const double* sorted, std::int32_t feature) {
    const RowTarget* row_targets = buffers_->row_targets.data();
    const ImpurityMeasure criterion = impurity_measure_;
    // Absolute error tracks both sides' medians; the others need only sums.
    const bool absolute = criterion == ImpurityMeasure::kAbsoluteError;
    const bool squares = criterion == ImpurityMeasure::kSquaredError || criterion == ImpurityMeasure::kFriedmanMse;
    const std::int32_t* position = buffers_->target_position.data();
    if (absolute) {
        std::vector<std::int32_t>& scan_positions = buffers_->scan_positions;
        const std::int32_t n_rows = node_rows_.end - node_rows_.begin;
        for (std::int32_t k = 0; k < n_rows; ++k) {
            scan_positions[static_cast<std::size_t>(k)] = position[static_cast<std::size_t>(entries[k].row)];
        }
        medians_.StartScan(scan_positions.data());
    }
    double w_left = 0.0;
    double sum_left = 0.0;
    WalkDivisions(
        entries, sorted, CandidateLimit(entries, sorted), end_ - start_, min_entries_leaf_,
        [&](std::size_t row) {
            const RowTarget& target = row_targets[row];
            w_left += target.weight;
            sum_left += target.weighted_target;
            if (absolute) medians_.MoveLeft(position[row]);
            return target.draws;
        },
        [&](std::int32_t i, std::int32_t k, double lower, double next) {
            const double w_right = node_weight_ - w_left;
            if (!(w_left > 0.0) || !(w_right > 0.0)) return;
            if (w_left < min_weight_leaf_ || w_right < min_weight_leaf_) return;
            const double sum_right = node_sum_ - sum_left;
            if (squares) {
                // Both qualities are a square sum over w_left * w_right; compared
                // cross-multiplied, most candidates fall short of the best without
                // a division. The bound lies 2^-40 of the best below it, far more
                // than the few roundings between the two forms, so no candidate
                // that would win is dismissed; an overflowing bound dismisses none.
                const double cross = w_left * w_right;
                const double diff = w_right * sum_left - w_left * sum_right;
                const double numerator = criterion == ImpurityMeasure::kFriedmanMse
                                             ? diff * diff
                                             : sum_left * sum_left * w_right + sum_right * sum_right * w_left;
                const double bound = best_bound_ * cross;
                if (bound <= std::numeric_limits<double>::max() && numerator < bound) return;
            }
            // The least is best: the sides' deviations, or the negated quality.
            const double w_split =
                absolute ? medians_.LeftDeviation(k) + medians_.RightDeviation()
                         : -RegressionQuality(criterion, w_left, sum_left, w_right, sum_right);
            if (w_split < best_w_) {
                KeepBest(w_split, feature, i, k, lower, next);
                best_bound_ = -w_split - std::ldexp(std::fabs(w_split), -40);
            }
        });
}

template <class GoesLeft>
void PresortedSplitter::DivideRows(const GoesLeft& goes_left) {
    std::int32_t* rows = rows_.data() + node_rows_.begin;
    const std::int32_t n_rows = node_rows_.end - node_rows_.begin;
    std::int32_t* right = buffers_->right_rows.data();
    std::int32_t n_left = 0;
    std::int32_t n_right = 0;
    for (std::int32_t q = 0; q < n_rows; ++q) {
        const std::int32_t row = rows[q];
        const std::int32_t left = goes_left(row) ? 1 : 0;
        rows[n_left] = row;
        right[n_right] = row;
        n_left += left;
        n_right += 1 - left;
    }
    std::copy(right, right + n_right, rows + n_left);
}

void PresortedSplitter::SumSides(SplitResult& split) const {
    const std::int32_t middle = node_rows_.begin + best_row_pos_;
    if (targets_ != nullptr) {
        const auto side = [this](std::int32_t begin, std::int32_t end) {
            return TargetsOf(impurity_measure_, rows_.data() + begin, end - begin, targets_->data(),
                             row_weight_.data(), buffers_->target_pairs);
        };
        const NodeTargets left = side(node_rows_.begin, middle);
        const NodeTargets right = side(middle, node_rows_.end);
        split.prediction_left = left.prediction;
        split.prediction_right = right.prediction;
        split.impurity_left = left.impurity;
        split.impurity_right = right.impurity;
        if (weighted_) {
            split.weights_left.assign(1, left.weight);
            split.weights_right.assign(1, right.weight);
        }
        return;
    }
    if (!weighted_) return;
    SumRowWeights(node_rows_.begin, middle, split.weights_left);
    SumRowWeights(middle, node_rows_.end, split.weights_right);
    split.impurity_left =
        weighted_impurity_(split.weights_left.data(), WeightTotal(split.weights_left.data(), n_labels_), n_labels_);
    split.impurity_right =
        weighted_impurity_(split.weights_right.data(), WeightTotal(split.weights_right.data(), n_labels_), n_labels_);
}

void PresortedSplitter::Commit(SplitResult& split) {
    const RowRange node = node_rows_;
    const std::int32_t n_rows = node.end - node.begin;
    const std::int32_t n_left = best_row_pos_;
    const auto feature = static_cast<std::size_t>(split.feature);
    rows_of_node_[static_cast<std::size_t>(start_)] = RowRange{node.begin, node.begin + n_left};
    rows_of_node_[static_cast<std::size_t>(split.pos)] = RowRange{node.begin + n_left, node.end};

    if (!uses_orders(n_rows)) {
        const double* values = columns_->sorted_values(feature);
        const std::int32_t* rank = columns_->rank(feature);
        DivideRows([values, rank, &split](std::int32_t row) { return values[rank[row]] <= split.threshold; });
        SumSides(split);
        return;
    }

    const RankedEntry* chosen = order_of(feature) + node.begin;
    for (std::int32_t q = 0; q < n_rows; ++q) goes_left_[static_cast<std::size_t>(chosen[q].row)] = q < n_left;
    DivideRows([this](std::int32_t row) { return goes_left_[static_cast<std::size_t>(row)] != 0; });
    SumSides(split);
    if (!uses_orders(n_left) && !uses_orders(n_rows - n_left)) return;  // both children sort

    // Stable division keeps each side of every other feature in value order.
    for (std::size_t f = 0; f < columns_->n_features(); ++f) {
        StopIfCancelled();
        if (f == feature) continue;  // already divided: its left side is its prefix
        RankedEntry* order = order_of(f) + node.begin;
        RankedEntry* right = scratch_.data();
        std::int32_t n_in_left = 0;
        std::int32_t n_in_right = 0;
        // Branch-free: each entry is written to both sides and only the side
        // it belongs to advances; writing in place is safe, as the left end
        // never passes the entry being read.
        for (std::int32_t q = 0; q < n_rows; ++q) {
            const RankedEntry entry = order[q];
            const std::int32_t left = goes_left_[static_cast<std::size_t>(entry.row)];
            order[n_in_left] = entry;
            right[n_in_right] = entry;
            n_in_left += left;
            n_in_right += 1 - left;
        }
        std::copy(right, right + n_in_right, order + n_in_left);
    }
}

}  // namespace quelm
