#pragma once
// The random forest: trees grown in parallel on bootstrap samples, combined by
// soft voting.
#include <cstdint>
#include <vector>

#include "base/data.h"
#include "base/tree_record.h"
#include "forest/bootstrap.h"
#include "forest/forest_growth.h"
#include "growth/tree_params.h"
#include "prediction/forest_prediction.h"

namespace quelm {

class RandomForestClassifier {
public:
    // Throws std::out_of_range for n_estimators of 0 or less. Nothing else is
    // checked here; the other values take effect in BuildForest.
    RandomForestClassifier(std::int32_t n_estimators, const TreeParams& params, std::int32_t n_threads,
                           std::int32_t max_samples);

    // Grows n_estimators trees on up to n_threads worker threads (see
    // ForestGrowth for the bound). Every check that can fail is made before
    // a worker starts, and the new trees replace the old ones only once all
    // of them have grown: after any failure, a refused thread included
    // (std::runtime_error), the forest is exactly as it was before the call.
    void BuildForest(FeatureMatrix samples, LabelVector labels);
    // The same from a dense array read in place: the same checks and
    // messages (its rows cannot be ragged), the same trees, and no copy of
    // the rows beside the arranged columns.
    void BuildForestFromArray(const DenseMatrix& samples, LabelVector labels);

    // Soft voting: the class with the largest average leaf fraction over the
    // trees, the lowest class among equal averages. Blocks of rows are
    // shared among n_threads threads; the result does not depend on them.
    LabelVector predict_classes(const FeatureMatrix& rows) const;
    // The same for rows read through any source (a dense array in place).
    LabelVector predict_classes(const RowSource& rows) const;

    std::int32_t n_estimators;
    TreeParams params;
    std::int32_t n_labels = 0;
    std::int32_t max_samples;  // 0 or less: as many as the training rows
    std::int32_t n_threads;
    bool is_built = false;
    std::int32_t n_train_samples = 0;
    // The grown trees, compact: no training rows or generators are kept.
    std::vector<TreeRecord> trees;
    // How worker threads are started; empty for std::thread. Tests inject
    // starters that fail.
    ThreadStarter thread_starter;

private:
    // BuildForest and BuildForestFromArray once their rows are checked: the remaining
    // checks, then the growth on the columns that `arrange()` makes.
    template <typename Arrange>
    void BuildChecked(std::size_t n_rows, std::size_t n_features, LabelVector y, Arrange arrange);
};

// TreeGrowthSeed (forest/bootstrap.h) for this forest's fixed seed, 42.
std::uint32_t TreeGrowthSeed(std::int32_t tree_index);

}  // namespace quelm
