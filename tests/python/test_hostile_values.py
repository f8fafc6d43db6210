"""Values that convert only by losing something: numbers that are no integers
where integers are due, unordered containers where sequences are due, and
conversions that raise on their own. Each is refused with TypeError and
changes nothing, or, for an exception that must stop the program, reaches
the caller as itself."""
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

import quelm
from conftest import X4, Y4, grown, snapshot

DTC = quelm.DecisionTreeClassifier
RFC = quelm.RandomForestClassifier
MISMATCH = r"^build_tree\(\): incompatible function arguments"

# Numbers that int() would truncate toward zero: 0.9 and 1.9 would train as
# labels 0 and 1. Integral values of these types are refused as well, as a
# Python float 1.0 is.
NON_INTEGERS = [
    np.float32(1.9), np.float16(1.9), np.longdouble(1.9), np.float64(1.0), np.float32(1.0),
    Decimal("1.9"), Decimal(1), Fraction(19, 10), Fraction(1),
]
LABEL_ARRAYS = [
    np.array([0.9, 1.9, 0.2, 1.2], dtype=np.float32), np.array(Y4, dtype=np.float16),
    np.array(Y4, dtype=np.longdouble), np.array(Y4, dtype=np.float64),
]


@pytest.mark.parametrize("bad", NON_INTEGERS, ids=repr)
def test_non_integer_label_is_refused_and_changes_nothing(tree4, bad):
    before = snapshot(tree4)
    with pytest.raises(TypeError, match=MISMATCH):
        tree4.build_tree(X4 + [[5.0]], Y4 + [bad])
    assert snapshot(tree4) == before


@pytest.mark.parametrize("labels", LABEL_ARRAYS, ids=lambda a: str(a.dtype))
def test_float_label_arrays_are_refused(tree4, labels):
    before = snapshot(tree4)
    with pytest.raises(TypeError, match=MISMATCH):
        tree4.build_tree(X4, labels)
    with pytest.raises(TypeError, match=r"^build_forest\(\): incompatible function arguments"):
        RFC(2).build_forest(X4, labels)
    assert snapshot(tree4) == before


INTEGER_LABELS = [
    np.array(Y4, dtype=np.int8), np.array(Y4, dtype=np.uint64), np.array(Y4, dtype=bool),
    [np.int16(v) for v in Y4], [np.uint32(v) for v in Y4], [np.bool_(v) for v in Y4], [True, False, True, True],
]


@pytest.mark.parametrize("labels", INTEGER_LABELS, ids=lambda a: type(a).__name__ + str(np.asarray(a).dtype))
def test_integral_numpy_labels_stay_accepted(labels):
    as_ints = [int(v) for v in labels]
    assert snapshot(grown(X4, labels)) == snapshot(grown(X4, as_ints))


INT_PARAMETERS = [
    (DTC, "max_depth"), (DTC, "min_samples_split"), (DTC, "min_samples_leaf"), (DTC, "max_features"),
    (RFC, "n_estimators"), (RFC, "max_depth"), (RFC, "n_threads"), (RFC, "max_samples"),
]


@pytest.mark.parametrize("bad", NON_INTEGERS, ids=repr)
@pytest.mark.parametrize("cls, name", INT_PARAMETERS, ids=lambda v: getattr(v, "__name__", v))
def test_non_integer_constructor_argument_is_refused(cls, name, bad):
    with pytest.raises(TypeError, match=r"^__init__\(\): incompatible constructor arguments"):
        cls(**{name: bad})


@pytest.mark.parametrize("value", [np.int64(3), np.uint8(3), np.int32(-1), np.array(3)], ids=repr)
def test_integral_numpy_constructor_arguments_stay_accepted(value):
    X, y = [[float(i)] for i in range(8)], [0, 1, 0, 1, 1, 0, 0, 1]
    assert snapshot(grown(X, y, max_depth=value)) == snapshot(grown(X, y, max_depth=int(value)))
    numpy_forest = RFC(n_estimators=np.int64(3), n_threads=np.int8(2), max_samples=np.uint16(5))
    plain_forest = RFC(n_estimators=3, n_threads=2, max_samples=5)
    numpy_forest.build_forest(X, y)
    plain_forest.build_forest(X, y)
    probe = [[i / 2.0] for i in range(16)]
    assert numpy_forest.predict_classes(probe) == plain_forest.predict_classes(probe)


@pytest.mark.parametrize("field", ["parent_id", "left_child_id", "right_child_id", "split_feature", "n_samples"])
@pytest.mark.parametrize("bad", [np.float32(2.0), Decimal(2), Fraction(5, 2)], ids=repr)
def test_non_integer_node_field_is_refused(tree4, field, bad):
    before = snapshot(tree4)
    with pytest.raises(TypeError, match=r"^\(\): incompatible function arguments"):
        setattr(tree4.tree.nodes[0], field, bad)
    assert snapshot(tree4) == before


@pytest.mark.parametrize("counts", [np.array([1.5, 2.0], dtype=np.float32), [Fraction(1), 2],
                                    [np.float16(1), 2], {1, 2}], ids=repr)
def test_non_integer_counts_are_refused(tree4, counts):
    before = snapshot(tree4)
    with pytest.raises(TypeError, match=r"^\(\): incompatible function arguments"):
        tree4.tree.nodes[0].value = counts
    assert snapshot(tree4) == before


# A set of rows pairs its rows with the labels in an order of its own.
UNORDERED = [
    ("set", lambda items: set(items)),
    ("frozenset", lambda items: frozenset(items)),
    ("dict keys", lambda items: dict.fromkeys(items).keys()),
    ("dict values", lambda items: {i: v for i, v in enumerate(items)}.values()),
    ("dict items", lambda items: dict(enumerate(items)).items()),
    ("generator", lambda items: (item for item in items)),
    ("map", lambda items: map(lambda item: item, items)),
    ("zip", lambda items: zip(items)),
]
ROWS3 = [(1.0, 0.0), (0.0, 1.0), (2.0, 2.0)]
LABELS3 = [0, 1, 2]


@pytest.mark.parametrize("name, make", UNORDERED, ids=[u[0] for u in UNORDERED])
@pytest.mark.parametrize("part", ["rows", "labels", "row", "predicted rows"])
def test_unordered_containers_are_refused(tree4, name, make, part):
    before = snapshot(tree4)
    rows, labels = list(ROWS3), list(LABELS3)
    if part == "rows":
        rows = make(rows)
    elif part == "labels":
        labels = make(labels)
    elif part == "row":
        rows[1] = make(rows[1])
    if part == "predicted rows":
        with pytest.raises(TypeError, match=r"^predict_classes\(\): incompatible function arguments"):
            tree4.predict_classes(make([tuple(row) for row in X4]))
    else:
        with pytest.raises(TypeError, match=MISMATCH):
            tree4.build_tree(rows, labels)
        with pytest.raises(TypeError, match=r"^build_forest\(\): incompatible function arguments"):
            RFC(2).build_forest(rows, labels)
    assert snapshot(tree4) == before


@pytest.mark.parametrize("name, make", UNORDERED[:2] + UNORDERED[5:], ids=lambda v: v if isinstance(v, str) else "")
def test_nodes_from_an_unordered_container_are_refused(tree4, name, make):
    before = snapshot(tree4)
    with pytest.raises(TypeError, match=r"^\(\): incompatible function arguments"):
        tree4.tree.nodes = make(tree4.tree.nodes)
    assert snapshot(tree4) == before


def test_sequences_that_are_not_lists_stay_accepted(tree4):
    reference = snapshot(grown([list(r) for r in ROWS3], LABELS3))
    assert snapshot(grown(tuple(ROWS3), range(3))) == reference
    assert snapshot(grown([memoryview(np.array(r)) for r in ROWS3], memoryview(np.array(LABELS3)))) == reference


def test_two_dimensional_memoryview_is_refused_as_rows(tree4):
    rows = memoryview(np.array(X4))
    assert rows.ndim == 2
    with pytest.raises(TypeError, match=MISMATCH):
        tree4.build_tree(rows, Y4)
    with pytest.raises(TypeError, match=r"^predict_classes\(\): incompatible function arguments"):
        tree4.predict_classes(rows)
    with pytest.raises(TypeError, match=MISMATCH):
        tree4.build_tree(X4, memoryview(np.array([Y4, Y4])))


class Raising:
    """A value whose every conversion raises `exc`."""

    def __init__(self, exc):
        self.exc = exc

    def __index__(self):
        raise self.exc

    def __float__(self):
        raise self.exc


class RaisingSequence:
    """A sequence of `n` zeros whose reading raises `exc`."""

    def __init__(self, exc, n=4):
        self.exc, self.n = exc, n

    def __len__(self):
        return self.n

    def __getitem__(self, i):
        raise self.exc


# Where a value's own conversion runs, and a call that makes it run.
CONVERSIONS = [
    ("label __index__", lambda bad: DTC().build_tree(X4, Y4[:3] + [Raising(bad)])),
    ("feature __float__", lambda bad: DTC().build_tree(X4[:3] + [[Raising(bad)]], Y4)),
    ("rows __getitem__", lambda bad: DTC().build_tree(RaisingSequence(bad), Y4)),
    ("row __getitem__", lambda bad: RFC(2).build_forest(X4[:3] + [RaisingSequence(bad, 1)], Y4)),
    ("labels __getitem__", lambda bad: DTC().build_tree(X4, RaisingSequence(bad))),
    ("predicted row __float__", lambda bad: grown().predict_classes([[Raising(bad)]])),
    ("int argument __index__", lambda bad: DTC(max_depth=Raising(bad))),
    ("float argument __float__", lambda bad: RFC(min_impurity_split=Raising(bad))),
    ("int field __index__", lambda bad: setattr(grown().tree.nodes[0], "n_samples", Raising(bad))),
    ("float field __float__", lambda bad: setattr(grown().tree.nodes[0], "threshold", Raising(bad))),
    ("counts __getitem__", lambda bad: setattr(grown().tree.nodes[0], "value", RaisingSequence(bad))),
]


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit, MemoryError])
@pytest.mark.parametrize("where, call", CONVERSIONS, ids=[c[0] for c in CONVERSIONS])
def test_exception_that_must_stop_the_program_propagates_as_itself(where, call, exc):
    raised = exc("from the caller's own conversion")
    with pytest.raises(exc) as info:
        call(raised)
    assert info.value is raised


@pytest.mark.parametrize("where, call", [c for c in CONVERSIONS if "__getitem__" not in c[0]],
                         ids=[c[0] for c in CONVERSIONS if "__getitem__" not in c[0]])
def test_ordinary_failure_of_a_value_is_an_argument_of_the_wrong_type(where, call):
    with pytest.raises(TypeError, match="incompatible"):
        call(ArithmeticError("no number"))
