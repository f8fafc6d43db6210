"""The reference's table of what bad input gets against the module: every
row is triggered and must raise its exception with its message, and every
trigger here must have its row, so the table cannot go stale."""
import math
import os
import re
from decimal import Decimal
from fractions import Fraction
from pathlib import Path

import numpy as np

import pytest

import quelm

from conftest import outcome_of

DTC = quelm.DecisionTreeClassifier
RFC = quelm.RandomForestClassifier
ERRORS_DOC = Path(__file__).resolve().parents[2] / "docs" / "reference.md"


def sanitized():
    """True against the sanitizer build (scripts/sanitize.sh), whose allocator
    ends the process where `new` would throw std::bad_alloc."""
    with open("/proc/self/maps") as maps:
        return "libasan" in maps.read()


def documented_rows():
    """(exception name, message) of each row of the table. A message ending in
    an ellipsis is the beginning of the text; any other is the whole text."""
    rows = []
    text = ERRORS_DOC.read_text()
    section = text[text.index("## What bad input gets"):]
    section = section[:section.find("\n## ", 1)]
    for line in section.splitlines():
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if len(cells) != 3 or not cells[1].startswith("`"):
            continue
        exception = cells[1].strip("`")
        message = re.match(r"`([^`]*)`", cells[2]).group(1)
        rows.append((exception, message))
    return rows


def built_tree():
    clf = DTC()
    clf.build_tree([[0.0, 0.0], [0.0, 1.0], [0.0, 2.0]], [0, 1, 0])  # tests feature 1 only
    return clf


def edited(edit):
    def trigger():
        clf = built_tree()
        edit(clf.tree)
        clf.predict_classes([[0.5, 0.5]])
    return trigger


def set_node(tree, node_id, **fields):
    node = tree.nodes[node_id]
    for name, value in fields.items():
        setattr(node, name, value)


def stale_view():
    clf = built_tree()
    last = clf.tree.nodes[-1]
    clf.tree.nodes = clf.tree.nodes[:1]
    return last.n_samples


def set_attr(obj, name, value):
    setattr(obj, name, value)


def print_to_full_device():
    """print_tree with standard output's descriptor pointed at /dev/full for the call."""
    clf = built_tree()
    saved, full = os.dup(1), os.open("/dev/full", os.O_WRONLY)
    os.dup2(full, 1)
    try:
        clf.print_tree()
    finally:
        os.dup2(saved, 1)
        os.close(saved)
        os.close(full)


def refused_thread():
    """build_forest in a child process whose address-space limit leaves room
    for about two thread stacks, so the operating system refuses the third
    worker; the child's exception is raised here again, type and text."""
    outcome = outcome_of("""
        import ctypes, resource
        ctypes.CDLL(None).mallopt(-8, 1)  # one malloc arena: a thread costs only its stack
        forest = RandomForestClassifier(8, n_threads=8)
        with open("/proc/self/status") as f:
            size = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
        stack = resource.getrlimit(resource.RLIMIT_STACK)[0]
        resource.setrlimit(resource.RLIMIT_AS, (size + 2 * stack + stack // 2, resource.RLIM_INFINITY))
    """, "forest.build_forest([[float(i)] for i in range(30)], [i % 2 for i in range(30)])")
    name, _, message = outcome.partition(": ")
    raise EXCEPTIONS[name](message)


# Each message of the table with calls that must raise it.
TRIGGERS = {
    "__init__(): incompatible constructor arguments.": [
        lambda: DTC(max_depth=1.5), lambda: DTC(max_features=2**31), lambda: RFC(n_threads=None),
        lambda: DTC(impurity_measure=1), lambda: RFC(0, max_depth=2.5),
        lambda: quelm.ImpurityMeasure(-1), lambda: quelm.MaxFeaturesMethod(2**32),
        lambda: quelm.ImpurityMeasure(1.0),
        lambda: DTC(max_depth=np.float32(1.9)), lambda: RFC(n_threads=Decimal(2)), lambda: DTC(Fraction(1)),
    ],
    "build_tree(): incompatible function arguments.": [
        lambda: DTC().build_tree("ab", [0, 1]), lambda: DTC().build_tree([[0.0], [1.0]], [0.0, 1.0]),
        lambda: DTC().build_tree([[0.0, "x"]], [0]), lambda: DTC().build_tree([[0.0]], [2**31]),
        lambda: DTC().build_tree(X=[[0.0]], y=[0]),
        lambda: DTC().build_tree({(0.0,), (1.0,)}, [0, 1]), lambda: DTC().build_tree([[0.0]], (v for v in [0])),
        lambda: DTC().build_tree([[0.0], [1.0]], np.array([0.9, 1.9], dtype=np.float32)),
        lambda: DTC().build_tree(memoryview(np.zeros((2, 1))), [0, 1]),
    ],
    "(): incompatible function arguments.": [
        lambda: set_node(built_tree().tree, 0, n_samples=2**31),
        lambda: set_node(built_tree().tree, 0, threshold="1"),
        lambda: set_node(built_tree().tree, 0, value=[1.5]),
        lambda: set_attr(built_tree(), "tree", None),
        lambda: set_attr(built_tree().tree, "nodes", [None]),
        lambda: set_node(built_tree().tree, 0, n_samples=np.float32(2.0)),
        lambda: set_attr(built_tree().tree, "nodes", set(built_tree().tree.nodes)),
    ],
    "print_tree(): incompatible function arguments.": [
        lambda: DTC.__new__(DTC).print_tree()],
    "quelm.Node: No constructor defined!": [quelm.Node],
    "Number of estimators n_estimators must be greater than 0.": [
        lambda: RFC(0), lambda: RFC(n_estimators=-3)],
    "The training samples must hold at least one row.": [
        lambda: DTC().build_tree([], []), lambda: RFC(2).build_forest([], [0])],
    "Fewer class labels than training rows were given.": [
        lambda: DTC().build_tree([[0.0], [1.0]], [0]), lambda: RFC(2).build_forest([[0.0]], [])],
    "A training row is shorter than the first row.": [
        lambda: DTC().build_tree([[0.0, 1.0], [1.0]], [0, 1]),
        lambda: RFC(2).build_forest([[0.0], []], [0, 1])],
    "Negative class label given. The labels must be given by 0,1, ... n_labels - 1.": [
        lambda: DTC().build_tree([[0.0], [1.0]], [0, -1]),
        lambda: RFC(2).build_forest([[0.0]], [0, -1])],
    "Class label too large: the largest label + 1 must fit a 32-bit int.": [
        lambda: DTC().build_tree([[0.0]], [2**31 - 1]), lambda: RFC(2).build_forest([[0.0]], [2**31 - 1])],
    "Unknown impurity measure.": [
        lambda: DTC(quelm.ImpurityMeasure(7)).build_tree([[0.0], [1.0]], [0, 1]),
        lambda: RFC(2, quelm.ImpurityMeasure(2)).build_forest([[0.0], [1.0]], [0, 1])],
    "Number of threads n_threads must be greater than 0.": [
        lambda: RFC(2, n_threads=0).build_forest([[0.0]], [0]),
        lambda: RFC(2, n_threads=-2).build_forest([[0.0]], [0])],
    "Decision tree must be built with BuildTree method before predictions can be made.": [
        lambda: DTC().predict_classes([]), lambda: DTC().predict_classes([[0.0]])],
    "Random forest must be built with BuildForest method before predictions can be made.": [
        lambda: RFC(2).predict_classes([[0.0]])],
    "Decision tree must be built before it can be printed.": [lambda: DTC().print_tree()],
    "A row has fewer features than the decision tree tests.": [
        lambda: built_tree().predict_classes([[0.0, 1.0], [0.5]]),
        lambda: built_tree().predict_classes([[]])],
    "The decision tree has no nodes.": [edited(lambda t: set_attr(t, "nodes", []))],
    "A node of the decision tree has a child id outside the tree.": [
        edited(lambda t: set_node(t, 0, left_child_id=99, right_child_id=99)),
        edited(lambda t: set_node(t, 0, left_child_id=-1, right_child_id=-1))],
    "The child links of the decision tree form a cycle.": [
        edited(lambda t: set_node(t, 0, left_child_id=0, right_child_id=0)),
        edited(lambda t: [set_node(t, i, is_leaf=False, left_child_id=0, right_child_id=0,
                                   split_feature=0) for i in range(len(t.nodes))])],
    "A node of the decision tree tests a negative feature index.": [
        edited(lambda t: set_node(t, 0, split_feature=-1))],
    "This node no longer exists: its tree was replaced by one with fewer nodes.": [stale_view],
    "The decision tree could not be written to the output.": [print_to_full_device],
    "A worker thread could not be started: the operating system refused to create another thread.": [
        refused_thread],
    "std::bad_alloc": [lambda: RFC(n_estimators=2**31 - 1).build_forest([[0.0]], [0]),
                       lambda: DTC().build_tree([[0.0], [1.0]], [0, 2**31 - 2]),
                       lambda: RFC(10, max_samples=2**31 - 1).build_forest([[0.0], [1.0]], [0, 1])],
}
# Rows whose triggers exhaust memory or the address space.
LIMITED_BY_ALLOCATOR = {"std::bad_alloc",
                        "A worker thread could not be started: the operating system refused to create another thread."}
EXCEPTIONS = {e.__name__: e for e in (TypeError, ValueError, IndexError, RuntimeError, MemoryError, OSError)}
ROWS = documented_rows()


def test_every_row_has_triggers_and_every_trigger_a_row():
    messages = [message.rstrip(" …") for _, message in ROWS]
    assert len(messages) == len(set(messages)), "two rows with one message"
    assert sorted(messages) == sorted(TRIGGERS)


@pytest.mark.parametrize("exception, message", ROWS, ids=[m[:40] for _, m in ROWS])
def test_documented_fault_raises_documented_error(exception, message):
    if message in LIMITED_BY_ALLOCATOR and sanitized():
        pytest.skip("AddressSanitizer's allocator ends the process, or reserves the address space, "
                    "where these calls must fail")
    is_prefix = message.endswith("…")
    message = message.rstrip(" …")
    for trigger in TRIGGERS[message]:
        with pytest.raises(EXCEPTIONS[exception]) as info:
            trigger()
        assert info.type is EXCEPTIONS[exception]
        text = str(info.value)
        assert text.startswith(message) if is_prefix else text == message, text


def test_documented_no_fault_is_no_error():
    # An unknown max_features_method is no fault: no feature is tried.
    clf = DTC(max_features=0, max_features_method=quelm.MaxFeaturesMethod(7))
    clf.build_tree([[0.0], [1.0], [math.nan]], [0, 1, 1])
    assert [n.is_leaf for n in clf.tree.nodes] == [True]
