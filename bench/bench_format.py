#!/usr/bin/env python3
"""Saved-model benchmark: the S2 forest (100 trees on 10,240 x 64) in quelm's
model format against scikit-learn's pickle of its own forest on the same data.

Measures the saved size, the time to save (to_bytes) and to load
(from_bytes), and scikit-learn's pickle round trip (dumps + loads). Every
time is the median of interleaved runs, so that a change of the machine's
load hits both libraries alike.

Usage:
    python bench/bench_format.py            # full S2 sizes, writes bench/format_results.json
    python bench/bench_format.py --quick    # smoke run on a small forest
"""
import argparse
import json
import os
import pickle
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from run_bench import FULL, QUICK, forest_data  # noqa: E402  (the S2 data, exactly)
from sklearn.ensemble import RandomForestClassifier as SkForest  # noqa: E402

from quelm_sklearn import RandomForestClassifier  # noqa: E402


def median_time(fn, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small forest, few repeats")
    parser.add_argument("--repeats", type=int, default=None)
    args = parser.parse_args()
    cfg = QUICK if args.quick else FULL
    repeats = args.repeats or (3 if args.quick else 15)

    X, y, _, _ = forest_data(cfg)
    trees = cfg["s2_trees"]
    print(f"fitting {trees} trees on {X.shape[0]} x {X.shape[1]} with both libraries ...", flush=True)
    ours = RandomForestClassifier(n_estimators=trees, random_state=0, n_jobs=2).fit(X, y)
    theirs = SkForest(n_estimators=trees, random_state=0, n_jobs=2).fit(X, y)

    data = ours.to_bytes()
    pickled = pickle.dumps(theirs, protocol=pickle.HIGHEST_PROTOCOL)
    assert (RandomForestClassifier.from_bytes(data).predict_proba(X) == ours.predict_proba(X)).all()

    # Interleaved rounds: one of each measurement per round.
    rounds = {"save": [], "load": [], "sk_dumps": [], "sk_loads": [], "sk_round_trip": []}
    for _ in range(repeats):
        rounds["save"].append(median_time(ours.to_bytes, 1))
        rounds["load"].append(median_time(lambda: RandomForestClassifier.from_bytes(data), 1))
        dumps = median_time(lambda: pickle.dumps(theirs, protocol=pickle.HIGHEST_PROTOCOL), 1)
        loads = median_time(lambda: pickle.loads(pickled), 1)
        rounds["sk_dumps"].append(dumps)
        rounds["sk_loads"].append(loads)
        rounds["sk_round_trip"].append(dumps + loads)
    t = {name: statistics.median(values) for name, values in rounds.items()}

    nodes = sum(tree.tree_.node_count for tree in ours.estimators_)
    result = {
        "trees": trees,
        "rows": int(X.shape[0]),
        "features": int(X.shape[1]),
        "nodes": int(nodes),
        "repeats": repeats,
        "quelm_bytes": len(data),
        "sklearn_pickle_bytes": len(pickled),
        "size_ratio": len(data) / len(pickled),
        "seconds": t,
        "save_ratio": t["save"] / t["sk_round_trip"],
        "load_ratio": t["load"] / t["sk_round_trip"],
    }
    print(f"nodes: {nodes}")
    print(f"size: quelm {len(data):,} bytes, scikit-learn pickle {len(pickled):,} bytes: "
          f"{result['size_ratio']:.3f}x (target <= 0.6)")
    print(f"save: {1e3 * t['save']:.2f} ms, load: {1e3 * t['load']:.2f} ms; scikit-learn pickle dumps "
          f"{1e3 * t['sk_dumps']:.2f} ms + loads {1e3 * t['sk_loads']:.2f} ms = {1e3 * t['sk_round_trip']:.2f} ms")
    print(f"save / round trip: {result['save_ratio']:.3f}x, load / round trip: {result['load_ratio']:.3f}x "
          "(target <= 0.1 each)")
    if not args.quick:
        with open(os.path.join(HERE, "format_results.json"), "w") as out:
            json.dump(result, out, indent=2)
            out.write("\n")


if __name__ == "__main__":
    main()
