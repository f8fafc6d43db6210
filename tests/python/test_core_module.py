"""The native half of quelm_sklearn: its trees are quelm's trees, its
results do not depend on threads or shards, it reads numpy buffers in place,
refuses bad input with fixed messages, and leaves the interpreter responsive
(lock released, Ctrl-C, progress) with no thread left behind."""
import math
import pickle
import textwrap
import threading

import numpy as np
import pytest

import quelm
from conftest import run_ok

core = pytest.importorskip("quelm_sklearn._core")

BIG = 2**31 - 1


def data(n_rows=300, n_features=6, n_classes=3, seed=0):
    rng = np.random.RandomState(seed)
    X = rng.randint(0, 12, size=(n_rows, n_features)).astype(np.float64) / 2
    X[rng.rand(n_rows, n_features) < 0.02] = np.nan
    y = ((X[:, 0] > 3).astype(np.int32) + rng.randint(0, n_classes - 1, n_rows)).astype(np.int32)
    return X, y


def forest_args(**changes):
    args = dict(criterion=0, max_depth=BIG, min_samples_split=2, min_samples_leaf=1, max_features=2,
                n_estimators=10, bootstrap=True, max_samples=300, seed=42, n_threads=1)
    args.update(changes)
    return args


def tree_args(**changes):
    args = dict(criterion=0, max_depth=BIG, min_samples_split=2, min_samples_leaf=1, max_features=6, seed=42)
    args.update(changes)
    return args


X, Y = data()
FOREST = core.grow_forest(X, Y, 3, **forest_args())


def test_seed_42_grows_quelms_trees_when_every_feature_is_tried():
    # With fewer features tried, a node whose drawn features cannot split it
    # searches on here and is a leaf in quelm's trees.
    rows = X.tolist()
    for criterion, measure in [(0, quelm.ImpurityMeasure.gini), (1, quelm.ImpurityMeasure.enthropy)]:
        tree = core.grow_tree(X, Y, 3, **tree_args(criterion=criterion, max_depth=4, max_features=6))
        clf = quelm.DecisionTreeClassifier(impurity_measure=measure, max_depth=4, max_features=6)
        clf.build_tree(rows, Y.tolist())
        arrays = tree.tree_arrays(0)
        nodes = clf.tree.nodes
        assert len(arrays["feature"]) == len(nodes)
        for k, node in enumerate(nodes):
            assert arrays["feature"][k] == (-1 if node.is_leaf else node.split_feature)
            assert arrays["children_left"][k] == (-1 if node.is_leaf else node.left_child_id)
            assert arrays["children_right"][k] == (-1 if node.is_leaf else node.right_child_id)
            assert arrays["threshold"][k] == (0.0 if node.is_leaf else node.threshold)
            assert arrays["impurity"][k] == node.impurity
            assert arrays["n_node_samples"][k] == node.n_samples
            assert arrays["counts"][k].tolist() == node.value
    # The forest of seed 42 with max_samples = n_rows votes as quelm's forest.
    forest = core.grow_forest(X, Y, 3, **forest_args(max_features=6))
    qf = quelm.RandomForestClassifier(10, max_features=6, n_threads=2)
    qf.build_forest(rows, Y.tolist())
    other, _ = data(5000, seed=9)
    assert forest.predict_proba(other).argmax(axis=1).tolist() == qf.predict_classes(other.tolist())


def test_a_node_whose_drawn_features_are_constant_searches_on_where_quelms_stops():
    # Two features tried of six on values with many repeats: some node finds
    # its drawn features constant, so quelm's tree has fewer nodes. Here a
    # leaf holds only rows that no feature separates, as in the tree that
    # tries every feature, so both classify the training rows alike.
    tree = core.grow_tree(X, Y, 3, **tree_args(max_features=2))
    clf = quelm.DecisionTreeClassifier(max_features=2)
    clf.build_tree(X.tolist(), Y.tolist())
    arrays = tree.tree_arrays(0)
    assert len(arrays["feature"]) > len(clf.tree.nodes)
    full = core.grow_tree(X, Y, 3, **tree_args(max_features=6))
    assert tree.predict_proba(X).argmax(axis=1).tolist() == full.predict_proba(X).argmax(axis=1).tolist()


@pytest.mark.parametrize("bootstrap", [True, False])
def test_same_forest_for_every_thread_count_and_sharding(bootstrap):
    whole = core.grow_forest(X, Y, 3, **forest_args(bootstrap=bootstrap, seed=7, n_threads=1))
    for n_threads in (2, 3, 8, 2**64):
        assert core.grow_forest(X, Y, 3, **forest_args(bootstrap=bootstrap, seed=7, n_threads=n_threads)) == whole
    bounds = [(0, 3), (3, 4), (4, 10)]
    parts = []
    for begin, end in bounds:
        state = core.bootstrap_state_at(7, 300, 300, begin) if bootstrap else None
        part = core.grow_forest(X, Y, 3, **forest_args(bootstrap=bootstrap, seed=7, n_threads=2),
                                tree_begin=begin, tree_end=end, bootstrap_state=state)
        assert part == whole.subset(begin, end)
        if bootstrap:  # without the state, the shard redraws the samples before it: the same trees
            assert core.grow_forest(X, Y, 3, **forest_args(seed=7), tree_begin=begin, tree_end=end) == part
        parts.append(part)
    assert core.Forest.concat(parts) == whole
    assert whole != core.grow_forest(X, Y, 3, **forest_args(bootstrap=bootstrap, seed=8))


def test_shards_on_prepared_columns_and_chained_states_grow_the_same_trees():
    whole = core.grow_forest(X, Y, 3, **forest_args(seed=7, n_threads=1))
    columns = core.Columns(X)
    assert (columns.n_rows, columns.n_features) == X.shape
    previous = None
    parts = []
    for begin, end in [(0, 2), (2, 7), (7, 10)]:
        # Each state goes on from the one before: the same bytes as from the first tree.
        state = (core.bootstrap_state_at(7, 300, 300, begin) if previous is None else
                 core.bootstrap_state_at(7, 300, 300, begin, start=previous[1], start_index=previous[0]))
        assert state == core.bootstrap_state_at(7, 300, 300, begin)
        previous = (begin, state)
        parts.append(core.grow_forest(X, Y, 3, **forest_args(seed=7), tree_begin=begin, tree_end=end,
                                      bootstrap_state=state, columns=columns))
    assert core.Forest.concat(parts) == whole


def test_probabilities_are_the_mean_of_leaf_fractions_for_every_thread_count():
    other, _ = data(4500, seed=3)  # three blocks of rows
    proba = FOREST.predict_proba(other)
    leaves = FOREST.apply(other)
    assert proba.dtype == np.float64 and proba.shape == (4500, 3)
    assert leaves.dtype == np.intp and leaves.shape == (4500, 10)
    expected = np.zeros((4500, 3))
    for t in range(FOREST.n_trees):
        arrays = FOREST.tree_arrays(t)
        assert (arrays["children_left"][leaves[:, t]] == -1).all()
        expected += arrays["counts"][leaves[:, t]] / arrays["n_node_samples"][leaves[:, t], None]
    assert np.array_equal(proba, expected / FOREST.n_trees)
    # Counts beyond any int64 reach the core, which caps them at its worker bound.
    for n_threads in (2, 3, 8, 2**63, 2**100):
        assert np.array_equal(FOREST.predict_proba(other, n_threads=n_threads), proba)
        assert np.array_equal(FOREST.apply(other, n_threads=n_threads), leaves)


def test_float32_and_strided_arrays_are_read_in_place():
    other, _ = data(3000, seed=4)
    narrow = other.astype(np.float32)
    assert np.array_equal(FOREST.predict_proba(narrow), FOREST.predict_proba(narrow.astype(np.float64)))
    fortran = np.asfortranarray(other)
    assert np.array_equal(FOREST.predict_proba(fortran), FOREST.predict_proba(other))
    wide = np.repeat(other, 2, axis=1)[::2, ::2]  # every other row and column
    assert np.array_equal(FOREST.predict_proba(wide), FOREST.predict_proba(np.ascontiguousarray(wide)))
    # Training reads float32 as its float64 values.
    assert core.grow_forest(X.astype(np.float32), Y, 3, **forest_args()) == \
        core.grow_forest(X.astype(np.float32).astype(np.float64), Y, 3, **forest_args())


def unaligned(array):
    """A copy of `array` whose buffer starts one byte past an aligned address,
    as a memory-mapped array at an odd offset does."""
    raw = bytearray(array.nbytes + 1)
    copy = np.frombuffer(raw, dtype=array.dtype, count=array.size, offset=1).reshape(array.shape)
    copy[...] = array
    assert copy.ctypes.data % array.dtype.itemsize != 0
    return copy


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_unaligned_arrays_are_read_as_their_aligned_copies(dtype):
    # The sanitizer stage sees any load through a misaligned pointer.
    rows = X.astype(dtype)
    assert core.grow_forest(unaligned(rows), Y, 3, **forest_args()) == core.grow_forest(rows, Y, 3, **forest_args())
    assert core.grow_tree(unaligned(rows), Y, 3, **tree_args()) == core.grow_tree(rows, Y, 3, **tree_args())
    assert np.array_equal(FOREST.predict_proba(unaligned(rows)), FOREST.predict_proba(rows))


def test_float64_targets_unpickled_in_another_process_are_a_regressions():
    # Unpickled, as a process pool's worker receives them, the targets' dtype
    # equals float64 without being numpy's own instance of it.
    targets = np.nan_to_num(X[:, 0]) * 1.5 + np.arange(len(X)) % 4
    received = pickle.loads(pickle.dumps(targets))
    assert received.dtype == np.float64 and received.dtype is not targets.dtype
    assert core.grow_tree(X, received, 1, **tree_args(criterion=2)) == core.grow_tree(X, targets, 1,
                                                                                       **tree_args(criterion=2))
    forest = core.grow_forest(X, received, 1, **forest_args(criterion=4))
    assert forest == core.grow_forest(X, targets, 1, **forest_args(criterion=4))
    assert forest.n_classes == 1 and forest.criterion == 4
    with pytest.raises(TypeError, match="y must be a 1-D numpy array of int32"):
        core.grow_tree(X, received.astype(">f8"), 1, **tree_args(criterion=2))


def test_out_of_bag_votes_count_the_trees_that_left_a_row_out():
    # Six rows, each its own class, one draw per tree: each tree is a leaf
    # holding the one row it drew, and leaves out the other five.
    X6 = np.arange(6, dtype=np.float64).reshape(6, 1)
    y6 = np.arange(6, dtype=np.int32)
    forest = core.grow_forest(X6, y6, 6, **forest_args(max_features=1, n_estimators=40, max_samples=1, seed=3))
    drawn = [int(np.argmax(forest.tree_arrays(t)["counts"][0])) for t in range(40)]
    proba, n_oob = core.oob_decision(forest, X6, n_threads=2)
    assert n_oob.dtype == np.int64
    for row in range(6):
        others = [d for d in drawn if d != row]
        assert n_oob[row] == len(others)
        assert np.array_equal(proba[row], np.bincount(others, minlength=6) / len(others))
    # A row that every tree drew has no vote.
    one = core.grow_forest(X6[:1], y6[:1], 1, **forest_args(max_features=1, n_estimators=3, max_samples=1))
    proba, n_oob = core.oob_decision(one, X6[:1])
    assert n_oob.tolist() == [0] and proba.tolist() == [[0.0]]


def test_forest_is_immutable_and_compares_by_value():
    assert (FOREST.n_features, FOREST.n_classes, FOREST.n_trees) == (6, 3, 10)
    for name in ("n_features", "n_classes", "n_trees"):
        with pytest.raises(AttributeError):
            setattr(FOREST, name, 1)
    assert FOREST == FOREST.subset(0, 10) and FOREST != FOREST.subset(0, 9)
    assert FOREST != "forest"
    with pytest.raises(TypeError):
        hash(FOREST)
    arrays = FOREST.tree_arrays(0)
    arrays["threshold"][:] = 99.0  # a copy: the forest keeps its own
    assert FOREST.tree_arrays(0)["threshold"][0] != 99.0


def recorded(**changes):
    """with_growth's arguments for the record FOREST has."""
    args = dict(criterion=0, bootstrap=True, max_samples=300, seed=42, lone_tree=False)
    args.update(changes)
    return args


def test_a_forest_keeps_what_its_growth_used():
    assert (FOREST.criterion, FOREST.bootstrap, FOREST.seed, FOREST.sample_size) == (0, True, 42, 300)
    assert [FOREST.tree_seed(t) for t in (0, 9)] == [43, 52]
    with pytest.raises(IndexError, match="no such tree"):
        FOREST.tree_seed(10)
    plain = core.grow_forest(X, Y, 3, **forest_args(criterion=1, bootstrap=False, seed=2**32 - 1))
    assert (plain.criterion, plain.bootstrap, plain.seed, plain.sample_size) == (1, False, 2**32 - 1, 0)
    assert [plain.tree_seed(t) for t in (0, 1)] == [0, 1]  # wrapping at 2**32
    # A lone tree is tree 0 of a forest without bootstrap whose seed is one less.
    tree = core.grow_tree(X, Y, 3, **tree_args(seed=0))
    assert (tree.bootstrap, tree.seed, tree.tree_seed(0)) == (False, 2**32 - 1, 0)
    assert tree == core.grow_forest(X, Y, 3, **forest_args(max_features=6, n_estimators=1, bootstrap=False,
                                                            seed=2**32 - 1))
    # Shards, subsets and saved copies keep the record.
    assert FOREST.subset(2, 5).seed == 42 and FOREST.subset(2, 5).sample_size == 300
    header, read = core.Forest.from_bytes(plain.to_bytes("{}"))
    assert read == plain and (read.criterion, read.seed) == (1, 2**32 - 1)


def test_the_record_decides_equality_impurities_and_what_may_be_joined():
    entropy = FOREST.with_growth(**recorded(criterion=1))
    assert entropy != FOREST and FOREST.with_growth(**recorded()) == FOREST
    assert np.array_equal(entropy.predict_proba(X), FOREST.predict_proba(X))  # the same trees
    gini, ent = FOREST.tree_arrays(0)["impurity"], entropy.tree_arrays(0)["impurity"]
    counts = FOREST.tree_arrays(0)["counts"][0]
    shares = counts / counts.sum()
    assert gini[0] == pytest.approx(1 - (shares**2).sum()) and ent[0] == pytest.approx(-(shares * np.log2(shares)).sum())
    for other in (entropy, FOREST.with_growth(**recorded(seed=7)), FOREST.with_growth(**recorded(max_samples=299)),
                  FOREST.with_growth(**recorded(bootstrap=False))):
        with pytest.raises(ValueError, match="The forests to concatenate were grown with different criteria, seeds "
                                             "or bootstrap samples."):
            core.Forest.concat([FOREST.subset(0, 5), other.subset(5, 10)])
    assert core.Forest.concat([FOREST.subset(0, 5), FOREST.subset(5, 10)]) == FOREST


GOOD_X, GOOD_Y = X[:20], Y[:20]
BAD_CALLS = [
    (lambda: core.grow_forest(GOOD_X.tolist(), GOOD_Y, 3, **forest_args()), TypeError, "X must be a 2-D numpy"),
    (lambda: core.grow_forest(np.zeros((20, 6), dtype=np.int64), GOOD_Y, 3, **forest_args()), TypeError, "X must be a 2-D"),
    (lambda: core.grow_forest(GOOD_X[0], GOOD_Y, 3, **forest_args()), TypeError, "X must be a 2-D"),
    (lambda: core.grow_forest(GOOD_X, GOOD_Y.astype(np.int64), 3, **forest_args()), TypeError, "y must be a 1-D"),
    (lambda: core.grow_forest(GOOD_X[:0], GOOD_Y[:0], 3, **forest_args()), ValueError, "X must hold at least one"),
    (lambda: core.grow_forest(GOOD_X, GOOD_Y[:19], 3, **forest_args()), ValueError, "y must hold one label"),
    (lambda: core.grow_forest(GOOD_X, GOOD_Y, 2, **forest_args()), ValueError, r"lie in \[0, n_classes\)"),
    (lambda: core.grow_forest(GOOD_X, GOOD_Y - 1, 3, **forest_args()), ValueError, r"lie in \[0, n_classes\)"),
    (lambda: core.grow_forest(GOOD_X, GOOD_Y, 3, **forest_args(criterion=2)), ValueError, "criterion must be"),
    (lambda: core.grow_forest(GOOD_X, GOOD_Y, 3, **forest_args(max_features=7)), ValueError, "max_features"),
    (lambda: core.grow_forest(GOOD_X, GOOD_Y, 3, **forest_args(max_features=0)), ValueError, "max_features"),
    (lambda: core.grow_forest(GOOD_X, GOOD_Y, 3, **forest_args(min_samples_leaf=0)), ValueError, "min_samples_leaf"),
    (lambda: core.grow_forest(GOOD_X, GOOD_Y, 3, **forest_args(max_samples=0)), ValueError, "max_samples"),
    (lambda: core.grow_forest(GOOD_X, GOOD_Y, 3, **forest_args(seed=2**32)), ValueError, "seed must be"),
    (lambda: core.grow_forest(GOOD_X, GOOD_Y, 3, **forest_args(seed=-1)), ValueError, "seed must be"),
    (lambda: core.grow_forest(GOOD_X, GOOD_Y, 3, **forest_args(n_threads=0)), ValueError, "n_threads must be"),
    (lambda: core.grow_forest(GOOD_X, GOOD_Y, 3, **forest_args(), tree_begin=5, tree_end=5), ValueError,
     "tree_begin and tree_end"),
    (lambda: core.grow_forest(GOOD_X, GOOD_Y, 3, **forest_args(), tree_end=11), ValueError, "tree_begin and tree_end"),
    (lambda: core.grow_forest(GOOD_X, GOOD_Y, 3, **forest_args(), bootstrap_state=b"junk"), ValueError,
     "not a state made by bootstrap_state_at"),
    (lambda: core.grow_forest(GOOD_X, GOOD_Y, 3, **forest_args(), tree_begin=2,
                              bootstrap_state=core.bootstrap_state_at(42, 20, 300, 3)), ValueError,
     "made for another seed"),
    (lambda: core.grow_forest(GOOD_X, GOOD_Y, 3, **forest_args(), bootstrap_state="text"), TypeError, "bytes or None"),
    (lambda: core.grow_forest(GOOD_X, GOOD_Y, 3, **forest_args(), progress=5), TypeError, "progress must be"),
    (lambda: core.grow_tree(GOOD_X, GOOD_Y, 3, **tree_args(max_depth=-1)), ValueError, "max_depth must be"),
    (lambda: FOREST.predict_proba(GOOD_X[:, :5]), ValueError, "as many columns as the forest"),
    (lambda: FOREST.predict_proba(GOOD_X.astype(np.float16)), TypeError, "X must be a 2-D"),
    (lambda: FOREST.apply(GOOD_X, n_threads=-2), ValueError, "n_threads must be"),
    (lambda: FOREST.decision_path(GOOD_X, n_threads=-2**64), ValueError, "n_threads must be"),
    (lambda: core.oob_decision(FOREST, GOOD_X, n_threads=0), ValueError, "n_threads must be"),
    (lambda: core.oob_decision(core.grow_forest(GOOD_X, GOOD_Y, 3, **forest_args(bootstrap=False)), GOOD_X),
     ValueError, "Out-of-bag votes need a forest grown on bootstrap samples"),
    (lambda: FOREST.predict_proba(GOOD_X, n_threads=2.0), TypeError, "incompatible function arguments"),
    (lambda: FOREST.tree_arrays(10), IndexError, "no such tree"),
    (lambda: FOREST.tree_arrays(-1), IndexError, "no such tree"),
    (lambda: FOREST.with_growth(**recorded(criterion=6)), ValueError,
     r"criterion must be 0 \(gini\), 1 \(entropy\), 2 \(squared_error\), 3 \(friedman_mse\), 4 \(absolute_error\) or "
     r"5 \(poisson\)\."),
    (lambda: FOREST.with_growth(**recorded(criterion=2)), ValueError,
     r"criterion must be a regression criterion \(2 to 5\) for a regression forest"),
    (lambda: FOREST.with_growth(**recorded(seed=2**32)), ValueError, "seed must be"),
    (lambda: FOREST.with_growth(**recorded(max_samples=0)), ValueError, "max_samples must be"),
    (lambda: FOREST.subset(3, 3), ValueError, "0 <= begin < end <= n_trees"),
    (lambda: core.Forest.concat([]), ValueError, "at least one forest"),
    (lambda: core.Forest.concat([FOREST, core.grow_tree(GOOD_X[:, :5], GOOD_Y, 3, **tree_args(max_features=5))]),
     ValueError, "differ in their number of features"),
    (lambda: core.bootstrap_state_at(42, 0, 10, 1), ValueError, "n_rows must be"),
    (lambda: core.bootstrap_state_at(42, 20, 10, 1, start=core.bootstrap_state_at(42, 20, 10, 2), start_index=2),
     ValueError, "start_index must be"),
    (lambda: core.bootstrap_state_at(42, 20, 10, 3, start=core.bootstrap_state_at(42, 20, 10, 2), start_index=1),
     ValueError, "made for another seed"),
    (lambda: core.bootstrap_state_at(42, 20, 10, 3, start="text"), TypeError, "start must be bytes"),
    (lambda: core.grow_forest(GOOD_X, GOOD_Y, 3, **forest_args(), columns=core.Columns(GOOD_X[:10])), ValueError,
     "columns were prepared from rows of another shape"),
    (lambda: core.grow_forest(GOOD_X, GOOD_Y, 3, **forest_args(), columns=GOOD_X), TypeError,
     "incompatible function arguments"),
]


@pytest.mark.parametrize("call, exception, match", BAD_CALLS, ids=[m for _, _, m in BAD_CALLS])
def test_bad_input_is_refused_with_a_clear_message(call, exception, match):
    with pytest.raises(exception, match=match):
        call()


def long_fit_code(n_estimators):
    return f"""
        import numpy as np
        from quelm_sklearn import _core
        rng = np.random.RandomState(0)
        X = rng.rand(20000, 20)
        y = rng.randint(0, 5, 20000).astype(np.int32)
        args = dict(criterion=0, max_depth=2**31 - 1, min_samples_split=2, min_samples_leaf=1, max_features=4,
                    n_estimators={n_estimators}, bootstrap=True, max_samples=20000, seed=1, n_threads=2)
    """


def test_the_interpreter_lock_is_released_while_trees_grow():
    out = run_ok(long_fit_code(40) + """
        import threading, time
        ticks = 0
        done = threading.Event()
        def count():
            global ticks
            while not done.is_set():
                ticks += 1
                time.sleep(0.001)
        counter = threading.Thread(target=count)
        counter.start()
        seen = []
        forest = _core.grow_forest(X, y, 5, **args, progress=seen.append)
        done.set()
        counter.join()
        print(ticks, forest.n_trees, seen == sorted(seen), seen[-1])
    """, timeout=300)
    ticks, n_trees, ordered, last = out.split()
    assert int(ticks) > 50 and n_trees == "40" and ordered == "True" and last == "40"


def test_ctrl_c_interrupts_a_growth_promptly_and_joins_every_worker():
    # The bound is relative to a growth of 4 trees timed in the same process,
    # so it holds under AddressSanitizer and on a loaded machine; the latency
    # itself is measured by bench/bench_interrupt.py.
    out = run_ok(long_fit_code(100) + """
        import os, signal, threading, time
        # A test run started in the background hands its children SIGINT
        # ignored, and Python then installs no handler of its own.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        start = time.monotonic()
        _core.grow_forest(X, y, 5, **dict(args, n_estimators=4))
        four_trees = time.monotonic() - start
        sent = []
        def interrupt(done):
            if done >= 1 and not sent:
                sent.append(time.monotonic())
                os.kill(os.getpid(), signal.SIGINT)
        threads_before = len(os.listdir("/proc/self/task"))
        try:
            _core.grow_forest(X, y, 5, **args, progress=interrupt)
        except KeyboardInterrupt:
            print(time.monotonic() - sent[0], four_trees, len(os.listdir("/proc/self/task")) - threads_before)
    """, timeout=600)
    latency, four_trees, threads_left = out.split()
    # Uninterrupted, the other 99 trees would take about 25 times as long as
    # the four; a growth that polls stops within a node of every tree.
    assert float(latency) < 2 * float(four_trees), out
    assert threads_left == "0", out


def interrupted_a_fifth_in(setup, timed, call):
    """Runs `setup` in a child process, then times the statement `timed`,
    then runs the statement `call` with SIGINT sent a fifth of that time into
    it. Returns the seconds from the signal to the KeyboardInterrupt, the
    time of `timed` and the threads left over."""
    out = run_ok(textwrap.dedent("""
        import os, signal, threading, time
        import numpy as np
        from quelm_sklearn import _core
        signal.signal(signal.SIGINT, signal.default_int_handler)
    """) + textwrap.dedent(setup) + textwrap.dedent(f"""
        start = time.monotonic()
        {timed}
        timed = time.monotonic() - start
        sent = []
        def interrupt():
            time.sleep(timed / 5)
            sent.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)
        threads_before = len(os.listdir("/proc/self/task"))
        interrupter = threading.Thread(target=interrupt)
        interrupter.start()
        try:
            {call}
        except KeyboardInterrupt:
            late = time.monotonic() - sent[0]
        else:
            raise SystemExit("the call ended without KeyboardInterrupt")
        interrupter.join()
        print(late, timed, len(os.listdir("/proc/self/task")) - threads_before)
    """), timeout=600)
    late, timed, threads_left = out.split()
    return float(late), float(timed), threads_left


@pytest.mark.parametrize("call", [
    "_core.Columns(X)",
    "_core.grow_tree(X, y, 5, **tree_args)",
    "_core.grow_forest(X, y, 5, **dict(args, n_threads=1))",
])
def test_ctrl_c_interrupts_the_arranging_of_the_rows_and_joins_every_thread(call):
    # Each feature of 500,000 random values is sorted before any tree grows:
    # on one thread, as long as Columns(X) takes in a first, uninterrupted
    # call. The signal comes a fifth of that into the second call.
    late, arranging, threads_left = interrupted_a_fifth_in("""
        rng = np.random.RandomState(0)
        X = rng.standard_normal((500000, 16))
        y = rng.randint(0, 5, 500000).astype(np.int32)
        args = dict(criterion=0, max_depth=2**31 - 1, min_samples_split=2, min_samples_leaf=1, max_features=4,
                    n_estimators=10, bootstrap=True, max_samples=500000, seed=1, n_threads=2)
        tree_args = dict(criterion=0, max_depth=2**31 - 1, min_samples_split=2, min_samples_leaf=1,
                         max_features=4, seed=1)
    """, "_core.Columns(X)", call)
    # Unpolled, the interrupt would wait for the rest of the arranging, four
    # fifths of it.
    assert late < 0.4 * arranging, (late, arranging)
    assert threads_left == "0"


def test_ctrl_c_interrupts_the_first_node_of_a_tree_on_large_rows():
    # On 1,000,000 rows x 20 a tree's first node alone (its orders set up,
    # searched and divided, feature by feature) takes as long as a whole
    # tree of depth 1, timed here first. The signal comes a fifth of that
    # into a forest's growth from columns arranged before it.
    late, first_node, threads_left = interrupted_a_fifth_in("""
        rng = np.random.RandomState(0)
        X = rng.standard_normal((1000000, 20))
        y = rng.randint(0, 5, 1000000).astype(np.int32)
        columns = _core.Columns(X)
        args = dict(criterion=0, max_depth=2**31 - 1, min_samples_split=2, min_samples_leaf=1, max_features=20,
                    n_estimators=10, bootstrap=True, max_samples=1000000, seed=1, n_threads=1, columns=columns)
    """, "_core.grow_forest(X, y, 5, **dict(args, n_estimators=1, max_depth=1))", "_core.grow_forest(X, y, 5, **args)")
    # Looked at only between nodes, the flag would wait for the rest of the
    # first node, four fifths of it.
    assert late < 0.4 * first_node, (late, first_node)
    assert threads_left == "0"


def test_an_error_in_progress_propagates_after_the_workers_stop():
    out = run_ok(long_fit_code(100000) + """
        import os
        def fail(done):
            raise ZeroDivisionError("from progress")
        threads_before = len(os.listdir("/proc/self/task"))
        try:
            _core.grow_forest(X, y, 5, **args, progress=fail)
        except ZeroDivisionError as e:
            print(e, len(os.listdir("/proc/self/task")) - threads_before)
    """, timeout=300)
    assert out.split() == ["from", "progress", "0"]


REFUSED = "A worker thread could not be started: the operating system refused to create another thread."


@pytest.mark.parametrize("module", ["quelm", "core"])
def test_a_refused_thread_raises_and_leaves_no_thread_and_the_forest_as_it_was(module):
    # One malloc arena, so each thread costs only its stack in address space:
    # the limit leaves room for about two stacks, the third thread is refused.
    code = f"""
        import ctypes, os, resource
        import numpy as np
        import quelm
        from quelm_sklearn import _core
        X = [[float(i), float(i % 7)] for i in range(60)]
        y = [i % 3 for i in range(60)]
        def status(key):
            with open("/proc/self/status") as f:
                return next(int(line.split()[1]) * 1024 for line in f if line.startswith(key))
        ctypes.CDLL(None).mallopt(-8, 1)  # M_ARENA_MAX
        forest = quelm.RandomForestClassifier(8, n_threads=8)
        forest.build_forest(X, y)
        before = forest.predict_classes(X)
        if "{module}" == "quelm":
            grow = lambda: forest.build_forest(X[:30], [0] * 30)
        else:
            Xa, ya = np.array(X), np.array(y, dtype=np.int32)
            args = dict(criterion=0, max_depth=9, min_samples_split=2, min_samples_leaf=1, max_features=1,
                        n_estimators=8, bootstrap=True, max_samples=60, seed=1, n_threads=8)
            _core.grow_forest(Xa, ya, 3, **args)
            grow = lambda: _core.grow_forest(Xa, ya, 3, **args)
        threads_before = len(os.listdir("/proc/self/task"))
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        stack = resource.getrlimit(resource.RLIMIT_STACK)[0]
        resource.setrlimit(resource.RLIMIT_AS, (status("VmSize:") + 2 * stack + stack // 2, hard))
        try:
            grow()
            print("no error")
        except RuntimeError as e:
            print(e)
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        print(len(os.listdir("/proc/self/task")) - threads_before)
        print(forest.predict_classes(X) == before)
    """
    out = run_ok(code, timeout=120)
    assert out.splitlines() == [REFUSED, "0", "True"]


# Each call is made in a forked copy of one process under an address-space
# limit `margin` bytes above the copy's size. No worker thread has run in the
# process before (everything before the sweep runs on one thread), so each worker's allocator state and the C++ runtime's
# per-thread storage are set up under the limit. The copy prints the outcome
# and whether the estimator still answers as before.
MARGIN_SWEEP = """
    import os, resource
    import numpy as np
    import quelm
    from quelm_sklearn import RandomForestClassifier
    rng = np.random.default_rng(0)
    X = rng.random(({n_rows}, 10))
    y = (rng.random({n_rows}) * 3).astype(np.int64)
    if "{call}" == "build_forest":
        rows, labels = X.tolist(), y.tolist()
        estimator = quelm.RandomForestClassifier(8, n_threads=2)
        def answer():
            try:
                return estimator.predict_classes(rows[:200])
            except RuntimeError as e:
                return str(e)  # not built: a failed build must leave it so
        call = lambda: estimator.build_forest(rows, labels)
    elif "{call}" == "fit":
        estimator = RandomForestClassifier(n_estimators=8, random_state=0).fit(X[:50], y[:50])
        answer = lambda: estimator.predict_proba(X[:200]).tolist()
        call = lambda: estimator.fit(X, y)
    else:
        estimator = RandomForestClassifier(n_estimators=8, random_state=0).fit(X, y)
        rows = rng.random((20000, 10))
        answered = []
        # What the limited call answered, checked against a call without the limit.
        answer = lambda: [np.array_equal(a, estimator.predict_proba(rows)) for a in answered]
        call = lambda: answered.append(estimator.predict_proba(rows))
    before = answer()
    if "{call}" != "build_forest":
        estimator.set_params(n_jobs=2)  # results are the same for every n_jobs

    def mapped():
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))

    for margin in {margins}:
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(read)
            resource.setrlimit(resource.RLIMIT_AS, (mapped() + margin, resource.RLIM_INFINITY))
            try:
                call()
                outcome = "returned"
            except MemoryError:
                outcome = "MemoryError"
            except RuntimeError as e:
                outcome = "refused" if str(e) == {refused!r} else repr(e)
            resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
            if outcome != "returned":
                same = answer() == before  # a failed call changes nothing
            else:  # and a prediction is the one made without the limit
                same = "{call}" != "predict_proba" or answer() == [True]
            os.write(write, f"{{outcome}} {{same}}".encode())
            os._exit(0)
        os.close(write)
        with os.fdopen(read) as report:
            said = report.read()
        status = os.waitpid(pid, 0)[1]
        print(margin, os.waitstatus_to_exitcode(status), said or "-")
"""


@pytest.mark.exhausts_memory
@pytest.mark.parametrize("call, n_rows", [("fit", 100_000), ("predict_proba", 100_000), ("build_forest", 4000)])
def test_memory_running_out_in_a_worker_raises_at_every_margin(call, n_rows):
    # Margins from none to 40 MiB by 1 MiB, and by 16 KiB through the first
    # half mebibyte, where a thread can just be had but little else.
    margins = sorted(set(range(0, 40 << 20, 1 << 20)) | set(range(0, 512 << 10, 16 << 10)))
    out = run_ok(MARGIN_SWEEP.format(call=call, n_rows=n_rows, margins=margins, refused=REFUSED), timeout=900)
    lines = [line.split() for line in out.splitlines()]
    assert [int(margin) for margin, *_ in lines] == margins
    for margin, status, *said in lines:
        # Every copy ends normally, with the call's answer or one of its
        # documented errors, and the estimator as it was.
        assert status == "0" and said in (["returned", "True"], ["MemoryError", "True"], ["refused", "True"]), \
            (margin, status, said)
    if call != "predict_proba":  # a prediction refused its helper just runs on the calling thread
        assert any(said[0] != "returned" for _, _, *said in lines), out  # the limit bit somewhere
