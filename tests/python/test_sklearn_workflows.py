"""quelm_sklearn in the workflows scikit-learn users run, and as a process sees it:
model selection, pipelines, accuracy against scikit-learn, released lock, Ctrl-C, progress."""
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest
import sklearn.ensemble
import sklearn.tree
from sklearn.base import clone
from sklearn.compose import ColumnTransformer
from sklearn.datasets import load_breast_cancer, load_digits, load_iris, load_wine
from sklearn.model_selection import GridSearchCV, StratifiedKFold, cross_val_score
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import OneHotEncoder, StandardScaler

from conftest import run_ok, run_python
from quelm_sklearn import DecisionTreeClassifier, RandomForestClassifier

ROOT = Path(__file__).resolve().parents[2]


def test_cross_val_score_and_clone():
    X, y = load_iris(return_X_y=True)
    forest = RandomForestClassifier(n_estimators=20, random_state=0)
    scores = cross_val_score(forest, X, y, cv=5)
    assert scores.shape == (5,) and scores.mean() > 0.9
    assert not hasattr(forest, "classes_")  # cross-validation fits clones
    copy = clone(forest.set_params(max_depth=3))
    assert copy is not forest and copy.get_params() == forest.get_params()
    assert np.array_equal(cross_val_score(copy, X, y, cv=5),
                          cross_val_score(RandomForestClassifier(n_estimators=20, random_state=0, max_depth=3),
                                          X, y, cv=5))


def test_grid_search_over_several_parameters_in_two_processes():
    X, y = load_wine(return_X_y=True)
    grid = {"max_depth": [2, None], "max_features": ["sqrt", 0.5], "criterion": ["gini", "entropy"]}
    search = GridSearchCV(RandomForestClassifier(n_estimators=15, random_state=0), grid, cv=3, n_jobs=2)
    search.fit(X, y)
    assert len(search.cv_results_["params"]) == 8
    assert search.best_score_ > 0.9
    assert isinstance(search.best_estimator_, RandomForestClassifier)
    assert search.best_estimator_.get_params()["max_depth"] == search.best_params_["max_depth"]
    # The same search in this process scores the same: fits are reproducible.
    serial = GridSearchCV(RandomForestClassifier(n_estimators=15, random_state=0), grid, cv=3).fit(X, y)
    assert np.array_equal(serial.cv_results_["mean_test_score"], search.cv_results_["mean_test_score"])


def test_pipeline_after_a_column_transformer_on_a_data_frame():
    import pandas as pd

    rng = np.random.default_rng(0)
    frame = pd.DataFrame({
        "size": rng.normal(size=200),
        "weight": rng.normal(size=200),
        "colour": rng.choice(["red", "green", "blue"], size=200),
    })
    y = np.where((frame["size"] > 0) & (frame["colour"] != "blue"), "yes", "no")
    pipeline = Pipeline([
        ("columns", ColumnTransformer([("numbers", StandardScaler(), ["size", "weight"]),
                                       ("colour", OneHotEncoder(sparse_output=False), ["colour"])])),
        ("forest", RandomForestClassifier(n_estimators=25, random_state=0)),
    ])
    pipeline.fit(frame[:150], y[:150])
    assert pipeline.score(frame[150:], y[150:]) > 0.85
    assert pipeline.predict_proba(frame[150:]).shape == (50, 2)
    assert pipeline.named_steps["forest"].n_features_in_ == 5


@pytest.mark.parametrize("route", ["pipeline step", "grid search", "metadata routing"])
def test_sample_weight_reaches_the_estimator_through_model_selection(route):
    import sklearn
    from sklearn.model_selection import cross_validate

    X, y = load_iris(return_X_y=True)
    w = np.random.default_rng(0).uniform(0.2, 3.0, len(y))
    forest = RandomForestClassifier(n_estimators=10, max_depth=3, random_state=0)
    direct = clone(forest).fit(X, y, sample_weight=w)
    if route == "pipeline step":
        fitted = Pipeline([("forest", clone(forest))]).fit(X, y, forest__sample_weight=w).named_steps["forest"]
    elif route == "grid search":
        fitted = GridSearchCV(clone(forest), {"max_depth": [3]}, cv=3).fit(X, y, sample_weight=w).best_estimator_
    else:
        with sklearn.config_context(enable_metadata_routing=True):
            routed = clone(forest).set_fit_request(sample_weight=True).set_score_request(sample_weight=False)
            fitted = cross_validate(routed, X, y, cv=[(np.arange(len(y)), np.arange(len(y)))],
                                    params={"sample_weight": w}, return_estimator=True)["estimator"][0]
    assert fitted._forest == direct._forest
    assert fitted._forest != clone(forest).fit(X, y)._forest


# Mean accuracy of 5-fold cross-validation; both libraries grow exact best
# splits, so they differ only by their random draws. The bounds are a few
# standard errors of such a mean on these data sets.
@pytest.mark.parametrize("load, tree_bound, forest_bound", [
    (load_iris, 0.04, 0.03), (load_wine, 0.08, 0.04), (load_breast_cancer, 0.04, 0.025), (load_digits, 0.04, 0.025),
])
def test_cross_validated_accuracy_agrees_with_scikit_learn(load, tree_bound, forest_bound):
    X, y = load(return_X_y=True)
    cv = StratifiedKFold(5, shuffle=True, random_state=0)

    def accuracy(model):
        return cross_val_score(model, X, y, cv=cv).mean()

    assert abs(accuracy(DecisionTreeClassifier(random_state=0))
               - accuracy(sklearn.tree.DecisionTreeClassifier(random_state=0))) <= tree_bound
    forests = [accuracy(cls(n_estimators=40, random_state=0, n_jobs=2))
               for cls in (RandomForestClassifier, sklearn.ensemble.RandomForestClassifier)]
    assert abs(forests[0] - forests[1]) <= forest_bound


def test_example_script_runs(tmp_path):
    proc = subprocess.run([sys.executable, str(ROOT / "examples" / "sklearn_example.py")], capture_output=True,
                          text=True, timeout=300, cwd=tmp_path, env={**os.environ, "MPLBACKEND": "Agg"})
    assert proc.returncode == 0, proc.stderr
    assert "cross-validated accuracy" in proc.stdout


def test_import_without_scikit_learn_says_what_to_install():
    proc = run_python("""
        import sys
        sys.modules["sklearn"] = None  # as if it were not installed
        import quelm_sklearn
    """)
    assert proc.returncode == 1
    assert proc.stderr.strip().splitlines()[-1] == (
        "ImportError: quelm_sklearn needs scikit-learn, which is not installed. "
        'Install it with quelm\'s "sklearn" extra; from a clone of the project: pip install ".[sklearn]"')


# ------------------------------------------------------------ the process around a fit

# What the scripts below share: a count of the process's threads, and a call
# interrupted by SIGINT `delay` seconds into it.
PROCESS_HELPERS = textwrap.dedent("""
    import os, signal, threading, time
    # A test run started in the background hands its children SIGINT
    # ignored, and Python then installs no handler of its own.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    def threads():
        return len(os.listdir("/proc/self/task"))
    def interrupted(call, delay):
        \"\"\"Seconds from the signal to the KeyboardInterrupt that ends call().\"\"\"
        sent = []
        def interrupt():
            time.sleep(delay)
            sent.append(time.perf_counter())
            os.kill(os.getpid(), signal.SIGINT)
        interrupter = threading.Thread(target=interrupt)
        interrupter.start()
        try:
            call()
        except KeyboardInterrupt:
            late = time.perf_counter() - sent[0]
        else:
            raise SystemExit("the call ended without KeyboardInterrupt")
        interrupter.join()
        return late
""")


FORESTS = ["RandomForestClassifier", "RandomForestRegressor"]


def with_data(body, forest="RandomForestClassifier"):
    """A script: training data of 20,000 x 40 for `forest`, named Forest, and
    outputs(model, rows), its predict_proba or a regressor's predict; then `body`."""
    make = ("make_classification(n_samples=20000, n_features=40, random_state=0)"
            if forest == "RandomForestClassifier" else
            "make_regression(n_samples=20000, n_features=40, n_informative=10, noise=5.0, random_state=0)")
    return PROCESS_HELPERS + textwrap.dedent(f"""
        import numpy as np
        from sklearn.datasets import make_classification, make_regression
        from quelm_sklearn import {forest} as Forest
        X, y = {make}
        def outputs(model, rows):
            return model.predict_proba(rows) if hasattr(model, "predict_proba") else model.predict(rows)
    """) + textwrap.dedent(body)


@pytest.mark.parametrize("forest", FORESTS)
def test_the_interpreter_runs_other_threads_while_trees_grow(forest):
    out = run_ok(with_data("""
        ticks, done = [0], threading.Event()
        def tick():
            while not done.is_set():
                ticks[0] += 1
                time.sleep(0.001)
        ticker = threading.Thread(target=tick)
        ticker.start()
        start = time.perf_counter()
        Forest(n_estimators=20, n_jobs=2, random_state=0).fit(X[:8000], y[:8000])
        seconds = time.perf_counter() - start
        done.set(); ticker.join()
        print(seconds, ticks[0])
    """, forest), timeout=300)
    seconds, ticks = out.split()
    # A ticker that got the lock at most every 100 ms would count about 10 a second.
    assert int(ticks) > 100 * float(seconds), out


@pytest.mark.parametrize("forest", FORESTS)
def test_ctrl_c_stops_fit_quickly_and_leaves_the_estimator_as_it_was(forest):
    # Bounds are relative to a fit of 20 trees timed in the same process, so
    # they hold under AddressSanitizer and on a loaded machine; the latency
    # itself is measured by bench/bench_interrupt.py.
    out = run_ok(with_data("""
        forest = Forest(n_estimators=5, random_state=1).fit(X[:500], y[:500])
        before = outputs(forest, X[:100])
        start = time.perf_counter()
        Forest(n_estimators=20, n_jobs=2, random_state=2).fit(X, y)
        twenty_trees = time.perf_counter() - start
        baseline = threads()
        forest.set_params(n_estimators=2000, n_jobs=2, random_state=2)
        late = interrupted(lambda: forest.fit(X, y), twenty_trees / 2)
        print(late, twenty_trees, threads() - baseline, forest.n_features_in_,
              np.array_equal(outputs(forest, X[:100]), before))
    """, forest), timeout=600)
    late, twenty_trees, extra_threads, n_features, same = out.split()
    # Uninterrupted, the fit of 2000 trees would take about 100 times as long
    # as the 20 trees; a fit that polls stops within a node of every tree.
    assert float(late) < 2 * float(twenty_trees), out
    assert (extra_threads, n_features, same) == ("0", "40", "True"), out


@pytest.mark.parametrize("estimator", [
    "DecisionTreeClassifier(random_state=0)",
    "RandomForestClassifier(n_estimators=10, n_jobs=1, random_state=0)",
    "DecisionTreeRegressor(random_state=0)",
    "RandomForestRegressor(n_estimators=10, n_jobs=1, random_state=0)",
])
def test_ctrl_c_stops_the_arranging_of_the_rows_before_growth(estimator):
    # Each feature of 500,000 random values is sorted before any tree grows:
    # on one thread, as long as arranging them alone (Columns) takes here.
    # The signal comes a fifth of that into the arranging, after the input
    # checks that come first.
    out = run_ok(PROCESS_HELPERS + textwrap.dedent(f"""
        import numpy as np
        from sklearn.base import clone
        from quelm_sklearn import (DecisionTreeClassifier, DecisionTreeRegressor, RandomForestClassifier,
                                   RandomForestRegressor, _core)
        rng = np.random.RandomState(0)
        X = rng.standard_normal((500000, 16))
        y = rng.randint(0, 3, 500000)  # labels, or a regressor's targets
        estimator = {estimator}.fit(X[:500], y[:500])
        outputs = getattr(estimator, "predict_proba", estimator.predict)
        before = outputs(X[:100])
        start = time.perf_counter()
        _core.Columns(X)
        arranging = time.perf_counter() - start
        start = time.perf_counter()
        clone(estimator)._validate_training_data(X, y)
        checks = time.perf_counter() - start
        baseline = threads()
        late = interrupted(lambda: estimator.fit(X, y), checks + arranging / 5)
        print(late, arranging, threads() - baseline, estimator.n_features_in_,
              np.array_equal(outputs(X[:100]), before))
    """), timeout=600)
    late, arranging, extra_threads, n_features, same = out.split()
    # Unpolled, the interrupt would wait for the rest of the arranging, four
    # fifths of it.
    assert float(late) < 0.4 * float(arranging), out
    assert (extra_threads, n_features, same) == ("0", "16", "True"), out


@pytest.mark.parametrize("forest, method", [
    ("RandomForestClassifier", "predict_proba"), ("RandomForestClassifier", "apply"),
    ("RandomForestClassifier", "decision_path"), ("RandomForestRegressor", "predict"),
])
def test_ctrl_c_stops_a_prediction_of_many_rows(forest, method):
    # The rows are walked block by block on native threads; the signal comes
    # a fifth of an uninterrupted call's time (taken here first) into it.
    out = run_ok(with_data(f"""
        forest = Forest(n_estimators=40, n_jobs=2, random_state=0).fit(X, y)
        rows = np.random.RandomState(1).standard_normal((500000, 40))
        start = time.perf_counter()
        forest.{method}(rows)
        uninterrupted = time.perf_counter() - start
        baseline = threads()
        late = interrupted(lambda: forest.{method}(rows), uninterrupted / 5)
        print(late, uninterrupted, threads() - baseline)
    """, forest), timeout=600)
    late, uninterrupted, extra_threads = out.split()
    # Unpolled, the interrupt would wait for the rest of the call, four fifths of it.
    assert float(late) < 0.4 * float(uninterrupted), out
    assert extra_threads == "0", out


@pytest.mark.parametrize("forest", FORESTS)
def test_verbose_shows_a_progress_bar_of_trees(forest):
    proc = run_python(with_data("""
        Forest(n_estimators=30, verbose=1, random_state=0).fit(X[:2000], y[:2000])
        Forest(n_estimators=30, random_state=0).fit(X[:2000], y[:2000])
    """, forest), timeout=300)
    assert proc.returncode == 0, proc.stderr
    # One bar, the verbose fit's, opened and run to its end. The end may be
    # drawn twice (by the last update and again on closing, as time allows),
    # so bars are counted by their opening line.
    assert proc.stderr.count("Growing trees:   0%|") == 1 and proc.stderr.count("| 0/30 [") == 1, proc.stderr
    assert "| 30/30 [" in proc.stderr, proc.stderr


# A daemon thread calls `call` over and over; the main thread returns as soon
# as that thread is inside the native call with the interpreter lock released
# (a profile hook sees the call begin, and a long switch interval keeps the
# lock with the daemon until the call releases it). An object dropped during
# finalization holds it open long enough for the call to return and re-take
# the lock while the interpreter is finalizing.
EXIT_DURING_CALL = """
    import sys, threading, time
    import numpy as np
    from quelm_sklearn import DecisionTreeClassifier, RandomForestClassifier
    rng = np.random.default_rng(0)
    X = rng.random((3000, 8))
    y = (rng.random(3000) * 3).astype(np.int64)
    make = {make}
    if "{method}" == "fit":
        estimator = make()
        call = lambda: estimator.fit(X, y)
    elif "{method}" == "predict_proba":
        fitted = make().fit(X, y)
        call = lambda: fitted.predict_proba(X)
    else:
        data = make().fit(X, y).to_bytes()
        call = lambda: type(make()).from_bytes(data)
    call()  # the first call reads package metadata from disk, releasing the lock

    class SlowToDrop:
        def __del__(self):
            time.sleep(0.5)
    slow_to_drop = SlowToDrop()

    entered = threading.Event()
    def watch(frame, event, arg):
        if event == "c_call" and getattr(arg, "__name__", "") == "{native}":
            entered.set()
    def loop():
        sys.setprofile(watch)
        while True:
            call()
    sys.setswitchinterval(1000)
    threading.Thread(target=loop, daemon=True).start()
    entered.wait()
"""


@pytest.mark.parametrize("make", ["lambda: DecisionTreeClassifier(random_state=0)",
                                  "lambda: RandomForestClassifier(n_estimators=60, n_jobs=2, random_state=0)"],
                         ids=["tree", "forest"])
@pytest.mark.parametrize("method", ["fit", "predict_proba", "from_bytes"])
def test_exit_is_clean_while_a_daemon_thread_is_inside_a_native_call(make, method):
    native = {"fit": "grow_tree" if "DecisionTree" in make else "grow_forest"}.get(method, method)
    code = EXIT_DURING_CALL.format(make=make, method=method, native=native)
    for _ in range(2):
        proc = run_python(code, timeout=300)
        # scikit-learn's estimators exit this way: status 0, nothing on stderr.
        assert (proc.returncode, proc.stderr) == (0, ""), proc.stderr
