// The training columns: each feature's values in ascending order (NaN last)
// and each row's rank in that order, the same however many threads arrange
// them and whatever holds the rows; a raised cancel flag stops the arranging.
// Also the reading of a buffer's rows in place, which both bindings share.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/growth_cancelled.h"
#include "growth/training_columns.h"
#include "test_support.h"

namespace quelm {
namespace {

using testing_support::ColumnBits;
using testing_support::ColumnRanks;
using testing_support::ExpectThrowExactly;
using testing_support::ProcessThreads;
using testing_support::RowMajor;

// NaN is not equal even to itself, so the tests below look for it with std::isnan or compare bits,
// never with ==.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Rows with ties, signed zeros, NaN and infinities, and one feature that is
// constant, so that the radix sort skips passes.
std::vector<double> TrickyRows(std::size_t n_rows, std::size_t n_features, std::uint32_t seed) {
    // A fixed seed makes the rows repeatable within one build. The standard fixes what mt19937
    // yields but not how normal_distribution uses it, so expectations must be worked out from the
    // returned values, never written down as numbers.
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal(0.0, 3.0);
    std::vector<double> values(n_rows * n_features);
    for (std::size_t r = 0; r < n_rows; ++r) {
        for (std::size_t f = 0; f < n_features; ++f) {
            double v = normal(rng);
            // Four of the twelve outcomes replace the normal draw, so in 700 rows a feature gets
            // roughly 58 of each special kind and keeps about two thirds of its plain draws.
            switch (rng() % 12) {
                case 0: v = kNaN; break;
                case 1: v = rng() % 2 == 0 ? kInf : -kInf; break;
                // The two zeros are equal under == but differ in their sign bit, so only a bitwise
                // comparison shows which one was stored where.
                case 2: v = rng() % 2 == 0 ? 0.0 : -0.0; break;
                // With a deviation of 3 the rounded draws fall on a few small integers and so
                // repeat often. A small negative draw such as -0.3 rounds to -0.0, one more source
                // of signed zeros.
                case 3: v = std::round(v); break;  // ties
                default: break;
            }
            // The draws for feature 1 are made and then dropped. With a single feature there is no
            // index 1, so that matrix has no constant column.
            values[r * n_features + f] = f == 1 ? 2.5 : v;
        }
    }
    return values;
}

TEST(RowBuffer, ReadsFloatRowsInPlaceAndNamesWhatElseItIs) {
    const double values[6] = {1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
    const std::ptrdiff_t shape[2] = {2, 3};
    struct Case {
        const char* name;
        const char* format;
        std::ptrdiff_t itemsize;
        int ndim;
        // These strides are in bytes, as a buffer gives them, while the expected row_stride and
        // column_stride below are in elements: 24 and 8 bytes of 8-byte values become 3 and 1.
        std::ptrdiff_t strides[2];
        RowBufferFault fault;
        std::ptrdiff_t row_stride, column_stride;
    };
    // The byte-order rows take the machine to be little-endian: "<d" is accepted and ">d" refused.
    // A stride has to be a whole number of items, so 20 bytes fail for 8-byte values and 6 bytes
    // fail for 4-byte ones. The last two numbers of a refused case are never compared.
    const Case cases[] = {
        {"float64 rows", "d", 8, 2, {24, 8}, RowBufferFault::kNone, 3, 1},
        {"native prefixes", "@d", 8, 2, {24, 8}, RowBufferFault::kNone, 3, 1},
        {"little-endian", "<d", 8, 2, {24, 8}, RowBufferFault::kNone, 3, 1},
        {"standard size", "=f", 4, 2, {12, 4}, RowBufferFault::kNone, 3, 1},
        {"column-major", "d", 8, 2, {8, 16}, RowBufferFault::kNone, 1, 2},
        {"negative strides", "d", 8, 2, {-24, -8}, RowBufferFault::kNone, -3, -1},
        {"big-endian", ">d", 8, 2, {24, 8}, RowBufferFault::kNotFloatRows, 0, 0},
        {"int64", "q", 8, 2, {24, 8}, RowBufferFault::kNotFloatRows, 0, 0},
        {"float16", "e", 2, 2, {6, 2}, RowBufferFault::kNotFloatRows, 0, 0},
        {"'d' of another size", "d", 4, 2, {12, 4}, RowBufferFault::kNotFloatRows, 0, 0},
        {"two codes", "dd", 16, 2, {48, 16}, RowBufferFault::kNotFloatRows, 0, 0},
        {"no format (bytes)", nullptr, 1, 2, {3, 1}, RowBufferFault::kNotFloatRows, 0, 0},
        {"one dimension", "d", 8, 1, {8, 8}, RowBufferFault::kNotFloatRows, 0, 0},
        {"three dimensions", "d", 8, 3, {24, 8}, RowBufferFault::kNotFloatRows, 0, 0},
        {"partial row stride", "d", 8, 2, {20, 8}, RowBufferFault::kPartialStrides, 0, 0},
        {"partial column stride", "f", 4, 2, {12, 6}, RowBufferFault::kPartialStrides, 0, 0},
    };
    for (const Case& c : cases) {
        DenseMatrix matrix;
        matrix.n_rows = 77;  // left as it is on a fault
        EXPECT_EQ(ReadRowBuffer(values, c.format, c.itemsize, c.ndim, shape, c.strides, &matrix), c.fault) << c.name;
        if (c.fault != RowBufferFault::kNone) {
            // The shape has 2 rows, so a 77 still in place shows that the refused call did not
            // write the row count.
            EXPECT_EQ(matrix.n_rows, 77u) << c.name;
            continue;
        }
        // Equal addresses show that the rows are used in place. Only the description is checked in
        // this loop; no element is read, which matters because the negative strides would lead to
        // before the start of `values`.
        EXPECT_EQ(matrix.data, static_cast<const void*>(values)) << c.name;
        EXPECT_EQ(matrix.is_float32, c.itemsize == 4) << c.name;
        EXPECT_EQ(matrix.n_rows, 2u) << c.name;
        EXPECT_EQ(matrix.n_features, 3u) << c.name;
        EXPECT_EQ(matrix.row_stride, c.row_stride) << c.name;
        EXPECT_EQ(matrix.column_stride, c.column_stride) << c.name;
    }
    // No shape or strides (a buffer asked for without them) is no rows either.
    DenseMatrix matrix;
    const std::ptrdiff_t strides[2] = {24, 8};
    EXPECT_EQ(ReadRowBuffer(values, "d", 8, 2, nullptr, strides, &matrix), RowBufferFault::kNotFloatRows);
    EXPECT_EQ(ReadRowBuffer(values, "d", 8, 2, shape, nullptr, &matrix), RowBufferFault::kNotFloatRows);
    // Read through the matrix, the values are where the strides say.
    const float narrow[6] = {1.5f, 2.5f, 3.5f, 4.5f, 5.5f, 6.5f};
    // Here a row step is 4 bytes and a column step 8, so at(1, 2) lies 4 + 16 = 20 bytes in, at
    // element 5, which is 6.5. The values are exact in float, so they can be compared with double
    // literals.
    const std::ptrdiff_t by_column[2] = {4, 8};
    ASSERT_EQ(ReadRowBuffer(narrow, "f", 4, 2, shape, by_column, &matrix), RowBufferFault::kNone);
    EXPECT_EQ(matrix.at(1, 2), 6.5);
    EXPECT_EQ(matrix.at(0, 1), 3.5);
    EXPECT_EQ(matrix.at(1, 0), 2.5);
}

TEST(RowBuffer, FormatCodesAreReadInThisMachinesOrder) {
    // '\0' is the answer for a format that is not one plain code in native order, such as a repeat
    // count or a struct. A null format reads as 'B', unsigned bytes.
    const std::pair<const char*, char> cases[] = {{"d", 'd'}, {"@i", 'i'}, {"=q", 'q'}, {"<f", 'f'}, {nullptr, 'B'},
                                                  {">d", '\0'}, {"", '\0'}, {"@", '\0'}, {"2d", '\0'}, {"T{d}", '\0'}};
    for (const auto& [format, code] : cases) {
        // The message swaps in a word for the null format, since a null character pointer must not
        // be streamed.
        EXPECT_EQ(NativeFormatCode(format), code) << (format == nullptr ? "null" : format);
    }
}

TEST(TrainingColumns, SortedValuesAndRanksAgree) {
    const std::size_t n_rows = 700, n_features = 5;
    const std::vector<double> values = TrickyRows(n_rows, n_features, 11);
    const TrainingColumns columns(RowMajor(values, n_rows, n_features), 3);
    for (std::size_t f = 0; f < n_features; ++f) {
        const double* sorted = columns.sorted_values(f);
        const std::int32_t* rank = columns.rank(f);
        // Marks the positions already given out. n_rows ranks, all in range and none repeated,
        // must be a permutation of the positions.
        std::vector<char> taken(n_rows, 0);
        for (std::size_t r = 0; r < n_rows; ++r) {
            const auto k = static_cast<std::size_t>(rank[r]);
            // This has to stop the test, since k indexes both `taken` and `sorted` next.
            ASSERT_LT(k, n_rows) << "feature " << f << ", row " << r;
            EXPECT_FALSE(taken[k]) << "feature " << f << ": two rows at position " << k;
            taken[k] = 1;
            const double v = values[r * n_features + f];
            if (std::isnan(v)) {
                EXPECT_TRUE(std::isnan(sorted[k])) << "feature " << f << ", row " << r;
            } else {
                // This comparison takes -0.0 and 0.0 as equal; their order is checked bit for bit
                // in the stable sort test below.
                EXPECT_EQ(sorted[k], v) << "feature " << f << ", row " << r;
            }
        }
        for (std::size_t k = 1; k < n_rows; ++k) {
            // Ascending, every NaN after every number.
            EXPECT_TRUE(std::isnan(sorted[k]) || sorted[k - 1] <= sorted[k]) << "feature " << f << ", position " << k;
        }
    }
}

TEST(TrainingColumns, EveryThreadCountArrangesTheSameColumns) {
    struct Case {
        std::size_t n_rows;
        std::size_t n_features;
    };
    // Fewer features than threads, one feature, and columns long enough for
    // the radix sort (short ones are sorted otherwise).
    const Case cases[] = {{700, 5}, {700, 1}, {40, 9}, {3000, 17}};
    for (const Case& c : cases) {
        const std::vector<double> values = TrickyRows(c.n_rows, c.n_features, static_cast<std::uint32_t>(c.n_rows));
        // The matrix only points into `values`, which must outlive every read through it.
        const DenseMatrix X = RowMajor(values, c.n_rows, c.n_features);
        FeatureMatrix rows(c.n_rows);
        for (std::size_t r = 0; r < c.n_rows; ++r) {
            rows[r].assign(values.begin() + static_cast<std::ptrdiff_t>(r * c.n_features),
                           values.begin() + static_cast<std::ptrdiff_t>((r + 1) * c.n_features));
        }
        // The reference for every thread count below: the same numbers held as separate row
        // vectors instead of one dense array.
        const TrainingColumns from_lists(rows);
        // 64 is more than the features of any case, the widest having 17, so some runs always have
        // more threads than columns to share out.
        for (const std::int32_t threads : {1, 2, 3, 8, 64}) {
            const std::string name = std::to_string(c.n_rows) + " x " + std::to_string(c.n_features) + ", " +
                                     std::to_string(threads) + " threads";
            const TrainingColumns columns(X, threads);
            ASSERT_EQ(columns.n_rows(), c.n_rows) << name;
            ASSERT_EQ(columns.n_features(), c.n_features) << name;
            // Compared as bits because vectors of doubles that hold a NaN would never be equal.
            EXPECT_EQ(ColumnBits(columns), ColumnBits(from_lists)) << name;
            EXPECT_EQ(ColumnRanks(columns), ColumnRanks(from_lists)) << name;
        }
    }
}

// Each feature's rows ordered as a stable sort by value orders them: -0.0
// before 0.0, every NaN last, equal values (and every NaN) in row order.
TEST(TrainingColumns, RanksAreThoseOfAStableSortByValue) {
    // Columns of several slices of rows, so that every step of the sort is
    // cut where the arranging looks at its cancel flag.
    const std::size_t n_rows = 70001, n_features = 3;
    const std::vector<double> values = TrickyRows(n_rows, n_features, 5);
    // Pairs compare by group first: negatives and -0.0 are in group 0, 0.0 and positives in group
    // 1, NaN in group 2. So -3.5, -0.0, 0.0, 2.5 get (0, -3.5), (0, 0.0), (1, 0.0), (1, 2.5),
    // already ascending. All NaNs share one key, which keeps the comparison a valid ordering and
    // leaves them in row order.
    const auto order_key = [](double v) {
        if (std::isnan(v)) return std::make_pair(2, 0.0);
        if (v == 0.0) return std::make_pair(std::signbit(v) ? 0 : 1, 0.0);
        return std::make_pair(v < 0.0 ? 0 : 1, v);
    };
    for (const std::int32_t threads : {1, 2}) {
        const TrainingColumns columns(RowMajor(values, n_rows, n_features), threads);
        for (std::size_t f = 0; f < n_features; ++f) {
            std::vector<std::int32_t> rows(n_rows);
            for (std::size_t r = 0; r < n_rows; ++r) rows[r] = static_cast<std::int32_t>(r);
            std::stable_sort(rows.begin(), rows.end(), [&](std::int32_t a, std::int32_t b) {
                return order_key(values[static_cast<std::size_t>(a) * n_features + f]) <
                       order_key(values[static_cast<std::size_t>(b) * n_features + f]);
            });
            // Mismatches are counted so that a broken sort gives one failure per feature rather
            // than up to 70001.
            std::size_t wrong = 0;
            for (std::size_t k = 0; k < n_rows; ++k) {
                const double v = values[static_cast<std::size_t>(rows[k]) * n_features + f];
                const bool same_value = std::isnan(v) ? std::isnan(columns.sorted_values(f)[k])
                                                      : testing_support::Bits(columns.sorted_values(f)[k]) ==
                                                            testing_support::Bits(v);
                // rows[k] is the row at position k, the inverse of the rank: if `rows` is {2, 0,
                // 1}, then rank[2] is 0, rank[0] is 1 and rank[1] is 2.
                if (columns.rank(f)[rows[k]] != static_cast<std::int32_t>(k) || !same_value) ++wrong;
            }
            EXPECT_EQ(wrong, 0u) << "feature " << f << ", " << threads << " threads";
        }
    }
}

TEST(TrainingColumns, ARaisedCancelFlagStopsTheArrangingAndJoinsEveryThread) {
    struct Case {
        std::size_t n_rows;
        std::size_t n_features;
        std::int32_t threads;
    };
    // Short columns (sorted without the radix passes) and long ones, on one
    // thread and on several.
    const Case cases[] = {{300, 4, 1}, {300, 4, 3}, {50000, 6, 1}, {50000, 6, 4}};
    for (const Case& c : cases) {
        const std::string name = std::to_string(c.n_rows) + " x " + std::to_string(c.n_features) + ", " +
                                 std::to_string(c.threads) + " threads";
        const std::vector<double> values = TrickyRows(c.n_rows, c.n_features, 3);
        const DenseMatrix X = RowMajor(values, c.n_rows, c.n_features);
        // Counted just before the cancelled call, so that a thread it left running would show as a
        // higher count afterwards.
        const std::size_t threads_before = ProcessThreads();
        // The flag is up before the arranging starts, so the outcome does not hang on timing.
        std::atomic<bool> cancel{true};
        ExpectThrowExactly<GrowthCancelled>([&] { TrainingColumns columns(X, c.threads, &cancel); },
                                            "The tree growth was cancelled.", name);
        EXPECT_EQ(ProcessThreads(), threads_before) << name;
        // A lowered flag is no obstacle.
        cancel = false;
        // The same flag object is passed again, now lowered, and the result must match a
        // one-thread arranging that was given no flag.
        const TrainingColumns columns(X, c.threads, &cancel);
        EXPECT_EQ(ColumnBits(columns), ColumnBits(TrainingColumns(X, 1))) << name;
    }
}

}  // namespace
}  // namespace quelm
