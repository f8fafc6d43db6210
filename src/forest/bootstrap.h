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

// The generator's state at tree `tree_index` as bytes that name what they
// belong to, so a state is never used for another seed, row count, sample
// size or tree.
std::string SaveBootstrapState(const Generator& bootstrap, std::uint32_t seed, std::int32_t n_rows,
                               std::int32_t sample_size, std::int32_t tree_index);

// Reads bytes written by SaveBootstrapState. Throws std::invalid_argument
// when they are no such state or belong to other arguments.
Generator LoadBootstrapState(const std::string& bytes, std::uint32_t seed, std::int32_t n_rows,
                             std::int32_t sample_size, std::int32_t tree_index);

}  // namespace quelm
