"""Training and predicting in a loop keeps the process's memory flat.

The loop runs in a child interpreter that reads its own resident set size from
/proc/self/status after a warm-up and after the measured rounds. The same loop
with its classifiers kept alive shows what a leak of them would look like, so
the tolerance is known to be far below what the measurement can see.
"""
import gc
import json
import os
import subprocess
import sys
import weakref

import pytest

import quelm

LOOP = r"""
import gc, json, math, sys
import quelm

DTC, RFC = quelm.DecisionTreeClassifier, quelm.RandomForestClassifier
X = [[float((i * 7 + j * 3) % 11), float(i % 13) / 3.0, float((i * i) % 17)] for i, j in
     ((i, i % 5) for i in range(200))]
y = [(i * 5 + i // 7) % 3 for i in range(200)]
SHORT = [row[:1] for row in X[:20]]
kept = []


def expect(exc_type, fn, *args):
    try:
        fn(*args)
    except exc_type:
        return
    raise AssertionError(f"{fn} did not raise {exc_type.__name__}")


def one_round(keep):
    clf = DTC(max_features=2)
    clf.build_tree(X, y)
    assert len(clf.predict_classes(X)) == len(X)
    views = clf.tree.nodes
    views[0].threshold = views[0].threshold
    views[1].value = views[1].value
    other = DTC(max_depth=3)
    other.tree = clf.tree
    other.tree.nodes = views[:3]
    clf.print_tree  # the bound method only: printing is not what is measured
    # Failing calls: every error path must free what it made.
    expect(ValueError, clf.build_tree, X, y[:-1] + [-1])
    expect(ValueError, DTC(quelm.ImpurityMeasure(7)).build_tree, X, y)
    expect(ValueError, clf.predict_classes, SHORT)
    expect(TypeError, clf.build_tree, X + [["x"]], y + [0])
    clf.tree.nodes = []
    expect(ValueError, clf.predict_classes, X[:1])
    expect(IndexError, getattr, views[5], "value")
    expect(RuntimeError, DTC().predict_classes, X)

    forest = RFC(6, n_threads=2, max_features=2)
    forest.build_forest(X, y)
    assert len(forest.predict_classes(X)) == len(X)
    expect(ValueError, RFC(3, quelm.ImpurityMeasure(9), n_threads=2).build_forest, X, y)
    expect(ValueError, forest.build_forest, X, [-1] * len(X))
    expect(ValueError, forest.predict_classes, SHORT)
    expect(IndexError, RFC, 0)
    if keep:
        kept.append((clf, other, forest, views))


def rss_kb():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])


keep = sys.argv[1] == "keep"
for _ in range(30):
    one_round(False)
gc.collect()
before = rss_kb()
for _ in range(int(sys.argv[2])):
    one_round(keep)
gc.collect()
print(json.dumps({"before": before, "after": rss_kb()}))
"""

ROUNDS = 300
TOLERANCE_KB = 1024


def sanitized():
    with open("/proc/self/maps") as maps:
        return "libasan" in maps.read()


def growth_kb(mode, tmp_path):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [os.path.dirname(os.path.abspath(quelm.__file__))] + [os.path.abspath(p) for p in
                                                             env.get("PYTHONPATH", "").split(os.pathsep) if p])
    proc = subprocess.run([sys.executable, "-c", LOOP, mode, str(ROUNDS)], cwd=tmp_path, env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr
    result = json.loads(proc.stdout.strip().splitlines()[-1])
    return result["after"] - result["before"]


@pytest.mark.skipif(sanitized(), reason="AddressSanitizer's quarantine holds freed memory back, "
                                         "so the resident size grows without a leak")
def test_training_and_predicting_in_a_loop_keeps_memory_flat(tmp_path):
    kept = growth_kb("keep", tmp_path)
    flat = growth_kb("drop", tmp_path)
    # What the loop would leak if nothing were freed is far above the tolerance...
    assert kept > 10 * TOLERANCE_KB, kept
    # ...and what it does leak stays within it.
    assert flat < TOLERANCE_KB, (flat, kept)


class Keeper(quelm.DecisionTreeClassifier):
    """A subclass that keeps parts of its own tree, as a wrapper class might."""


KEPT_PARTS = [
    ("tree", lambda k: k.tree),
    ("nodes", lambda k: k.tree.nodes),
    ("one node", lambda k: k.tree.nodes[1]),
    ("tree and nodes", lambda k: (k.tree, k.tree.nodes)),
]


@pytest.mark.parametrize("name, part", KEPT_PARTS, ids=[p[0] for p in KEPT_PARTS])
def test_subclass_keeping_parts_of_its_tree_is_collected(name, part):
    # The parts keep their classifier alive, so the subclass holds a cycle
    # through it; the collector must see that cycle to free it.
    keeper = Keeper()
    keeper.build_tree([[1.0], [2.0], [3.0], [4.0]], [0, 0, 1, 1])
    keeper.kept = part(keeper)
    ref = weakref.ref(keeper)
    del keeper
    gc.collect()
    assert ref() is None


def test_view_outside_a_cycle_keeps_it_alive_and_usable():
    keeper = Keeper()
    keeper.build_tree([[1.0], [2.0], [3.0], [4.0]], [0, 0, 1, 1])
    keeper.kept = keeper.tree.nodes
    outside = keeper.tree.nodes[2]
    ref = weakref.ref(keeper)
    del keeper
    gc.collect()
    assert ref() is not None
    assert outside.value == [0, 2]
    assert [n.n_samples for n in ref().kept] == [4, 2, 2]
    del outside
    gc.collect()
    assert ref() is None
