/*
 * Grows a bootstrap forest and predicts by averaging leaf fractions over its trees. Both build
 * entry points check their own form of input, then pass BuildChecked a callable that arranges the
 * columns, so the remaining checks, the plan and the growth are shared. Growth fills a local
 * vector, and the members are written only after it has finished. Prediction needs is_built, which
 * a build sets last.
 */
#include "quelm/random_forest_classifier.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "base/impurity.h"
#include "growth/draws.h"
#include "growth/training_columns.h"
#include "growth/training_data.h"
#include "prediction/forest_prediction.h"

namespace quelm {

std::uint32_t TreeGrowthSeed(std::int32_t tree_index) { return TreeGrowthSeed(kTrainingSeed, tree_index); }

RandomForestClassifier::RandomForestClassifier(std::int32_t n_estimators_, const TreeParams& params_,
                                               std::int32_t n_threads_, std::int32_t max_samples_)
    : n_estimators(n_estimators_), params(params_), max_samples(max_samples_), n_threads(n_threads_) {
    if (n_estimators <= 0) {
        throw std::out_of_range("Number of estimators n_estimators must be greater than 0.");
    }
}

void RandomForestClassifier::BuildForest(FeatureMatrix X, LabelVector y) {
    // Has to come before front(), which is undefined on a matrix without rows.
    CheckTrainingData(X, y);
    const std::size_t n_features = X.front().size();
    // The row count is passed by value before the callable runs, so it stays right after the swap
    // has emptied X.
    BuildChecked(X.size(), n_features, std::move(y), [&X] {
        TrainingColumns columns(X);
        // The rows are not read again, so they go before the trees take their room.
        FeatureMatrix().swap(X);
        return columns;
    });
}

void RandomForestClassifier::BuildForestFromArray(const DenseMatrix& X, LabelVector y) {
    CheckHasRows(X.n_rows);
    CheckTrainingLabels(y, X.n_rows);
    BuildChecked(X.n_rows, X.n_features, std::move(y), [&X] { return TrainingColumns(X); });
}

template <typename Arrange>
void RandomForestClassifier::BuildChecked(std::size_t n_rows_in, std::size_t n_features, LabelVector y,
                                         Arrange arrange) {
    CheckLabelsNotNegative(y);
    if (n_threads <= 0) {
        throw std::invalid_argument("Number of threads n_threads must be greater than 0.");
    }
    CheckImpurityMeasure(params.impurity_measure);  // an unknown measure fails here, before any thread starts

    const auto n_rows = static_cast<std::int32_t>(n_rows_in);
    // No upper limit is applied here: with 150 rows, max_samples of 0 gives 150, 100 stays 100 and
    // 200 stays 200.
    const std::int32_t sample_size = max_samples <= 0 ? n_rows : max_samples;
    TreeParams resolved = params;
    ResolveMaxFeatures(resolved, n_features);
    const std::int32_t n_classes = CountLabels(y);

    // Every tree grows with the resolved count, truncated to the 32-bit
    // argument the tree constructor takes.
    TreeParams grown_with = resolved;
    grown_with.max_features = WidenMaxFeatures(static_cast<std::int32_t>(resolved.max_features));
    // No more workers than trees are planned for: 8 threads for 3 trees gives 3.
    const auto workers = static_cast<std::size_t>(std::min(n_threads, n_estimators));
    const ForestGrowthPlan plan = BuildGrowthPlan(grown_with, n_classes, 0, n_estimators, true, sample_size,
                                                  kTrainingSeed, n_rows_in, n_features, workers);

    std::vector<TreeRecord> grown;
    {
        // Arranged once for the search and read by every tree.
        const TrainingColumns columns = arrange();
        // Declared after columns, so it is destroyed first. The block ends both before any member
        // is written, which frees the arranged columns early.
        ForestGrowth growth(columns, y, plan, Generator(kTrainingSeed), n_threads, thread_starter);
        grown = growth.Finish();
    }

    n_train_samples = n_rows;
    max_samples = sample_size;
    params.max_features = resolved.max_features;
    params.max_features_resolved = resolved.max_features_resolved;
    n_labels = n_classes;
    trees = std::move(grown);
    is_built = true;
}

LabelVector RandomForestClassifier::predict_classes(const FeatureMatrix& rows) const {
    return predict_classes(MatrixRows(rows));
}

LabelVector RandomForestClassifier::predict_classes(const RowSource& rows) const {
    if (!is_built) {
        throw std::logic_error("Random forest must be built with BuildForest method before predictions can be made.");
    }
    const auto n_classes = static_cast<std::size_t>(n_labels);
    // n_threads is a public member and may have been set to 0 or less since the build; prediction
    // then runs on one thread, where a build would throw.
    std::vector<double> sums = SumLeafFractions(trees, n_classes, rows, std::max(n_threads, 1));

    LabelVector classes;
    classes.reserve(rows.n_rows());
    const double n_trees = static_cast<double>(n_estimators);
    for (std::size_t i = 0; i < rows.n_rows(); ++i) {
        // The sums lie row after row: with 3 classes, row 2 starts at index 6.
        double* row_sums = &sums[i * n_classes];
        for (std::size_t c = 0; c < n_classes; ++c) row_sums[c] /= n_trees;
        std::int32_t best_class = 0;
        double best = row_sums[0];
        for (std::size_t c = 0; c < n_classes; ++c) {
            // The strict comparison settles ties: averages of 0.4, 0.4 and 0.2 give class 0.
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
