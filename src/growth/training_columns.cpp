#include "growth/training_columns.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <limits>
#include <thread>
#include <utility>

#include "tree/worker_threads.h"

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

// The value of a key: SortKey's inverse, except that every NaN comes back
// as the same quiet NaN (no NaN ever becomes a threshold).
double ValueOfKey(std::uint64_t key) {
    if (key == ~std::uint64_t{0}) return std::numeric_limits<double>::quiet_NaN();
    const std::uint64_t bits = (key & 0x8000000000000000ull) ? key & ~0x8000000000000000ull : ~key;
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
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

// Fills the two arrays from value(row, feature), whatever holds the rows, on
// up to n_threads threads (the calling one included) that take the features
// one at a time. Each feature's sort is the same whichever thread does it. A
// thread the system refuses only means fewer threads; a thread's failure
// (memory) is rethrown once every thread has stopped.
template <typename Value>
void ArrangeColumns(std::size_t n_rows, std::size_t n_features, const Value& value, std::int32_t n_threads,
                    std::vector<double>& sorted_values, std::vector<std::int32_t>& ranks) {
    sorted_values.resize(n_rows * n_features);
    ranks.resize(n_rows * n_features);
    std::atomic<std::size_t> next_feature{0};
    auto arrange = [&] {
        std::vector<KeyedRow> keyed(n_rows);
        std::vector<KeyedRow> buffer;
        for (std::size_t f = next_feature++; f < n_features; f = next_feature++) {
            for (std::size_t r = 0; r < n_rows; ++r) keyed[r] = {SortKey(value(r, f)), static_cast<std::int32_t>(r)};
            SortByKey(keyed, buffer);
            double* sorted = &sorted_values[f * n_rows];
            std::int32_t* rank = &ranks[f * n_rows];
            for (std::size_t k = 0; k < n_rows; ++k) {
                const std::int32_t row = keyed[k].second;
                sorted[k] = ValueOfKey(keyed[k].first);  // sequential, where the row's own value is not
                rank[row] = static_cast<std::int32_t>(k);
            }
        }
    };
    const std::size_t n_workers = std::min(static_cast<std::size_t>(std::max(n_threads, 1)), n_features);
    std::vector<std::exception_ptr> failures(std::max<std::size_t>(n_workers, 1));
    // The threads started (and this one) share the features, however many
    // the system allows.
    std::vector<std::thread> helpers =
        StartWorkers(failures.size() - 1, [&arrange, &failures](std::size_t k) {
            try {
                arrange();
            } catch (...) {
                failures[k + 1] = std::current_exception();
            }
        });
    try {
        arrange();
    } catch (...) {
        failures[0] = std::current_exception();
    }
    for (std::thread& helper : helpers) helper.join();
    for (const std::exception_ptr& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
}

}  // namespace

TrainingColumns::TrainingColumns(const FeatureMatrix& X)
    : n_rows_(X.size()), n_features_(X.empty() ? 0 : X.front().size()) {
    ArrangeColumns(
        n_rows_, n_features_, [&X](std::size_t r, std::size_t f) { return X[r][f]; }, 1, sorted_values_, rank_);
}

TrainingColumns::TrainingColumns(const DenseMatrix& X, std::int32_t n_threads)
    : n_rows_(X.n_rows), n_features_(X.n_features) {
    ArrangeColumns(
        n_rows_, n_features_, [&X](std::size_t r, std::size_t f) { return X.at(r, f); }, n_threads,
        sorted_values_, rank_);
}

}  // namespace quelm
