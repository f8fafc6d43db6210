"""Training a forest on joblib workers: a real Dask cluster of two worker processes, and loky.

Whatever runs the shards, the forest must be the local fit's, bit for bit.
"""
import json
import os
import signal
import subprocess
import sys
import threading
import time
import uuid
from concurrent.futures import CancelledError

import dask
import dask.array as da
import joblib
import numpy as np
import psutil
import pytest
from distributed import Client, Event, KilledWorker, LocalCluster, get_task_stream
from distributed.diagnostics.plugin import SchedulerPlugin

from quelm_sklearn import RandomForestClassifier, RandomForestRegressor, _core
from quelm_sklearn._distributed import grow_forest_distributed, plan_shards, plan_shrinking_shards

# The shards' native growth runs under the sanitizers in test_core_module; a
# cluster of sanitized worker processes would add minutes and test no other code.
pytestmark = pytest.mark.skipif(os.environ.get("QUELM_SANITIZED") == "1",
                                reason="cluster tests run once, against the regular build")

SHARD_TASK = "_grow_shard"


def make_data(n_rows, n_features, n_classes=3, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n_rows, n_features))
    # Labels follow two features and some noise, so trees grow a few levels deep.
    score = X[:, 0] + 0.5 * X[:, 1] + rng.normal(scale=0.7, size=n_rows)
    y = np.digitize(score, np.quantile(score, np.linspace(0, 1, n_classes + 1)[1:-1])).astype(np.int32)
    return np.ascontiguousarray(X), y


X, Y = make_data(400, 8)
# Weights with zeros, fractions and a heavy tail, as a user's might be.
W = np.random.default_rng(1).choice([0.0, 0.5, 1.0, 2.0, 7.5], size=400)
N_CLASSES = 3
GROWTH = dict(criterion=0, max_depth=2**31 - 1, min_samples_split=2, min_samples_leaf=1, max_features=3,
              n_estimators=12, bootstrap=True, max_samples=400, seed=7)


def local_forest(X, y, **growth):
    return _core.grow_forest(X, y, N_CLASSES, **growth, n_threads=1)


class ShardDependencies(SchedulerPlugin):
    """Records, for every shard task the scheduler receives, the data it depends on."""

    name = "shard-dependencies"

    def __init__(self):
        self.dependencies = {}

    def update_graph(self, scheduler, *, keys, **kwargs):
        for key in keys:
            task = scheduler.tasks.get(key)
            if task is not None and SHARD_TASK in str(key):
                self.dependencies[str(key)] = {(str(dep.key), dep.nbytes) for dep in task.dependencies}


@pytest.fixture(scope="module")
def cluster():
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster:
        yield cluster


@pytest.fixture()
def client(cluster):
    with Client(cluster) as client:
        # A test that kills a worker leaves the nanny restarting it.
        client.wait_for_workers(2, timeout=60)
        yield client


def shard_workers(records):
    return [record["worker"] for record in records if SHARD_TASK in record["key"]]


def worker_pids(client):
    return client.run(os.getpid)


# ---------------------------------------------------------------- planning


@pytest.mark.parametrize("n_estimators, n_shards, expected", [
    (12, 1, [(0, 12)]),
    (12, 5, [(0, 2), (2, 4), (4, 7), (7, 9), (9, 12)]),
    (3, 8, [(0, 1), (1, 2), (2, 3)]),
    (1, 2, [(0, 1)]),
])
def test_shards_are_contiguous_and_cover_every_tree(n_estimators, n_shards, expected):
    assert plan_shards(n_estimators, n_shards) == expected


@pytest.mark.parametrize("n_estimators, n_threads, expected_sizes", [
    (200, 2, [50, 37, 28, 21, 16, 12, 9, 6, 5, 4, 3, 3, 3, 3]),
    (10, 2, [2, 2, 1, 1, 1, 1, 1, 1]),
    (7, 1, [3, 2, 1, 1]),
    (1, 4, [1]),
    (100, 1000, [1] * 100),
])
def test_shrinking_shards_are_contiguous_cover_every_tree_and_shrink(n_estimators, n_threads, expected_sizes):
    shards = plan_shrinking_shards(n_estimators, n_threads)
    assert [end - begin for begin, end in shards] == expected_sizes
    assert [begin for begin, _ in shards] == [0] + [end for _, end in shards[:-1]]
    assert shards[-1][1] == n_estimators


# ---------------------------------------------------------------- when to stay local


@pytest.mark.parametrize("config", [
    None,
    {"n_jobs": 2},  # a count without a backend: joblib's default is not the user's choice
    {"backend": "threading", "n_jobs": 2},
    {"backend": "sequential"},
    {"backend": "loky", "n_jobs": 1},
    {"backend": "loky"},  # no count anywhere: one process, which joblib runs in this one
])
def test_without_a_process_backend_the_fit_stays_local(config):
    if config is None:
        assert grow_forest_distributed(X, Y, N_CLASSES, **GROWTH) is None
    else:
        with joblib.parallel_config(**config):
            assert grow_forest_distributed(X, Y, N_CLASSES, **GROWTH) is None


# ---------------------------------------------------------------- Dask


# (growth changes, shards): each growth case with a sharding it has not seen elsewhere.
DASK_CASES = [
    ({}, None),  # one shard per worker
    ({}, 1),
    ({}, 5),
    ({}, 12),  # one tree per shard
    ({"max_samples": 150}, 2),
    ({"max_samples": 150}, 7),
    ({"bootstrap": False, "criterion": 1, "max_depth": 4}, 3),
    ({"n_estimators": 1}, 2),  # more shards asked for than there are trees
    ({"sample_weight": W}, 3),  # draws in proportion to the weights
    ({"sample_weight": W, "max_samples": 150, "min_weight_fraction_leaf": 0.02, "balanced_subsample": True}, 5),
    ({"bootstrap": False, "sample_weight": W, "min_weight_fraction_leaf": 0.05}, 2),
]


@pytest.mark.parametrize("changes, n_shards", DASK_CASES,
                         ids=[f"{sorted(changes)}-{n_shards}" for changes, n_shards in DASK_CASES])
def test_dask_fit_equals_local_fit(client, changes, n_shards):
    growth = {**GROWTH, **changes}
    expected = local_forest(X, Y, **growth)
    with joblib.parallel_config(backend="dask"):
        forest = grow_forest_distributed(X, Y, N_CLASSES, **growth, n_shards=n_shards)
    assert forest is not None
    assert forest.n_trees == growth["n_estimators"]
    assert forest == expected
    assert np.array_equal(forest.predict_proba(X), expected.predict_proba(X))


def test_dask_fit_on_one_named_worker_equals_local_fit(client):
    # A one-worker cluster, as far as the shards can tell: every task is pinned to one address.
    address = sorted(client.scheduler_info()["workers"])[0]
    with get_task_stream(client) as stream, joblib.parallel_config(backend="dask", workers=[address]):
        forest = grow_forest_distributed(X, Y, N_CLASSES, **GROWTH, n_shards=3)
    assert shard_workers(stream.data) == [address] * 3
    assert forest == local_forest(X, Y, **GROWTH)


def test_shards_run_on_both_workers_and_share_one_scatter_of_the_rows(cluster, client):
    # Shards long enough that neither worker can take both before the other starts.
    X_big, y_big = make_data(3000, 20, seed=1)
    growth = {**GROWTH, "n_estimators": 16, "max_samples": 3000}
    recorder = ShardDependencies()
    cluster.scheduler.add_plugin(recorder)
    try:
        with get_task_stream(client) as stream, joblib.parallel_config(backend="dask"):
            forest = grow_forest_distributed(X_big, y_big, N_CLASSES, **growth, n_shards=4)
    finally:
        cluster.scheduler.remove_plugin(name=recorder.name)
    assert forest == local_forest(X_big, y_big, **growth)
    workers = shard_workers(stream.data)
    assert len(workers) == 4
    assert set(workers) == set(client.scheduler_info()["workers"])
    # Every shard refers to the same two scattered objects, the rows and the
    # labels, rather than carrying copies of its own.
    dependencies = list(recorder.dependencies.values())
    assert len(dependencies) == 4
    assert all(deps == dependencies[0] for deps in dependencies)
    assert sorted(nbytes for _, nbytes in dependencies[0]) == [y_big.nbytes, X_big.nbytes]


def test_weighted_shards_share_one_scatter_of_the_weights(cluster, client):
    recorder = ShardDependencies()
    cluster.scheduler.add_plugin(recorder)
    try:
        with joblib.parallel_config(backend="dask"):
            forest = grow_forest_distributed(X, Y, N_CLASSES, **GROWTH, sample_weight=W, n_shards=4)
    finally:
        cluster.scheduler.remove_plugin(name=recorder.name)
    assert forest == local_forest(X, Y, **GROWTH, sample_weight=W)
    dependencies = list(recorder.dependencies.values())
    assert len(dependencies) == 4 and all(deps == dependencies[0] for deps in dependencies)
    assert sorted(nbytes for _, nbytes in dependencies[0]) == sorted([Y.nbytes, X.nbytes, W.nbytes])


def _count_arrangements():
    """Runs on a worker: counts the Columns its shards build from now on."""
    from quelm_sklearn import _distributed

    class CountingCore:
        built = 0

        def __getattr__(self, name):
            return getattr(_core, name)

        def Columns(self, rows):
            CountingCore.built += 1
            return _core.Columns(rows)

    _distributed._core = CountingCore()


def _arrangements_and_reset():
    from quelm_sklearn import _distributed

    built = getattr(type(_distributed._core), "built", None)
    _distributed._core = _core
    return built


def _holds_columns():
    from quelm_sklearn import _distributed

    return _distributed._columns_cache is not None


def test_each_worker_arranges_the_rows_once_per_fit_and_drops_them_after(client):
    # Many shards a worker: the rows are arranged for growth once, not per shard.
    client.run(_count_arrangements)
    try:
        with get_task_stream(client) as stream, joblib.parallel_config(backend="dask"):
            forest = grow_forest_distributed(X, Y, N_CLASSES, **GROWTH, n_shards=12)
        built = client.run(_arrangements_and_reset)
    finally:
        client.run(_arrangements_and_reset)
    assert forest == local_forest(X, Y, **GROWTH)
    workers = shard_workers(stream.data)
    assert len(workers) == 12
    assert built == {address: 1 for address in set(workers)}
    # Once the fit has released its rows, no worker keeps their columns.
    deadline = time.monotonic() + 30
    while any(client.run(_holds_columns).values()) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not any(client.run(_holds_columns).values())


def test_shards_spread_over_the_workers_after_the_scheduler_has_seen_short_shards(client):
    # Short shards teach the scheduler that a shard takes milliseconds; left to
    # itself it would then queue every shard of a long fit on the worker holding
    # the rows rather than send the rows to the other.
    for seed in range(10):
        with joblib.parallel_config(backend="dask"):
            grow_forest_distributed(X, Y, N_CLASSES, **{**GROWTH, "n_estimators": 2, "seed": seed})
    long_x, long_y = make_data(20000, 30, seed=5)
    growth = {**GROWTH, "n_estimators": 8, "max_samples": 20000}
    with get_task_stream(client) as stream, joblib.parallel_config(backend="dask"):
        forest = grow_forest_distributed(long_x, long_y, N_CLASSES, **growth)
    assert set(shard_workers(stream.data)) == set(client.scheduler_info()["workers"])
    assert forest == local_forest(long_x, long_y, **growth)


def test_progress_reports_trees_as_shards_arrive(client):
    seen = []
    with joblib.parallel_config(backend="dask"):
        grow_forest_distributed(X, Y, N_CLASSES, **GROWTH, n_shards=3, progress=seen.append)
    assert sorted(seen) == seen
    assert len(seen) == 3 and seen[-1] == GROWTH["n_estimators"]


def test_a_shard_that_raises_on_a_worker_makes_the_fit_raise(client):
    bad = Y.copy()
    bad[-1] = N_CLASSES  # a class index the forest does not have
    with joblib.parallel_config(backend="dask"), pytest.raises(ValueError):
        grow_forest_distributed(X, bad, N_CLASSES, **GROWTH, n_shards=2)


# ---------------------------------------------------------------- loky


LOKY = {"backend": "loky", "n_jobs": 2}
# Above joblib's 1 MB threshold: loky hands these rows to its workers as a read-only memory map.
X_MAPPED, Y_MAPPED = make_data(20000, 8, seed=4)


W_MAPPED = np.random.default_rng(5).uniform(0.0, 3.0, size=20000)


@pytest.mark.parametrize("rows, labels, changes, n_shards", [
    (X, Y, {}, None),
    (X_MAPPED, Y_MAPPED, {"n_estimators": 5, "max_samples": 20000, "max_depth": 6}, 3),
    (X, Y, {"sample_weight": W, "balanced_subsample": True, "min_weight_fraction_leaf": 0.01}, None),
    (X_MAPPED, Y_MAPPED, {"n_estimators": 5, "max_samples": 9000, "max_depth": 6, "sample_weight": W_MAPPED}, 3),
], ids=["pickled", "memory-mapped", "weighted", "weighted memory-mapped"])
def test_loky_fit_equals_local_fit(rows, labels, changes, n_shards):
    growth = {**GROWTH, **changes}
    with joblib.parallel_config(**LOKY):
        forest = grow_forest_distributed(rows, labels, N_CLASSES, **growth, n_shards=n_shards)
    assert forest == local_forest(rows, labels, **growth)


# ---------------------------------------------------------------- the estimator


# Continuous targets for the regression forests, positive for Poisson.
TARGETS = np.exp(0.3 * X[:, 0]) + X[:, 1] ** 2
ESTIMATOR_CASES = {
    "classifier": (RandomForestClassifier, Y, {}),
    "regressor": (RandomForestRegressor, TARGETS, {}),
    "regressor of absolute_error": (RandomForestRegressor, TARGETS, {"criterion": "absolute_error"}),
    "regressor of poisson, weighted": (RandomForestRegressor, TARGETS, {"criterion": "poisson", "sample_weight": W}),
}


def _outputs(est):
    """Every number a fitted forest predicts and kept out of bag."""
    if isinstance(est, RandomForestClassifier):
        return est.predict_proba(X), getattr(est, "oob_decision_function_", None)
    return est.predict(X), getattr(est, "oob_prediction_", None)


@pytest.mark.parametrize("cls, y, changes", ESTIMATOR_CASES.values(), ids=ESTIMATOR_CASES.keys())
def test_estimator_fit_on_dask_equals_local_fit(client, cls, y, changes):
    params = dict(n_estimators=10, max_samples=0.5, oob_score=True, random_state=3)
    params.update({k: v for k, v in changes.items() if k != "sample_weight"})
    fit = dict(sample_weight=changes.get("sample_weight"))
    local = cls(**params).fit(X, y, **fit)
    with get_task_stream(client) as stream, joblib.parallel_config(backend="dask"):
        remote = cls(**params).fit(X, y, **fit)
    assert len(shard_workers(stream.data)) >= 1
    assert remote._forest == local._forest
    for mine, theirs in zip(_outputs(remote), _outputs(local)):
        assert np.array_equal(mine, theirs)
    assert remote.oob_score_ == local.oob_score_


@pytest.mark.parametrize("cls, y, changes", ESTIMATOR_CASES.values(), ids=ESTIMATOR_CASES.keys())
def test_estimator_fit_on_loky_equals_local_fit(cls, y, changes):
    params = dict(n_estimators=10, random_state=5)
    params.update({k: v for k, v in changes.items() if k != "sample_weight"})
    fit = dict(sample_weight=changes.get("sample_weight"))
    local = cls(**params).fit(X, y, **fit)
    with joblib.parallel_config(**LOKY):
        remote = cls(**params).fit(X, y, **fit)
    assert remote._forest == local._forest
    assert np.array_equal(_outputs(remote)[0], _outputs(local)[0])


WEIGHTED_ESTIMATORS = [
    dict(n_estimators=10, class_weight="balanced_subsample", max_samples=0.6, oob_score=True, random_state=3),
    dict(n_estimators=8, class_weight={0: 2.0, 1: 1.0, 2: 0.5}, min_weight_fraction_leaf=0.02, random_state=4),
    dict(n_estimators=6, bootstrap=False, class_weight="balanced", max_features=None, random_state=5),
]


@pytest.mark.parametrize("params", WEIGHTED_ESTIMATORS)
@pytest.mark.parametrize("backend", ["dask", "loky"])
def test_weighted_estimator_fit_is_the_same_on_every_backend_and_n_jobs(request, params, backend):
    local = RandomForestClassifier(n_jobs=1, **params).fit(X, Y, sample_weight=W)
    assert RandomForestClassifier(n_jobs=2, **params).fit(X, Y, sample_weight=W)._forest == local._forest
    if backend == "dask":
        client = request.getfixturevalue("client")
        with get_task_stream(client) as stream, joblib.parallel_config(backend="dask"):
            remote = RandomForestClassifier(**params).fit(X, Y, sample_weight=W)
        assert len(shard_workers(stream.data)) >= 1
    else:
        with joblib.parallel_config(**LOKY):
            remote = RandomForestClassifier(**params).fit(X, Y, sample_weight=W)
    assert remote._forest == local._forest
    assert np.array_equal(remote.predict_proba(X), local.predict_proba(X))
    if params.get("oob_score"):
        assert np.array_equal(remote.oob_decision_function_, local.oob_decision_function_)


def kill_a_worker_mid_fit(client, fit, holding_the_rows):
    """Runs `fit` in a thread and SIGKILLs a worker while both hold a shard; returns what fit raised.

    joblib scatters the rows to one worker, and others copy them when their
    shard needs them. Scattered data cannot be recomputed, so losing the only
    holder of the rows loses them for every shard; the victim is chosen by that.
    """
    outcome = {}

    def run():
        try:
            with joblib.parallel_config(backend="dask"):
                fit()
        except BaseException as error:  # noqa: BLE001 - handed to the test thread
            outcome["error"] = error

    pids = worker_pids(client)
    thread = threading.Thread(target=run)
    thread.start()
    deadline = time.monotonic() + 120
    victim = None
    while victim is None and time.monotonic() < deadline and thread.is_alive():
        busy = [address for address, keys in client.processing().items()
                if any(SHARD_TASK in str(key) for key in keys)]
        holders = [set(where) for key, where in client.who_has().items() if str(key).startswith("ndarray-")]
        if len(busy) == 2 and len(holders) == 2:
            sole = set.union(*[where for where in holders if len(where) == 1] or [set()])
            candidates = [address for address in busy if (address in sole) == holding_the_rows]
            victim = candidates[0] if candidates else None
        time.sleep(0.01)
    assert victim is not None, "the fit never reached a point to kill the chosen worker"
    os.kill(pids[victim], signal.SIGKILL)
    thread.join(300)
    assert not thread.is_alive()
    return outcome.get("error")


# Large enough that both shards are still growing while the test looks for a worker to kill.
SLOW_X, SLOW_Y = make_data(20000, 30, seed=2)
SLOW_PARAMS = dict(n_estimators=24, max_features=10, random_state=11)


@pytest.mark.parametrize("allowed_failures, holding_the_rows, error_type", [
    # No retries: the lost shard is the caller's error. The scheduler reports it as
    # KilledWorker, which joblib's own Dask backend never hands on (Parallel waits
    # for the task forever), so the shards go through the client directly.
    (0, False, KilledWorker),
    (3, True, CancelledError),  # the rows themselves are gone, so no shard can be retried
])
def test_a_killed_worker_makes_fit_raise_and_leaves_the_estimator_as_it_was(allowed_failures, holding_the_rows,
                                                                            error_type):
    with dask.config.set({"distributed.scheduler.allowed-failures": allowed_failures}), \
            LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
            Client(cluster) as client:
        estimator = RandomForestClassifier(n_estimators=5, random_state=0).fit(X, Y)
        before = dict(estimator.__dict__)
        proba = estimator.predict_proba(X)
        estimator.set_params(**SLOW_PARAMS)
        error = kill_a_worker_mid_fit(client, lambda: estimator.fit(SLOW_X, SLOW_Y), holding_the_rows)
    assert isinstance(error, error_type)
    assert estimator.__dict__.keys() == before.keys()
    assert estimator._forest is before["_forest"]
    assert np.array_equal(estimator.predict_proba(X), proba)


def test_a_shard_lost_with_its_worker_is_regrown_to_the_same_trees(client):
    # By default the scheduler retries a task whose worker died; the shard's
    # trees depend on their indices alone, so the retry grows them again exactly.
    estimator = RandomForestClassifier(**SLOW_PARAMS)
    error = kill_a_worker_mid_fit(client, lambda: estimator.fit(SLOW_X, SLOW_Y), holding_the_rows=False)
    assert error is None
    assert estimator._forest == RandomForestClassifier(**SLOW_PARAMS).fit(SLOW_X, SLOW_Y)._forest


# ---------------------------------------------------------------- a fit that ends early


def seconds_per_tree(X, y, growth):
    """A tree's growth time on one thread of this machine, from the first three trees."""
    start = time.monotonic()
    _core.grow_forest(X, y, N_CLASSES, **growth, n_threads=1, tree_begin=0, tree_end=3)
    return (time.monotonic() - start) / 3


def shards_executing_on_every_worker(client):
    """Whether every worker is executing a shard (not only holding one in its queue)."""
    def executing(dask_worker):
        return sum(SHARD_TASK in str(task.key) for task in dask_worker.state.executing)

    return all(client.run(executing).values())


def seconds_until_every_worker_ran_a_task(client):
    """A no-op task pinned to each worker: it runs only once the worker's thread is free."""
    start = time.monotonic()
    futures = [client.submit(os.getpid, workers=[address], allow_other_workers=False, pure=False)
               for address in client.scheduler_info()["workers"]]
    client.gather(futures)
    return time.monotonic() - start


INTERRUPTED_FIT = """
import json, signal, sys
import joblib, numpy as np
from quelm_sklearn import RandomForestClassifier

# A test run started in the background hands its children SIGINT ignored;
# this child must take it as Ctrl-C.
signal.signal(signal.SIGINT, signal.default_int_handler)


def fit(X, y, n_estimators, config):
    estimator = RandomForestClassifier(n_estimators=3, random_state=0).fit(X[:300], y[:300])
    before = dict(estimator.__dict__)
    proba = estimator.predict_proba(X[:300])
    estimator.set_params(n_estimators=n_estimators, max_features=10, random_state=1)
    try:
        with joblib.parallel_config(**config):
            estimator.fit(X, y)
        return {"interrupted": False}
    except KeyboardInterrupt:
        unchanged = (estimator.__dict__.keys() == before.keys() and estimator._forest is before["_forest"]
                     and bool(np.array_equal(estimator.predict_proba(X[:300]), proba)))
        return {"interrupted": True, "unchanged": unchanged}


if __name__ == "__main__":
    X, y = np.load(sys.argv[1]), np.load(sys.argv[2])
    n_estimators, config, address = int(sys.argv[3]), json.loads(sys.argv[4]), sys.argv[5]
    if address:
        from distributed import Client

        with Client(address):
            print(json.dumps(fit(X, y, n_estimators, config)))
    else:
        print(json.dumps(fit(X, y, n_estimators, config)))
"""


def interrupt_a_fit(tmp_path, n_estimators, config, growing, address=""):
    """Fits SLOW_X in a child process on the joblib backend `config` (a Dask
    cluster's scheduler at `address`), sends it SIGINT, as Ctrl-C does, once
    growing(child) is true, and returns what the child reports."""
    np.save(tmp_path / "X.npy", SLOW_X)
    np.save(tmp_path / "y.npy", SLOW_Y)
    fit = subprocess.Popen([sys.executable, "-c", INTERRUPTED_FIT, str(tmp_path / "X.npy"), str(tmp_path / "y.npy"),
                            str(n_estimators), json.dumps(config), address], stdout=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 120
        while not growing(fit):
            assert fit.poll() is None and time.monotonic() < deadline, "the fit never had every worker growing"
            time.sleep(0.05)
        fit.send_signal(signal.SIGINT)
        out, _ = fit.communicate(timeout=120)
    finally:
        fit.kill()
    return json.loads(out)


def test_ctrl_c_on_a_dask_fit_stops_the_shards_already_growing(cluster, client, tmp_path):
    n_estimators = 4000
    # Each worker thread starts on a shard of at least this many trees.
    smallest_first_shard = min(end - begin for begin, end in plan_shrinking_shards(n_estimators, 2)[:2])
    growth = {**GROWTH, "n_estimators": n_estimators, "max_samples": SLOW_X.shape[0], "max_features": 10}
    remaining = smallest_first_shard * seconds_per_tree(SLOW_X, SLOW_Y, growth)
    outcome = interrupt_a_fit(tmp_path, n_estimators, {"backend": "dask"},
                              lambda fit: shards_executing_on_every_worker(client), cluster.scheduler_address)
    assert outcome == {"interrupted": True, "unchanged": True}
    waited = seconds_until_every_worker_ran_a_task(client)
    # Left running, each worker would finish its shard first.
    assert waited < remaining / 8, (waited, remaining)


def loky_workers(process):
    return [child for child in process.children(recursive=True)
            if any("popen_loky" in part for part in child.cmdline())]


def test_ctrl_c_on_a_loky_fit_ends_the_processes_growing_its_shards(tmp_path):
    n_estimators = 1200
    growth = {**GROWTH, "n_estimators": n_estimators, "max_samples": SLOW_X.shape[0], "max_features": 10}
    remaining = n_estimators // 2 * seconds_per_tree(SLOW_X, SLOW_Y, growth)
    workers = []

    def growing(fit):
        # A worker takes about a second of CPU to start and read the rows; past
        # two, it grows trees.
        workers[:] = loky_workers(psutil.Process(fit.pid))
        return len(workers) == 2 and all(worker.cpu_times().user > 2 for worker in workers)

    assert interrupt_a_fit(tmp_path, n_estimators, LOKY, growing) == {"interrupted": True, "unchanged": True}
    # joblib kills a process pool whose results are no longer wanted.
    _, alive = psutil.wait_procs(workers, timeout=remaining / 8)
    assert alive == []


def _fail_the_first_shard_when_set(event_name):
    """Runs on a worker: from now on the shard of tree 0 waits for the named event, then raises."""
    from quelm_sklearn import _distributed

    class FailingCore:
        def __getattr__(self, name):
            return getattr(_core, name)

        def grow_forest(self, *args, tree_begin, **kwargs):
            if tree_begin == 0:
                Event(event_name).wait()
                raise ValueError("this shard failed")
            return _core.grow_forest(*args, tree_begin=tree_begin, **kwargs)

    _distributed._core = FailingCore()


def test_a_shard_that_fails_stops_the_shards_growing_beside_it(client):
    growth = {**GROWTH, "n_estimators": 1000, "max_samples": SLOW_X.shape[0], "max_features": 10}
    remaining = growth["n_estimators"] // 2 * seconds_per_tree(SLOW_X, SLOW_Y, growth)
    fail = Event(f"fail-{uuid.uuid4().hex}", client=client)
    client.run(_fail_the_first_shard_when_set, fail.name)
    outcome = {}

    def run():
        try:
            with joblib.parallel_config(backend="dask"):
                grow_forest_distributed(SLOW_X, SLOW_Y, N_CLASSES, **growth, n_shards=2)
        except BaseException as error:  # noqa: BLE001 - handed to the test thread
            outcome["error"] = error

    thread = threading.Thread(target=run)
    thread.start()
    try:
        deadline = time.monotonic() + 120
        while not shards_executing_on_every_worker(client):
            assert thread.is_alive() and time.monotonic() < deadline, "the fit never had every worker growing"
            time.sleep(0.05)
        fail.set()
        thread.join(120)
        assert not thread.is_alive()
        waited = seconds_until_every_worker_ran_a_task(client)
    finally:
        fail.set()
        thread.join(300)
        fail.clear()
        client.run(_arrangements_and_reset)
    assert isinstance(outcome.get("error"), ValueError) and str(outcome["error"]) == "this shard failed"
    # Left running, the other worker would finish its shard first.
    assert waited < remaining / 8, (waited, remaining)


# ---------------------------------------------------------------- prediction


def test_blockwise_predict_proba_on_a_dask_array_equals_local(client):
    estimator = RandomForestClassifier(n_estimators=8, random_state=0).fit(X, Y)
    rows, _ = make_data(2500, 8, seed=3)
    blocks = da.from_array(rows, chunks=(600, 8))
    assert blocks.numblocks[0] > 1
    proba = blocks.map_blocks(estimator.predict_proba, dtype=np.float64, chunks=(blocks.chunks[0], (N_CLASSES,)))
    with get_task_stream(client) as stream:
        computed = proba.compute()
    # The estimator travelled to the workers inside each task, pickled through the model format.
    ran = [record["key"] for record in stream.data if isinstance(record["key"], tuple)]
    assert sum(key[0] == proba.name for key in ran) == blocks.numblocks[0]
    assert np.array_equal(computed, estimator.predict_proba(rows))
