#!/usr/bin/env python3
"""Forest training spread over a Dask cluster against one in-process thread.

A 200-tree forest on 20,000 x 40 rows is grown four ways with the same
random_state: in this process on one native thread, on a LocalCluster of two
worker processes with one thread each (through joblib's Dask backend), on
two loky worker processes, and in this process on two native threads. Every
forest is checked to equal the first local one, bit for bit, before any
time counts. The last row is what the machine's two cores give without any
process boundary: the ceiling that the cluster's speed-up is measured
against, since on a virtual machine two busy cores rarely run at twice the
speed of one.

Times are medians of interleaved runs (local, Dask, loky, two threads,
local, ...), so a change in the machine's load hits every row alike. The cluster is started
once, before timing, as a long-lived cluster would be; one untimed warm-up fit
lets every worker import the package first. Each timed Dask fit includes the
scatter of the rows to the cluster and the transfer of the trees back.

The cluster runs twice, each time against local fits of its own: with Dask's
default housekeeping, and with the light housekeeping of LIGHT_HOUSEKEEPING.
Dask's defaults wake every scheduler, nanny and worker every 20 ms and sample
every worker thread's stack every 10 ms; on a two-core machine that hosts
all of them, that takes about a tenth of both cores from the workers even
when idle. On a real cluster each worker's housekeeping runs beside many
cores and the scheduler's on a machine of its own.

Usage:
    python bench/bench_dask.py                      # the figures of the README
    python bench/bench_dask.py --trees 40 --repeats 1   # a quick smoke run
"""
import argparse
import json
import os
import statistics
import time

import dask
import joblib
import numpy as np
from distributed import Client, LocalCluster
from sklearn.datasets import make_classification

from quelm_sklearn import RandomForestClassifier

SEED = 20240607

# Dask settings that change none of the computation, only how often the
# cluster's processes wake for bookkeeping (defaults in comments).
LIGHT_HOUSEKEEPING = {
    "distributed.admin.tick.interval": "1s",  # 20ms: the event loops' watchdog
    "distributed.worker.profile.enabled": False,  # True: a statistical profiler at 10ms
    "distributed.worker.memory.monitor-interval": "1s",  # 100ms
    "distributed.admin.system-monitor.interval": "5s",  # 500ms: the dashboard's metrics
}
HOUSEKEEPING = {"default": {}, "light": LIGHT_HOUSEKEEPING}


def timed_fit(params, X, y, config):
    """Seconds of one fit, and the estimator. `config` is None for an
    in-process fit, or joblib.parallel_config's arguments, or {"n_jobs": k}
    alone for an in-process fit on k native threads."""
    if config is not None and set(config) == {"n_jobs"}:
        params, config = {**params, **config}, None
    estimator = RandomForestClassifier(**params)
    start = time.perf_counter()
    if config is None:
        estimator.fit(X, y)
    else:
        with joblib.parallel_config(**config):
            estimator.fit(X, y)
    return time.perf_counter() - start, estimator


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--trees", type=int, default=200)
    parser.add_argument("--rows", type=int, default=20_000)
    parser.add_argument("--features", type=int, default=40)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--json", help="also write the figures to this file")
    parser.add_argument("--housekeeping", nargs="+", choices=sorted(HOUSEKEEPING), default=["default", "light"],
                        help="the Dask configurations to run, in order (default: both)")
    args = parser.parse_args()

    X, y = make_classification(n_samples=args.rows, n_features=args.features, n_informative=args.features // 2,
                               n_classes=3, random_state=SEED)
    X = np.ascontiguousarray(X)
    # n_jobs=None everywhere: on its own that is one native thread; inside
    # parallel_config it is the backend's count (n_jobs=1 would ask for one
    # shard, which is how a user keeps a fit to a single worker).
    params = dict(n_estimators=args.trees, random_state=SEED, n_jobs=None)
    load_before = os.getloadavg()
    phases = {}
    for housekeeping in args.housekeeping:
        with dask.config.set(HOUSEKEEPING[housekeeping]):
            phases[housekeeping] = run_phase(params, X, y, args.repeats, with_loky=housekeeping == "default")
    load_after = os.getloadavg()

    print(f"forest of {args.trees} trees on {args.rows:,} x {args.features}, median of {args.repeats} fits")
    figures = {}
    for housekeeping, (times, cluster_start) in phases.items():
        local = statistics.median(times["local, 1 thread"])
        print(f"\nDask housekeeping: {housekeeping} (cluster start-up, not timed: {cluster_start:.1f} s)")
        print(f"{'':42} {'seconds':>8} {'speed-up':>9}")
        figures[housekeeping] = {"cluster_start_seconds": cluster_start, "rows_measured": {}}
        for name, samples in times.items():
            median = statistics.median(samples)
            figures[housekeeping]["rows_measured"][name] = {"seconds": median, "speedup": local / median,
                                                            "samples": samples}
            print(f"{name:42} {median:8.2f} {local / median:8.2f}x")
        ceiling = statistics.median(times["in-process, 2 native threads"])
        cluster = statistics.median(times["Dask LocalCluster, 2 workers x 1 thread"])
        figures[housekeeping]["cluster_of_two_threads"] = ceiling / cluster
        print(f"the cluster reaches {ceiling / cluster:.0%} of the two native threads' speed-up")
    print("\nevery distributed forest equals the local one, bit for bit")
    print(f"load average before / after: {load_before[0]:.2f} / {load_after[0]:.2f} on {os.cpu_count()} cores")
    if args.json:
        with open(args.json, "w") as out:
            json.dump({"trees": args.trees, "rows": args.rows, "features": args.features,
                       "load_average": [load_before, load_after], "light_housekeeping": LIGHT_HOUSEKEEPING,
                       "housekeeping": figures}, out, indent=2)


def run_phase(params, X, y, repeats, with_loky):
    """Interleaved fits on a cluster started with the Dask configuration in force:
    the times per row, and the cluster's start-up time."""
    start = time.perf_counter()
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
            Client(cluster):
        cluster_start = time.perf_counter() - start
        rows = {"local, 1 thread": None, "Dask LocalCluster, 2 workers x 1 thread": {"backend": "dask"}}
        if with_loky:
            rows["loky, 2 processes"] = {"backend": "loky", "n_jobs": 2}
        rows["in-process, 2 native threads"] = {"n_jobs": 2}
        warm = {**params, "n_estimators": 4}
        for config in rows.values():
            timed_fit(warm, X, y, config)

        times = {name: [] for name in rows}
        reference = None
        for _ in range(repeats):
            for name, config in rows.items():
                seconds, estimator = timed_fit(params, X, y, config)
                if reference is None:
                    reference = estimator._forest
                elif not estimator._forest == reference:
                    raise SystemExit(f"{name}: the forest differs from the local one")
                times[name].append(seconds)
    return times, cluster_start


if __name__ == "__main__":
    main()
