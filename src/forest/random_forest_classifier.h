#pragma once
// The random forest: trees grown in parallel on bootstrap samples, combined by
// soft voting.
#include <cstdint>
#include <vector>

#include "growth/decision_tree_classifier.h"
#include "growth/tree_params.h"
#include "tree/data.h"

namespace quelm {

class RandomForestClassifier {
public:
    // Throws std::out_of_range for n_estimators of 0 or less. Nothing else is
    // checked here; the other values take effect in BuildForest.
    RandomForestClassifier(std::int32_t n_estimators, const TreeParams& params, std::int32_t n_threads,
                           std::int32_t max_samples);

    // Grows n_estimators trees on n_threads worker threads. Every check that
    // can fail is made before the pool starts, and the new trees replace the
    // old ones only once all of them have grown: after any failure the forest
    // is exactly as it was before the call.
    void BuildForest(FeatureMatrix samples, LabelVector labels);

    // Soft voting: the class with the largest average leaf fraction over the
    // trees, the lowest class among equal averages.
    LabelVector predict_classes(const FeatureMatrix& rows) const;

    std::int32_t n_estimators;
    FeatureMatrix samples;
    LabelVector labels;
    TreeParams params;
    std::int32_t n_labels = 0;
    std::int32_t max_samples;  // 0 or less: as many as the training rows
    std::int32_t n_threads;
    bool is_built = false;
    std::int32_t n_train_samples = 0;
    std::vector<DecisionTreeClassifier> trees;
};

// The seed of tree t's own feature-shuffle generator.
std::uint32_t TreeGrowthSeed(std::int32_t tree_index);

}  // namespace quelm
