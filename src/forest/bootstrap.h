#pragma once
// The bootstrap samples of a forest: one generator draws every tree's sample
// in tree order, so tree t's sample depends only on the seed, the row count,
// the sample size and t. A shard of trees can start from the generator's
// state at its first tree instead of redrawing the samples before it.
#include <cstdint>
#include <string>
#include <vector>

#include "growth/draws.h"

namespace quelm {

// The seed of tree t's own feature-shuffle generator in a forest whose
// bootstrap generator is seeded `seed`: seed + 1 + t, wrapping at 2^32. Each
// tree's seed follows from its position alone, so a forest depends neither
// on how its trees are scheduled nor on how they are split into shards.
// Every growth, quelm's forest's and the estimators', takes its trees'
// seeds from here.
std::uint32_t TreeGrowthSeed(std::uint32_t seed, std::int32_t tree_index);

// The forest seed under which a lone tree grown with the feature-shuffle
// seed `tree_seed` is tree 0 of a forest without bootstrap: a lone tree is
// grown, and recorded, as such a forest of one.
std::uint32_t LoneTreeForestSeed(std::uint32_t tree_seed);

// The rows a bootstrap sample is drawn from: every row alike, or each in
// proportion to a weight. Weights that are all whole numbers (summing to at
// most 2^32) draw an integer uniformly below their sum, exactly as the
// unweighted draw does below the row count, and take the row whose stretch
// of the cumulative weights holds it: a row of weight k is drawn as k rows
// of weight 1 in its place would be, and weights all 1 draw the unweighted
// sample. Other weights draw a uniform double in [0, 1) from two outputs of
// the generator, times their sum (added in row order; of the weights scaled
// by 2^-64 where that sum would overflow), and take the row whose stretch
// holds that. A row of weight 0 is never drawn.
class BootstrapRows {
public:
    // Every one of n_rows rows alike.
    explicit BootstrapRows(std::int32_t n_rows);
    // In proportion to `weights`, one per row; throws std::invalid_argument
    // for a weight that is negative or not finite, or weights that are all 0.
    explicit BootstrapRows(const std::vector<double>& weights);

    std::int32_t n_rows() const { return n_rows_; }
    // Fills `sample` with row indices, one draw each.
    void Draw(Generator& bootstrap, std::vector<std::int32_t>& sample) const;
    // Leaves `bootstrap` as `n_draws` draws would.
    void Skip(Generator& bootstrap, std::int64_t n_draws) const;
    // What a generator state's draws depend on besides the seed: the range
    // of the integer draw (the row count, or the whole weights' sum), or 0
    // for the draw of a double.
    std::uint64_t draw_range() const { return range_; }

private:
    std::int32_t n_rows_;
    std::uint64_t range_;
    std::vector<std::uint64_t> whole_ends_;  // whole weights: each row's stretch ends here
    std::vector<double> ends_;               // other weights: the same in doubles
};

// `weights`, or none when there are none or all are 1: weights of 1 are the
// unweighted growth, whose trees keep no class weights.
const std::vector<double>* UnlessAllOnes(const std::vector<double>* weights);

// The rows of n_rows that a bootstrap draws from: in proportion to
// `weights` when given, else alike.
BootstrapRows RowsToDraw(std::int32_t n_rows, const std::vector<double>* weights);

// Draws one tree's sample of `sample_size` row indices below `n_rows`.
void DrawBootstrapSample(Generator& bootstrap, std::int32_t n_rows, std::vector<std::int32_t>& sample);

// The bootstrap generator seeded `seed` after the samples of trees
// [0, tree_index) were drawn from it.
Generator BootstrapGeneratorAt(std::uint32_t seed, std::int32_t n_rows, std::int32_t sample_size,
                               std::int32_t tree_index);

// `bootstrap`, the generator at tree `from_index`, moved on to tree
// `to_index` (from_index <= to_index): the samples in between are skipped.
void AdvanceBootstrapGenerator(Generator& bootstrap, std::int32_t n_rows, std::int32_t sample_size,
                               std::int32_t from_index, std::int32_t to_index);

// The same for a sample drawn from `rows`.
Generator BootstrapGeneratorAt(std::uint32_t seed, const BootstrapRows& rows, std::int32_t sample_size,
                               std::int32_t tree_index);
void AdvanceBootstrapGenerator(Generator& bootstrap, const BootstrapRows& rows, std::int32_t sample_size,
                               std::int32_t from_index, std::int32_t to_index);

// The generator's state at tree `tree_index` as bytes that name what they
// belong to, so a state is never used for another seed, row count (a
// weighted draw's range, BootstrapRows::draw_range), sample size or tree.
std::string SaveBootstrapState(const Generator& bootstrap, std::uint32_t seed, std::uint64_t draw_range,
                               std::int32_t sample_size, std::int32_t tree_index);

// Reads bytes written by SaveBootstrapState. Throws std::invalid_argument
// when they are no such state or belong to other arguments.
Generator LoadBootstrapState(const std::string& bytes, std::uint32_t seed, std::uint64_t draw_range,
                             std::int32_t sample_size, std::int32_t tree_index);

}  // namespace quelm
