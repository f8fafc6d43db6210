#pragma once
// A trained ensemble as it is kept, predicted with and saved: its trees in
// compact form and the shape of the data they were grown on. A single tree
// is an ensemble of one.
#include <cstdint>
#include <vector>

#include "model/tree_record.h"

namespace quelm {

struct ForestModel {
    std::int32_t n_features = 0;  // every row to classify has at least this many values
    std::int32_t n_classes = 0;   // every tree's counts have this many entries per node
    std::vector<TreeRecord> trees;
};

}  // namespace quelm
