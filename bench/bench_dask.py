#!/usr/bin/env python3
"""Forest training spread over a Dask cluster against one in-process thread.

A 200-tree forest on 20,000 x 40 rows is grown three ways with the same
random_state: in this process on one native thread, on a LocalCluster of two
worker processes with one thread each (through joblib's Dask backend), and on
two loky worker processes. Every distributed forest is checked to equal the
local one, bit for bit, before any time counts.

Times are medians of interleaved runs (local, Dask, loky, local, ...), so a
change in the machine's load hits every row alike. The cluster is started
once, before timing, as a long-lived cluster would be; one untimed warm-up fit
lets every worker import the package first. Each timed Dask fit includes the
scatter of the rows to the cluster and the transfer of the trees back.

Usage:
    python bench/bench_dask.py                      # the figures of the README
    python bench/bench_dask.py --trees 40 --repeats 1   # a quick smoke run
"""
import argparse
import json
import os
import statistics
import time

import joblib
import numpy as np
from distributed import Client, LocalCluster
from sklearn.datasets import make_classification

from quelm_sklearn import RandomForestClassifier

SEED = 20240607


def timed_fit(params, X, y, config):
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
    args = parser.parse_args()

    X, y = make_classification(n_samples=args.rows, n_features=args.features, n_informative=args.features // 2,
                               n_classes=3, random_state=SEED)
    X = np.ascontiguousarray(X)
    # n_jobs=None everywhere: on its own that is one native thread; inside
    # parallel_config it is the backend's count (n_jobs=1 would ask for one
    # shard, which is how a user keeps a fit to a single worker).
    params = dict(n_estimators=args.trees, random_state=SEED, n_jobs=None)
    load_before = os.getloadavg()

    start = time.perf_counter()
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
            Client(cluster):
        cluster_start = time.perf_counter() - start
        rows = {"local, 1 thread": None,
                "Dask LocalCluster, 2 workers x 1 thread": {"backend": "dask"},
                "loky, 2 processes": {"backend": "loky", "n_jobs": 2}}
        warm = {**params, "n_estimators": 4}
        for config in rows.values():
            timed_fit(warm, X, y, config)

        times = {name: [] for name in rows}
        reference = None
        for _ in range(args.repeats):
            for name, config in rows.items():
                seconds, estimator = timed_fit(params, X, y, config)
                if reference is None:
                    reference = estimator._forest
                elif not estimator._forest == reference:
                    raise SystemExit(f"{name}: the forest differs from the local one")
                times[name].append(seconds)

    load_after = os.getloadavg()
    local = statistics.median(times["local, 1 thread"])
    print(f"forest of {args.trees} trees on {args.rows:,} x {args.features}, median of {args.repeats} fits")
    print(f"{'':42} {'seconds':>8} {'speed-up':>9}")
    figures = {}
    for name, samples in times.items():
        median = statistics.median(samples)
        figures[name] = {"seconds": median, "speedup": local / median, "samples": samples}
        print(f"{name:42} {median:8.2f} {local / median:8.2f}x")
    print("every distributed forest equals the local one, bit for bit")
    print(f"cluster start-up (not timed above): {cluster_start:.1f} s")
    print(f"load average before / after: {load_before[0]:.2f} / {load_after[0]:.2f} on {os.cpu_count()} cores")
    if args.json:
        with open(args.json, "w") as out:
            json.dump({"trees": args.trees, "rows": args.rows, "features": args.features,
                       "cluster_start_seconds": cluster_start, "load_average": [load_before, load_after],
                       "rows_measured": figures}, out, indent=2)


if __name__ == "__main__":
    main()
