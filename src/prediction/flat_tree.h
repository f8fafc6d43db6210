#pragma once
// A compact copy of a tree's tests for classifying many rows quickly: 16
// bytes a node in three plain arrays (each indexed by a position with a
// scaled address, no arithmetic) instead of a whole Node with its counts,
// and no checks on the way down (safe only after the structure has been
// checked once).
//
// Rows walk kLanes at a time, one step of every lane after the other, so the
// lanes' chains of dependent loads (node, value, next node) overlap instead
// of waiting for each other. The nodes are laid out with each inner node's
// children side by side, so a step is one comparison added to the left
// child's position; a leaf leads back to itself, so a lane that has reached
// its leaf simply stays there while the other lanes go on.
//
// A group of lanes takes as many steps as its deepest row needs, so a walk
// goes in phases: every group first takes first_steps() steps, at which
// most rows are at their leaves; then the rows still on their way are
// gathered into groups of their own, which take second_steps() steps; and
// the rows still on their way after that are gathered again and go on until
// all are done.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/tree_record.h"

namespace quelm {

class FlatTree {
public:
    // Rows walked together. Eight lanes keep a lane's state in registers and
    // are enough to hide a step's latency behind the other lanes' steps.
    static constexpr std::size_t kLanes = 8;

    // The tests of a tree record, whose leaves have both child ids -1.
    explicit FlatTree(const TreeRecord& record);

    // True when every walk ends at a leaf without leaving the node list:
    // the tree has nodes, every inner node tests a non-negative feature, each
    // child id lies after its parent's id and inside the list (so no walk can
    // repeat a node), and no node is the child of two tests. Every grown tree
    // has this shape; an edited one may not, and is then walked with checks.
    bool well_formed() const { return well_formed_; }
    // How many values a row needs for the unchecked walk: one more than the
    // largest feature any inner node tests.
    std::size_t features_needed() const { return features_needed_; }
    // The steps of a walk's first phase: the depth within which two thirds
    // of the training samples reached their leaves (by their counts), so that
    // few steps are taken past a row's leaf and few rows go on.
    std::size_t first_steps() const { return first_steps_; }
    // The steps of its second phase, chosen alike among the samples deeper
    // than first_steps(); a third phase takes the rows still on their way.
    std::size_t second_steps() const { return second_steps_; }

    // Where value f of row k of a block lies in the packed layout that
    // LeavesOf reads, for rows of n_features values (n_features at least
    // features_needed()): rows grouped kLanes at a time, and within a group
    // the kLanes values of one feature side by side, so a lane reads its
    // values from one small, cached stretch and a node's lanes from one
    // cache line.
    static std::size_t PackedIndex(std::size_t k, std::size_t f, std::size_t n_features) {
        return (k / kLanes) * kLanes * n_features + f * kLanes + k % kLanes;
    }
    // The packed size of `count` rows: whole groups, the last one padded.
    static std::size_t PackedSize(std::size_t count, std::size_t n_features) {
        return (count + kLanes - 1) / kLanes * kLanes * n_features;
    }

    // The leaf ids (ids of the source tree) of `count` rows packed as
    // PackedIndex places them, each row n_features values long. Requires
    // well_formed() and n_features >= features_needed(). The values of the
    // padding lanes of the last group are walked too, so they must be set.
    void LeavesOf(const double* packed, std::size_t count, std::size_t n_features, std::int32_t* leaves) const;

    // Packs `count` rows as LeavesOf reads them, value f of row k being
    // value(k, f), for the first n_features values of each row; padding
    // lanes get zeros. Every source of rows packs through this one loop.
    template <typename Value>
    static void Pack(std::size_t count, std::size_t n_features, std::vector<double>& packed, const Value& value) {
        packed.assign(PackedSize(count, n_features), 0.0);
        for (std::size_t k = 0; k < count; ++k) {
            for (std::size_t f = 0; f < n_features; ++f) packed[PackedIndex(k, f, n_features)] = value(k, f);
        }
    }
    // The same for rows[0 .. count).
    static void Pack(const std::vector<double>* const* rows, std::size_t count, std::size_t n_features,
                     std::vector<double>& packed);

private:
    // A tree's tests as arrays of n_nodes, read in place where the source
    // holds them so. Leaves are marked (nonzero).
    struct Source {
        std::size_t n_nodes;
        const unsigned char* is_leaf;
        const double* threshold;
        const std::int32_t* feature;
        const std::int32_t* left;
        const std::int32_t* right;
        const std::int32_t* n_samples;  // the training samples at each node, to shape the walk
    };
    void Build(const Source& source);

    // Node fields by position.
    std::vector<double> threshold_;           // NaN for a leaf: every value goes to first_child + 1
    std::vector<std::uint32_t> value_offset_;  // feature * kLanes; 0 for a leaf
    std::vector<std::uint32_t> first_child_;   // the left child's position; position - 1 for a leaf
    std::vector<std::int32_t> source_id_;      // the id in the source tree
    bool well_formed_ = true;
    std::size_t features_needed_ = 0;
    std::size_t first_steps_ = 0;   // steps of a walk's first phase (see LeavesOf)
    std::size_t second_steps_ = 0;  // and of its second
};

}  // namespace quelm
