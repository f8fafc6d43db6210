#pragma once
// The fixed text form of a grown tree, one block of labelled lines per node.
#include <ostream>

#include "quelm/decision_tree.h"

namespace quelm {

inline constexpr const char* kWriteTreeFailedMessage = "The decision tree could not be written to the output.";

// Writes every node of `tree` to `out` in id order, flushing after each line
// so the text interleaves correctly with other writers of the same stream.
// Sets no formatting state on the stream. Does not look at `is_built`.
// Clears the stream's error state before writing; throws
// std::ios_base::failure with kWriteTreeFailedMessage when a write fails,
// leaving the state clear for the next writer.
void WriteTree(const DecisionTree& tree, std::ostream& out);

}  // namespace quelm
