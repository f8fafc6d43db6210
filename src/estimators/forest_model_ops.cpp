/*
 * Checks what a caller asks of a forest in 64-bit arguments, narrows them once their ranges hold,
 * and hands the work to the growth, bootstrap, pruning and prediction code. Growth arguments
 * become a ForestGrowthPlan in MakeGrowthPlan, and SamplerAt then uses that plan's seed, sample
 * size and first tree to place the bootstrap generator. The other functions work on a finished
 * ForestModel: they read node figures, prune, cut, join and compare trees, or walk rows to their
 * leaves. The model's growth record links the two halves, since impurities are computed under its
 * criterion, and tree seeds and out-of-bag samples are derived again from its seed.
 */
#include "estimators/forest_model_ops.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <stdexcept>

#include "base/growth_cancelled.h"
#include "forest/bootstrap.h"
#include "growth/training_data.h"
#include "prediction/forest_prediction.h"

namespace quelm {

namespace {

// Kept as a 64-bit value so that comparisons with the wide arguments take place before any of them
// is narrowed to 32 bits.
constexpr std::int64_t kIntMax = std::numeric_limits<std::int32_t>::max();

// The condition is evaluated before the call, so a test that relies on an earlier one must follow
// it in a later Require or stand behind && in the same condition.
void Require(bool condition, const char* message) {
    if (!condition) throw std::invalid_argument(message);
}

// Compares bytes, not numbers: 0.0 and -0.0 differ, while a NaN equals a NaN of the same bits. T
// must therefore be a type without padding, as int32 and double are. The empty test keeps memcmp
// from being handed the pointer of an array that holds nothing.
template <typename T>
bool SameBits(const NodeArray<T>& a, const NodeArray<T>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// Lengths are compared along with contents, so a tree that holds class weights differs from one
// that holds none. A field added to TreeRecord has to be added here too, or two trees that differ
// in it would count as the same.
bool SameTree(const TreeRecord& a, const TreeRecord& b) {
    return a.n_classes == b.n_classes && SameBits(a.left_child, b.left_child) &&
           SameBits(a.right_child, b.right_child) && SameBits(a.feature, b.feature) &&
           SameBits(a.threshold, b.threshold) && SameBits(a.counts, b.counts) &&
           SameBits(a.class_weights, b.class_weights) && SameBits(a.values, b.values) &&
           SameBits(a.impurities, b.impurities);
}

// Whether `kind` (TreeRecord::weighted or TreeRecord::regression) is `is`
// for every tree of `forest`.
bool OneKindOfTrees(const ForestModel& forest, bool (TreeRecord::*kind)() const, bool is) {
    // A forest without trees satisfies this for either value of `is`.
    return std::all_of(forest.trees.begin(), forest.trees.end(),
                       [kind, is](const TreeRecord& tree) { return (tree.*kind)() == is; });
}

void CheckRowCount(std::size_t n_rows) {
    Require(n_rows > 0, "X must hold at least one row.");
    // Bootstrap samples hold row numbers as 32-bit integers, so a larger count could not be
    // indexed.
    Require(n_rows <= static_cast<std::size_t>(kIntMax), "X has too many rows: at most 2147483647 are supported.");
}

// Growths without bootstrap do not come here; they use a sample size of 0, a value this check
// refuses. The draw count is not compared with the number of rows.
std::int32_t CheckedSampleSize(std::int64_t max_samples) {
    Require(max_samples >= 1 && max_samples <= kIntMax, "max_samples must be between 1 and 2147483647.");
    return static_cast<std::int32_t>(max_samples);
}

}  // namespace

// The tests run from cheap and general to specific, and the first that fails decides the message.
// Negative weights pass when `drawn` is false: {1, -1} is accepted then and refused for a
// bootstrap.
void CheckSampleWeights(const std::vector<double>& weights, std::size_t n_rows, bool drawn) {
    Require(weights.size() == n_rows, "sample_weight must hold one weight per row of X.");
    Require(std::all_of(weights.begin(), weights.end(), [](double w) { return std::isfinite(w); }),
            "sample_weight must be finite.");
    Require(std::any_of(weights.begin(), weights.end(), [](double w) { return w != 0.0; }),
            "sample_weight must have a weight other than 0.");
    // Every node's weight is a sum of these; none may overflow.
    double magnitude = 0.0;
    // Absolute values are summed because a node may hold any subset of the rows. With {1e308,
    // -1e308, 1e308} the plain sum stays finite at 1e308, but a node with the first and third rows
    // would reach 2e308, past the largest double; here the magnitude becomes infinite and the
    // weights are refused.
    for (const double w : weights) magnitude += std::fabs(w);
    Require(std::isfinite(magnitude), "sample_weight must add up to a finite value.");
    Require(!drawn || std::all_of(weights.begin(), weights.end(), [](double w) { return w >= 0.0; }),
            "sample_weight must not be negative where bootstrap samples are drawn by it.");
}

void CheckTargets(const std::vector<double>& targets, std::size_t n_rows, std::int64_t criterion, bool forest) {
    Require(targets.size() == n_rows, "y must hold one target per row of X.");
    // Tested before MeasureOfCriterion is called below, which would accept the classification
    // criteria 0 and 1.
    Require(criterion >= 2 && criterion <= 5,
            "criterion must be 2 (squared_error), 3 (friedman_mse), 4 (absolute_error) or 5 (poisson) "
            "for a regression growth.");
    Require(std::all_of(targets.begin(), targets.end(), [](double t) { return std::isfinite(t); }),
            "Every target in y must be finite.");
    // The remaining checks concern Poisson alone; the other regression criteria accept negative
    // targets and a sum of 0.
    if (MeasureOfCriterion(criterion) != ImpurityMeasure::kPoisson) return;
    // scikit-learn's checks and words; the sum in row order.
    Require(std::all_of(targets.begin(), targets.end(), [](double t) { return t >= 0.0; }),
            "Some value(s) of y are negative which is not allowed for Poisson regression.");
    // Negative targets are already refused, so the sum is 0 only when every target is 0, as in {0,
    // 0, 0}.
    double sum = 0.0;
    for (const double t : targets) sum += t;
    // scikit-learn's forest words a zero sum otherwise than its trees.
    Require(sum > 0.0, forest ? "Sum of y is not strictly positive which is necessary for Poisson regression."
                              : "Sum of y is not positive which is necessary for Poisson regression.");
}

// Accepts the criteria of both tasks. Callers that know the task must refuse the other one's
// numbers themselves, as CheckTargets, MakeGrowthPlan and WithGrowthRecord do.
ImpurityMeasure MeasureOfCriterion(std::int64_t criterion) {
    switch (criterion) {
        case 0: return ImpurityMeasure::kGini;
        case 1: return ImpurityMeasure::kEntropy;
        case 2: return ImpurityMeasure::kSquaredError;
        case 3: return ImpurityMeasure::kFriedmanMse;
        case 4: return ImpurityMeasure::kAbsoluteError;
        case 5: return ImpurityMeasure::kPoisson;
        default:
            throw std::invalid_argument(
                "criterion must be 0 (gini), 1 (entropy), 2 (squared_error), 3 (friedman_mse), 4 (absolute_error) "
                "or 5 (poisson).");
    }
}

std::uint32_t CheckedSeed(std::int64_t seed) {
    // The comparison is made in 64 bits, so 4294967296 is refused here instead of wrapping to seed
    // 0 in the cast.
    Require(seed >= 0 && seed <= std::numeric_limits<std::uint32_t>::max(), "seed must be between 0 and 2**32 - 1.");
    return static_cast<std::uint32_t>(seed);
}

std::int32_t CheckedThreads(std::int64_t n_threads) {
    Require(n_threads >= 1, "n_threads must be at least 1.");
    // No growth or prediction starts more workers than this, whatever it is asked for.
    const auto most = static_cast<std::int64_t>(std::min(MaxWorkerThreads(), static_cast<std::size_t>(kIntMax)));
    // The minimum is taken before the cast, so a request for 5000000000 threads becomes the cap
    // rather than a wrapped number. With a cap of 16, a request for 64 gives 16 and a request for
    // 4 stays 4.
    return static_cast<std::int32_t>(std::min(n_threads, most));
}

// Every range is checked before the value is cast into the plan, so the casts in the second half
// lose nothing. A new argument needs its check above the point where TreeParams is filled.
ForestGrowthPlan MakeGrowthPlan(const GrowthArguments& args, std::size_t n_rows, std::size_t n_features,
                                const LabelVector& y) {
    CheckRowCount(n_rows);
    Require(n_features > 0, "X must have at least one column.");
    // The presence of targets alone decides the task; the criterion is then checked against it.
    // For a regression, `y` is not looked at.
    const bool regression = args.targets != nullptr;
    if (regression) {
        // The last argument only chooses the wording for a zero Poisson sum: the forest's words
        // unless a lone tree is grown.
        CheckTargets(*args.targets, n_rows, args.criterion, !args.lone_tree);
        Require(args.n_classes == 1, "n_classes must be 1 for a regression growth.");
        Require(!args.balanced_subsample, "balanced_subsample needs class labels.");
    } else {
        Require(y.size() == n_rows, "y must hold one label per row of X.");
        Require(args.n_classes >= 1 && args.n_classes <= kIntMax, "n_classes must be between 1 and 2147483647.");
        // Labels serve as class indexes, so one outside the range would count into a class that
        // does not exist. With n_classes 3, the labels 0, 1 and 2 pass and 3 is refused.
        for (const std::int32_t label : y) {
            Require(label >= 0 && label < args.n_classes, "Every label in y must lie in [0, n_classes).");
        }
        Require(args.criterion == 0 || args.criterion == 1, "criterion must be 0 (gini) or 1 (entropy).");
    }
    Require(args.max_depth >= 0 && args.max_depth <= kIntMax, "max_depth must be between 0 and 2147483647.");
    Require(args.min_samples_split >= 1 && args.min_samples_split <= kIntMax,
            "min_samples_split must be between 1 and 2147483647.");
    Require(args.min_samples_leaf >= 1 && args.min_samples_leaf <= kIntMax,
            "min_samples_leaf must be between 1 and 2147483647.");
    // The lower bound comes first so that a negative value is refused before the cast would turn
    // it into a huge unsigned number.
    Require(args.max_features >= 1 && static_cast<std::uint64_t>(args.max_features) <= n_features,
            "max_features must be between 1 and the number of columns of X.");
    Require(args.n_estimators >= 1 && args.n_estimators <= kIntMax, "n_estimators must be between 1 and 2147483647.");
    // Resolves the -1 default before the range is checked. With n_estimators 100, tree_begin 40
    // and tree_end -1 the plan covers trees 40 to 99. An empty range is refused.
    const std::int64_t tree_end = args.tree_end == -1 ? args.n_estimators : args.tree_end;
    Require(args.tree_begin >= 0 && args.tree_begin < tree_end && tree_end <= args.n_estimators,
            "tree_begin and tree_end must satisfy 0 <= tree_begin < tree_end <= n_estimators.");
    const std::uint32_t seed = CheckedSeed(args.seed);
    const std::int32_t n_threads = CheckedThreads(args.n_threads);
    // NaN fails both comparisons, so it is refused here as well.
    Require(args.min_weight_fraction_leaf >= 0.0 && args.min_weight_fraction_leaf <= 0.5,
            "min_weight_fraction_leaf must be between 0 and 0.5.");
    // Bootstrap draws rows in proportion to the weights, which a negative weight makes
    // meaningless; hence the flag passed as `drawn`.
    if (args.sample_weight != nullptr) CheckSampleWeights(*args.sample_weight, n_rows, args.bootstrap);

    TreeParams params;
    params.impurity_measure = MeasureOfCriterion(args.criterion);
    params.max_depth = static_cast<std::int32_t>(args.max_depth);
    params.min_samples_split = static_cast<std::int32_t>(args.min_samples_split);
    params.min_samples_leaf = static_cast<std::int32_t>(args.min_samples_leaf);
    params.max_features = static_cast<std::uint64_t>(args.max_features);
    // A regression node whose impurity is within rounding of 0 is a leaf,
    // scikit-learn's rule; a class count's impurity is exactly 0 when pure.
    params.min_impurity_split = regression ? std::numeric_limits<double>::epsilon() : 0.0;
    // A node keeps trying features until one splits it, as scikit-learn's
    // search does, rather than becoming a leaf.
    params.search_past_max_features = true;
    params.min_weight_fraction_leaf = args.min_weight_fraction_leaf;
    // max_samples is neither checked nor used without bootstrap, so a caller may leave it at its
    // default of 0.
    const std::int32_t sample_size = args.bootstrap ? CheckedSampleSize(args.max_samples) : 0;
    // No more workers than trees in this range: 8 threads for trees 40 to 42 give 3 workers. The
    // count is of the shard's trees, not of n_estimators.
    const auto workers = std::min<std::size_t>(
        {static_cast<std::size_t>(n_threads), static_cast<std::size_t>(tree_end - args.tree_begin), MaxWorkerThreads()});
    // The plan receives the final forest seed. A lone tree's seed is converted first, in the same
    // way as WithGrowthRecord does it, so that a growth and a record made for it agree.
    ForestGrowthPlan plan = BuildGrowthPlan(params, static_cast<std::int32_t>(args.n_classes), static_cast<std::int32_t>(args.tree_begin),
                           static_cast<std::int32_t>(tree_end), args.bootstrap, sample_size,
                           args.lone_tree ? LoneTreeForestSeed(seed) : seed, n_rows, n_features, workers);
    // Set on the finished plan because BuildGrowthPlan takes no such argument.
    plan.balanced_subsample = args.balanced_subsample;
    return plan;
}

ForestModel WithGrowthRecord(const ForestModel& forest, std::int64_t criterion, bool bootstrap,
                             std::int64_t max_samples, std::int64_t seed, bool lone_tree) {
    const ImpurityMeasure measure = MeasureOfCriterion(criterion);
    // A regression forest's trees keep node values (see TreeRecord); the
    // record must not make such trees a classification model or the reverse.
    const bool regression = !forest.trees.empty() && forest.trees.front().regression();
    // Comparing the two flags for equality refuses a mismatch in either direction with a single
    // test.
    Require(IsRegressionCriterion(measure) == regression,
            "criterion must be a regression criterion (2 to 5) for a regression forest and gini or entropy (0 or 1) "
            "for a classification forest.");
    const std::uint32_t checked_seed = CheckedSeed(seed);
    GrowthRecord record;
    record.criterion = measure;
    record.bootstrap = bootstrap;
    // Stays 0 without bootstrap whatever max_samples says, so records that differ only in that
    // unused argument compare equal in ConcatForests and SameForest.
    record.sample_size = bootstrap ? CheckedSampleSize(max_samples) : 0;
    record.seed = lone_tree ? LoneTreeForestSeed(checked_seed) : checked_seed;
    // The trees a model read in place views stay views of the same bytes:
    // a copy would undo what viewing them saved.
    ForestModel recorded;
    recorded.n_features = forest.n_features;
    recorded.n_classes = forest.n_classes;
    recorded.growth = record;
    recorded.trees.resize(forest.trees.size());
    for (std::size_t t = 0; t < forest.trees.size(); ++t) {
        const TreeRecord& from = forest.trees[t];
        TreeRecord& to = recorded.trees[t];
        // The fields are taken over one by one, so a field added to TreeRecord must be added here
        // or it is left at its default in the returned model.
        to.n_classes = from.n_classes;
        to.left_child = NodeArray<std::int32_t>::Share(from.left_child);
        to.right_child = NodeArray<std::int32_t>::Share(from.right_child);
        to.feature = NodeArray<std::int32_t>::Share(from.feature);
        to.threshold = NodeArray<double>::Share(from.threshold);
        to.counts = NodeArray<std::int32_t>::Share(from.counts);
        to.class_weights = NodeArray<double>::Share(from.class_weights);
        to.values = NodeArray<double>::Share(from.values);
        to.impurities = NodeArray<double>::Share(from.impurities);
    }
    return recorded;
}

Generator SamplerAt(const ForestGrowthPlan& plan, std::int32_t n_rows, const std::string* state,
                    const std::vector<double>* sample_weight) {
    // Refused rather than ignored: without bootstrap nothing would read the state, and the caller
    // would not learn that it had no effect.
    if (state != nullptr && !plan.bootstrap) {
        throw std::invalid_argument("bootstrap_state applies only to a growth with bootstrap=True.");
    }
    if (!plan.bootstrap) return Generator();
    const BootstrapRows rows = RowsToDraw(n_rows, sample_weight);
    // The state has to be one saved for the plan's first tree, not for tree 0: a shard that starts
    // at tree 40 needs the state at 40. The seed, draw range and sample size go along so that a
    // state made for other arguments can be told apart.
    if (state != nullptr) return LoadBootstrapState(*state, plan.seed, rows.draw_range(), plan.sample_size, plan.tree_begin);
    return BootstrapGeneratorAt(plan.seed, rows, plan.sample_size, plan.tree_begin);
}

std::string BootstrapStateAt(std::int64_t seed, std::int64_t n_rows, std::int64_t max_samples,
                             std::int64_t tree_index, const std::string* start, std::int64_t start_index,
                             const std::vector<double>* sample_weight) {
    const std::uint32_t checked_seed = CheckedSeed(seed);
    Require(n_rows >= 1 && n_rows <= kIntMax, "n_rows must be between 1 and 2147483647.");
    const std::int32_t sample_size = CheckedSampleSize(max_samples);
    Require(tree_index >= 0 && tree_index <= kIntMax, "tree_index must be between 0 and 2147483647.");
    // Checked as drawn weights in all cases, since this state exists only for bootstrap samples.
    if (sample_weight != nullptr) CheckSampleWeights(*sample_weight, static_cast<std::size_t>(n_rows), true);
    const BootstrapRows rows = RowsToDraw(static_cast<std::int32_t>(n_rows), sample_weight);
    const auto tree = static_cast<std::int32_t>(tree_index);
    // Without a start state the generator is run forward from the seed, and start_index is not
    // looked at.
    if (start == nullptr) {
        return SaveBootstrapState(BootstrapGeneratorAt(checked_seed, rows, sample_size, tree), checked_seed,
                                  rows.draw_range(), sample_size, tree);
    }
    Require(start_index >= 0 && start_index <= tree_index, "start_index must be between 0 and tree_index.");
    const auto from = static_cast<std::int32_t>(start_index);
    // Resuming saves the draws of the trees before start_index: from a state at tree 100, reaching
    // tree 150 takes the samples of 50 trees instead of 150. The result is saved under tree_index,
    // so it can serve as the next start.
    Generator bootstrap = LoadBootstrapState(*start, checked_seed, rows.draw_range(), sample_size, from);
    AdvanceBootstrapGenerator(bootstrap, rows, sample_size, from, tree);
    return SaveBootstrapState(bootstrap, checked_seed, rows.draw_range(), sample_size, tree);
}

// The size is cast to signed for the comparison, so a negative index is not turned into a large
// unsigned one. The returned reference points into `forest` and lasts only as long as its trees
// stay in place.
const TreeRecord& TreeAt(const ForestModel& forest, std::int64_t t) {
    if (t < 0 || t >= static_cast<std::int64_t>(forest.trees.size())) {
        throw std::out_of_range("Tree index out of range: the forest has no such tree.");
    }
    return forest.trees[static_cast<std::size_t>(t)];
}

std::vector<double> TreeImpurities(const ForestModel& forest, std::int64_t t) {
    return NodeImpurities(TreeAt(forest, t), forest.growth.criterion);
}

NodeTotals TreeNodeTotals(const ForestModel& forest, std::int64_t t) {
    const TreeRecord& tree = TreeAt(forest, t);
    const std::size_t n_nodes = tree.n_nodes();
    NodeTotals totals;
    totals.n_node_samples.resize(n_nodes);
    totals.weighted_n_node_samples.resize(n_nodes);
    totals.value.resize(n_nodes * static_cast<std::size_t>(tree.n_classes));
    for (std::size_t k = 0; k < n_nodes; ++k) {
        totals.n_node_samples[k] = NodeSamples(tree, k);
        totals.weighted_n_node_samples[k] = NodeWeight(tree, k);
        // Each node writes its own run of n_classes values: with 3 classes, node 4 fills entries
        // 12 to 14. The vector is sized beforehand because NodeFractions writes through a bare
        // pointer.
        NodeFractions(tree, k, totals.value.data() + k * static_cast<std::size_t>(tree.n_classes));
    }
    return totals;
}

std::uint32_t ForestTreeSeed(const ForestModel& forest, std::int64_t t) {
    // Called for its range check alone; the tree itself is not needed.
    TreeAt(forest, t);
    return TreeGrowthSeed(forest.growth.seed, static_cast<std::int32_t>(t));
}

ForestModel PrunedForest(const ForestModel& forest, double ccp_alpha) {
    Require(std::isfinite(ccp_alpha) && ccp_alpha >= 0.0, "ccp_alpha must be a finite number of at least 0.");
    // Works on a copy, so the caller's forest keeps its unpruned trees.
    ForestModel pruned = forest;
    for (TreeRecord& tree : pruned.trees) {
        // The impurities are computed from the whole tree before the assignment replaces it. They
        // must match the tree's nodes one for one, so they cannot be reused after pruning.
        tree = CostComplexityPruned(tree, NodeImpurities(tree, forest.growth.criterion), ccp_alpha);
    }
    return pruned;
}

PruningPath TreePruningPath(const ForestModel& forest, std::int64_t t) {
    return CostComplexityPath(TreeAt(forest, t), TreeImpurities(forest, t));
}

// The range is half open: begin 2 and end 5 give trees 2, 3 and 4, renumbered 0 to 2 in the part.
// The growth record is copied unchanged and holds no note of `begin`, so code that derives
// something from the seed and a tree's position sees the new numbers.
ForestModel SubsetForest(const ForestModel& forest, std::int64_t begin, std::int64_t end) {
    Require(begin >= 0 && begin < end && end <= static_cast<std::int64_t>(forest.trees.size()),
            "begin and end must satisfy 0 <= begin < end <= n_trees.");
    ForestModel part;
    part.n_features = forest.n_features;
    part.n_classes = forest.n_classes;
    part.growth = forest.growth;
    part.trees.assign(forest.trees.begin() + begin, forest.trees.begin() + end);
    return part;
}

// The first part sets what the others must match, and it goes through the same loop itself, so a
// mixture of trees within it is refused too. The pointers are followed without a test and must not
// be null.
ForestModel ConcatForests(const std::vector<const ForestModel*>& parts) {
    Require(!parts.empty(), "concat needs at least one forest.");
    ForestModel whole;
    whole.n_features = parts.front()->n_features;
    whole.n_classes = parts.front()->n_classes;
    whole.growth = parts.front()->growth;
    // A growth is weighted or not as a whole, and so is a model: its format
    // stores the class weights of all its trees or of none. A model is of
    // regression trees or of classification trees alike.
    const bool weighted = !parts.front()->trees.empty() && parts.front()->trees.front().weighted();
    const bool regression = !parts.front()->trees.empty() && parts.front()->trees.front().regression();
    std::size_t n_trees = 0;
    for (const ForestModel* part : parts) {
        // Asked before the class counts are compared, so that mixing the two tasks is reported as
        // such and not as a difference in classes.
        Require(OneKindOfTrees(*part, &TreeRecord::regression, regression),
                "The forests to concatenate are some of regression trees and some of classification trees.");
        Require(part->n_features == whole.n_features && part->n_classes == whole.n_classes,
                "The forests to concatenate differ in their number of features or classes.");
        Require(part->growth == whole.growth,
                "The forests to concatenate were grown with different criteria, seeds or bootstrap samples.");
        Require(OneKindOfTrees(*part, &TreeRecord::weighted, weighted),
                "The forests to concatenate were grown some with sample weights and some without.");
        n_trees += part->trees.size();
    }
    whole.trees.reserve(n_trees);
    // Trees are copied in the order of the parts, so shards must be passed in the order of their
    // ranges, such as [0, 40) then [40, 100), to restore the order in which one growth numbers
    // them.
    for (const ForestModel* part : parts) whole.trees.insert(whole.trees.end(), part->trees.begin(), part->trees.end());
    return whole;
}

bool SameForest(const ForestModel& a, const ForestModel& b) {
    // The tree counts must be equal before the loop below, which indexes both forests with the
    // same t.
    if (a.n_features != b.n_features || a.n_classes != b.n_classes || a.growth != b.growth ||
        a.trees.size() != b.trees.size()) {
        return false;
    }
    for (std::size_t t = 0; t < a.trees.size(); ++t) {
        if (!SameTree(a.trees[t], b.trees[t])) return false;
    }
    return true;
}

void CheckPredictionRows(const ForestModel& forest, const DenseMatrix& X) {
    Require(X.n_features == static_cast<std::size_t>(forest.n_features),
            "X must have as many columns as the forest has features.");
}

void CheckColumnsOf(const TrainingColumns& columns, const DenseMatrix& X) {
    // Only the shapes are compared. That the columns hold the values of this X is for the caller
    // to ensure.
    Require(columns.n_rows() == X.n_rows && columns.n_features() == X.n_features,
            "columns were prepared from rows of another shape than X.");
}

const char kInfiniteFloat64Rows[] = "Input X contains infinity or a value too large for dtype('float64').";
const char kInfiniteFloat32Rows[] = "Input X contains infinity or a value too large for dtype('float32').";

const char* InfiniteRowsMessage(const DenseMatrix& X) {
    return X.is_float32 ? kInfiniteFloat32Rows : kInfiniteFloat64Rows;
}

// The limit is 262144: 1000 rows through 100 trees make 100000 walks and run where called, while
// 3000 rows make 300000 and qualify.
bool WorthACancellableThread(std::size_t values) { return values >= (std::size_t{1} << 18); }

std::vector<double> PredictProba(const ForestModel& forest, const DenseMatrix& X, std::int32_t n_threads,
                                 const std::atomic<bool>* cancel) {
    CheckPredictionRows(forest, X);
    const auto n_classes = static_cast<std::size_t>(forest.n_classes);
    // Handing over the message makes the walk itself refuse infinities, with the words for X's
    // dtype.
    const DenseRows rows(X, InfiniteRowsMessage(X));
    std::vector<double> proba = SumLeafFractions(forest.trees, n_classes, rows, n_threads, cancel);
    // The walk returns sums, so one division gives the mean: shares of 0.2 and 0.6 from two trees
    // add up to 0.8 and become 0.4.
    const double n_trees = static_cast<double>(forest.trees.size());
    for (double& p : proba) p /= n_trees;
    return proba;
}

std::vector<std::int32_t> ApplyForest(const ForestModel& forest, const DenseMatrix& X, std::int32_t n_threads,
                                      const std::atomic<bool>* cancel) {
    CheckPredictionRows(forest, X);
    return LeafIds(forest.trees, DenseRows(X, InfiniteRowsMessage(X)), n_threads, cancel);
}

DecisionPaths DecisionPathsOf(const ForestModel& forest, const DenseMatrix& X, std::int32_t n_threads,
                              const std::atomic<bool>* cancel) {
    CheckPredictionRows(forest, X);
    const std::size_t n_rows = X.n_rows;
    const std::size_t n_trees = forest.trees.size();
    // Laid out row by row: the leaf of row i in tree t is at i * n_trees + t, which both passes
    // below rely on.
    const std::vector<std::int32_t> leaves =
        LeafIds(forest.trees, DenseRows(X, InfiniteRowsMessage(X)), n_threads, cancel);

    // A path is its leaf's chain of parents, read backwards. Every child's id
    // is greater than its parent's, so one pass in id order finds each node's
    // parent and depth before its children need them.
    DecisionPaths paths;
    // Running totals of node counts: trees of 3 and 5 nodes give 0, 3, 8, so node 2 of the second
    // tree is column 5.
    paths.tree_starts.assign(n_trees + 1, 0);
    std::vector<std::vector<std::int32_t>> parents(n_trees);
    std::vector<std::vector<std::int32_t>> depths(n_trees);
    for (std::size_t t = 0; t < n_trees; ++t) {
        const TreeRecord& tree = forest.trees[t];
        const std::size_t n_nodes = tree.n_nodes();
        paths.tree_starts[t + 1] = paths.tree_starts[t] + static_cast<std::int64_t>(n_nodes);
        // The root keeps -1, as no node names it as a child.
        parents[t].assign(n_nodes, -1);
        depths[t].assign(n_nodes, 0);
        for (std::size_t k = 0; k < n_nodes; ++k) {
            if (IsLeaf(tree, k)) continue;
            for (const std::int32_t child : {tree.left_child[k], tree.right_child[k]}) {
                parents[t][static_cast<std::size_t>(child)] = static_cast<std::int32_t>(k);
                depths[t][static_cast<std::size_t>(child)] = depths[t][k] + 1;
            }
        }
    }
    // The paths of millions of rows take as long as their walk: the flag is
    // looked at here too, every few thousand rows.
    const auto stop_if_cancelled = [cancel](std::size_t i) {
        constexpr std::size_t kRowsBetweenLooks = 4096;
        // The cheap remainder test comes first, and row 0 passes it, so a flag raised before a
        // pass stops it at once. Relaxed order is enough because the flag guards no other data.
        if (i % kRowsBetweenLooks == 0 && cancel != nullptr && cancel->load(std::memory_order_relaxed)) {
            throw GrowthCancelled();
        }
    };
    paths.row_starts.assign(n_rows + 1, 0);
    for (std::size_t i = 0; i < n_rows; ++i) {
        stop_if_cancelled(i);
        std::int64_t length = 0;
        for (std::size_t t = 0; t < n_trees; ++t) {
            // A path counts its root, so it has one node more than the leaf's depth: leaves at
            // depths 2 and 3 in two trees add 3 + 4 = 7 entries.
            length += depths[t][static_cast<std::size_t>(leaves[i * n_trees + t])] + 1;
        }
        paths.row_starts[i + 1] = paths.row_starts[i] + length;
    }
    // The first pass found the exact total, so the vector is sized once and `out` stays valid
    // throughout the second pass.
    paths.columns.resize(static_cast<std::size_t>(paths.row_starts[n_rows]));
    std::int64_t* out = paths.columns.data();
    for (std::size_t i = 0; i < n_rows; ++i) {
        stop_if_cancelled(i);
        for (std::size_t t = 0; t < n_trees; ++t) {
            std::int32_t node = leaves[i * n_trees + t];
            const std::int32_t depth = depths[t][static_cast<std::size_t>(node)];
            // Fills the tree's stretch from its end, so that the climb from leaf to root comes out
            // root first. For leaf 4 with parent 1 and root 0, it writes 4, 1, 0 to out[2],
            // out[1], out[0]. After the root `node` becomes -1, but the loop has ended before that
            // could be used as an index.
            for (std::int32_t d = depth; d >= 0; --d) {
                out[d] = paths.tree_starts[t] + node;
                node = parents[t][static_cast<std::size_t>(node)];
            }
            out += depth + 1;
        }
    }
    return paths;
}

void OobDecision(const ForestModel& forest, const DenseMatrix& X, std::int32_t n_threads, std::vector<double>& proba,
                 std::vector<std::int64_t>& n_oob, const std::vector<double>* sample_weight) {
    Require(forest.growth.bootstrap, "Out-of-bag votes need a forest grown on bootstrap samples.");
    CheckPredictionRows(forest, X);
    CheckRowCount(X.n_rows);
    // Has to be the weights the growth used: others would redraw different samples and so mark the
    // wrong rows as left out.
    if (sample_weight != nullptr) CheckSampleWeights(*sample_weight, X.n_rows, true);
    const BootstrapRows rows_to_draw = RowsToDraw(static_cast<std::int32_t>(X.n_rows), sample_weight);
    const std::uint32_t checked_seed = forest.growth.seed;
    const std::int32_t sample_size = forest.growth.sample_size;
    const std::size_t n_rows = X.n_rows;
    const auto n_classes = static_cast<std::size_t>(forest.n_classes);
    const std::size_t n_trees = forest.trees.size();
    // X is the training rows, checked when the forest grew on them.
    const std::vector<std::int32_t> leaves = LeafIds(forest.trees, DenseRows(X), n_threads);

    // Whatever the caller's vectors held is replaced, since the loops below add to them.
    proba.assign(n_rows * n_classes, 0.0);
    n_oob.assign(n_rows, 0);
    // Starts from the bare seed, at the growth's first tree, so forest.trees must begin with that
    // tree for the samples to match.
    Generator bootstrap(checked_seed);
    std::vector<std::int32_t> sample(static_cast<std::size_t>(sample_size));
    std::vector<char> in_bag(n_rows);
    std::vector<double> leaf_fractions(n_classes);
    // One generator runs through all trees, each draw starting where the last one ended. Skipping
    // a tree or changing the order would give the later trees other samples.
    for (std::size_t t = 0; t < n_trees; ++t) {
        // The samples are redrawn in tree order, as the growth drew them.
        rows_to_draw.Draw(bootstrap, sample);
        std::fill(in_bag.begin(), in_bag.end(), 0);
        // A row drawn several times is marked once: sample {0, 2, 2} of four rows leaves rows 1
        // and 3 out of bag.
        for (const std::int32_t row : sample) in_bag[static_cast<std::size_t>(row)] = 1;
        const TreeRecord& tree = forest.trees[t];
        for (std::size_t i = 0; i < n_rows; ++i) {
            if (in_bag[i]) continue;
            NodeFractions(tree, static_cast<std::size_t>(leaves[i * n_trees + t]), leaf_fractions.data());
            for (std::size_t c = 0; c < n_classes; ++c) proba[i * n_classes + c] += leaf_fractions[c];
            ++n_oob[i];
        }
    }
    for (std::size_t i = 0; i < n_rows; ++i) {
        // Avoids dividing 0 by 0, so a row that was in every sample keeps its zeros instead of
        // turning into NaN. A row left out by two trees with shares (1, 0) and (0.5, 0.5) ends as
        // (0.75, 0.25).
        if (n_oob[i] == 0) continue;
        for (std::size_t c = 0; c < n_classes; ++c) proba[i * n_classes + c] /= static_cast<double>(n_oob[i]);
    }
}

}  // namespace quelm
