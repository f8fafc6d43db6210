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
