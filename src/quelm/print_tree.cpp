#include "quelm/print_tree.h"

#include <cstddef>
#include <ios>

namespace quelm {

namespace {
constexpr const char* kSeparator = "=============================";
}

void WriteTree(const DecisionTree& tree, std::ostream& out) {
    // A write that failed earlier (a closed descriptor, a full disk) leaves
    // the stream's error state set, and a stream in that state writes
    // nothing; this write is tried afresh.
    out.clear();
    for (std::size_t id = 0; id < tree.nodes.size(); ++id) {
        const Node& node = tree.nodes[id];
        out << kSeparator << std::endl;
        out << "node id: " << id << std::endl;
        out << "parent id: " << node.parent_id << std::endl;
        out << "criterion: " << node.impurity << std::endl;
        out << "n_samples: " << node.n_samples << std::endl;
        out << "is leaf: " << node.is_leaf << std::endl;
        out << "is left: " << node.is_left << std::endl;
        if (!node.is_leaf) {
            out << "feature: " << node.split_feature << std::endl;
            out << "threshold: " << node.threshold << std::endl;
            out << "left child id: " << node.left_child_id << std::endl;
            out << "right child id: " << node.right_child_id << std::endl;
        }
        out << "value: [ ";
        for (const std::int32_t count : node.value) out << count << ' ';
        out << ']' << std::endl;
    }
    out << kSeparator << std::endl;
    if (!out) {
        out.clear();
        throw std::ios_base::failure(kWriteTreeFailedMessage);
    }
}

}  // namespace quelm
