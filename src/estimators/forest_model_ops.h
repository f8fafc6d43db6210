#pragma once
// What the estimators' native module does with forests, with every check
// and message here in the core: the growth arguments, shards of a forest,
// probabilities, leaf ids and out-of-bag votes.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/data.h"
#include "base/forest_model.h"
#include "forest/forest_growth.h"
#include "growth/cost_complexity_pruning.h"
#include "growth/training_columns.h"

namespace quelm {

// The arguments of a growth as the module receives them, wide enough that
// every out-of-range value is seen and refused rather than wrapped.
struct GrowthArguments {
    std::int64_t n_classes = 0;
    // 0 gini, 1 entropy; for a regression growth 2 squared_error,
    // 3 friedman_mse, 4 absolute_error, 5 poisson.
    std::int64_t criterion = 0;
    std::int64_t max_depth = 0;
    std::int64_t min_samples_split = 0;
    std::int64_t min_samples_leaf = 0;
    std::int64_t max_features = 0;  // resolved: 1 .. n_features
    std::int64_t n_estimators = 1;
    bool bootstrap = false;
    std::int64_t max_samples = 0;  // draws per tree when bootstrapping
    std::int64_t seed = 0;         // 0 .. 2^32 - 1
    std::int64_t n_threads = 1;
    std::int64_t tree_begin = 0;
    std::int64_t tree_end = -1;  // -1: n_estimators
    // A lone tree, whose seed is its own feature-shuffle seed: it is grown
    // as tree 0 of a forest without bootstrap (LoneTreeForestSeed).
    bool lone_tree = false;
    // One weight per row, or none (see ForestGrowth): checked finite, not
    // all 0, and not negative where the bootstrap draws by them.
    const std::vector<double>* sample_weight = nullptr;
    double min_weight_fraction_leaf = 0.0;  // 0 .. 0.5
    bool balanced_subsample = false;        // see ForestGrowthPlan
    // A regression growth's target per row (n_classes 1, y empty), or none.
    const std::vector<double>* targets = nullptr;
};

// Throws std::invalid_argument with a fixed message unless `weights` hold
// one finite weight per row of n_rows, not all 0, and none negative when
// `drawn` (a bootstrap draws rows in proportion to them).
void CheckSampleWeights(const std::vector<double>& weights, std::size_t n_rows, bool drawn);

// Checks the arguments against the training data (n_rows rows of
// n_features values, labels y or args.targets) and makes the growth's plan. Throws
// std::invalid_argument with a fixed message naming the bad argument.
ForestGrowthPlan MakeGrowthPlan(const GrowthArguments& args, std::size_t n_rows, std::size_t n_features,
                                const LabelVector& y);

// `forest` with the growth record that a growth with this criterion,
// bootstrap, max_samples and seed (of a lone tree or a forest, as in
// GrowthArguments) makes, checked as growth checks them: for a model read
// from a file older than format version 5, which holds no record. The
// criterion must be a regression criterion exactly when the forest's trees
// are regression trees (keep node values).
ForestModel WithGrowthRecord(const ForestModel& forest, std::int64_t criterion, bool bootstrap,
                             std::int64_t max_samples, std::int64_t seed, bool lone_tree);

// Throws std::invalid_argument with a fixed message unless `targets` hold
// one finite target per row of n_rows and `criterion` is a regression one
// (2 .. 5); for Poisson (5) also unless none is negative and their sum is
// positive, the sum's fault worded as scikit-learn's forest words it when
// `forest` (a growth of a forest rather than a lone tree).
void CheckTargets(const std::vector<double>& targets, std::size_t n_rows, std::int64_t criterion,
                  bool forest = false);

// The impurity measure that criterion integer `criterion` names: 0 gini,
// 1 entropy, 2 squared_error, 3 friedman_mse, 4 absolute_error, 5 poisson.
// Throws std::invalid_argument with a fixed message for any other value.
ImpurityMeasure MeasureOfCriterion(std::int64_t criterion);

// Checks a seed (0 .. 2^32 - 1) and returns it.
std::uint32_t CheckedSeed(std::int64_t seed);
// Checks a thread count (at least 1) and returns it, capped at MaxWorkerThreads().
std::int32_t CheckedThreads(std::int64_t n_threads);

// The sample generator's state at `tree_index` for bootstrap_state_at.
// Given `start`, a state of the same arguments at tree start_index (at most
// tree_index), it goes on from there instead of from the first tree.
// `sample_weight`, when given, is what the samples are drawn in proportion to.
std::string BootstrapStateAt(std::int64_t seed, std::int64_t n_rows, std::int64_t max_samples,
                             std::int64_t tree_index, const std::string* start = nullptr,
                             std::int64_t start_index = 0, const std::vector<double>* sample_weight = nullptr);

// The sample generator of a growth on n_rows rows at the plan's first tree:
// read from `state` (bytes made by BootstrapStateAt for these arguments) when
// given, else drawn forward from the plan's seed; unused without bootstrap.
// Throws std::invalid_argument for a state given to a growth without
// bootstrap, or one made for other arguments.
Generator SamplerAt(const ForestGrowthPlan& plan, std::int32_t n_rows, const std::string* state,
                    const std::vector<double>* sample_weight = nullptr);

// Tree t of `forest`; throws std::out_of_range unless 0 <= t < n_trees.
const TreeRecord& TreeAt(const ForestModel& forest, std::int64_t t);

// The impurities of tree t's nodes under the criterion the forest was grown
// with: what the grower computed, since a classification tree keeps the
// counts they follow from and a regression tree keeps them as they were
// computed. Throws as TreeAt does.
std::vector<double> TreeImpurities(const ForestModel& forest, std::int64_t t);

// Per node of a tree, what scikit-learn's tree_ holds besides the structure:
// the entries that reached it, repeated draws counted (NodeSamples), their
// summed weight (NodeWeight) and its class shares (NodeFractions, node-major,
// n_classes per node), as a prediction that ends there gives them: for a
// regression tree, one value per node, its prediction.
struct NodeTotals {
    std::vector<std::int64_t> n_node_samples;
    std::vector<double> weighted_n_node_samples;
    std::vector<double> value;
};
// Those of tree t of `forest`; throws as TreeAt does.
NodeTotals TreeNodeTotals(const ForestModel& forest, std::int64_t t);

// The seed of tree t's feature draws (TreeGrowthSeed of the forest's seed),
// t counted in `forest`. Throws as TreeAt does.
std::uint32_t ForestTreeSeed(const ForestModel& forest, std::int64_t t);

// `forest` with every tree pruned at ccp_alpha by minimal cost-complexity
// pruning (CostComplexityPruned, each tree's impurities under the forest's
// criterion). Throws std::invalid_argument unless ccp_alpha is finite and
// at least 0.
ForestModel PrunedForest(const ForestModel& forest, double ccp_alpha);
// Tree t's cost-complexity pruning path; throws as TreeAt does.
PruningPath TreePruningPath(const ForestModel& forest, std::int64_t t);

// Trees [begin, end) of `forest`; 0 <= begin < end <= n_trees.
ForestModel SubsetForest(const ForestModel& forest, std::int64_t begin, std::int64_t end);
// The trees of every part in order, with the growth record they share; the
// parts must all be of regression trees or all of classification trees,
// agree in features, classes and growth record, their trees must all have
// been grown with sample weights or all without, and there must be at least
// one.
ForestModel ConcatForests(const std::vector<const ForestModel*>& parts);
// The growth records and every field of every tree (class weights, node
// values and impurities included) equal, doubles bit for bit.
bool SameForest(const ForestModel& a, const ForestModel& b);

// Throws std::invalid_argument unless X has the forest's feature count.
void CheckPredictionRows(const ForestModel& forest, const DenseMatrix& X);
// Throws std::invalid_argument unless `columns` were arranged from rows of
// X's shape, as a growth on X given columns made beforehand needs.
void CheckColumnsOf(const TrainingColumns& columns, const DenseMatrix& X);
// PredictProba, ApplyForest and DecisionPathsOf classify an estimator's
// rows: NaN goes right as in growth, and an infinite value anywhere in X
// throws std::invalid_argument with scikit-learn's words for it
// (kInfiniteFloat64Rows, kInfiniteFloat32Rows), checked block by block as
// the rows are walked, so that no separate pass over X is needed. A raised
// `cancel` flag ends each of them with GrowthCancelled within a block of rows.
// The fault of rows that hold an infinity (with NaN allowed), worded as
// scikit-learn words it for an estimator's X of that dtype, and the one for X.
extern const char kInfiniteFloat64Rows[];
extern const char kInfiniteFloat32Rows[];
const char* InfiniteRowsMessage(const DenseMatrix& X);
// Whether `values` values to arrange, or row-tree walks to make, take long
// enough to be worth a thread of their own that the caller can cancel
// (thousands of times a thread's start); shorter calls run where called.
bool WorthACancellableThread(std::size_t values);
// Mean over the trees of each row's leaf fractions: (n_rows, n_classes).
std::vector<double> PredictProba(const ForestModel& forest, const DenseMatrix& X, std::int32_t n_threads,
                                 const std::atomic<bool>* cancel = nullptr);
// Leaf ids: (n_rows, n_trees).
std::vector<std::int32_t> ApplyForest(const ForestModel& forest, const DenseMatrix& X, std::int32_t n_threads,
                                      const std::atomic<bool>* cancel = nullptr);

// Which nodes each row passes through, as the index arrays of a compressed
// sparse row matrix with one column per node of every tree: tree t's nodes
// are columns tree_starts[t] + id. Row i's entries, columns[row_starts[i] ..
// row_starts[i + 1]), are tree after tree the nodes from the root down to
// the leaf the row reaches (ApplyForest's leaf), in that order.
struct DecisionPaths {
    std::vector<std::int64_t> row_starts;   // n_rows + 1
    std::vector<std::int64_t> columns;      // ascending within each row
    std::vector<std::int64_t> tree_starts;  // n_trees + 1
};
DecisionPaths DecisionPathsOf(const ForestModel& forest, const DenseMatrix& X, std::int32_t n_threads,
                              const std::atomic<bool>* cancel = nullptr);

// Out-of-bag votes of a bootstrap forest grown on X's rows, its samples
// redrawn from its own seed and sample size: per row, the mean over the
// trees whose sample left it out (proba, (n_rows, n_classes)) and how many
// such trees (n_oob). Rows never left out get zeros. `sample_weight` is
// what the growth drew in proportion to, if anything. Throws
// std::invalid_argument for a forest grown without bootstrap.
void OobDecision(const ForestModel& forest, const DenseMatrix& X, std::int32_t n_threads, std::vector<double>& proba,
                 std::vector<std::int64_t>& n_oob, const std::vector<double>* sample_weight = nullptr);

}  // namespace quelm
