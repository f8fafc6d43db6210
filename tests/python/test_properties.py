"""Property tests: no input a caller can pass crashes the interpreter, hangs,
or leaves a malformed tree behind.

Every batch of hypothesis examples runs in a child interpreter (this file run
as a script), so that a crash or a hang shows up as a failed test carrying the
child's stderr and the example that was running, instead of taking pytest down
with it. Each example checks its outcome against an oracle written in plain
Python: which error the input must raise, or, for a successful training, the
structure of the tree and the leaf that every row must reach.
"""
import gc
import math
import os
import subprocess
import sys
import tempfile
from collections import Counter, namedtuple

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import quelm

DTC = quelm.DecisionTreeClassifier
RFC = quelm.RandomForestClassifier
IM = quelm.ImpurityMeasure
MFM = quelm.MaxFeaturesMethod

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1
DOUBLE_MAX = sys.float_info.max

# The fixed messages of the native core, keyed by the fault that raises them.
MSG = {
    "empty": "The training samples must hold at least one row.",
    "fewer": "Fewer class labels than training rows were given.",
    "short_training_row": "A training row is shorter than the first row.",
    "label_too_large": "Class label too large: the largest label + 1 must fit a 32-bit int.",
    "negative": "Negative class label given. The labels must be given by 0,1, ... n_labels - 1.",
    "threads": "Number of threads n_threads must be greater than 0.",
    "impurity": "Unknown impurity measure.",
    "estimators": "Number of estimators n_estimators must be greater than 0.",
    "tree_not_built": "Decision tree must be built with BuildTree method before predictions can be made.",
    "forest_not_built": "Random forest must be built with BuildForest method before predictions can be made.",
    "print_not_built": "Decision tree must be built before it can be printed.",
    "short_row": "A row has fewer features than the decision tree tests.",
    "stale_view": "This node no longer exists: its tree was replaced by one with fewer nodes.",
}
# What an edited tree may make prediction raise.
BROKEN_TREE_MESSAGES = {
    MSG["short_row"],
    "The decision tree has no nodes.",
    "The child links of the decision tree form a cycle.",
    "A node of the decision tree tests a negative feature index.",
    "A node of the decision tree has a child id outside the tree.",
}

# --------------------------------------------------------------------------
# The parent side: run each batch in a child interpreter.

BATCHES = [
    "hostile_tree_calls",
    "hostile_forest_calls",
    "grown_trees",
    "forests",
    "edited_trees",
    "odd_containers",
    "arrays",
]
BATCH_TIMEOUT = 300  # seconds; every batch takes well under a tenth of this, sanitized too


@pytest.mark.parametrize("batch", BATCHES)
def test_property_batch(batch, tmp_path):
    trace = tmp_path / "example.txt"
    env = dict(os.environ)
    # The child must test the very module this interpreter imported (the
    # sanitizer build, say), whatever the working directory.
    paths = [os.path.dirname(os.path.abspath(quelm.__file__))]
    paths += [os.path.abspath(p) for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
    env["PYTHONPATH"] = os.pathsep.join(paths)
    env["QUELM_EXPECTED_MODULE"] = os.path.abspath(quelm.__file__)
    env["QUELM_PROPERTY_TRACE"] = str(trace)
    command = [sys.executable, os.path.abspath(__file__), batch]
    try:
        proc = subprocess.run(command, cwd=tmp_path, env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                              timeout=BATCH_TIMEOUT)
    except subprocess.TimeoutExpired:
        outcome = f"did not finish within {BATCH_TIMEOUT} s"
        stderr = ""
    else:
        if proc.returncode == 0:
            return
        outcome = f"ended with exit status {proc.returncode}"
        stderr = proc.stderr[-20000:]
    last = trace.read_text() if trace.exists() else "(none)"
    pytest.fail(f"batch {batch} {outcome}; last example:\n{last}\nstderr:\n{stderr}", pytrace=False)


# Instances that Python made with T.__new__(T) alone: their constructor never
# ran, and every use of them, as self or as an argument, must be refused with
# a TypeError instead of reading a native object that does not exist.
UNCONSTRUCTED_USES = [
    "unmade(DTC).predict_classes([[0.0]])",
    "unmade(DTC).build_tree([[0.0], [1.0]], [0, 1])",
    "unmade(DTC).print_tree()",
    "unmade(DTC).tree",
    "setattr(unmade(DTC), 'tree', grown.tree)",
    "unmade(RFC).build_forest([[0.0], [1.0]], [0, 1])",
    "unmade(RFC).predict_classes([[0.0]] * 5)",
    "unmade(quelm.Node).threshold",
    "unmade(quelm.Node).value",
    "setattr(unmade(quelm.Node), 'n_samples', 3)",
    "unmade(quelm.DecisionTree).nodes",
    "setattr(unmade(quelm.DecisionTree), 'nodes', [])",
    "setattr(grown, 'tree', unmade(quelm.DecisionTree))",
    "setattr(grown.tree, 'nodes', [grown.tree.nodes[0], unmade(quelm.Node)])",
    "int(unmade(IM))",
    "hash(unmade(MFM))",
    "DTC(impurity_measure=unmade(IM))",
    "RFC(3, max_features_method=unmade(MFM))",
]
UNCONSTRUCTED_CHILD = """
import sys, quelm
DTC, RFC = quelm.DecisionTreeClassifier, quelm.RandomForestClassifier
IM, MFM = quelm.ImpurityMeasure, quelm.MaxFeaturesMethod
def unmade(cls):
    return cls.__new__(cls)
grown = DTC()
grown.build_tree([[0.0], [1.0]], [0, 1])
before = [(n.threshold, n.value) for n in grown.tree.nodes]
for use in sys.argv[1:]:
    try:
        eval(use)
    except TypeError as exc:
        assert "incompatible" in str(exc), str(exc)
        print("TypeError", use, flush=True)
    else:
        print("accepted", use, flush=True)
assert [(n.threshold, n.value) for n in grown.tree.nodes] == before
"""


def test_instances_made_without_their_constructor_are_refused(tmp_path):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [os.path.dirname(os.path.abspath(quelm.__file__))]
        + [os.path.abspath(p) for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])
    proc = subprocess.run([sys.executable, "-c", UNCONSTRUCTED_CHILD] + UNCONSTRUCTED_USES, cwd=tmp_path,
                          env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, f"exit {proc.returncode}\n{proc.stdout}\n{proc.stderr[-5000:]}"
    assert proc.stdout.splitlines() == [f"TypeError {use}" for use in UNCONSTRUCTED_USES]


# --------------------------------------------------------------------------
# Oracles in plain Python.

NodeRec = namedtuple("NodeRec", "parent_id left_child_id right_child_id is_leaf impurity "
                                "split_feature threshold n_samples value")


def snapshot(tree):
    """The nodes of a tree as plain records, read once through the views."""
    return [NodeRec(n.parent_id, n.left_child_id, n.right_child_id, n.is_leaf, n.impurity,
                    n.split_feature, n.threshold, n.n_samples, n.value) for n in tree.nodes]


def comparable(nodes):
    """Nodes with doubles as their bit patterns, so equal trees compare equal."""
    return [rec._replace(impurity=float.hex(rec.impurity), threshold=float.hex(rec.threshold))
            for rec in nodes]


class BrokenWalk(Exception):
    pass


def walk(nodes, row):
    """The id of the leaf a row reaches: left when the value is at most the
    threshold. Raises BrokenWalk where no leaf can be reached."""
    if not nodes:
        raise BrokenWalk("no nodes")
    node_id, seen = 0, set()
    while not nodes[node_id].is_leaf:
        if node_id in seen:
            raise BrokenWalk("cycle")
        seen.add(node_id)
        node = nodes[node_id]
        if not 0 <= node.split_feature < len(row):
            raise BrokenWalk("feature outside the row")
        x = float(row[node.split_feature])
        node_id = node.left_child_id if node.threshold >= x else node.right_child_id
        if not 0 <= node_id < len(nodes):
            raise BrokenWalk("child outside the tree")
    return node_id


def majority(value):
    return value.index(max(value)) if value else 0


def expected_predictions(nodes, rows):
    """The classes a tree must predict, or None where it must refuse."""
    try:
        return [majority(nodes[walk(nodes, row)].value) for row in rows]
    except BrokenWalk:
        return None


def lengthened(rows, n=43):
    """`rows` repeated to n rows: long lists are predicted by a flattened walk
    of each tree (several rows side by side), short ones row by row, and both
    must agree. 43 = five blocks of eight rows side by side and three more."""
    return [rows[i % len(rows)] for i in range(n)] if rows else []


def gini(counts, n):
    s = 0.0
    for c in counts:
        s = s + float(c * c)
    return 1.0 - s / float(n * n)


def entropy(counts, n):
    s = 0.0
    for c in counts:
        if c > 0:
            p = c / n
            s = s - p * math.log2(p)
    return s


def check_well_formed(nodes, X, y, kw):
    """Structure, counts and parameter limits of a tree grown on X and y."""
    n_labels = max(y) + 1
    n_rows = len(X)
    n_features = len(X[0])
    assert nodes, "a grown tree has a root"
    root = nodes[0]
    assert root.parent_id == -1
    assert root.n_samples == n_rows

    # A depth-first walk along the child links must meet the ids in order
    # 0, 1, 2, ...: pre-order, every node reached once from its parent.
    order, depth, stack = [], {0: 0}, [0]
    while stack:
        i = stack.pop()
        order.append(i)
        assert len(order) <= len(nodes), "the child links revisit a node"
        node = nodes[i]
        if node.is_leaf:
            continue
        left, right = node.left_child_id, node.right_child_id
        assert i < left < len(nodes) and i < right < len(nodes), (i, left, right)
        assert nodes[left].parent_id == i and nodes[right].parent_id == i, i
        assert node.n_samples == nodes[left].n_samples + nodes[right].n_samples, i
        assert 0 <= node.split_feature < n_features, i
        assert not math.isnan(node.threshold), i
        depth[left] = depth[right] = depth[i] + 1
        stack.extend((right, left))
    assert order == list(range(len(nodes))), order

    impurity_fn = gini if int(kw.get("impurity_measure", IM.gini)) == 0 else entropy
    max_depth = kw.get("max_depth", INT32_MAX)
    min_split = kw.get("min_samples_split", 2)
    min_leaf = kw.get("min_samples_leaf", 1)
    min_impurity = float(kw.get("min_impurity_split", 0.0))
    for i, node in enumerate(nodes):
        assert len(node.value) == n_labels, i
        assert min(node.value) >= 0 and sum(node.value) == node.n_samples, i
        assert node.n_samples >= 1, i
        assert math.isclose(node.impurity, impurity_fn(node.value, node.n_samples),
                            rel_tol=1e-12, abs_tol=1e-15), i
        if i > 0:
            assert node.n_samples >= min_leaf, i
        if not node.is_leaf:
            assert depth[i] < max_depth and node.n_samples >= min_split, i
            assert node.n_samples >= 2 * min_leaf, i
            assert not node.impurity <= min_impurity, i

    # Every training row reaches a leaf, and each leaf counts exactly the rows
    # that reach it, label by label.
    reached = {}
    for row, label in zip(X, y):
        leaf = walk(nodes, row)
        reached.setdefault(leaf, Counter())[label] += 1
    for i, node in enumerate(nodes):
        if node.is_leaf:
            counts = reached.get(i, Counter())
            assert node.value == [counts[k] for k in range(n_labels)], i
        else:
            assert i not in reached


def printed(clf):
    """What print_tree writes to the process's standard output."""
    sys.stdout.flush()
    with tempfile.TemporaryFile() as out:
        saved = os.dup(1)
        os.dup2(out.fileno(), 1)
        try:
            clf.print_tree()
        finally:
            os.dup2(saved, 1)
            os.close(saved)
        out.seek(0)
        return out.read().decode()


def check_print(clf, built, n_nodes):
    if built:
        text = printed(clf)
        assert text.count("node id: ") == n_nodes
        assert text.endswith("=============================\n")
    else:
        raises(RuntimeError, MSG["print_not_built"], printed, clf)


def raises(exc_type, messages, fn, *args):
    """Calls fn and requires it to raise exc_type with one of `messages`."""
    if isinstance(messages, str):
        messages = {messages}
    try:
        fn(*args)
    except exc_type as exc:
        assert str(exc) in messages, (str(exc), messages)
        return
    raise AssertionError(f"{fn} did not raise {exc_type.__name__} ({messages})")


def raises_type_error(fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
    except TypeError as exc:
        text = str(exc)
        assert ("incompatible function arguments" in text
                or "incompatible constructor arguments" in text), text
        return
    raise AssertionError(f"{fn} accepted a wrong-typed argument")


# --------------------------------------------------------------------------
# Strategies.

FEATURE_VALUES = st.one_of(
    st.integers(-3, 3).map(float),
    st.sampled_from([0.5, -0.0, 1e-8, 1.5e-8, math.nan, math.inf, -math.inf, DOUBLE_MAX,
                     -DOUBLE_MAX, DOUBLE_MAX / 2, 1e308, -1e308, 5e-324, -5e-324]),
    st.floats(allow_nan=True, allow_infinity=True),
    st.integers(-5, 5),  # ints are feature values too
)
BAD_FEATURE_VALUES = st.sampled_from([None, "x", [1.0], b"1"])
SMALL_LABELS = st.integers(0, 3)
ODD_LABELS = st.sampled_from([-1, -7, INT32_MIN, 10**5, INT32_MAX, True])
BAD_LABELS = st.sampled_from([1.0, None, "1", 2**31, INT32_MIN - 1, 2**64])


def is_number(v):
    return isinstance(v, (int, float))


def rows_convert(X):
    return (isinstance(X, (list, tuple)) and
            all(isinstance(r, (list, tuple)) and all(is_number(v) for v in r) for r in X))


def labels_convert(y):
    return (isinstance(y, (list, tuple)) and
            all(isinstance(v, int) and INT32_MIN <= v <= INT32_MAX for v in y))


@st.composite
def hostile_rows(draw, n_rows=None, n_features=None):
    """Rows of mostly one length, some ragged, some empty; rarely of a wrong type."""
    if n_rows is None:
        n_rows = draw(st.integers(0, 10))
    if n_features is None:
        n_features = draw(st.integers(0, 4))
    rows = []
    for _ in range(n_rows):
        length = n_features if draw(st.integers(0, 7)) else draw(st.integers(0, 6))
        row = [draw(FEATURE_VALUES) for _ in range(length)]
        if row and draw(st.integers(0, 40)) == 0:
            row[draw(st.integers(0, len(row) - 1))] = draw(BAD_FEATURE_VALUES)
        rows.append(tuple(row) if draw(st.integers(0, 9)) == 0 else row)
    if draw(st.integers(0, 40)) == 0:
        return draw(st.sampled_from(["ab", b"ab", None, 5, [1.0, 2.0]]))
    return rows


@st.composite
def hostile_labels(draw, n_rows):
    n = max(0, n_rows + (0 if draw(st.integers(0, 5)) else draw(st.integers(-2, 2))))
    labels = []
    for _ in range(n):
        kind = draw(st.integers(0, 60))
        if kind == 0:
            labels.append(draw(BAD_LABELS))
        elif kind <= 3:
            labels.append(draw(ODD_LABELS))
        else:
            labels.append(draw(SMALL_LABELS))
    if draw(st.integers(0, 40)) == 0:
        return draw(st.sampled_from(["ab", None, 3]))
    return labels


INT_EXTREMES = [INT32_MIN, INT32_MIN + 1, -2, -1, 0, 1, 2, 3, 2**30, INT32_MAX - 1, INT32_MAX]
IMPURITIES = [IM.gini, IM.gini, IM.enthropy, IM.enthropy, IM(2), IM(7), IM(2**32 - 1)]
METHODS = [MFM.sqrt_method, MFM.log2_method, MFM.all_method, MFM(3), MFM(7), MFM(2**32 - 1)]
TREE_PARAMS = {
    "impurity_measure": st.sampled_from(IMPURITIES),
    "max_depth": st.one_of(st.integers(-1, 6), st.sampled_from(INT_EXTREMES)),
    "min_samples_split": st.one_of(st.integers(0, 6), st.sampled_from(INT_EXTREMES)),
    "min_samples_leaf": st.one_of(st.integers(-1, 4), st.sampled_from(INT_EXTREMES)),
    "max_features": st.one_of(st.integers(-1, 5), st.sampled_from(INT_EXTREMES + [-7, 50])),
    "max_features_method": st.sampled_from(METHODS),
    "min_impurity_split": st.sampled_from([0.0, -0.0, 0.1, 0.5, 1.0, -1.0, 0, 1, math.nan, math.inf,
                                           -math.inf, DOUBLE_MAX, 5e-324]),
}
FOREST_PARAMS = dict(
    TREE_PARAMS,
    n_estimators=st.one_of(st.integers(1, 5), st.sampled_from([0, -1, INT32_MIN])),
    n_threads=st.integers(-2, 4),
    max_samples=st.one_of(st.integers(-2, 25), st.sampled_from([INT32_MIN])),
)
BAD_INT = [None, 1.5, 2.0, 2**31, INT32_MIN - 1, 2**64, "1", [1]]
BAD_PARAMS = {
    "impurity_measure": [None, 0, 1, "gini", 1.0, MFM.sqrt_method],
    "max_features_method": [None, 0, 2, "all_method", IM.gini],
    "min_impurity_split": [None, "0.5", [0.0]],
}


@st.composite
def constructor_kwargs(draw, params):
    """Some parameters given, the rest left at their defaults; now and then one
    of them of a wrong type or out of range. Returns (kwargs, bad)."""
    kwargs = {name: draw(strategy) for name, strategy in params.items() if draw(st.booleans())}
    bad = draw(st.integers(0, 9)) == 0
    if bad:
        name = draw(st.sampled_from(sorted(params)))
        kwargs[name] = draw(st.sampled_from(BAD_PARAMS.get(name, BAD_INT)))
    return kwargs, bad


def training_faults(X, y, kwargs, forest):
    """The messages of every fault that the training data and parameters hold;
    a training must raise one of them, or succeed when there is none."""
    faults = set()
    if not X:
        faults.add(MSG["empty"])
    if len(y) < len(X):
        faults.add(MSG["fewer"])
    if X and any(len(row) < len(X[0]) for row in X):
        faults.add(MSG["short_training_row"])
    if y and max(y) == INT32_MAX:
        faults.add(MSG["label_too_large"])
    if any(label < 0 for label in y):
        faults.add(MSG["negative"])
    if forest and kwargs.get("n_threads", 1) <= 0:
        faults.add(MSG["threads"])
    if int(kwargs.get("impurity_measure", IM.gini)) not in (0, 1):
        faults.add(MSG["impurity"])
    return faults


def trace(example):
    """Leaves the running example where the parent can show it after a crash."""
    path = os.environ.get("QUELM_PROPERTY_TRACE")
    if path:
        with open(path, "w") as f:
            f.write(repr(example))


def batch_settings(max_examples):
    return settings(max_examples=max_examples, derandomize=True, deadline=None, database=None,
                    print_blob=False, suppress_health_check=list(HealthCheck))


# --------------------------------------------------------------------------
# Batches.


@st.composite
def training_round(draw):
    X = draw(hostile_rows())
    n_rows = len(X) if isinstance(X, (list, tuple)) else 3
    y = draw(hostile_labels(n_rows))
    queries = draw(hostile_rows(n_rows=draw(st.integers(0, 4))))
    return X, y, queries


@batch_settings(max_examples=500)
@given(constructor_kwargs(TREE_PARAMS), st.lists(training_round(), min_size=1, max_size=3))
def hostile_tree_calls(ctor, rounds):
    kwargs, bad = ctor
    trace(("DecisionTreeClassifier", kwargs, rounds))
    if bad:
        raises_type_error(DTC, **kwargs)
        return
    clf = DTC(**kwargs)
    built = False
    nodes = []
    for X, y, queries in rounds:
        before = comparable(snapshot(clf.tree))
        if not (rows_convert(X) and labels_convert(y)):
            raises_type_error(clf.build_tree, X, y)
            assert comparable(snapshot(clf.tree)) == before
        else:
            faults = training_faults(X, y, kwargs, forest=False)
            if faults:
                raises(ValueError, faults, clf.build_tree, X, y)
                # A failed training keeps the earlier tree.
                assert comparable(snapshot(clf.tree)) == before
            else:
                assert clf.build_tree(X, y) is None
                built = True
                nodes = snapshot(clf.tree)
                check_well_formed(nodes, X, y, kwargs)
                # Parameters stay in place, so training again on the same
                # data grows the same tree.
                clf.build_tree(X, y)
                assert comparable(snapshot(clf.tree)) == comparable(nodes)

        if not rows_convert(queries):
            raises_type_error(clf.predict_classes, queries)
        elif not built:
            raises(RuntimeError, MSG["tree_not_built"], clf.predict_classes, queries)
        else:
            for rows in (queries, lengthened(queries)):
                expected = expected_predictions(nodes, rows)
                if expected is None:
                    raises(ValueError, MSG["short_row"], clf.predict_classes, rows)
                else:
                    assert clf.predict_classes(rows) == expected
        check_print(clf, built, len(nodes))


@batch_settings(max_examples=300)
@given(constructor_kwargs(FOREST_PARAMS), st.lists(training_round(), min_size=1, max_size=2))
def hostile_forest_calls(ctor, rounds):
    kwargs, bad = ctor
    trace(("RandomForestClassifier", kwargs, rounds))
    if bad:
        raises_type_error(RFC, **kwargs)
        return
    if kwargs.get("n_estimators", 100) <= 0:
        raises(IndexError, MSG["estimators"], lambda: RFC(**kwargs))
        return
    forest = RFC(**kwargs)
    reference = None  # (rows, predictions) of the last successful training
    n_labels = 0
    for X, y, queries in rounds:
        if not (rows_convert(X) and labels_convert(y)):
            raises_type_error(forest.build_forest, X, y)
        else:
            faults = training_faults(X, y, kwargs, forest=True)
            if faults:
                raises(ValueError, faults, forest.build_forest, X, y)
            else:
                assert forest.build_forest(X, y) is None
                n_labels = max(y) + 1
                predictions = forest.predict_classes(X)
                assert len(predictions) == len(X)
                assert all(0 <= c < n_labels for c in predictions)
                reference = (X, predictions)
        # A failed training leaves the forest as it was.
        if reference is not None:
            assert forest.predict_classes(reference[0]) == reference[1]

        if not rows_convert(queries):
            raises_type_error(forest.predict_classes, queries)
        elif reference is None:
            raises(RuntimeError, MSG["forest_not_built"], forest.predict_classes, queries)
        else:
            n_features = len(reference[0][0])
            try:
                predictions = forest.predict_classes(queries)
            except ValueError as exc:
                assert str(exc) == MSG["short_row"]
                assert any(len(row) < n_features for row in queries)
                raises(ValueError, MSG["short_row"], forest.predict_classes, lengthened(queries))
            else:
                assert len(predictions) == len(queries)
                assert all(0 <= c < n_labels for c in predictions)
                # Long lists take the flattened walk through every tree.
                assert forest.predict_classes(lengthened(queries)) == lengthened(predictions)


LEGAL_TREE_PARAMS = {
    "impurity_measure": st.sampled_from([IM.gini, IM.enthropy]),
    "max_depth": st.one_of(st.integers(-1, 6), st.sampled_from([INT32_MIN, INT32_MAX])),
    "min_samples_split": st.one_of(st.integers(-1, 8), st.sampled_from([INT32_MIN, INT32_MAX])),
    "min_samples_leaf": st.one_of(st.integers(-1, 5), st.sampled_from([INT32_MIN, 2**30, INT32_MAX])),
    "max_features": st.one_of(st.integers(-1, 5), st.sampled_from([INT32_MIN, INT32_MAX])),
    "max_features_method": st.sampled_from(METHODS),
    "min_impurity_split": st.sampled_from([0.0, 0.0, 0.1, 0.3, 0.5, -1.0, -math.inf, math.nan, math.inf]),
}
TRAINING_VALUES = st.one_of(
    st.integers(0, 5).map(float),  # many ties
    st.floats(-10, 10),
    st.sampled_from([math.nan, math.inf, -math.inf, DOUBLE_MAX, -DOUBLE_MAX, 1e308, 5e-324,
                     1.0 + 1e-9, 1.0 + 3e-8]),
)


@st.composite
def training_data(draw, max_rows=40):
    n_rows = draw(st.integers(1, max_rows))
    n_features = draw(st.integers(0, 4))
    X = [[draw(TRAINING_VALUES) for _ in range(n_features)] for _ in range(n_rows)]
    if draw(st.integers(0, 30)) == 0:
        labels = st.sampled_from([0, 10**5])
    else:
        labels = st.integers(0, draw(st.integers(0, 3)))
    y = [draw(labels) for _ in range(n_rows)]
    # Longer rows and more labels than rows are allowed: only the first
    # row's length and the labels of actual rows take part in the growth.
    if draw(st.integers(0, 9)) == 0 and X:
        X[-1] = X[-1] + [draw(TRAINING_VALUES)]
    if draw(st.integers(0, 9)) == 0:
        y = y + [draw(st.integers(0, 3))]
    return X, y


@batch_settings(max_examples=300)
@given(st.fixed_dictionaries({}, optional=LEGAL_TREE_PARAMS), training_data())
def grown_trees(kwargs, data):
    X, y = data
    trace(("grown tree", kwargs, X, y))
    clf = DTC(**kwargs)
    clf.build_tree(X, y)
    nodes = snapshot(clf.tree)
    check_well_formed(nodes, X, y, kwargs)
    # Equal data and parameters give equal trees and predictions, on a fresh
    # classifier and on the same one trained again.
    fresh = DTC(**kwargs)
    fresh.build_tree(X, y)
    assert comparable(snapshot(fresh.tree)) == comparable(nodes)
    clf.build_tree(X, y)
    assert comparable(snapshot(clf.tree)) == comparable(nodes)
    predictions = clf.predict_classes(X)
    assert predictions == fresh.predict_classes(X) == expected_predictions(nodes, X)
    assert clf.predict_classes(lengthened(X, 70)) == lengthened(predictions, 70)
    # A row of a pure leaf is predicted as its own label.
    for row, label, p in zip(X, y, predictions):
        leaf = nodes[walk(nodes, row)]
        if max(leaf.value) == leaf.n_samples:
            assert p == label


@batch_settings(max_examples=150)
@given(st.fixed_dictionaries({"n_estimators": st.integers(1, 6),
                              "max_samples": st.one_of(st.integers(-1, 50), st.just(INT32_MIN))},
                             optional=LEGAL_TREE_PARAMS),
       training_data(max_rows=30), hostile_rows(n_rows=5))
def forests(kwargs, data, queries):
    X, y = data
    trace(("forest", kwargs, X, y, queries))
    n_labels = max(y) + 1
    if not rows_convert(queries) or any(len(row) < len(X[0]) for row in queries):
        queries = X
    results = []
    for n_threads in (1, 2, 1):
        forest = RFC(n_threads=n_threads, **kwargs)
        forest.build_forest(X, y)
        many = lengthened(X + queries, 300)  # two blocks of rows through every tree
        results.append((forest.predict_classes(X), forest.predict_classes(queries),
                        forest.predict_classes(many)))
        if n_threads == 2:  # row by row in short lists, as the long one went
            assert results[-1][2] == [c for i in range(0, len(many), 31)
                                      for c in forest.predict_classes(many[i:i + 31])]
        # The same forest trained again predicts the same.
        forest.build_forest(X, y)
        assert (forest.predict_classes(X), forest.predict_classes(queries),
                forest.predict_classes(many)) == results[-1]
    assert results[0] == results[1] == results[2]
    for predictions in results[0]:
        assert all(0 <= c < n_labels for c in predictions)


# ---- edits of grown trees ----

EDIT_INTS = st.one_of(st.integers(-2, 8), st.sampled_from([INT32_MIN, INT32_MAX, 2**30]))
EDIT_FLOATS = st.sampled_from([0.0, 0.5, 1.0, -1.0, 2.5, math.nan, math.inf, -math.inf, DOUBLE_MAX,
                               -DOUBLE_MAX, 5e-324])
EDIT_VALUES = st.one_of(
    st.lists(st.integers(0, 5), max_size=4),
    st.lists(st.sampled_from([INT32_MIN, -1, 0, INT32_MAX]), max_size=3),
    st.lists(st.integers(0, 3), min_size=500, max_size=500),
)
INT_FIELDS = ["parent_id", "left_child_id", "right_child_id", "split_feature", "n_samples"]
BAD_FIELD_VALUES = {
    "parent_id": [None, 1.5, 2**31], "left_child_id": [None, "0", INT32_MIN - 1],
    "right_child_id": [2.0, [1]], "split_feature": [2**40, None], "n_samples": [2**31, 0.5],
    "impurity": [None, "0.5"], "threshold": ["1", None, [0.5]], "value": [None, "ab", [1.0], [2**31]],
}

EDITS = st.one_of(
    st.tuples(st.just("set"), st.integers(0, 30), st.booleans(), st.sampled_from(INT_FIELDS), EDIT_INTS),
    st.tuples(st.just("set"), st.integers(0, 30), st.booleans(), st.sampled_from(["threshold", "impurity"]),
              EDIT_FLOATS),
    st.tuples(st.just("set"), st.integers(0, 30), st.booleans(), st.just("is_leaf"),
              st.sampled_from([True, False, 0, 1, None])),
    st.tuples(st.just("set"), st.integers(0, 30), st.booleans(), st.just("value"), EDIT_VALUES),
    st.tuples(st.just("bad"), st.integers(0, 30), st.sampled_from(sorted(BAD_FIELD_VALUES)),
              st.integers(0, 3)),
    st.tuples(st.just("nodes"), st.lists(st.integers(0, 30), max_size=12), st.booleans()),
    st.tuples(st.just("tree"), st.sampled_from(["other", "unbuilt", "self"])),
    st.tuples(st.just("rebuild"), st.integers(1, 12)),
)


def make_data(n_rows, n_features=3, seed=0):
    """Deterministic small training data with a few ties."""
    X = [[float((i * 7 + j * 3 + seed) % 5) for j in range(n_features)] for i in range(n_rows)]
    y = [(i * 5 + seed) % 3 for i in range(n_rows)]
    return X, y


@batch_settings(max_examples=300)
@given(st.integers(2, 30), st.lists(EDITS, min_size=1, max_size=8),
       hostile_rows(n_rows=4, n_features=3))
def edited_trees(n_rows, edits, queries):
    trace(("edits", n_rows, edits, queries))
    if not rows_convert(queries):
        queries = [[0.0, 1.0, 2.0], [], [math.nan] * 3]
    X, y = make_data(n_rows)
    clf = DTC()
    clf.build_tree(X, y)
    other = DTC(max_depth=2)
    other.build_tree(*make_data(17, seed=1))
    unbuilt = DTC()
    built = {id(clf): True, id(other): True, id(unbuilt): False}

    tree = clf.tree
    kept_views = tree.nodes  # taken before every edit
    other_views = other.tree.nodes
    for edit in edits:
        current = tree.nodes
        kind = edit[0]
        if kind == "set":
            _, index, use_kept, field, value = edit
            views = kept_views if use_kept else current
            if not views:
                continue
            view_id = index % len(views)
            view = views[view_id]
            if view_id >= len(current):
                raises(IndexError, MSG["stale_view"], setattr, view, field, value)
            else:
                setattr(view, field, value)
                stored = getattr(tree.nodes[view_id], field)
                if field == "is_leaf":
                    value = bool(value)
                assert float.hex(stored) == float.hex(value) if isinstance(value, float) else stored == value
        elif kind == "bad":
            _, index, field, which = edit
            if not current:
                continue
            view = current[index % len(current)]
            old = getattr(view, field)
            bad_values = BAD_FIELD_VALUES[field]
            raises_type_error(setattr, view, field, bad_values[which % len(bad_values)])
            new = getattr(view, field)
            assert new == old or (isinstance(old, float) and math.isnan(old) and math.isnan(new))
        elif kind == "nodes":
            _, picks, from_other = edit
            pool = current + (other_views if from_other else [])
            chosen = [pool[p % len(pool)] for p in picks] if pool else []
            expected = [snapshot_one(v) for v in chosen]
            tree.nodes = chosen
            assert comparable(snapshot(tree)) == comparable(expected)
        elif kind == "tree":
            source = {"other": other, "unbuilt": unbuilt, "self": clf}[edit[1]]
            expected = snapshot(source.tree)
            clf.tree = source.tree
            built[id(clf)] = built[id(source)]
            assert comparable(snapshot(tree)) == comparable(expected)
        elif kind == "rebuild":
            clf.build_tree(*make_data(edit[1], seed=2))
            built[id(clf)] = True

        nodes = snapshot(tree)
        # Prediction either agrees with the walk or refuses; never crashes,
        # never loops.
        if not built[id(clf)]:
            raises(RuntimeError, MSG["tree_not_built"], clf.predict_classes, queries)
        else:
            for rows in (queries, lengthened(queries)):
                expected = expected_predictions(nodes, rows)
                if expected is None:
                    raises(ValueError, BROKEN_TREE_MESSAGES, clf.predict_classes, rows)
                else:
                    assert clf.predict_classes(rows) == expected
        check_print(clf, built[id(clf)], len(nodes))
        check_views(kept_views, nodes)
        check_views(other_views, snapshot(other.tree))

    # Views keep their trees, and so their classifiers, alive.
    nodes = snapshot(tree)
    del clf, other, tree
    gc.collect()
    check_views(kept_views, nodes)


# ---- containers other than lists ----


class ContainerFault(Exception):
    """Raised by a caller's own container; it must reach the caller as it is."""


class Lying:
    """A sequence whose length is wrong, or whose items fail at one index."""

    def __init__(self, items, length, fail_at=None):
        self.items, self.length, self.fail_at = items, length, fail_at

    def __len__(self):
        return self.length

    def __getitem__(self, i):
        if i == self.fail_at:
            raise ContainerFault(i)
        return self.items[i]


def sanitized():
    with open("/proc/self/maps") as maps:
        return "libasan" in maps.read()


def wrap(draw, items, kind):
    """`items` in a container of the given kind."""
    if kind == "tuple":
        return tuple(items)
    if kind == "generator":
        return (item for item in items)
    if kind == "dict":
        return dict(enumerate(items))
    if kind == "set":
        return set(map(repr, items))
    if kind == "lying":
        return Lying(items, max(0, len(items) + draw(st.integers(-2, 2))))
    if kind == "lying_huge":  # would make a conversion that trusts the length reserve an absurd amount
        return Lying(items, 2**40)
    if kind == "failing":
        return Lying(items, len(items), fail_at=draw(st.integers(0, max(0, len(items) - 1))))
    return list(items)


CONTAINERS = ["list", "tuple", "generator", "dict", "set", "lying", "lying_huge", "failing"]
REFUSED = {"dict", "set", "generator"}  # no sequences
FAILING = {"failing"}


@batch_settings(max_examples=200)
@given(st.data(), training_data(max_rows=12), st.sampled_from(CONTAINERS + ["float64", "float32"]),
       st.sampled_from(CONTAINERS), st.sampled_from(CONTAINERS + ["int64"]))
def odd_containers(data, plain, rows_kind, row_kind, labels_kind):
    """Rows and labels in any containers either train the tree that the same
    values in lists give, or fail: TypeError for a container that is no
    sequence, or the container's own error. A sequence that misstates its
    length is read to its end."""
    X, y = plain
    kinds = {rows_kind, labels_kind}
    if rows_kind in ("float64", "float32"):
        try:
            import numpy
        except ImportError:
            return
        if len({len(row) for row in X}) > 1:
            return  # ragged rows make no numeric array
        with numpy.errstate(all="ignore"):
            rows = numpy.array(X, dtype=rows_kind)
        X = rows.tolist()  # the doubles the array holds
    else:
        kinds.add(row_kind)
        rows = wrap(data.draw, [wrap(data.draw, row, row_kind) for row in X], rows_kind)
    if labels_kind == "int64":
        import numpy
        labels = numpy.array(y, dtype=numpy.int64)
    else:
        labels = wrap(data.draw, y, labels_kind)
    trace(("containers", rows_kind, row_kind, labels_kind, X, y))

    reference = DTC()
    reference.build_tree(X, y)
    clf = DTC()
    try:
        clf.build_tree(rows, labels)
    except TypeError:
        assert kinds & REFUSED, kinds
    except (ContainerFault, MemoryError, ValueError) as exc:
        assert kinds & FAILING, (kinds, repr(exc))
        assert clf.tree.nodes == []
    else:
        assert not kinds & (REFUSED | FAILING), kinds
        assert comparable(snapshot(clf.tree)) == comparable(snapshot(reference.tree))
        assert clf.predict_classes(X) == reference.predict_classes(X)


# ---- arrays ----

ROW_DTYPES = ["<f8", ">f8", "<f4", ">f4", "f2", "i1", "u1", "<i2", ">i4", "<i8", "<u8", "?", "O"]
LABEL_DTYPES = ["<i8", ">i8", "i1", "u1", "<i2", "<u2", "<i4", ">u4", "<u8", "<f8", "?", "O"]


def outcome(fn, *args):
    """What a call did: its result, or its exception (TypeError messages name
    the arguments' repr, so only the type is kept)."""
    try:
        return ("returned", fn(*args))
    except TypeError:
        return ("TypeError",)
    except (ValueError, IndexError, RuntimeError, MemoryError) as exc:
        return (type(exc).__name__, str(exc))


@batch_settings(max_examples=250)
@given(st.data(), training_data(max_rows=14), st.sampled_from(ROW_DTYPES), st.sampled_from(LABEL_DTYPES),
       st.sampled_from(["C", "F", "reversed", "strided", "transposed"]))
def arrays(data, plain, row_dtype, label_dtype, layout):
    """Rows and labels given as numpy arrays of any dtype, byte order and
    memory layout train and predict exactly as the same values given as
    lists (array.tolist()), or are refused the same way."""
    try:
        import numpy
    except ImportError:
        return
    X, y = plain
    if len({len(row) for row in X}) > 1:
        X = [row[:len(X[0])] for row in X]
    with numpy.errstate(all="ignore"):
        rows = numpy.array(X, dtype=numpy.float64).astype(row_dtype)
        labels = numpy.array(y).astype(label_dtype)
        if data.draw(st.integers(0, 9)) == 0:
            labels = labels - 3  # negative labels, and wrapped ones in unsigned types
    if layout == "F":
        rows = numpy.asfortranarray(rows)
    elif layout == "reversed":
        rows, labels = rows[::-1, ::-1], labels[::-1]
    elif layout == "strided":
        wide = numpy.zeros((rows.shape[0] * 2, rows.shape[1] * 3), dtype=rows.dtype)
        wide[::2, ::3] = rows
        rows = wide[::2, ::3]
        long = numpy.zeros(labels.shape[0] * 2, dtype=labels.dtype)
        long[::2] = labels
        labels = long[::2]
    elif layout == "transposed":
        rows = numpy.ascontiguousarray(rows.T).T
    trace(("arrays", row_dtype, label_dtype, layout, rows.tolist(), labels.tolist()))

    from_arrays, from_lists = DTC(), DTC()
    got = outcome(from_arrays.build_tree, rows, labels)
    want = outcome(from_lists.build_tree, rows.tolist(), labels.tolist())
    assert got == want, (got, want)
    assert comparable(snapshot(from_arrays.tree)) == comparable(snapshot(from_lists.tree))
    if want[0] == "returned":
        assert outcome(from_arrays.predict_classes, rows) == outcome(from_lists.predict_classes, rows.tolist())
    # A float array trains the forest in place, anything else through lists:
    # refusals included, both must behave as the lists do.
    forest_a, forest_l = RFC(3, n_threads=2), RFC(3, n_threads=2)
    got = outcome(forest_a.build_forest, rows, labels)
    want = outcome(forest_l.build_forest, rows.tolist(), labels.tolist())
    assert got == want, (got, want)
    if want[0] == "returned":
        assert outcome(forest_a.predict_classes, rows) == outcome(forest_l.predict_classes, rows.tolist())


def snapshot_one(view):
    return NodeRec(view.parent_id, view.left_child_id, view.right_child_id, view.is_leaf, view.impurity,
                   view.split_feature, view.threshold, view.n_samples, view.value)


def check_views(views, nodes):
    """A view shows the node now at its id, or raises IndexError once its tree
    has fewer nodes."""
    for view_id, view in enumerate(views):
        if view_id < len(nodes):
            assert comparable([snapshot_one(view)]) == comparable([nodes[view_id]])
        else:
            for field in NodeRec._fields:
                raises(IndexError, MSG["stale_view"], getattr, view, field)


if __name__ == "__main__":
    expected_module = os.environ.get("QUELM_EXPECTED_MODULE")
    if expected_module and os.path.abspath(quelm.__file__) != expected_module:
        sys.exit(f"imported {quelm.__file__}, expected {expected_module}")
    globals()[sys.argv[1]]()
