/*
 * Exposes a trained forest to Python: its properties, predictions, per-tree arrays, pruning,
 * subsets and concatenation. The three prediction calls share one path: view X in place, check the
 * thread count, run the walk through CallPolled with a cancel flag, and move the result into numpy
 * arrays. Python objects are created only while the interpreter lock is held, and the longer C++
 * steps that need no Python object release it. Pruning, subset and concat return a forest and
 * leave their inputs as they were.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "estimators/forest_model_ops.h"
#include "sklearn_bindings/arrays.h"
#include "sklearn_bindings/bindings.h"
#include "sklearn_bindings/polled.h"
#include "sklearn_bindings/released_lock.h"

namespace py = pybind11;

namespace quelm::sklearn_bindings {

namespace {

// Copies into a new int64 vector whatever the stored element type. The array owns that vector, so
// it stays valid after the forest is gone.
template <typename From>
py::array_t<std::int64_t> Int64Array(const NodeArray<From>& values) {
    return ToArray(std::vector<std::int64_t>(values.begin(), values.end()),
                   {static_cast<py::ssize_t>(values.size())});
}

// The work is measured as one walk per row and tree: 1,000 rows through 100 trees count as
// 100,000.
bool LongWalk(const ForestModel& forest, const DenseMatrix& X) {
    return WorthACancellableThread(X.n_rows * forest.trees.size());
}

// The forest is const and keeps its own arrays, so those are copied. The impurities and node
// totals are computed for this call alone and can be moved out without a copy.
py::dict TreeArrays(const ForestModel& forest, std::int64_t t) {
    const TreeRecord& tree = TreeAt(forest, t);
    std::vector<double> impurity = TreeImpurities(forest, t);
    NodeTotals totals = TreeNodeTotals(forest, t);
    const auto n_nodes = static_cast<py::ssize_t>(tree.n_nodes());
    const auto n_classes = static_cast<py::ssize_t>(tree.n_classes);
    py::dict arrays;
    arrays["children_left"] = Int64Array(tree.left_child);
    arrays["children_right"] = Int64Array(tree.right_child);
    arrays["feature"] = Int64Array(tree.feature);
    arrays["threshold"] = ToArray(std::vector<double>(tree.threshold.begin(), tree.threshold.end()), {n_nodes});
    arrays["impurity"] = ToArray(std::move(impurity), {n_nodes});
    arrays["n_node_samples"] = ToArray(std::move(totals.n_node_samples), {n_nodes});
    arrays["weighted_n_node_samples"] = ToArray(std::move(totals.weighted_n_node_samples), {n_nodes});
    // Two-dimensional arrays are laid out node after node: with 3 classes, class 1 of node 4 is
    // element 4 * 3 + 1 = 13.
    arrays["counts"] = ToArray(std::vector<double>(tree.counts.begin(), tree.counts.end()), {n_nodes, n_classes});
    arrays["value"] = ToArray(std::move(totals.value), {n_nodes, n_classes});
    return arrays;
}

}  // namespace

void BindForest(py::module_&, ForestClass& forest) {
    forest.doc() = "A trained forest (a single tree is a forest of one); immutable.";
    forest
        .def_property_readonly("n_features", [](const ForestModel& f) { return f.n_features; })
        .def_property_readonly("n_classes", [](const ForestModel& f) { return f.n_classes; })
        .def_property_readonly("n_trees", [](const ForestModel& f) { return f.trees.size(); })
        .def_property_readonly("criterion",
                               [](const ForestModel& f) { return static_cast<std::uint32_t>(f.growth.criterion); })
        .def_property_readonly("bootstrap", [](const ForestModel& f) { return f.growth.bootstrap; })
        .def_property_readonly("seed", [](const ForestModel& f) { return f.growth.seed; })
        .def_property_readonly("sample_size", [](const ForestModel& f) { return f.growth.sample_size; })
        .def("tree_seed", &ForestTreeSeed, py::arg("t"), "The seed of tree t's feature draws.")
        .def("with_growth", &WithGrowthRecord, py::kw_only(), py::arg("criterion"), py::arg("bootstrap"), py::arg("max_samples"), py::arg("seed"),
            py::arg("lone_tree"),
            "This forest with the growth record that growth with these arguments makes, for a model read from "
            "a file older than format version 5.")
        .def(
            "predict_proba",
            [](const ForestModel& f, py::handle X, const py::int_& n_threads) {
                // Holds X's buffer until the lambda returns, so the memory stays valid while the
                // walk reads it, on whichever thread that runs.
                const InputRows rows = ReadRows(X);
                const std::int32_t threads = CheckedThreads(SaturatedInt64(n_threads));
                // The callable captures locals by reference, so CallPolled must not return or
                // throw while it is still running. The cancel flag is handed down to the walk,
                // which is how a long prediction can be stopped early.
                std::vector<double> proba = CallPolled<std::vector<double>>(
                    LongWalk(f, rows.matrix),
                    [&](const std::atomic<bool>& cancel) { return PredictProba(f, rows.matrix, threads, &cancel); });
                return ToArray(std::move(proba), {static_cast<py::ssize_t>(rows.matrix.n_rows), f.n_classes});
            },
            py::arg("X"), py::arg("n_threads") = 1)
        .def(
            "apply",
            [](const ForestModel& f, py::handle X, const py::int_& n_threads) {
                const InputRows rows = ReadRows(X);
                const std::int32_t threads = CheckedThreads(SaturatedInt64(n_threads));
                const std::vector<std::int32_t> ids = CallPolled<std::vector<std::int32_t>>(
                    LongWalk(f, rows.matrix),
                    [&](const std::atomic<bool>& cancel) { return ApplyForest(f, rows.matrix, threads, &cancel); });
                // The node ids are widened from 32 bits to ssize_t, the width of numpy's index
                // type, so the result can index arrays directly.
                std::vector<py::ssize_t> leaves;
                {
                    // The copy touches only C++ vectors and can be large: 1,000,000 rows and 100
                    // trees make 100 million ids. Other Python threads can run meanwhile.
                    ReleasedLock release;
                    leaves.assign(ids.begin(), ids.end());
                }
                // Stands outside the block because it creates Python objects and needs the lock
                // back. There is one line per row and one column per tree.
                return ToArray(std::move(leaves), {static_cast<py::ssize_t>(rows.matrix.n_rows),
                                                   static_cast<py::ssize_t>(f.trees.size())});
            },
            py::arg("X"), py::arg("n_threads") = 1)
        .def(
            "decision_path",
            [](const ForestModel& f, py::handle X, const py::int_& n_threads) {
                const InputRows rows = ReadRows(X);
                const std::int32_t threads = CheckedThreads(SaturatedInt64(n_threads));
                // In CSR form, row r owns the columns from row_starts[r] up to, but not including,
                // row_starts[r + 1]. With row_starts of 0, 3, 5, row 1 owns columns[3] and
                // columns[4].
                DecisionPaths paths = CallPolled<DecisionPaths>(
                    LongWalk(f, rows.matrix),
                    [&](const std::atomic<bool>& cancel) { return DecisionPathsOf(f, rows.matrix, threads, &cancel); });
                const auto length = [](const std::vector<std::int64_t>& v) { return static_cast<py::ssize_t>(v.size()); };
                const py::ssize_t n_row_starts = length(paths.row_starts);
                const py::ssize_t n_columns = length(paths.columns);
                const py::ssize_t n_tree_starts = length(paths.tree_starts);
                return py::make_tuple(ToArray(std::move(paths.row_starts), {n_row_starts}),
                                      ToArray(std::move(paths.columns), {n_columns}),
                                      ToArray(std::move(paths.tree_starts), {n_tree_starts}));
            },
            py::arg("X"), py::arg("n_threads") = 1,
            "(row_starts, columns, tree_starts): the nodes each row passes through, as CSR index arrays.")
        .def("tree_arrays", &TreeArrays, py::arg("t"))
        .def(
            "pruned",
            [](const ForestModel& f, double ccp_alpha) {
                // The returned forest is built before this object is destroyed and the lock is
                // taken back; pybind11 wraps it in a Python object after that.
                ReleasedLock release;
                return PrunedForest(f, ccp_alpha);
            },
            py::arg("ccp_alpha"), "Every tree pruned at ccp_alpha by minimal cost-complexity pruning.")
        .def(
            "pruning_path",
            [](const ForestModel& f, std::int64_t t) {
                PruningPath path = TreePruningPath(f, t);
                // Read before either vector is moved: the arguments of make_tuple may be evaluated
                // in any order, and a size read after the move could be 0. Both vectors must have
                // this length, since the arrays trust the shape they are given.
                const auto n = static_cast<py::ssize_t>(path.ccp_alphas.size());
                return py::make_tuple(ToArray(std::move(path.ccp_alphas), {n}), ToArray(std::move(path.impurities), {n}));
            },
            py::arg("t"), "(ccp_alphas, impurities): tree t's cost-complexity pruning path.")
        .def(
            "subset", [](const ForestModel& f, std::int64_t begin, std::int64_t end) { return SubsetForest(f, begin, end); },
            py::arg("begin"), py::arg("end"))
        .def_static(
            "concat",
            [](const std::vector<const ForestModel*>& parts) { return ConcatForests(parts); }, py::arg("parts"))
        .def("__eq__",
             [](const ForestModel& a, py::object b) -> py::object {
                 // NotImplemented lets Python try the other operand and then fall back on
                 // identity, so comparing a forest with 3 gives False instead of an error. It is a
                 // shared object, hence the borrowed reference.
                 if (!py::isinstance<ForestModel>(b)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                 return py::bool_(SameForest(a, b.cast<const ForestModel&>()));
             })
        .def("__repr__", [](const ForestModel& f) {
            return "Forest(n_trees=" + std::to_string(f.trees.size()) + ", n_features=" +
                   std::to_string(f.n_features) + ", n_classes=" + std::to_string(f.n_classes) + ")";
        });
    // Equality goes through SameForest, not identity, so an identity hash could give equal forests
    // different hashes. With None, hash(forest) raises TypeError and a forest cannot be a dict
    // key.
    forest.attr("__hash__") = py::none();
}

}  // namespace quelm::sklearn_bindings
