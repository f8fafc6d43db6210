#include "growth/training_columns.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace quelm {

namespace {

// Maps a double onto an unsigned key whose integer order is the value's
// numeric order, with every NaN mapped above +inf.
std::uint64_t SortKey(double value) {
    if (value != value) return ~std::uint64_t{0};
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return (bits & 0x8000000000000000ull) ? ~bits : bits | 0x8000000000000000ull;
}

using KeyedRow = std::pair<std::uint64_t, std::int32_t>;

// Sorts by key, equal keys in their given order: least-significant-digit
// radix sort in six passes of 11 bits, skipping the passes in which every key
// has the same digit (the sign and exponent bits of similar values).
void SortByKey(std::vector<KeyedRow>& keyed, std::vector<KeyedRow>& buffer) {
    constexpr int kBits = 11;
    constexpr int kPasses = (64 + kBits - 1) / kBits;
    constexpr std::size_t kBuckets = std::size_t{1} << kBits;
    if (keyed.size() < 512) {
        std::stable_sort(keyed.begin(), keyed.end(),
                         [](const KeyedRow& a, const KeyedRow& b) { return a.first < b.first; });
        return;
    }
    std::vector<std::uint32_t> counts(kPasses * kBuckets, 0);
    for (const KeyedRow& entry : keyed) {
        for (int pass = 0; pass < kPasses; ++pass) {
            ++counts[pass * kBuckets + ((entry.first >> (pass * kBits)) & (kBuckets - 1))];
        }
    }
    buffer.resize(keyed.size());
    for (int pass = 0; pass < kPasses; ++pass) {
        std::uint32_t* count = &counts[pass * kBuckets];
        const std::uint64_t digit_of_first = (keyed.front().first >> (pass * kBits)) & (kBuckets - 1);
        if (count[digit_of_first] == keyed.size()) continue;
        std::uint32_t offset = 0;
        for (std::size_t b = 0; b < kBuckets; ++b) {
            const std::uint32_t here = count[b];
            count[b] = offset;
            offset += here;
        }
        for (const KeyedRow& entry : keyed) {
            buffer[count[(entry.first >> (pass * kBits)) & (kBuckets - 1)]++] = entry;
        }
        keyed.swap(buffer);
    }
}

// Fills the three arrays from value(row, feature).
template <typename Value>
void ArrangeColumns(std::size_t n_rows, std::size_t n_features, const Value& value, std::vector<std::int32_t>& order,
                    std::vector<double>& sorted_values, std::vector<std::int32_t>& ranks) {
    order.resize(n_rows * n_features);
    sorted_values.resize(n_rows * n_features);
    ranks.resize(n_rows * n_features);
    std::vector<KeyedRow> keyed(n_rows);
    std::vector<KeyedRow> buffer;
    for (std::size_t f = 0; f < n_features; ++f) {
        for (std::size_t r = 0; r < n_rows; ++r) keyed[r] = {SortKey(value(r, f)), static_cast<std::int32_t>(r)};
        SortByKey(keyed, buffer);
        std::int32_t* out = &order[f * n_rows];
        double* sorted = &sorted_values[f * n_rows];
        std::int32_t* rank = &ranks[f * n_rows];
        for (std::size_t k = 0; k < n_rows; ++k) {
            const std::int32_t row = keyed[k].second;
            out[k] = row;
            sorted[k] = value(static_cast<std::size_t>(row), f);
            rank[row] = static_cast<std::int32_t>(k);
        }
    }
}

}  // namespace

TrainingColumns::TrainingColumns(const FeatureMatrix& X)
    : n_rows_(X.size()), n_features_(X.empty() ? 0 : X.front().size()) {
    ArrangeColumns(
        n_rows_, n_features_, [&X](std::size_t r, std::size_t f) { return X[r][f]; }, order_, sorted_values_, rank_);
}

TrainingColumns::TrainingColumns(const DenseMatrix& X) : n_rows_(X.n_rows), n_features_(X.n_features) {
    ArrangeColumns(
        n_rows_, n_features_, [&X](std::size_t r, std::size_t f) { return X.at(r, f); }, order_, sorted_values_, rank_);
}

}  // namespace quelm
