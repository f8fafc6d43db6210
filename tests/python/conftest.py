"""Fixtures and helpers shared by the Python tests."""
import csv
import os
import random
import subprocess
import sys
import textwrap

import pytest

import quelm

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
IRIS_CSV = os.path.join(REPO, "examples", "iris.csv")

# Four rows on one feature, two classes: the grown tree is a root that tests
# feature 0 against 2.5 with two pure leaves.
X4 = [[1.0], [2.0], [3.0], [4.0]]
Y4 = [0, 0, 1, 1]

NODE_FIELDS = ("parent_id", "left_child_id", "right_child_id", "is_leaf", "impurity", "split_feature",
               "threshold", "n_samples", "value")


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "exhausts_memory: provokes std::bad_alloc on purpose; skipped against the sanitizer build "
                   "(scripts/sanitize.sh), whose allocator ends the process where new would throw")
    config.addinivalue_line(
        "markers", "stock_setup: runs the set-up on Debian's own python3 in a fresh copy of the project, "
                   "building the module once more (a few minutes); deselect with -m 'not stock_setup'")


def pytest_collection_modifyitems(config, items):
    if os.environ.get("QUELM_SANITIZED") != "1":
        return
    skip = pytest.mark.skip(reason="AddressSanitizer ends the process where new would throw std::bad_alloc")
    for item in items:
        if "exhausts_memory" in item.keywords:
            item.add_marker(skip)


def run_python(code, timeout=120):
    """Runs `code` in a fresh interpreter that imports the same quelm module.

    Anything that could crash, hang or write to the process's own standard
    output runs there, so the test process survives and can read the output.
    """
    env = dict(os.environ)
    module_dir = os.path.dirname(quelm.__file__)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (module_dir, env.get("PYTHONPATH")) if p)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True,
                          timeout=timeout, text=True)


def run_ok(code, timeout=120):
    """run_python for code that must end normally; returns its standard output."""
    proc = run_python(code, timeout)
    assert proc.returncode == 0, f"exit {proc.returncode}\nstdout:\n{proc.stdout}\nstderr:\n{proc.stderr}"
    return proc.stdout


def outcome_of(setup, call):
    """Runs `setup` and then the expression `call` in a fresh interpreter.

    Returns what the call did, as "returned <repr>" or "<ExceptionType>:
    <message>". The process must end normally, so a crash or a hang fails the
    test instead of ending the test run.
    """
    code = (
        "import quelm\n"
        "from quelm import *\n"
        f"{textwrap.dedent(setup)}\n"
        "try:\n"
        f"    __result = {call}\n"
        "except Exception as e:\n"
        "    print(f'{type(e).__name__}: {e}')\n"
        "else:\n"
        "    print(f'returned {__result!r}')\n"
    )
    return run_ok(code).strip().splitlines()[-1]


def snapshot(classifier):
    """Every field of every node of a classifier's tree, as plain values."""
    return [tuple(getattr(node, f) for f in NODE_FIELDS) for node in classifier.tree.nodes]


def grown(X=X4, y=Y4, **params):
    classifier = quelm.DecisionTreeClassifier(**params)
    classifier.build_tree(X, y)
    return classifier


@pytest.fixture
def tree4():
    """A classifier grown on X4/Y4: three nodes."""
    return grown()


def load_iris():
    with open(IRIS_CSV, newline="") as f:
        records = list(csv.DictReader(f))
    species = list(dict.fromkeys(r["species"] for r in records))
    X = [[float(r[k]) for k in ("sepal_length", "sepal_width", "petal_length", "petal_width")] for r in records]
    y = [species.index(r["species"]) for r in records]
    return X, y


def iris_split(seed, n_train=100):
    """A seeded split of the iris rows into training and held-out rows."""
    X, y = load_iris()
    order = list(range(len(X)))
    random.Random(seed).shuffle(order)
    train, test = order[:n_train], order[n_train:]
    return [X[i] for i in train], [y[i] for i in train], [X[i] for i in test], [y[i] for i in test]


def probe_rows(X, n, seed):
    """`n` seeded random rows spread over the range of each feature of X and a little beyond."""
    rng = random.Random(seed)
    lows = [min(col) for col in zip(*X)]
    highs = [max(col) for col in zip(*X)]
    return [[rng.uniform(lo - 0.5, hi + 0.5) for lo, hi in zip(lows, highs)] for _ in range(n)]


def accuracy(predicted, expected):
    return sum(p == e for p, e in zip(predicted, expected)) / len(expected)


def _padded_to_8(offset):
    return (offset + 7) // 8 * 8


def with_class_weights(data, weights_of):
    """A saved model of trees grown without sample weights (format version 6 or 7)
    as the same trees with class weights, laid out as the format stores them:
    the growth record's class weights flag (bit 1 of its second word) set,
    each tree's weights after its counts and zeros up to a multiple of 8,
    and the seal recomputed. ``weights_of(t, counts)`` gives tree t's weights
    for its class counts, an (n_nodes, n_classes) array."""
    import numpy as np
    import xxhash

    u32 = lambda at: int.from_bytes(data[at:at + 4], "little")  # noqa: E731
    counts_at = 16 + u32(12)
    n_classes, n_trees = u32(counts_at + 4), u32(counts_at + 8)
    growth_at = counts_at + 12
    assert u32(8) in (6, 7) and u32(growth_at + 4) & 2 == 0, "a classification model grown without weights"
    flags = (u32(growth_at + 4) | 2).to_bytes(4, "little")
    at = _padded_to_8(growth_at + 16)
    parts = [data[:growth_at + 4], flags, data[growth_at + 8:at]]
    for t in range(n_trees):
        n = u32(at)
        end = at + 4 + n * (20 + 4 * n_classes)
        counts = np.frombuffer(data, dtype="<i4", count=n * n_classes, offset=end - 4 * n * n_classes)
        weights = np.asarray(weights_of(t, counts.reshape(n, n_classes)), dtype="<f8")
        assert weights.shape == (n, n_classes)
        parts += [data[at:end], bytes(_padded_to_8(end) - end), weights.tobytes()]
        at = _padded_to_8(end)
    assert at == len(data) - 8
    body = b"".join(parts)
    return body + xxhash.xxh3_64_intdigest(body).to_bytes(8, "little")


def seeded_class_weights(seed):
    """weights_of for with_class_weights: each entry's weight a seeded draw
    from [0.25, 2), so a node's class weights are its counts times such a
    factor (zero where the count is)."""
    import numpy as np

    def weights_of(t, counts):
        factors = np.random.RandomState(seed + t).uniform(0.25, 2.0, size=counts.shape)
        return counts * factors

    return weights_of


def walk_order(tree):
    """Node ids of a tree_ in the order a depth-first walk, left child first,
    meets them: two libraries' ids of the same tree may be ordered differently."""
    import numpy as np

    order, stack = [], [0]
    while stack:
        node = stack.pop()
        order.append(node)
        if tree.children_left[node] != -1:
            stack += [tree.children_right[node], tree.children_left[node]]
    return np.array(order)


def drawn_boxes(model):
    """The texts of the boxes scikit-learn's plot_tree draws for model (on Agg)."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import sklearn.tree

    figure, axes = plt.subplots()
    try:
        return [text.get_text() for text in sklearn.tree.plot_tree(model, ax=axes, filled=True)]
    finally:
        plt.close(figure)
