/*
 * Binds the growth of trees and forests to Python, along with reusable arranged columns, bootstrap
 * states and out-of-bag fractions. Both growth calls read their arrays, fill a GrowthArguments and
 * make a plan from it, then meet in Grow, which arranges the columns if none were passed, runs the
 * growth and packs the trees into a ForestModel. The arguments carry plain pointers to the weight
 * and target vectors, so the locals that own them must live until the growth has finished. Python
 * objects are read or copied before the interpreter lock is released.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "estimators/forest_model_ops.h"
#include "forest/columns_arrangement.h"
#include "forest/forest_growth.h"
#include "growth/training_columns.h"
#include "sklearn_bindings/arrays.h"
#include "sklearn_bindings/bindings.h"
#include "sklearn_bindings/polled.h"

namespace py = pybind11;

namespace quelm::sklearn_bindings {

namespace {

// X's columns arranged on n_threads threads while the calling thread polls
// (or, for a few values, arranged here).
std::shared_ptr<TrainingColumns> ArrangePolled(const DenseMatrix& X, std::int32_t n_threads) {
    // The work is measured in matrix cells: 2,000 rows of 50 features count as 100,000. On this
    // short path nothing polls, so a signal is answered only after the constructor returns.
    if (!WorthACancellableThread(X.n_rows * X.n_features)) {
        ReleasedLock release;
        return std::make_shared<TrainingColumns>(X, n_threads);
    }
    // An optional lets the object be constructed inside the block that releases the lock and still
    // live after it.
    std::optional<ColumnsArrangement> arrangement;
    {
        ReleasedLock release;
        arrangement.emplace(X, n_threads);
    }
    // The first callable is empty because arranging has no progress to report; the second collects
    // the finished columns.
    return Polled(arrangement, [] {}, [](ColumnsArrangement& a) { return a.Finish(); });
}

// Arranges X's columns (unless `prepared` holds them already, see Columns
// below) and grows the plan's trees, answering signals and reporting
// progress throughout.
ForestModel Grow(const InputRows& rows, const LabelVector& y, const ForestGrowthPlan& plan, Generator bootstrap,
                 std::int32_t n_threads, const py::object& progress, const std::vector<double>* sample_weight,
                 const std::vector<double>* targets, std::shared_ptr<const TrainingColumns> prepared = nullptr) {
    // Kept for the whole function because the growth receives a reference, not a share of the
    // ownership. Columns passed in from Python thus stay alive even if the caller drops its own
    // object meanwhile. Being declared before the growth, they are also destroyed after it.
    const std::shared_ptr<const TrainingColumns> columns =
        prepared ? std::move(prepared) : ArrangePolled(rows.matrix, n_threads);
    std::optional<ForestGrowth> growth;
    // A null sample_weight means unweighted rows, and null targets mean that the labels in y are
    // used.
    growth.emplace(*columns, y, plan, bootstrap, n_threads, ThreadStarter(), sample_weight, targets);
    ForestModel model;
    model.n_features = static_cast<std::int32_t>(rows.matrix.n_features);
    model.n_classes = plan.n_classes;
    model.growth = plan.Record();
    model.trees = Polled(
        growth,
        [&] {
            // This runs Python code, so it needs the interpreter lock. An exception raised by the
            // callback comes out of this call as a C++ exception.
            if (!progress.is_none()) progress(growth->trees_done());
        },
        [](ForestGrowth& g) { return g.Finish(); });
    return model;
}

// The arguments every growth takes, a lone tree's or a forest's.
GrowthArguments TreeArguments(std::int64_t n_classes, std::int64_t criterion, std::int64_t max_depth,
                              std::int64_t min_samples_split, std::int64_t min_samples_leaf,
                              std::int64_t max_features, std::int64_t seed) {
    // The parameters are all int64, so two of them swapped at a call site would still compile;
    // keep the order the same here and in both callers. Fields not set here keep the defaults of
    // GrowthArguments until the caller fills them.
    GrowthArguments args;
    args.n_classes = n_classes;
    args.criterion = criterion;
    args.max_depth = max_depth;
    args.min_samples_split = min_samples_split;
    args.min_samples_leaf = min_samples_leaf;
    args.max_features = max_features;
    args.seed = seed;
    return args;
}

// y as the growth reads it: a regression's targets when it is a float64
// array, else class labels (int32), the other left empty. The growth's
// checks then refuse a criterion of the other kind. The dtype is compared by
// value: an array unpickled in a worker process has a float64 dtype of its
// own, not numpy's shared instance.
struct TrainingTargets {
    LabelVector labels;
    std::vector<double> targets;
    bool regression = false;

    // The isinstance test must come first: reinterpret_borrow checks nothing, and dtype() reads
    // the object as a numpy array.
    explicit TrainingTargets(py::handle y)
        : regression(py::isinstance<py::array>(y) &&
                     py::reinterpret_borrow<py::array>(y).dtype().equal(py::dtype::of<double>())) {
        if (regression) {
            targets = ReadTargets(y);
        } else {
            labels = ReadLabels(y);
        }
    }
    // The pointer itself tells the kind of growth, not the vector's length: an empty float64 array
    // still gives a non-null pointer. It points into this object, which must outlive its use.
    const std::vector<double>* targets_or_null() const { return regression ? &targets : nullptr; }
};

ForestModel GrowTreeBinding(py::handle X, py::handle y, std::int64_t n_classes, std::int64_t criterion,
                            std::int64_t max_depth, std::int64_t min_samples_split, std::int64_t min_samples_leaf,
                            std::int64_t max_features, std::int64_t seed, py::handle sample_weight,
                            double min_weight_fraction_leaf) {
    // X is read first, then y, then the weights, so when several are bad the error is about the
    // first of them.
    const InputRows rows = ReadRows(X);
    const TrainingTargets targets(y);
    const std::optional<std::vector<double>> weights = ReadWeights(sample_weight);
    GrowthArguments args =
        TreeArguments(n_classes, criterion, max_depth, min_samples_split, min_samples_leaf, max_features, seed);
    args.lone_tree = true;
    // Points at the vector inside the optional, or is null when Python passed None; weights must
    // therefore stay in place until Grow returns.
    args.sample_weight = weights ? &*weights : nullptr;
    args.min_weight_fraction_leaf = min_weight_fraction_leaf;
    args.targets = targets.targets_or_null();
    // Made before Grow arranges the columns, so arguments refused here cost no arranging.
    const ForestGrowthPlan plan = MakeGrowthPlan(args, rows.matrix.n_rows, rows.matrix.n_features, targets.labels);
    // A lone tree uses every row once, so no sampler is positioned and a default Generator fills
    // the place. Arranging and growing are both given one thread, and no progress is reported.
    return Grow(rows, targets.labels, plan, Generator(), 1, py::none(), args.sample_weight, args.targets);
}

ForestModel GrowForestBinding(py::handle X, py::handle y, std::int64_t n_classes, std::int64_t criterion,
                              std::int64_t max_depth, std::int64_t min_samples_split, std::int64_t min_samples_leaf,
                              std::int64_t max_features, std::int64_t n_estimators, bool bootstrap,
                              std::int64_t max_samples, std::int64_t seed, const py::int_& n_threads,
                              std::int64_t tree_begin, std::int64_t tree_end, const py::object& bootstrap_state,
                              const py::object& progress, std::shared_ptr<TrainingColumns> columns,
                              py::handle sample_weight, double min_weight_fraction_leaf, bool balanced_subsample) {
    const InputRows rows = ReadRows(X);
    // A null pointer means that Python passed None, and Grow then arranges X itself. X is needed
    // even with prepared columns: they are checked against it, and the plan takes its row and
    // feature counts from it.
    if (columns) CheckColumnsOf(*columns, rows.matrix);
    const TrainingTargets targets(y);
    const std::optional<std::vector<double>> weights = ReadWeights(sample_weight);
    GrowthArguments args =
        TreeArguments(n_classes, criterion, max_depth, min_samples_split, min_samples_leaf, max_features, seed);
    args.targets = targets.targets_or_null();
    args.n_estimators = n_estimators;
    args.bootstrap = bootstrap;
    args.max_samples = max_samples;
    args.n_threads = SaturatedInt64(n_threads);
    args.tree_begin = tree_begin;
    args.tree_end = tree_end;
    args.sample_weight = weights ? &*weights : nullptr;
    args.min_weight_fraction_leaf = min_weight_fraction_leaf;
    args.balanced_subsample = balanced_subsample;
    const ForestGrowthPlan plan = MakeGrowthPlan(args, rows.matrix.n_rows, rows.matrix.n_features, targets.labels);
    // Checked before the growth starts; otherwise a wrong object would fail only at the first
    // report, after the columns had been arranged.
    if (!progress.is_none() && !PyCallable_Check(progress.ptr())) {
        throw py::type_error("progress must be callable or None.");
    }
    std::optional<std::string> state;
    if (!bootstrap_state.is_none()) {
        // The type is tested explicitly because the cast to std::string would also accept a str
        // and encode it as UTF-8.
        if (!py::isinstance<py::bytes>(bootstrap_state)) throw py::type_error("bootstrap_state must be bytes or None.");
        state = bootstrap_state.cast<std::string>();
    }
    Generator sampler;
    {
        // SamplerAt is given only C++ values, among them the copied state, so the lock can be
        // released. The sampler is declared outside the block to outlive it.
        ReleasedLock release;
        sampler = SamplerAt(plan, static_cast<std::int32_t>(rows.matrix.n_rows), state ? &*state : nullptr,
                            args.sample_weight);
    }
    // The thread count stays 64-bit in the arguments and is narrowed to the 32 bits Grow takes
    // only by way of CheckedThreads. Moving columns hands this call's share of them to Grow.
    return Grow(rows, targets.labels, plan, sampler, CheckedThreads(args.n_threads), progress, args.sample_weight,
                args.targets, std::move(columns));
}

}  // namespace

void BindGrowth(py::module_& m) {
    // X arranged for growth once, for callers that grow several parts of a
    // forest on the same rows (a cluster worker taking shard after shard).
    py::class_<TrainingColumns, std::shared_ptr<TrainingColumns>>(m, "Columns")
        .def(py::init([](py::handle X) {
                 // The view of X ends with this lambda while the returned columns live on, so
                 // TrainingColumns must not keep pointers into X's memory.
                 const InputRows rows = ReadRows(X);
                 return ArrangePolled(rows.matrix, 1);
             }),
             py::arg("X"), "X's rows arranged for growth, for grow_forest's `columns`.")
        .def_property_readonly("n_rows", &TrainingColumns::n_rows)
        .def_property_readonly("n_features", &TrainingColumns::n_features);
    // pybind11 pairs the py::arg entries with the parameters of GrowTreeBinding by position, so
    // both lists must change together; kw_only takes no parameter.
    m.def("grow_tree", &GrowTreeBinding, py::arg("X"), py::arg("y"), py::arg("n_classes"), py::kw_only(),
          py::arg("criterion"), py::arg("max_depth"), py::arg("min_samples_split"), py::arg("min_samples_leaf"),
          py::arg("max_features"), py::arg("seed"), py::arg("sample_weight") = py::none(),
          py::arg("min_weight_fraction_leaf") = 0.0,
          "Grows one tree on every row once, weighted by sample_weight when given; returns a Forest of one tree. "
          "A float64 y holds a regression's targets (criterion 2 and up, n_classes 1), an int32 y class labels.");
    // A forest can be grown in parts: ranges [0, 50) and [50, 100), both with n_estimators of 100,
    // cover 100 trees, and the second can be given the bootstrap state at tree 50. none(true) lets
    // columns be None, which arrives as a null pointer.
    m.def("grow_forest", &GrowForestBinding, py::arg("X"), py::arg("y"), py::arg("n_classes"), py::kw_only(),
          py::arg("criterion"), py::arg("max_depth"), py::arg("min_samples_split"), py::arg("min_samples_leaf"),
          py::arg("max_features"), py::arg("n_estimators"), py::arg("bootstrap"), py::arg("max_samples"),
          py::arg("seed"), py::arg("n_threads"), py::arg("tree_begin") = 0, py::arg("tree_end") = -1,
          py::arg("bootstrap_state") = py::none(), py::arg("progress") = py::none(),
          py::arg("columns").none(true) = py::none(), py::arg("sample_weight") = py::none(),
          py::arg("min_weight_fraction_leaf") = 0.0, py::arg("balanced_subsample") = false,
          "Grows trees [tree_begin, tree_end) of a forest of n_estimators trees; `columns`, "
          "when given, must be Columns(X). With bootstrap, rows are drawn in proportion to sample_weight; "
          "without, every tree weighs its rows by it.");
    m.def(
        "bootstrap_state_at",
        [](std::int64_t seed, std::int64_t n_rows, std::int64_t max_samples, std::int64_t tree_index,
           const py::object& start, std::int64_t start_index, py::handle sample_weight) {
            if (!start.is_none() && !py::isinstance<py::bytes>(start)) throw py::type_error("start must be bytes or None.");
            // Copied out of the bytes object here, since the block below runs without the lock and
            // must not touch Python objects.
            const std::optional<std::string> from =
                start.is_none() ? std::nullopt : std::optional<std::string>(start.cast<std::string>());
            const std::optional<std::vector<double>> weights = ReadWeights(sample_weight);
            std::string state;
            {
                ReleasedLock release;
                // start_index has to name the tree that `start` belongs to: a state taken at tree
                // 50 goes with start_index 50.
                state = BootstrapStateAt(seed, n_rows, max_samples, tree_index, from ? &*from : nullptr,
                                         start_index, weights ? &*weights : nullptr);
            }
            // Built from the string with its length, so zero bytes within the state are kept. It
            // creates a Python object and so waits until the lock is held again.
            return py::bytes(state);
        },
        py::arg("seed"), py::arg("n_rows"), py::arg("max_samples"), py::arg("tree_index"),
        py::arg("start") = py::none(), py::arg("start_index") = 0, py::arg("sample_weight") = py::none(),
        "The bootstrap generator's state at tree_index, for grow_forest's bootstrap_state; from `start`, "
        "the state at tree start_index, when given.");
    m.def(
        "oob_decision",
        [](const ForestModel& forest, py::handle X, const py::int_& n_threads, py::handle sample_weight) {
            const InputRows rows = ReadRows(X);
            const std::int32_t threads = CheckedThreads(SaturatedInt64(n_threads));
            const std::optional<std::vector<double>> weights = ReadWeights(sample_weight);
            std::vector<double> proba;
            std::vector<std::int64_t> n_oob;
            {
                // The lock is released but nothing polls here, so an interrupt is answered only
                // after the whole computation returns.
                ReleasedLock release;
                OobDecision(forest, rows.matrix, threads, proba, n_oob, weights ? &*weights : nullptr);
            }
            const auto n_rows = static_cast<py::ssize_t>(rows.matrix.n_rows);
            // The fractions form one line of n_classes values per row, the counts one value per
            // row. The arrays rely on these shapes, so the vectors must hold exactly that many
            // elements: 200 rows and 3 classes need 600 and 200.
            return py::make_tuple(ToArray(std::move(proba), {n_rows, forest.n_classes}),
                                  ToArray(std::move(n_oob), {n_rows}));
        },
        py::arg("forest"), py::arg("X"), py::arg("n_threads") = 1, py::arg("sample_weight") = py::none(),
        "Out-of-bag class fractions and counts of a bootstrap forest grown on X's rows, its samples redrawn from "
        "the forest's own seed and sample size.");
}

}  // namespace quelm::sklearn_bindings
