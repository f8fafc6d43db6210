#pragma once
// The fixed text form of a grown tree, one block of labelled lines per node.
#include <ostream>

#include "tree/decision_tree.h"

namespace quelm {

// Writes every node of `tree` to `out` in id order, flushing after each line
// so the text interleaves correctly with other writers of the same stream.
// Sets no formatting state on the stream. Does not look at `is_built`.
void WriteTree(const DecisionTree& tree, std::ostream& out);

}  // namespace quelm
