/*
 * Refuses input that growth could not handle by throwing, and derives the label count from the
 * largest label. CheckTrainingData chains the row and label checks and then compares row lengths;
 * the other functions work alone on their arguments. No state is shared, and a check that passes
 * simply returns.
 */
#include "growth/training_data.h"

#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>

#include <unistd.h>

namespace quelm {

void CheckTrainingData(const FeatureMatrix& X, const LabelVector& y) {
    // Must come first: X.front() below has no row to read when X is empty.
    CheckHasRows(X.size());
    CheckTrainingLabels(y, X.size());
    const std::size_t n_features = X.front().size();
    for (const auto& row : X) {
        if (row.size() < n_features) {
            throw std::invalid_argument("A training row is shorter than the first row.");
        }
    }
}

void CheckTrainingLabels(const LabelVector& y, std::size_t n_rows) {
    if (y.size() < n_rows) {
        throw std::invalid_argument("Fewer class labels than training rows were given.");
    }
    if (n_rows > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw std::invalid_argument("Too many training rows: at most 2147483647 are supported.");
    }
    // CountLabels adds 1 to the largest label, which would overflow for 2147483647; 2147483646
    // still passes. The empty test keeps the end iterator from being dereferenced.
    if (!y.empty() && *std::max_element(y.begin(), y.end()) == std::numeric_limits<std::int32_t>::max()) {
        throw std::invalid_argument("Class label too large: the largest label + 1 must fit a 32-bit int.");
    }
}

void CheckHasRows(std::size_t n_rows) {
    if (n_rows == 0) {
        throw std::invalid_argument("The training samples must hold at least one row.");
    }
}

void CheckLabelsBelow(const LabelVector& y, std::int32_t n_labels) {
    // With n_labels 3, a largest label of 2 counts as 3 and passes, while 3 counts as 4 and
    // throws.
    if (CountLabels(y) > n_labels) {
        throw std::invalid_argument("A class label is not below the label count given to the growth.");
    }
}

void CheckLabelsNotNegative(const LabelVector& y) {
    for (const std::int32_t label : y) {
        if (label < 0) {
            throw std::invalid_argument(
                "Negative class label given. The labels must be given by 0,1, ... n_labels - 1.");
        }
    }
}

void CheckSampleIndices(const std::vector<std::int32_t>& sample_indices, std::size_t n_rows) {
    for (const std::int32_t index : sample_indices) {
        if (index < 0 || static_cast<std::size_t>(index) >= n_rows) {
            throw std::invalid_argument("A sample index is outside the training rows.");
        }
    }
}

void CheckAllocationFits(std::uint64_t bytes) {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return;  // unknown: leave it to the allocator
    // Dividing avoids the overflow a product of pages and page size could meet. The quotient drops
    // a partial page: with 10 pages of 4096 bytes, 45055 bytes give 10 and pass, 45056 give 11 and
    // throw.
    if (bytes / static_cast<std::uint64_t>(page_size) > static_cast<std::uint64_t>(pages)) throw std::bad_alloc();
}

std::int32_t CountLabels(const LabelVector& y) {
    if (y.empty()) return 0;
    return *std::max_element(y.begin(), y.end()) + 1;
}

}  // namespace quelm
