#pragma once
// The sizes that shape batch prediction, in one place so the tests can derive
// their row counts from them (one row, the switch, a block boundary).
#include <cstddef>

namespace quelm {

// From this many rows on, a tree is flattened and checked once before its
// walks (FlatTree); fewer rows walk with checks at every step, which costs
// less than flattening.
constexpr std::size_t kFlattenFrom = 32;

// Rows are packed and walked this many at a time: a block's values stay in
// cache while every tree walks them, and each tree's nodes and leaf values,
// fetched again for every block, serve enough rows to repay the fetch.
// Blocks are also the unit of work that prediction threads share.
constexpr std::size_t kPredictionBlock = 1024;

}  // namespace quelm
