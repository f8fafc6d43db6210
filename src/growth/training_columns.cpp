#include "growth/training_columns.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include "base/growth_cancelled.h"
#include "base/worker_threads.h"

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

// Rows handled between two looks at the stop flags: a slice takes well under
// a millisecond, and the look costs nothing next to it.
constexpr std::size_t kSlice = std::size_t{1} << 14;

// Thrown inside a worker that saw a stop flag; never leaves ArrangeColumns.
struct Stopped {};

// Runs work(begin, end) over [0, n) a slice at a time, with check() before
// each slice.
template <typename Check, typename Work>
void InSlices(std::size_t n, const Check& check, const Work& work) {
    for (std::size_t begin = 0; begin < n; begin += kSlice) {
        check();
        work(begin, std::min(n, begin + kSlice));
    }
}

// Sorts by key, equal keys in their given order: least-significant-digit
// radix sort in six passes of 11 bits, skipping the passes in which every key
// has the same digit (the sign and exponent bits of similar values).
template <typename Check>
void SortByKey(std::vector<KeyedRow>& keyed, std::vector<KeyedRow>& buffer, const Check& check) {
    constexpr int kBits = 11;
    constexpr int kPasses = (64 + kBits - 1) / kBits;
    constexpr std::size_t kBuckets = std::size_t{1} << kBits;
    if (keyed.size() < 512) {
        std::stable_sort(keyed.begin(), keyed.end(),
                         [](const KeyedRow& a, const KeyedRow& b) { return a.first < b.first; });
        return;
    }
    std::vector<std::uint32_t> counts(kPasses * kBuckets, 0);
    InSlices(keyed.size(), check, [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) {
            for (int pass = 0; pass < kPasses; ++pass) {
                ++counts[pass * kBuckets + ((keyed[k].first >> (pass * kBits)) & (kBuckets - 1))];
            }
        }
    });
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
        InSlices(keyed.size(), check, [&](std::size_t begin, std::size_t end) {
            for (std::size_t k = begin; k < end; ++k) {
                buffer[count[(keyed[k].first >> (pass * kBits)) & (kBuckets - 1)]++] = keyed[k];
            }
        });
        keyed.swap(buffer);
    }
}

// Fills the two arrays from value(row, feature), whatever holds the rows, on
// up to n_threads threads (the calling one included) that take the features
// one at a time. Each feature's sort is the same whichever thread does it. A
// thread the system refuses only means fewer threads. Every thread looks at
// `cancel` and at the others' failures between slices of rows, so a raised
// flag or a failure (memory) stops them all within a slice; once every
// thread has stopped, the first failure is rethrown, or GrowthCancelled if
// `cancel` is raised.
template <typename Value>
void ArrangeColumns(std::size_t n_rows, std::size_t n_features, const Value& value, std::int32_t n_threads,
                    const std::atomic<bool>* cancel, double* sorted_values, std::int32_t* ranks) {
    std::atomic<std::size_t> next_feature{0};
    std::atomic<bool> failed{false};
    const auto check = [cancel, &failed] {
        if ((cancel != nullptr && cancel->load(std::memory_order_relaxed)) || failed.load(std::memory_order_relaxed)) {
            throw Stopped();
        }
    };
    auto arrange = [&] {
        std::vector<KeyedRow> keyed(n_rows);
        std::vector<KeyedRow> buffer;
        for (std::size_t f = next_feature++; f < n_features; f = next_feature++) {
            InSlices(n_rows, check, [&](std::size_t begin, std::size_t end) {
                for (std::size_t r = begin; r < end; ++r) keyed[r] = {SortKey(value(r, f)), static_cast<std::int32_t>(r)};
            });
            SortByKey(keyed, buffer, check);
            double* sorted = &sorted_values[f * n_rows];
            std::int32_t* rank = &ranks[f * n_rows];
            InSlices(n_rows, check, [&](std::size_t begin, std::size_t end) {
                for (std::size_t k = begin; k < end; ++k) {
                    const std::int32_t row = keyed[k].second;
                    sorted[k] = ValueOfKey(keyed[k].first);  // sequential, where the row's own value is not
                    rank[row] = static_cast<std::int32_t>(k);
                }
            });
        }
    };
    const std::size_t n_workers = std::min(static_cast<std::size_t>(std::max(n_threads, 1)), n_features);
    std::vector<std::exception_ptr> failures(std::max<std::size_t>(n_workers, 1));
    const auto run = [&arrange, &failures, &failed](std::size_t k) {
        try {
            arrange();
        } catch (const Stopped&) {
        } catch (...) {
            failures[k] = std::current_exception();
            failed = true;
        }
    };
    // The threads started (and this one) share the features, however many
    // the system allows.
    std::vector<std::thread> helpers = StartWorkers(failures.size() - 1, [&run](std::size_t k) { run(k + 1); });
    run(0);
    for (std::thread& helper : helpers) helper.join();
    for (const std::exception_ptr& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
    if (cancel != nullptr && cancel->load()) throw GrowthCancelled();
}

}  // namespace

TrainingColumns::TrainingColumns(const FeatureMatrix& X)
    : n_rows_(X.size()),
      n_features_(X.empty() ? 0 : X.front().size()),
      sorted_values_(new double[n_rows_ * n_features_]),
      rank_(new std::int32_t[n_rows_ * n_features_]) {
    ArrangeColumns(
        n_rows_, n_features_, [&X](std::size_t r, std::size_t f) { return X[r][f]; }, 1, nullptr,
        sorted_values_.get(), rank_.get());
}

TrainingColumns::TrainingColumns(const DenseMatrix& X, std::int32_t n_threads, const std::atomic<bool>* cancel)
    : n_rows_(X.n_rows),
      n_features_(X.n_features),
      sorted_values_(new double[n_rows_ * n_features_]),
      rank_(new std::int32_t[n_rows_ * n_features_]) {
    ArrangeColumns(
        n_rows_, n_features_, [&X](std::size_t r, std::size_t f) { return X.at(r, f); }, n_threads, cancel,
        sorted_values_.get(), rank_.get());
}

}  // namespace quelm
