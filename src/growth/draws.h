#pragma once
// The uniform integer draw and the feature shuffle, defined step by step so
// that a seed gives the same trees with every standard library: library
// distributions and std::shuffle draw differently between versions.
#include <cstdint>
#include <random>
#include <vector>

namespace quelm {

using Generator = std::mt19937;

// Every training starts from this seed: the tree's generator, and the
// forest's bootstrap generator, from which each tree's own seed follows.
constexpr std::uint32_t kTrainingSeed = 42;

// A uniformly distributed integer in [a, b] (a <= b, b - a < 2^32) by
// rejection of the outputs at or above the largest multiple of the range.
std::int64_t UniformIndexDraw(std::int64_t a, std::int64_t b, Generator& g);

// Leaves `g` as `count` calls of UniformIndexDraw(a, b, g) would, without
// computing the draws: only which outputs are rejected matters.
void SkipUniformIndexDraws(std::int64_t a, std::int64_t b, std::int64_t count, Generator& g);

// Permutes `list` in place; pairs of positions share one draw while the
// product of their ranges fits 32 bits (lists of up to 65535 entries).
void ShuffleFeatures(std::vector<std::int32_t>& list, Generator& g);

}  // namespace quelm
