// Trees grown by DecisionTreeClassifier against a plain reference grower,
// node by node and bit for bit, on seeded random data made of few distinct
// values so that ties between features and between positions are common.
//
// The reference is deliberately naive: every candidate's class counts are
// recounted from scratch, every node's range is stable-sorted per feature,
// and the builder is a direct loop over an explicit stack. It shares nothing
// with the core but the draws (UniformIndexDraw, ShuffleFeatures), which
// draws_test pins to their reference values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "growth/draws.h"
#include "growth/tree_params.h"
#include "literal_search.h"
#include "quelm/decision_tree_classifier.h"
#include "reference_support.h"
#include "test_support.h"

namespace quelm {
namespace {

using testing_support::GrowTree;
using testing_support::ExpectRowsReachTheirLeaves;
using testing_support::ExpectSameTree;
using testing_support::GrowTreeLiteral;
using testing_support::ExpectWellFormed;
using testing_support::Pick;

// One minus the sum of squared counts over n squared: counts {3, 1} with n = 4 give 1 - 10/16 =
// 0.375. n must be positive, since 0/0 would give NaN; Search keeps at least one entry on either
// side of a cut.
double RefGini(const std::vector<std::int32_t>& counts, std::int32_t n, std::int32_t n_labels) {
    double s = 0.0;
    for (std::int32_t k = 0; k < n_labels; ++k) {
        // Widened before squaring: a count of 50,000 squares to 2.5e9, which no longer fits 32
        // bits. The division below widens n for the same reason.
        const std::int64_t c = counts[static_cast<std::size_t>(k)];
        s = s + static_cast<double>(c * c);
    }
    return 1.0 - s / static_cast<double>(static_cast<std::int64_t>(n) * n);
}

// Entropy in bits: counts {2, 2} give 1.0 and a pure node gives 0. Terms are subtracted in label
// order, and since trees are compared bit for bit, another order could round differently.
double RefEntropy(const std::vector<std::int32_t>& counts, std::int32_t n, std::int32_t n_labels) {
    double s = 0.0;
    for (std::int32_t k = 0; k < n_labels; ++k) {
        const std::int32_t c = counts[static_cast<std::size_t>(k)];
        // An absent label must be skipped: log2(0) is minus infinity, and zero times that is NaN.
        if (c <= 0) continue;
        const double p = static_cast<double>(c) / static_cast<double>(n);
        s = s - p * std::log2(p);
    }
    return s;
}

// A nonzero m wins over the method and is capped at the number of features, so m = 10 over 7
// features gives 7. With m = 0 the method decides and the result is cut down to an integer: for 7
// features, both the square root (2.65) and log2 (2.81) give 2.
std::uint64_t RefResolve(std::uint64_t m, MaxFeaturesMethod method, std::uint64_t n_features) {
    if (m != 0) return n_features < m ? n_features : m;
    const double f = static_cast<double>(n_features);
    switch (method) {
        case MaxFeaturesMethod::kSqrt:
            return static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(std::sqrt(f))));
        case MaxFeaturesMethod::kLog2:
            // log2(0) is minus infinity, which has no defined conversion to an integer, hence the
            // separate case. A single feature gives log2(1) = 0, so no feature is tried and the
            // tree stays a lone root.
            return n_features == 0 ? 0
                                   : static_cast<std::uint64_t>(
                                         static_cast<std::int64_t>(static_cast<std::int32_t>(std::log2(f))));
        case MaxFeaturesMethod::kAll:
            return n_features;
    }
    // Reached when the method matches none of the three cases. MakeTrial casts the numbers 0 to 3,
    // so at least one of them lands here when m is 0, and a tree that tries no feature gets
    // compared as well.
    return 0;
}

// How often the interesting situations occurred, so the test can check that
// its random cases really reach them.
struct Coverage {
    long shuffled_searches = 0;
    long feature_ties = 0;   // a later feature reached the best W exactly
    long position_ties = 0;  // a later position of the same feature did
    // Neighbouring sorted values that differ but lie within 1e-8, so no cut is allowed between
    // them.
    long tolerance_merges = 0;
    long partitions = 0;     // the winner was not the last feature tried
    // Cuts between distinct values that would leave too few entries on one side for
    // min_samples_leaf.
    long rejected_by_msl = 0;
};

// A node is a half-open range of entries_. Search reorders that range so the left child's entries
// come first, and Grow hands the two parts on as the children's ranges. Growth permutes entries_
// and advances the generator, so use a fresh object for each tree.
class ReferenceGrower : private testing_support::ReferenceGrowerBase {
public:
    // An empty sample_indices means each row once; otherwise there is one entry per list element,
    // so a row listed three times weighs three times. X needs at least one row because X.front()
    // is read for the feature count.
    ReferenceGrower(const FeatureMatrix& X, const LabelVector& y, const std::vector<std::int32_t>& sample_indices,
                    std::int32_t n_labels, const TreeParams& params, Generator* g, Coverage* coverage)
        : ReferenceGrowerBase(X, y, n_labels, params,
                              RefResolve(params.max_features, params.max_features_method, X.front().size()), g),
          cov_(coverage) {
        if (sample_indices.empty()) {
            for (std::size_t i = 0; i < X.size(); ++i) entries_.push_back({static_cast<std::int32_t>(i), 0.0});
        } else {
            for (const std::int32_t i : sample_indices) entries_.push_back({i, 0.0});
        }
        impurity_ = params.impurity_measure == ImpurityMeasure::kGini ? &RefGini : &RefEntropy;
    }

    std::uint64_t resolved_max_features() const { return features_.max_features(); }

    // Takes nodes from a stack, depth first and left before right, numbering them as they are
    // taken off. A child's impurity and class counts come from its parent's Split; only the root's
    // are computed here.
    DecisionTree Grow() {
        struct Record {
            std::int32_t start, end, n_samples, depth, parent_id;
            bool is_left;
            double impurity;
            std::vector<std::int32_t> value;
        };
        DecisionTree tree;
        const auto n = static_cast<std::int32_t>(entries_.size());
        std::vector<Record> stack = {{0, n, n, 0, -1, false, 0.0, {}}};
        bool first = true;
        Split s;
        while (!stack.empty()) {
            Record r = stack.back();
            stack.pop_back();
            // The product is formed in 64 bits so a huge min_samples_leaf cannot overflow. With
            // min_samples_leaf = 3 a node needs 6 samples, since fewer could not fill both sides.
            // A zero or negative value makes this part true for any node.
            const bool splittable = r.depth < params_.max_depth && r.n_samples >= params_.min_samples_split &&
                                    static_cast<std::int64_t>(r.n_samples) >=
                                        2 * static_cast<std::int64_t>(params_.min_samples_leaf);
            if (splittable) s = Search(r.start, r.end);
            // The root is searched here even if it may not be split, and for the second time if it
            // may; the later result is the one used. Each Search calls Draw, and the tests compare
            // generator states afterwards, so dropping the repeat would change the draws.
            if (first) {
                s = Search(r.start, r.end);
                const std::vector<std::int32_t> counts = Count(r.start, r.end);
                r.impurity = impurity_(counts, r.end - r.start, n_labels_);
                r.value = counts;
                first = false;
            }
            // The search has already run by now, so a node that becomes a leaf through its
            // impurity has still made its draws. A threshold of 0.0 stops pure nodes, while -1.0
            // lets even a pure node be split. When splittable is false, s may be left over from
            // another node and must not be read.
            const bool is_leaf = !splittable || !s.found || r.impurity <= params_.min_impurity_split;
            Node node;
            node.parent_id = r.parent_id;
            node.is_left = r.is_left;
            node.is_leaf = is_leaf;
            node.impurity = r.impurity;
            node.n_samples = r.n_samples;
            node.value = r.value;
            if (!is_leaf) {
                node.split_feature = s.feature;
                node.threshold = s.threshold;
            }
            const auto id = static_cast<std::int32_t>(tree.nodes.size());
            tree.nodes.push_back(node);
            if (!is_leaf) {
                // The right child is pushed first so that the left one is taken off next. This
                // order fixes both the node ids and the sequence of draws, so swapping the two
                // lines would change the tree.
                stack.push_back({s.pos, r.end, r.end - s.pos, r.depth + 1, id, false, s.impurity_right, s.value_right});
                stack.push_back({r.start, s.pos, s.pos - r.start, r.depth + 1, id, true, s.impurity_left, s.value_left});
            }
        }
        // Children are linked once all ids are known. The loop starts at 1 because the root has
        // parent_id -1, which is no valid index.
        for (std::size_t k = 1; k < tree.nodes.size(); ++k) {
            Node& parent = tree.nodes[static_cast<std::size_t>(tree.nodes[k].parent_id)];
            if (tree.nodes[k].is_left) {
                parent.left_child_id = static_cast<std::int32_t>(k);
            } else {
                parent.right_child_id = static_cast<std::int32_t>(k);
            }
        }
        tree.is_built = true;
        return tree;
    }

private:
    // The value is a copy of the feature being sorted and is reloaded for each feature. The
    // partition at the end of Search swaps only indices, so values are stale until the next search
    // reloads them.
    struct Entry {
        std::int32_t index;
        double value;
    };
    struct Split {
        bool found = false;
        std::int32_t feature = -1;
        double threshold = 0.0;
        // Position in entries_ of the right child's first entry, counted from the start of the
        // whole array and not from the node.
        std::int32_t pos = 0;
        double impurity_left = 0.0, impurity_right = 0.0;
        std::vector<std::int32_t> value_left, value_right;
    };

    // Counts labels over [from, to), one per entry, so repeated rows count repeatedly. Labels must
    // lie in 0 to n_labels_ - 1, as they index the vector directly.
    std::vector<std::int32_t> Count(std::int32_t from, std::int32_t to) const {
        std::vector<std::int32_t> counts(static_cast<std::size_t>(n_labels_), 0);
        for (std::int32_t p = from; p < to; ++p) {
            ++counts[static_cast<std::size_t>(y_[static_cast<std::size_t>(entries_[static_cast<std::size_t>(p)].index)])];
        }
        return counts;
    }

    // Tries the first max_features() features of the drawn order and keeps the cut with the lowest
    // weighted impurity. When a split is found, the range is left with the entries of the left
    // child before pos and those of the right child from pos on. Otherwise found stays false and
    // the range keeps the order of the last sort.
    Split Search(std::int32_t start, std::int32_t end) {
        if (features_.Draw()) ++cov_->shuffled_searches;
        Split best;
        double best_w = std::numeric_limits<double>::infinity();
        std::int32_t best_f = -1, best_i = 0;
        for (std::uint64_t j = 0; j < features_.max_features(); ++j) {
            const std::int32_t f = features_[j];
            for (std::int32_t p = start; p < end; ++p) {
                Entry& e = entries_[static_cast<std::size_t>(p)];
                e.value = X_[static_cast<std::size_t>(e.index)][static_cast<std::size_t>(f)];
            }
            std::stable_sort(entries_.begin() + start, entries_.begin() + end,
                             [](const Entry& a, const Entry& b) { return a.value < b.value; });
            auto v = [&](std::int32_t p) { return entries_[static_cast<std::size_t>(p)].value; };
            // After sorting, equal ends mean the feature is constant in this node. A node with a
            // single entry is skipped here too.
            if (v(start) == v(end - 1)) continue;
            std::int32_t i = start + 1;
            while (true) {
                // Each value is compared with its direct neighbour, not with the start of its
                // group, so a chain of close values merges as a whole. For 0, 0, 1, 1 + 5e-9, 2
                // from start 0, the cuts considered are i = 2 and i = 4.
                while (i < end && v(i - 1) + 1e-8 >= v(i)) {
                    if (v(i - 1) != v(i)) ++cov_->tolerance_merges;
                    ++i;
                }
                if (i == end) break;
                // i lies strictly between start and end, so both sides hold at least one entry,
                // and a min_samples_leaf of 1 or less rejects nothing.
                if (i - start >= params_.min_samples_leaf && end - i >= params_.min_samples_leaf) {
                    const std::vector<std::int32_t> left = Count(start, i);
                    const std::vector<std::int32_t> right = Count(i, end);
                    const double il = impurity_(left, i - start, n_labels_);
                    const double ir = impurity_(right, end - i, n_labels_);
                    // Not divided by the node's size, which is the same for all cuts of the node.
                    // A pure side of 2 and a side of 4 with Gini 0.5 give w = 2.
                    const double w = static_cast<double>(i - start) * il + static_cast<double>(end - i) * ir;
                    // Ties are exact comparisons of doubles, counted before the update below while
                    // best_f still names the feature that holds the lead.
                    if (best.found && w == best_w) {
                        if (f == best_f) {
                            ++cov_->position_ties;
                        } else {
                            ++cov_->feature_ties;
                        }
                    }
                    // Strictly less, so on a tie the earlier drawn feature wins, and within a
                    // feature the lower position. With <= the last one would win and the trees
                    // would differ.
                    if (w < best_w) {
                        best.found = true;
                        best_w = w;
                        best_f = f;
                        best_i = i;
                        best.threshold = testing_support::ReferenceThreshold(v(i - 1), v(i));
                        best.value_left = left;
                        best.value_right = right;
                    }
                } else {
                    ++cov_->rejected_by_msl;
                }
                // Steps past the cut just handled; without it the inner loop would stop at the
                // same i forever.
                ++i;
                if (i >= end) break;
            }
        }
        // Must come before the lookup below: with zero features tried, max_features() - 1 would
        // wrap around to a huge index.
        if (!best.found) return best;
        // The entries are still sorted by the last feature tried, even if it was constant. If that
        // feature won, the range is already divided at best_i; otherwise the rows must be
        // regrouped by the winner.
        if (best_f != features_[features_.max_features() - 1]) {
            ++cov_->partitions;
            std::int32_t i = start, k = end;
            // After a swap i stays put, because the row brought in from the back has not been
            // tested yet. With values 5, 1, 4, 2 and threshold 3, the rows end as 2, 1, 4, 5 and
            // both indices meet at 2.
            while (i < k) {
                const std::int32_t row = entries_[static_cast<std::size_t>(i)].index;
                if (X_[static_cast<std::size_t>(row)][static_cast<std::size_t>(best_f)] <= best.threshold) {
                    ++i;
                } else {
                    --k;
                    std::swap(entries_[static_cast<std::size_t>(i)].index, entries_[static_cast<std::size_t>(k)].index);
                }
            }
        }
        // Recounting checks that the threshold test sends the same rows left as the sorted cut
        // did, which would fail if the threshold did not separate the two neighbouring values.
        const std::vector<std::int32_t> left = Count(start, best_i);
        const std::vector<std::int32_t> right = Count(best_i, end);
        EXPECT_EQ(left, best.value_left) << "reference grower: partition disagrees with its own counts";
        EXPECT_EQ(right, best.value_right) << "reference grower: partition disagrees with its own counts";
        best.feature = best_f;
        best.pos = best_i;
        best.impurity_left = impurity_(left, best_i - start, n_labels_);
        best.impurity_right = impurity_(right, end - best_i, n_labels_);
        return best;
    }

    Coverage* cov_;
    std::vector<Entry> entries_;
    double (*impurity_)(const std::vector<std::int32_t>&, std::int32_t, std::int32_t) = nullptr;
};

// One random case. The bootstrap list and extra_labels are used only by the test that grows from
// bootstrap lists.
struct Trial {
    FeatureMatrix X;
    LabelVector y;
    TreeParams params;
    std::vector<std::int32_t> bootstrap;
    std::int32_t extra_labels = 0;
};

// Few distinct values per feature (with neighbours closer than the 1e-8
// tolerance), copied columns for exact ties between features, labels that
// partly follow the features, and parameters across their whole range.
Trial MakeTrial(std::uint32_t seed) {
    // The order of calls to rng is part of each case: adding or moving one changes what follows
    // for every seed, and with it the totals ExpectEnoughCoverage checks.
    std::mt19937 rng(seed);
    Trial t;
    const std::size_t rows = 2 + rng() % 120;
    const std::size_t n_features = 1 + rng() % 7;
    // 1.0 and 1.0 + 1e-8 sit exactly on the tolerance and are merged, as are the pairs 5e-9 and
    // 4e-9 apart; 2.0 and 2.0 + 2e-8 can be cut apart.
    const std::vector<double> pool = {0.0, 1.0, 1.0 + 5e-9, 1.0 + 1e-8, 2.0, 2.0 + 2e-8, 3.5, -1.0, -1.0 + 4e-9, 10.0};
    const testing_support::FewValueFeatures features =
        testing_support::DrawFewValueFeatures(rng, n_features, 1, 6, [&](std::size_t) { return Pick(rng, pool); });
    const std::uint32_t n_labels = 2 + rng() % 3;
    const std::uint32_t label_step = rng() % 5 == 0 ? 2 : 1;  // labels with gaps
    t.X.assign(rows, std::vector<double>(n_features));
    t.y.assign(rows, 0);
    for (std::size_t i = 0; i < rows; ++i) {
        features.FillRow(rng, t.X[i]);
        const std::uint32_t noise = rng() % n_labels;
        // Signal is 0, 1 or 2, taken from the first two features. About a third of the rows get
        // noise instead. With a first value of 3.5 and a second of 1.0, signal is 2, which becomes
        // label 0 with two labels, or 4 with three labels and a step of 2.
        const std::uint32_t signal = static_cast<std::uint32_t>(t.X[i][0] > 1.0) + (n_features > 1 && t.X[i][1] < 2.0);
        t.y[i] = static_cast<std::int32_t>(((rng() % 3 == 0 ? noise : signal) % n_labels) * label_step);
    }
    TreeParams& p = t.params;
    p.impurity_measure = rng() % 2 ? ImpurityMeasure::kGini : ImpurityMeasure::kEntropy;
    // Values listed more than once in these picks are there to come up more often. The largest
    // 32-bit integer means no depth limit in practice, and 0 keeps the root a leaf.
    p.max_depth = Pick<std::int32_t>(rng, {2147483647, 2147483647, 0, 1, 2, 4});
    p.min_samples_split = Pick<std::int32_t>(rng, {2, 2, 1, 5, 12});
    p.min_samples_leaf = Pick<std::int32_t>(rng, {1, 1, 2, 3, 5, 0, -2});
    p.min_impurity_split = Pick<double>(rng, {0.0, 0.0, 0.0, -1.0, 0.2});
    const std::int32_t below_f = static_cast<std::int32_t>(1 + rng() % n_features);
    p.max_features = WidenMaxFeatures(Pick<std::int32_t>(rng, {-1, 0, below_f, below_f, below_f, 1,
                                                               static_cast<std::int32_t>(n_features) + 3}));
    p.max_features_method = static_cast<MaxFeaturesMethod>(Pick<std::uint32_t>(rng, {0, 0, 1, 2, 3}));
    // The list has between 1 and 2 * rows entries, so it may be shorter or longer than the data,
    // repeat rows and miss others. It is never empty, which would mean all rows.
    const std::size_t draws = 1 + rng() % (2 * rows);
    for (std::size_t k = 0; k < draws; ++k) t.bootstrap.push_back(static_cast<std::int32_t>(rng() % rows));
    t.extra_labels = static_cast<std::int32_t>(rng() % 3);
    return t;
}

// The random cases must keep reaching the situations the comparison guards.
void ExpectEnoughCoverage(const Coverage& c, long deep_trees) {
    EXPECT_GT(deep_trees, 300);
    EXPECT_GT(c.shuffled_searches, 2000);
    EXPECT_GT(c.feature_ties, 1000);
    EXPECT_GT(c.position_ties, 100);
    EXPECT_GT(c.tolerance_merges, 1000);
    EXPECT_GT(c.partitions, 1500);
    EXPECT_GT(c.rejected_by_msl, 500);
}

TEST(ReferenceGrower, BuildTreeMatchesNodeByNode) {
    Coverage coverage;
    long deep_trees = 0;
    for (std::uint32_t seed = 1; seed <= 1500; ++seed) {
        const Trial t = MakeTrial(seed);
        const std::string name = "seed " + std::to_string(seed);
        DecisionTreeClassifier clf(t.params);
        clf.BuildTree(t.X, t.y);

        const std::int32_t n_labels = *std::max_element(t.y.begin(), t.y.end()) + 1;
        // BuildTree takes no generator, so the reference starts from seed 42 and is compared with
        // clf.generator; the two agree only if the classifier starts from the same state.
        Generator ref_g(42);
        ReferenceGrower ref(t.X, t.y, {}, n_labels, t.params, &ref_g, &coverage);
        const DecisionTree expected = ref.Grow();
        // The reference sets split_feature and threshold only on nodes that split, leaving the
        // Node defaults in its leaves.
        ExpectSameTree(clf.tree, expected, name, /*leaf_fields=*/false);
        // Equal states also catch an extra or missing draw that happened not to change the tree.
        EXPECT_TRUE(clf.generator == ref_g) << name << ": different draws";
        // BuildTree is expected to store the resolved number back in its params: 0 with the square
        // root method and 7 features becomes 2.
        EXPECT_EQ(clf.params.max_features, ref.resolved_max_features()) << name;
        ExpectWellFormed(clf.tree, static_cast<std::size_t>(n_labels), name);
        ExpectRowsReachTheirLeaves(clf.tree, t.X, t.y, {}, name);
        // Seven nodes mean at least three splits, as each split adds two nodes to the root.
        deep_trees += clf.tree.nodes.size() >= 7;
        if (::testing::Test::HasFailure()) break;  // one failing case says enough
    }
    ExpectEnoughCoverage(coverage, deep_trees);
}

TEST(ReferenceGrower, GrowTreeFromBootstrapListsMatchesNodeByNode) {
    Coverage coverage;
    long deep_trees = 0;
    for (std::uint32_t seed = 100001; seed <= 101500; ++seed) {
        const Trial t = MakeTrial(seed);
        const std::string name = "seed " + std::to_string(seed);
        // Extra labels occur in no row, so the class counts end in zeros that both growers must
        // carry along.
        const std::int32_t n_labels = *std::max_element(t.y.begin(), t.y.end()) + 1 + t.extra_labels;
        DecisionTreeClassifier clf(t.params);
        Generator g(seed);
        GrowTree(clf, t.X, t.y, t.bootstrap, n_labels, &g);

        Generator ref_g(seed);
        ReferenceGrower ref(t.X, t.y, t.bootstrap, n_labels, t.params, &ref_g, &coverage);
        const DecisionTree expected = ref.Grow();
        ExpectSameTree(clf.tree, expected, name, /*leaf_fields=*/false);
        EXPECT_TRUE(g == ref_g) << name << ": different draws";
        ExpectWellFormed(clf.tree, static_cast<std::size_t>(n_labels), name);
        ExpectRowsReachTheirLeaves(clf.tree, t.X, t.y, t.bootstrap, name);
        deep_trees += clf.tree.nodes.size() >= 7;
        if (::testing::Test::HasFailure()) break;
    }
    ExpectEnoughCoverage(coverage, deep_trees);
}

}  // namespace
}  // namespace quelm

namespace quelm {
namespace {

// The presorted search that every growth uses against the literal search that
// sorts each node (GrowTreeLiteral), on data the plain grower above leaves
// out: NaN values, near-ties just past the tolerance, continuous values, and
// nodes large enough to keep presorted orders, with and without bootstrap
// repeats; from seed 120 on, wide data of which a node tries a fifth of the
// features or fewer, where the search gathers rows by rank instead of keeping
// orders (from seed 150, over more than 4,096 ranks, the summary's reach). Both must give the same tree and leave the generator in the same
// state, under either rule for nodes whose first features do not split
// them; the rule that searches past max_features must change some trees and
// no generator draw.
TEST(ReferenceGrower, PresortedSearchMatchesTheLiteralSearch) {
    int trees_changed_by_the_rule = 0;
    for (int seed = 0; seed < 180; ++seed) {
        const bool wide = seed >= 120;
        std::mt19937 g(static_cast<std::uint32_t>(seed));
        // Up to 300 rows for seeds below 90, up to 3,000 below 150 and up to 12,000 from there on.
        const int rows = 1 + static_cast<int>(g() % (seed < 90 ? 300 : seed < 150 ? 3000 : 12000));
        const int n_features = wide ? 10 + static_cast<int>(g() % 31) : 1 + static_cast<int>(g() % 6);
        const int n_labels = 1 + static_cast<int>(g() % 4);
        const int distinct = 1 + static_cast<int>(g() % 6);
        FeatureMatrix X(static_cast<std::size_t>(rows), std::vector<double>(static_cast<std::size_t>(n_features)));
        LabelVector y(static_cast<std::size_t>(rows));
        for (auto& row : X) {
            for (double& v : row) {
                // One seed in seven draws from a thousand values in steps of 1/8; the others use
                // at most six multiples of 0.5, so ties are frequent.
                v = seed % 7 == 3 ? std::ldexp(static_cast<double>(g() % 1000), -3)
                                  : static_cast<double>(g() % static_cast<std::uint32_t>(distinct)) * 0.5;
                if (g() % 50 == 0) v += 2e-8;
                if (seed % 4 == 1 && g() % 15 == 0) v = std::numeric_limits<double>::quiet_NaN();
            }
        }
        for (auto& label : y) label = static_cast<std::int32_t>(g() % static_cast<std::uint32_t>(n_labels));
        TreeParams params;
        params.impurity_measure = seed % 3 == 0 ? ImpurityMeasure::kEntropy : ImpurityMeasure::kGini;
        // Wide data tries between 1 and a fifth of the features, so 1 to 8 of 40. Otherwise odd
        // seeds leave the number to the method, and even seeds ask for the largest 64-bit value,
        // more than any feature count.
        params.max_features = wide ? 1 + g() % static_cast<std::uint32_t>(n_features / 5)
                                   : seed % 2 ? 0 : static_cast<std::uint64_t>(-1);
        params.min_samples_leaf = seed % 5 == 2 ? 1 + static_cast<std::int32_t>(g() % 5) : 1;
        std::vector<std::int32_t> indices;
        if (seed % 3 == 1) {
            for (int i = 0; i < rows; ++i) indices.push_back(static_cast<std::int32_t>(g() % static_cast<std::uint32_t>(rows)));
        }
        // Taken from the labels really drawn, which can be fewer than n_labels when the highest
        // one never came up.
        std::int32_t labels_count = 0;
        for (const std::int32_t label : y) labels_count = std::max(labels_count, label + 1);

        std::vector<DecisionTree> grown;
        for (const bool search_past : {false, true}) {
            params.search_past_max_features = search_past;
            const std::string name = "seed " + std::to_string(seed) + (search_past ? ", searching past" : "");
            DecisionTreeClassifier presorted(params);
            DecisionTreeClassifier literal(params);
            Generator presorted_rng(42);
            Generator literal_rng(42);
            GrowTree(presorted, X, y, indices, labels_count, &presorted_rng);
            GrowTreeLiteral(literal, X, y, indices, labels_count, &literal_rng);
            ExpectSameTree(presorted.tree, literal.tree, name);
            EXPECT_TRUE(presorted_rng == literal_rng) << name;
            ExpectRowsReachTheirLeaves(presorted.tree, X, y, indices, name);
            grown.push_back(std::move(presorted.tree));
        }
        // The size check comes first because std::equal reads as many nodes from the second tree
        // as the first one has. Only leaf flags and features are compared, so a tree that differs
        // in thresholds alone does not count as changed.
        const bool same_shape = grown[0].nodes.size() == grown[1].nodes.size() &&
                                std::equal(grown[0].nodes.begin(), grown[0].nodes.end(), grown[1].nodes.begin(),
                                           [](const Node& a, const Node& b) {
                                               return a.is_leaf == b.is_leaf && a.split_feature == b.split_feature;
                                           });
        trees_changed_by_the_rule += same_shape ? 0 : 1;
    }
    EXPECT_GT(trees_changed_by_the_rule, 20);
}

// A node whose drawn feature is constant there is searched on through its
// shuffled list: with one feature tried per node, the rows below are split
// by feature 0 until the leaves are pure (three leaves); the other rule
// stops at the root whenever a zero column is drawn. Neither rule changes
// the draws.
TEST(ReferenceGrower, SearchPastMaxFeaturesSplitsWhereTheDrawnFeaturesAreConstant) {
    // Only column 0 varies. The five rows with value 0 are identical yet carry labels 0 and 1, so
    // no cut can part them and their leaf stays mixed three to two. Values 1 to 4 all have label 2
    // and values 5 to 7 label 3, which makes the three leaves.
    const std::vector<double> first = {0, 0, 0, 0, 0, 1, 2, 4, 5, 6, 7};
    FeatureMatrix X;
    for (const double v : first) X.push_back({v, 0, 0, 0, 0});
    const LabelVector y = {0, 0, 0, 1, 1, 2, 2, 2, 3, 3, 3};
    TreeParams params;
    params.max_features = 1;
    for (const bool search_past : {false, true}) {
        params.search_past_max_features = search_past;
        const std::string name = search_past ? "searching past" : "stopping";
        DecisionTreeClassifier presorted(params);
        DecisionTreeClassifier literal(params);
        presorted.BuildTree(X, y);
        Generator literal_rng(42);
        GrowTreeLiteral(literal, X, y, {}, 4, &literal_rng);
        ExpectSameTree(presorted.tree, literal.tree, name);
        std::size_t leaves = 0;
        for (const Node& node : presorted.tree.nodes) leaves += node.is_leaf ? 1 : 0;
        // When the search stops at max_features, the single leaf is the root itself, since the
        // feature drawn for it is one of the zero columns.
        EXPECT_EQ(leaves, search_past ? 3u : 1u) << name;
        if (search_past) {
            for (const Node& node : presorted.tree.nodes) {
                if (!node.is_leaf) {
                    EXPECT_EQ(node.split_feature, 0) << name;
                }
            }
            FeatureMatrix rows;
            // None of these values except 0 was trained on. 3.9 and 4.6 lie on either side of the
            // cut between 4 and 5, and 100 lies beyond the largest training value and goes right.
            for (const double v : {0.0, 1.5, 3.9, 4.6, 100.0}) rows.push_back({v, 0, 0, 0, 0});
            EXPECT_EQ(presorted.predict_classes(rows), (LabelVector{0, 2, 2, 3, 3}));
        }
    }
}

}  // namespace
}  // namespace quelm
