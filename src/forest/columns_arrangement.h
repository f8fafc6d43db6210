#pragma once
// The rows arranged for growth (TrainingColumns) on threads of their own
// while the calling thread waits in slices: arranging millions of rows takes
// seconds, so it is cancellable like the growth.
#include <cstdint>
#include <memory>

#include "base/data.h"
#include "forest/cancellable_call.h"
#include "growth/training_columns.h"

namespace quelm {

class ColumnsArrangement : public CancellableCall<std::shared_ptr<TrainingColumns>> {
public:
    // Arranges X's columns on n_threads >= 1 threads, none of them the
    // calling one; X must outlive the object.
    ColumnsArrangement(const DenseMatrix& X, std::int32_t n_threads, const ThreadStarter& starter = ThreadStarter())
        : CancellableCall(
              [&X, n_threads](const std::atomic<bool>& cancel) {
                  return std::make_shared<TrainingColumns>(X, n_threads, &cancel);
              },
              starter) {}
};

}  // namespace quelm
