#include "forest/random_forest_classifier.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "growth/draws.h"
#include "growth/impurity.h"
#include "growth/training_columns.h"
#include "growth/training_data.h"
#include "tree/flat_tree.h"

namespace quelm {

namespace {

// Joins the pool on every way out of BuildForest, so no worker outlives the
// data it reads; stop() first discards tasks that have not started.
class PoolGuard {
public:
    explicit PoolGuard(boost::asio::thread_pool& pool) : pool_(pool) {}
    ~PoolGuard() {
        if (!joined_) {
            pool_.stop();
            pool_.join();
        }
    }
    void join() {
        pool_.join();
        joined_ = true;
    }
    PoolGuard(const PoolGuard&) = delete;
    PoolGuard& operator=(const PoolGuard&) = delete;

private:
    boost::asio::thread_pool& pool_;
    bool joined_ = false;
};
}  // namespace

// Each tree shuffles its features with a generator of its own, seeded from the
// tree's position alone, so a forest does not depend on how its tasks are
// scheduled: tree t uses seed 42 + 1 + t (wrapping at 2^32).
std::uint32_t TreeGrowthSeed(std::int32_t tree_index) {
    return kTrainingSeed + 1u + static_cast<std::uint32_t>(tree_index);
}

RandomForestClassifier::RandomForestClassifier(std::int32_t n_estimators_, const TreeParams& params_,
                                               std::int32_t n_threads_, std::int32_t max_samples_)
    : n_estimators(n_estimators_), params(params_), max_samples(max_samples_), n_threads(n_threads_) {
    if (n_estimators <= 0) {
        throw std::out_of_range("Number of estimators n_estimators must be greater than 0.");
    }
}

void RandomForestClassifier::BuildForest(FeatureMatrix X, LabelVector y) {
    CheckTrainingData(X, y);
    CheckLabelsNotNegative(y);
    if (n_threads <= 0) {
        throw std::invalid_argument("Number of threads n_threads must be greater than 0.");
    }
    SelectImpurity(params.impurity_measure);  // an unknown measure fails here, before any thread starts

    const auto n_rows = static_cast<std::int32_t>(X.size());
    const std::int32_t sample_size = max_samples <= 0 ? n_rows : max_samples;
    // Every tree's bootstrap sample is drawn before the pool has grown it.
    CheckAllocationFits(static_cast<std::uint64_t>(n_estimators) * static_cast<std::uint64_t>(sample_size) *
                        sizeof(std::int32_t));
    TreeParams resolved = params;
    ResolveMaxFeatures(resolved, X.front().size());
    const std::int32_t n_classes = CountLabels(y);

    // Every tree is constructed with the resolved count, truncated to the
    // 32-bit argument the tree constructor takes.
    TreeParams tree_params = resolved;
    tree_params.max_features = WidenMaxFeatures(static_cast<std::int32_t>(resolved.max_features));
    std::vector<DecisionTreeClassifier> grown(static_cast<std::size_t>(n_estimators),
                                              DecisionTreeClassifier(tree_params));
    std::vector<std::exception_ptr> failures(grown.size());
    Generator bootstrap(kTrainingSeed);
    // Arranged once for the search and read by every task.
    const TrainingColumns columns(X);

    // No more workers than trees: an idle thread would only cost its creation.
    const auto pool_size = static_cast<std::size_t>(std::min(n_threads, n_estimators));
    {
        boost::asio::thread_pool pool(pool_size);
        PoolGuard guard(pool);
        for (std::size_t t = 0; t < grown.size(); ++t) {
            std::vector<std::int32_t> sample(static_cast<std::size_t>(sample_size));
            for (auto& index : sample) {
                index = static_cast<std::int32_t>(UniformIndexDraw(0, n_rows - 1, bootstrap));
            }
            boost::asio::post(pool, [&columns, &y, &grown, &failures, t, n_classes, sample = std::move(sample)]() mutable {
                try {
                    Generator rng(TreeGrowthSeed(static_cast<std::int32_t>(t)));
                    grown[t].GrowTree(columns, y, std::move(sample), n_classes, &rng);
                } catch (...) {
                    failures[t] = std::current_exception();
                }
            });
        }
        guard.join();
    }
    for (const auto& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }

    samples = std::move(X);
    labels = std::move(y);
    n_train_samples = n_rows;
    max_samples = sample_size;
    params.max_features = resolved.max_features;
    params.max_features_resolved = resolved.max_features_resolved;
    n_labels = n_classes;
    trees = std::move(grown);
    is_built = true;
}

namespace {

// Adds tree fractions to each row's sums, walking each tree node by node:
// for a few rows, flattening every tree would cost more than the walks.
void AddFractionsDirectly(const std::vector<DecisionTreeClassifier>& trees, const FeatureMatrix& rows,
                          std::size_t n_classes, std::vector<double>& sums) {
    for (const DecisionTreeClassifier& member : trees) {
        const std::vector<std::int32_t> leaves = member.tree.find_leaves(rows);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const Node& leaf = member.tree.nodes[static_cast<std::size_t>(leaves[i])];
            const double n = static_cast<double>(leaf.n_samples);
            double* row_sums = &sums[i * n_classes];
            for (std::size_t c = 0; c < n_classes; ++c) row_sums[c] += static_cast<double>(leaf.value[c]) / n;
        }
    }
}

// The same sums from flattened trees and each leaf's fractions computed once
// per tree. Rows go in blocks through all trees, so a block's rows stay in
// cache while every tree walks them; each row still adds the trees in order.
void AddFractionsFlat(const std::vector<DecisionTreeClassifier>& trees, const FeatureMatrix& rows,
                      std::size_t n_classes, std::vector<double>& sums) {
    std::vector<FlatTree> flat;
    std::vector<std::vector<double>> fractions(trees.size());
    flat.reserve(trees.size());
    for (std::size_t t = 0; t < trees.size(); ++t) {
        const DecisionTree& tree = trees[t].tree;
        flat.emplace_back(tree);
        fractions[t].assign(tree.nodes.size() * n_classes, 0.0);
        for (std::size_t id = 0; id < tree.nodes.size(); ++id) {
            const Node& node = tree.nodes[id];
            if (!node.is_leaf) continue;
            const double n = static_cast<double>(node.n_samples);
            for (std::size_t c = 0; c < n_classes; ++c) {
                fractions[t][id * n_classes + c] = static_cast<double>(node.value[c]) / n;
            }
        }
    }

    std::size_t features_needed = 0;
    for (const FlatTree& walk : flat) features_needed = std::max(features_needed, walk.features_needed());

    constexpr std::size_t kBlock = 2048;
    std::vector<const std::vector<double>*> block_rows(kBlock);
    std::vector<double> columns;
    std::vector<std::int32_t> leaves(kBlock);
    FlatTree::Workspace work;
    for (std::size_t begin = 0; begin < rows.size(); begin += kBlock) {
        const std::size_t count = std::min(rows.size() - begin, kBlock);
        std::size_t shortest = rows[begin].size();
        for (std::size_t k = 0; k < count; ++k) {
            block_rows[k] = &rows[begin + k];
            shortest = std::min(shortest, rows[begin + k].size());
        }
        FlatTree::Transpose(block_rows.data(), count, std::min(shortest, features_needed), columns);
        for (std::size_t t = 0; t < trees.size(); ++t) {
            if (flat[t].well_formed() && shortest >= flat[t].features_needed()) {
                flat[t].leaves_of(columns.data(), count, leaves.data(), work);
            } else {
                for (std::size_t k = 0; k < count; ++k) {
                    leaves[k] = trees[t].tree.find_leaf(rows[begin + k].data(), rows[begin + k].size());
                }
            }
            const double* tree_fractions = fractions[t].data();
            for (std::size_t k = 0; k < count; ++k) {
                const double* leaf_fractions = tree_fractions + static_cast<std::size_t>(leaves[k]) * n_classes;
                double* row_sums = &sums[(begin + k) * n_classes];
                for (std::size_t c = 0; c < n_classes; ++c) row_sums[c] += leaf_fractions[c];
            }
        }
    }
}

}  // namespace

LabelVector RandomForestClassifier::predict_classes(const FeatureMatrix& rows) const {
    if (!is_built) {
        throw std::logic_error("Random forest must be built with BuildForest method before predictions can be made.");
    }
    for (const DecisionTreeClassifier& member : trees) RequireBuiltForPrediction(member.tree);

    const auto n_classes = static_cast<std::size_t>(n_labels);
    std::vector<double> sums(rows.size() * n_classes, 0.0);
    constexpr std::size_t kFlattenFrom = 32;
    if (rows.size() < kFlattenFrom) {
        AddFractionsDirectly(trees, rows, n_classes, sums);
    } else {
        AddFractionsFlat(trees, rows, n_classes, sums);
    }

    LabelVector classes;
    classes.reserve(rows.size());
    const double n_trees = static_cast<double>(n_estimators);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        double* row_sums = &sums[i * n_classes];
        for (std::size_t c = 0; c < n_classes; ++c) row_sums[c] /= n_trees;
        std::int32_t best_class = 0;
        double best = row_sums[0];
        for (std::size_t c = 0; c < n_classes; ++c) {
            if (row_sums[c] > best) {
                best = row_sums[c];
                best_class = static_cast<std::int32_t>(c);
            }
        }
        classes.push_back(best_class);
    }
    return classes;
}

}  // namespace quelm
