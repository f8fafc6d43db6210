"""Growing a forest's trees on joblib workers: local processes (loky) or a Dask cluster.

The forest is cut into contiguous shards of tree indices. Every draw a tree makes
depends on its index and the seed alone, and the calling side hands each shard the
bootstrap generator's state at its first tree, so a shard grows exactly the trees the
local fit would grow at those indices and no worker redraws what another drew.
Shards come back as bytes in the model format and are joined in tree order.
"""
from __future__ import annotations

import json
import threading
import time
import uuid
import weakref
from typing import Any, Callable, Dict, Generator, Iterator, List, Optional, Tuple

import joblib  # type: ignore[import-untyped]
import joblib.parallel  # type: ignore[import-untyped]
import numpy as np
from joblib import Parallel, delayed

from . import _core
from ._base import weight_arguments
from ._compat import dask_backend_class, joblib_parallel_config

__all__ = ["grow_forest_distributed", "plan_shards", "plan_shrinking_shards"]


def _configured_backend() -> Optional[Tuple[Any, Optional[int]]]:
    """The joblib backend the caller chose with `joblib.parallel_config`, and its n_jobs.

    None when nothing was chosen (joblib would then fall back to its default,
    which must not take training away from the native threads) or when the
    chosen backend runs in this process's threads, which the native threads
    already do better.
    """
    # An unset entry of the configuration is a sentinel, not a backend instance.
    config = joblib_parallel_config()
    if config is None:
        return None
    backend = config.get("backend")
    if not isinstance(backend, joblib.parallel.ParallelBackendBase):
        return None
    if getattr(backend, "uses_threads", False) or isinstance(backend, joblib.parallel.SequentialBackend):
        return None
    n_jobs = config.get("n_jobs")
    return backend, n_jobs if isinstance(n_jobs, int) else None


def _is_dask(backend: Any) -> bool:
    dask_backend = dask_backend_class()
    return dask_backend is not None and isinstance(backend, dask_backend)


def plan_shards(n_estimators: int, n_shards: int) -> List[Tuple[int, int]]:
    """Contiguous ranges [begin, end) of tree indices, sizes differing by at most one."""
    n_shards = max(1, min(n_shards, n_estimators))
    return [(i * n_estimators // n_shards, (i + 1) * n_estimators // n_shards) for i in range(n_shards)]


def plan_shrinking_shards(n_estimators: int, n_threads: int) -> List[Tuple[int, int]]:
    """Contiguous ranges [begin, end) of tree indices for a cluster's n_threads worker threads:
    each shard half of the trees left per thread, down to a 32nd of a thread's share.

    Threads that take the next shard as they finish end within about one of the
    last, small shards of each other, while the first, large shards keep the
    number of tasks low; and the trees of finished shards travel back while
    others still grow. A worker arranges the rows once whatever the count (see
    _columns_for).
    """
    n_threads = max(1, n_threads)
    smallest = max(1, n_estimators // (32 * n_threads))
    shards = []
    begin = 0
    while begin < n_estimators:
        size = min(n_estimators - begin, max(smallest, (n_estimators - begin) // (2 * n_threads)))
        shards.append((begin, begin + size))
        begin += size
    return shards


def bootstrap_states(seed: int, n_rows: int, max_samples: int, shards: List[Tuple[int, int]],
                     sample_weight: Optional[np.ndarray] = None) -> Iterator[bytes]:
    """The bootstrap generator's state at each shard's first tree, in shard order.

    Each state goes on from the previous one, so all of them together cost the
    draws up to the last shard's first tree once, and each is ready as soon as
    its shard can be sent. With sample_weight, the draws are those proportional
    to it, as the trees draw them.
    """
    weights = weight_arguments(sample_weight, 0.0)
    previous: Optional[Tuple[int, bytes]] = None
    for begin, _ in shards:
        if previous is None:
            state = _core.bootstrap_state_at(seed, n_rows, max_samples, begin, **weights)
        else:
            state = _core.bootstrap_state_at(seed, n_rows, max_samples, begin, start=previous[1],
                                             start_index=previous[0], **weights)
        previous = (begin, state)
        yield state


# The rows a worker process arranged last, as (weak reference to X, its
# Columns): a worker that takes several shards of one fit receives the same
# X object for each, and arranges it once. Dropped with X, so the columns
# leave the worker with the fit's rows.
_columns_cache: Optional[Tuple["weakref.ref[Any]", Any]] = None
_columns_lock = threading.Lock()


def _forget_columns(dead: "weakref.ref[Any]") -> None:
    global _columns_cache
    cached = _columns_cache
    if cached is not None and cached[0] is dead:
        _columns_cache = None


def _columns_for(X: np.ndarray) -> Any:
    """Columns(X), arranged once per X object in this process."""
    global _columns_cache
    with _columns_lock:  # threads of one worker wait for one arrangement rather than make two
        cached = _columns_cache
        if cached is not None and cached[0]() is X:
            return cached[1]
        columns = _core.Columns(X)
        try:
            _columns_cache = (weakref.ref(X, _forget_columns), columns)
        except TypeError:  # an object without weak references is not cached
            pass
        return columns


class ShardCancelled(RuntimeError):
    """Raised on a worker by a shard whose fit has ended: failed or interrupted."""


# How often a growing shard on a Dask worker asks the scheduler whether its
# fit still runs: a shard stops within about this long of the fit's end, at
# the cost of one small request per interval and shard.
FIT_CHECK_INTERVAL = 0.5


class _WhileFitRuns:
    """A shard's progress callback on a Dask worker: raises ShardCancelled once
    the fit's event is no longer set, which makes the native growth stop and
    join its thread. The fitting process sets the event before sending any
    shard and clears it when the fit ends, however it ends."""

    def __init__(self, event_name: str) -> None:
        from distributed import Event

        self._event: Any = Event(event_name)  # type: ignore[no-untyped-call]
        self._next_check = 0.0

    def __call__(self, trees_done: int) -> None:
        now = time.monotonic()
        if now < self._next_check:
            return
        self._next_check = now + FIT_CHECK_INTERVAL
        if not self._event.is_set():
            raise ShardCancelled("the fit this shard belongs to has ended")


def _grow_shard(X: np.ndarray, y: np.ndarray, sample_weight: Optional[np.ndarray], n_classes: int,
                params: Dict[str, Any], tree_begin: int, tree_end: int, bootstrap_state: Optional[bytes],
                fit_event: Optional[str] = None) -> bytes:
    """Runs on a worker: grows trees [tree_begin, tree_end) and returns them in the model format.

    One native thread per shard: the backend already runs one shard per worker
    thread, and more threads would only compete for the same cores. On Dask,
    `fit_event` names the distributed Event that stays set while the fit runs.
    """
    progress = None if fit_event is None else _WhileFitRuns(fit_event)
    forest = _core.grow_forest(X, y, n_classes, **params, **weight_arguments(sample_weight, 0.0), n_threads=1,
                               tree_begin=tree_begin, tree_end=tree_end, bootstrap_state=bootstrap_state,
                               progress=progress, columns=_columns_for(X))
    return bytes(forest.to_bytes(json.dumps({"trees": [tree_begin, tree_end]})))


def grow_forest_distributed(X: np.ndarray, y: np.ndarray, n_classes: int, *, criterion: int,
                            max_depth: int, min_samples_split: int, min_samples_leaf: int,
                            max_features: int, n_estimators: int, bootstrap: bool, max_samples: int,
                            seed: int, sample_weight: Optional[np.ndarray] = None,
                            min_weight_fraction_leaf: float = 0.0, balanced_subsample: bool = False,
                            n_jobs: Optional[int] = None, n_shards: Optional[int] = None,
                            progress: Optional[Callable[[int], None]] = None,
                            tree_begin: int = 0) -> Optional[_core.Forest]:
    """Grows the forest on the joblib backend the caller configured, or returns None.

    None means no process or cluster backend is configured (or it offers a single
    worker process): the caller grows the forest in-process on native threads.
    Otherwise the result is a `_core.Forest` equal, bit for bit, to
    `_core.grow_forest` with the same arguments, whatever the number of workers
    and shards. X, y and the keyword arguments are those of `_core.grow_forest`;
    `n_jobs` is the estimator's (None: the backend's configured count), `n_shards`
    defaults to plan_shrinking_shards on Dask and to one shard per worker process
    on other backends, and `progress` is called from this thread
    with the number of trees grown so far as shards arrive. Only trees
    [tree_begin, n_estimators) are grown (a warm start's).

    Any failure of a shard, or a worker lost for good, raises here; nothing has
    been handed back, so the caller's estimator stays as it was.
    """
    configured = _configured_backend()
    if configured is None:
        return None
    backend, config_n_jobs = configured
    n_jobs = config_n_jobs if n_jobs is None else n_jobs
    n_workers = backend.effective_n_jobs(n_jobs)
    # Local process pools with one worker run the call in this process anyway;
    # a cluster's single worker still is where the user asked the work to go.
    if n_workers < 2 and not _is_dask(backend):
        return None

    params = dict(criterion=criterion, max_depth=max_depth, min_samples_split=min_samples_split,
                  min_samples_leaf=min_samples_leaf, max_features=max_features, n_estimators=n_estimators,
                  bootstrap=bootstrap, max_samples=max_samples, seed=seed,
                  **weight_arguments(None, min_weight_fraction_leaf, balanced_subsample))
    on_dask = _is_dask(backend)
    n_trees = n_estimators - tree_begin
    if n_shards is not None:
        shards = plan_shards(n_trees, n_shards)
    elif on_dask:
        shards = plan_shrinking_shards(n_trees, n_workers)
    else:
        # Worker processes of a local pool get X as a new object per task, so
        # each shard arranges the rows again: one shard per process there.
        shards = plan_shards(n_trees, n_workers)
    shards = [(tree_begin + begin, tree_begin + end) for begin, end in shards]
    states: Iterator[Optional[bytes]] = (
        bootstrap_states(seed, int(X.shape[0]), max_samples, shards, sample_weight) if bootstrap
        else iter([None] * len(shards)))

    if on_dask:
        arrivals = _run_on_dask(backend, X, y, sample_weight, n_classes, params, shards, states)
    else:
        # X, y and the weights are passed as the same objects to every shard,
        # as top-level arguments: loky dumps each once to a shared memory map
        # instead of pickling it per task.
        tasks = (delayed(_grow_shard)(X, y, sample_weight, n_classes, params, begin, end, state)
                 for (begin, end), state in zip(shards, states))
        arrivals = Parallel(n_jobs=n_jobs, batch_size=1, pre_dispatch="all",
                            return_as="generator_unordered")(tasks)
    ends = dict(shards)
    forests: Dict[int, _core.Forest] = {}
    try:
        for data in arrivals:
            header, forest = _core.Forest.from_bytes(data)
            # Shards arrive in any order; each names its trees in the header, and a
            # shard that is not one of ours, or not whole, must not reorder the forest.
            begin, end = json.loads(header)["trees"]
            if ends.get(begin) != end or begin in forests or forest.n_trees != end - begin:
                raise RuntimeError(f"a worker returned trees [{begin}, {end}) that were not asked for")
            forests[begin] = forest
            if progress is not None:
                progress(sum(part.n_trees for part in forests.values()))
    finally:
        # On any failure here, the shards still queued are called off now
        # rather than when the generator happens to be collected.
        arrivals.close()
    return _core.Forest.concat([forests[begin] for begin, _ in shards])


def _run_on_dask(backend: Any, X: np.ndarray, y: np.ndarray, sample_weight: Optional[np.ndarray], n_classes: int,
                 params: Dict[str, Any], shards: List[Tuple[int, int]],
                 states: Iterator[Optional[bytes]]) -> Generator[bytes, None, None]:
    """The shards' bytes as they arrive from the cluster of joblib's Dask backend.

    The shards go to the backend's client directly rather than through
    joblib.Parallel: joblib's Dask backend never reports a task whose worker
    died (the scheduler's KilledWorker), so Parallel would wait for it forever.
    Here every failure reaches the caller: the task's own exception,
    KilledWorker, or CancelledError when the scattered rows were lost with
    their worker. Whatever ends the iteration cancels the shards still queued.

    Shards are handed out in order, two per worker thread at a time (one
    growing, one waiting behind it, so a thread never idles for the next one
    to arrive); each shard that finishes sends the next to the same thread.

    Cancelling a future does not stop a task that already runs, so the shards
    also watch an Event that is set while the fit runs: once it is cleared,
    a shard still growing stops within FIT_CHECK_INTERVAL and frees its thread.
    """
    from distributed import Event, as_completed

    client = backend.client
    # Scattered once per fit, each to one worker, as joblib scatters large
    # arguments; every shard refers to the same objects, and the workers
    # that run shards fetch them once.
    X_data = client.scatter(X, hash=False)
    y_data = client.scatter(y, hash=False)
    scattered = [X_data, y_data]
    weight_data = None
    if sample_weight is not None:
        weight_data = client.scatter(sample_weight, hash=False)
        scattered.append(weight_data)
    options = dict(getattr(backend, "submit_kwargs", None) or {})
    slots = _worker_threads(client) if "workers" not in options else []
    waiting = iter(zip(shards, states))
    futures: List[Any] = []
    slot_of: Dict[Any, Optional[str]] = {}

    def submit(slot: Optional[str]) -> Optional[Any]:
        """Sends the next shard, to `slot` (a worker address) if not None."""
        shard = next(waiting, None)
        if shard is None:
            return None
        (begin, end), state = shard
        # The restriction is loose, so a shard whose worker dies still runs elsewhere.
        placement = {} if slot is None else {"workers": [slot], "allow_other_workers": True}
        future = client.submit(_grow_shard, X_data, y_data, weight_data, n_classes, params, begin, end, state,
                               fit_running.name, pure=False, **options, **placement)
        futures.append(future)
        slot_of[future.key] = slot
        return future

    fit_running: Any = Event(f"quelm-fit-{uuid.uuid4().hex}", client=client)  # type: ignore[no-untyped-call]
    fit_running.set()
    try:
        arrived: Any = as_completed()  # type: ignore[no-untyped-call]
        if not slots:  # the scheduler places every shard, now or when a worker joins
            for future in iter(lambda: submit(None), None):
                arrived.add(future)
        else:
            for slot in slots + slots:
                future = submit(slot)
                if future is not None:
                    arrived.add(future)
        for future in arrived:
            data = future.result()
            following = submit(slot_of[future.key])
            if following is not None:
                arrived.add(following)
            yield data
    finally:
        client.cancel(futures + scattered)
        # Clearing an event no one waits on removes it from the scheduler.
        fit_running.clear()


def _worker_threads(client: Any) -> List[str]:
    """One worker address per worker thread, workers in a fixed order.

    Left to itself, the scheduler weighs a shard's expected duration, learned
    from earlier tasks of the same name, against fetching the rows: after a few
    small fits it expects shards to be short and queues them all on the worker
    that holds the rows, which then grows them one after another. So each
    shard names the thread's worker that should take it.
    """
    return [address for address, n_threads in sorted(client.nthreads().items()) for _ in range(n_threads)]
