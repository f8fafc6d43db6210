#include "prediction/flat_tree.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace quelm {

FlatTree::FlatTree(const TreeRecord& record) {
    const std::size_t n_nodes = record.n_nodes();
    if (record.left_child.size() != n_nodes || record.right_child.size() != n_nodes ||
        record.threshold.size() != n_nodes || record.n_classes < 0 ||
        record.counts.size() != n_nodes * static_cast<std::size_t>(record.n_classes)) {
        well_formed_ = false;
        return;
    }
    std::vector<unsigned char> is_leaf(n_nodes);
    std::vector<std::int32_t> n_samples(n_nodes, 0);  // only the leaves' shape the walk
    for (std::size_t k = 0; k < n_nodes; ++k) {
        is_leaf[k] = IsLeaf(record, k);
        if (is_leaf[k]) n_samples[k] = NodeSamples(record, k);
    }
    Build({n_nodes, is_leaf.data(), record.threshold.data(), record.feature.data(), record.left_child.data(),
           record.right_child.data(), n_samples.data()});
}

void FlatTree::Build(const Source& source) {
    const std::size_t n_nodes = source.n_nodes;
    well_formed_ = n_nodes > 0 && n_nodes <= std::numeric_limits<std::int32_t>::max();
    for (std::size_t id = 0; id < n_nodes && well_formed_; ++id) {
        if (source.is_leaf[id]) continue;
        const auto self = static_cast<std::int64_t>(id);
        const auto size = static_cast<std::int64_t>(n_nodes);
        const std::int64_t left = source.left[id];
        const std::int64_t right = source.right[id];
        well_formed_ = source.feature[id] >= 0 && left > self && left < size && right > self && right < size;
        if (well_formed_) {
            features_needed_ = std::max(features_needed_, static_cast<std::size_t>(source.feature[id]) + 1);
        }
    }
    if (!well_formed_) return;

    // Depth first from the root, each test's children given the next two
    // free positions. Children lie after their parent, so this ends. A node
    // met twice would need two positions, and such a tree is left to the
    // checked walk; without one, every node takes at most one position, so
    // the arrays are sized once and cut to the nodes reached at the end.
    std::vector<unsigned char> placed(n_nodes, 0);
    struct Pending {
        std::int32_t id;
        std::uint32_t position;
        std::uint32_t depth;
    };
    std::vector<Pending> pending = {{0, 0, 0}};
    // The training samples that end at each depth, to choose first_steps_.
    // Unsigned 64 bits: 2^31 leaves of 2^31 samples, tripled, still fit.
    std::vector<std::uint64_t> samples_at_depth;
    std::size_t n_placed = 1;
    auto resize = [this](std::size_t n) {
        threshold_.resize(n);
        value_offset_.resize(n);
        first_child_.resize(n);
        source_id_.resize(n);
    };
    resize(n_nodes);
    while (!pending.empty()) {
        const auto [id, position, depth] = pending.back();
        pending.pop_back();
        const auto k = static_cast<std::size_t>(id);
        if (placed[k] || (!source.is_leaf[k] && n_nodes - n_placed < 2)) {
            well_formed_ = false;  // met twice, now or (more positions than nodes) later
            resize(0);
            return;
        }
        placed[k] = 1;
        source_id_[position] = id;
        if (source.is_leaf[k]) {
            threshold_[position] = std::numeric_limits<double>::quiet_NaN();
            value_offset_[position] = 0;
            // Unsigned wrap-around makes the root leaf's position - 1 + 1 zero.
            first_child_[position] = position - 1u;
            if (samples_at_depth.size() <= depth) samples_at_depth.resize(depth + 1, 0);
            samples_at_depth[depth] += static_cast<std::uint64_t>(std::max<std::int32_t>(source.n_samples[k], 0));
            continue;
        }
        const auto first_child = static_cast<std::uint32_t>(n_placed);
        n_placed += 2;
        threshold_[position] = source.threshold[k];
        value_offset_[position] = static_cast<std::uint32_t>(source.feature[k]) * static_cast<std::uint32_t>(kLanes);
        first_child_[position] = first_child;
        pending.push_back({source.right[k], first_child + 1, depth + 1});
        pending.push_back({source.left[k], first_child, depth + 1});
    }
    resize(n_placed);

    // Two thirds: fewer leave more rows to gather, more leave more steps
    // past shallow leaves (on a fully grown forest three quarters walked as
    // fast, three fifths 2% slower). The second phase's steps are chosen
    // alike among the samples that the first leaves on their way.
    auto two_thirds_from = [&samples_at_depth](std::size_t from) {
        std::uint64_t total = 0;
        for (std::size_t d = from + 1; d < samples_at_depth.size(); ++d) total += samples_at_depth[d];
        std::uint64_t reached = 0;
        std::size_t steps = 0;
        while (from + steps + 1 < samples_at_depth.size() && 3 * reached < 2 * total) {
            ++steps;
            reached += samples_at_depth[from + steps];
        }
        return steps;
    };
    first_steps_ = two_thirds_from(0);
    second_steps_ = two_thirds_from(first_steps_);
}

void FlatTree::Pack(const std::vector<double>* const* rows, std::size_t count, std::size_t n_features,
                    std::vector<double>& packed) {
    Pack(count, n_features, packed, [rows](std::size_t k, std::size_t f) { return (*rows[k])[f]; });
}

namespace {

// The node fields that a step reads.
struct Nodes {
    const double* threshold;
    const std::uint32_t* value_offset;
    const std::uint32_t* first_child;
};

// One step of every lane: at most the threshold goes left, larger values and
// NaN go right, and a leaf's NaN threshold sends every lane back to it.
inline void StepLanes(const Nodes& nodes, const double* values, std::uint32_t* at) {
    for (std::size_t lane = 0; lane < FlatTree::kLanes; ++lane) {
        const std::uint32_t k = at[lane];
        at[lane] = nodes.first_child[k] + static_cast<std::uint32_t>(
                                              !(nodes.threshold[k] >= values[nodes.value_offset[k] + lane]));
    }
}

// The same for lanes that each read their own row (lane j's values start
// at values[j], one value every kLanes). Returns whether any lane moved.
inline bool StepGatheredLanes(const Nodes& nodes, const double* const* values, std::uint32_t* at) {
    bool moved = false;
    for (std::size_t lane = 0; lane < FlatTree::kLanes; ++lane) {
        const std::uint32_t k = at[lane];
        const std::uint32_t next = nodes.first_child[k] + static_cast<std::uint32_t>(
                                                             !(nodes.threshold[k] >= values[lane][nodes.value_offset[k]]));
        moved |= next != k;
        at[lane] = next;
    }
    return moved;
}

}  // namespace

void FlatTree::LeavesOf(const double* packed, std::size_t count, std::size_t n_features,
                         std::int32_t* leaves) const {
    if (first_child_[0] + 1u == 0u) {  // a lone leaf: no walk, and no value to read
        std::fill(leaves, leaves + count, source_id_[0]);
        return;
    }
    const Nodes nodes{threshold_.data(), value_offset_.data(), first_child_.data()};
    const std::size_t group_size = kLanes * n_features;
    // Rows go through in chunks, so that the unfinished rows of a chunk fit
    // in fixed arrays here.
    constexpr std::size_t kChunk = 32 * kLanes;
    std::uint32_t unfinished_row[kChunk];  // counted from the chunk's first row
    std::uint32_t unfinished_at[kChunk];
    for (std::size_t chunk = 0; chunk < count; chunk += kChunk) {
        const std::size_t chunk_end = std::min(count, chunk + kChunk);
        // First phase: first_steps_ steps of every lane, without looking
        // whether any lane still moves; a lane at its leaf stays there.
        std::size_t n_unfinished = 0;
        for (std::size_t first = chunk; first < chunk_end; first += kLanes) {
            const double* values = packed + first / kLanes * group_size;
            std::uint32_t at[kLanes] = {};
            for (std::size_t step = 0; step < first_steps_; ++step) StepLanes(nodes, values, at);
            const std::size_t n_lanes = std::min(kLanes, chunk_end - first);
            // Without a branch, whose outcome is a coin toss: every lane
            // writes its leaf (the second phase overwrites the unfinished
            // ones') and its entry, kept only when it is unfinished.
            for (std::size_t lane = 0; lane < n_lanes; ++lane) {
                const std::uint32_t k = at[lane];
                leaves[first + lane] = source_id_[k];
                unfinished_row[n_unfinished] = static_cast<std::uint32_t>(first - chunk + lane);
                unfinished_at[n_unfinished] = k;
                n_unfinished += static_cast<std::size_t>(first_child_[k] + 1u != k);
            }
        }
        // Then the unfinished rows, gathered kLanes at a time, each lane
        // reading its own row's values (lanes past the last row repeat its
        // walk). The second phase takes second_steps_ steps and keeps the
        // rows still on their way, in place; the third goes on until every
        // lane is at its leaf.
        const double* values[kLanes];
        std::uint32_t at[kLanes];
        auto gather = [&](std::size_t first, std::size_t n_lanes) {
            for (std::size_t lane = 0; lane < kLanes; ++lane) {
                const std::size_t u = first + std::min(lane, n_lanes - 1);
                const std::size_t row = chunk + unfinished_row[u];
                values[lane] = packed + row / kLanes * group_size + row % kLanes;
                at[lane] = unfinished_at[u];
            }
        };
        std::size_t n_left = 0;
        for (std::size_t first = 0; first < n_unfinished; first += kLanes) {
            const std::size_t n_lanes = std::min(kLanes, n_unfinished - first);
            gather(first, n_lanes);
            for (std::size_t step = 0; step < second_steps_; ++step) StepGatheredLanes(nodes, values, at);
            // Entries [first, first + kLanes) are in the lanes now, and
            // n_left never passes first + lane, so nothing unread is overwritten.
            for (std::size_t lane = 0; lane < n_lanes; ++lane) {
                const std::uint32_t k = at[lane];
                const std::uint32_t row = unfinished_row[first + lane];
                leaves[chunk + row] = source_id_[k];
                unfinished_row[n_left] = row;
                unfinished_at[n_left] = k;
                n_left += static_cast<std::size_t>(first_child_[k] + 1u != k);
            }
        }
        for (std::size_t first = 0; first < n_left; first += kLanes) {
            const std::size_t n_lanes = std::min(kLanes, n_left - first);
            gather(first, n_lanes);
            // Two steps for every check that some lane still moves: the check
            // costs as much as a step, and a lane past its leaf loses nothing.
            do {
                StepGatheredLanes(nodes, values, at);
            } while (StepGatheredLanes(nodes, values, at));
            for (std::size_t lane = 0; lane < n_lanes; ++lane) {
                leaves[chunk + unfinished_row[first + lane]] = source_id_[at[lane]];
            }
        }
    }
}

}  // namespace quelm
