"""Benchmark of quelm_sklearn's regressors against scikit-learn's.

Both libraries run on the same generated data in one process; each time is
the median of interleaved runs (quelm_sklearn, scikit-learn, ...), so that a
change in the machine's load hits both alike. The data: make_regression's
features with a target that mixes a linear part, a sine and noise, so the
trees grow deep, as regression trees on real measurements do.

- R1: DecisionTreeRegressor.fit, 100,000 x 20, squared error;
- R2: RandomForestRegressor.fit, 100 trees, 10,240 x 64, max_features=1/3,
  n_jobs=2 both;
- R3: DecisionTreeRegressor.fit, 20,000 x 10, absolute error;
- R4: predict of 100,000 rows on R2's forests, n_jobs=2 both;
- R5: the trained R2 forest's footprint: resident memory after the fit less
  before it, measured in a fresh child process per library (--memory-child).

    python bench/bench_regression.py            # full sizes
    python bench/bench_regression.py --quick    # smoke run: small sizes, few repeats

Writes bench/results_regression.json next to this file.
"""
import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np
from sklearn.ensemble import RandomForestRegressor as SkForest
from sklearn.tree import DecisionTreeRegressor as SkTree

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import run_bench as rb  # noqa: E402  (timing and memory helpers)

import quelm_sklearn  # noqa: E402

TARGETS = {"R1": 0.15, "R2": 0.3, "R3": 0.1, "R4": 0.3, "R5": 0.6}
ROWS = [
    ("R1", "tree fit, 100,000 x 20, squared_error"),
    ("R2", "forest fit, 100 trees, 10,240 x 64, max_features=1/3, n_jobs=2"),
    ("R3", "tree fit, 20,000 x 10, absolute_error"),
    ("R4", "forest predict, 100,000 rows, n_jobs=2"),
    ("R5", "trained forest footprint (R2's forest)"),
]
FULL = dict(quick=False, repeats=3, memory_repeats=3, r1=(100_000, 20), r2=(10_240, 64), r2_trees=100, r3=(20_000, 10),
            r4_rows=100_000)
QUICK = dict(quick=True, repeats=1, memory_repeats=1, r1=(5_000, 10), r2=(1_024, 16), r2_trees=10, r3=(2_000, 5),
             r4_rows=5_000)


def regression_data(n_rows, n_features, seed):
    """Standard normal features; the target a linear mix of the first
    features, a sine of one and noise. float64, C-ordered."""
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n_rows, n_features))
    k = min(5, n_features)
    coef = rng.uniform(0.5, 2.0, k)
    y = X[:, :k] @ coef + np.sin(3.0 * X[:, 0]) + 0.5 * rng.standard_normal(n_rows)
    return np.ascontiguousarray(X), y


def forest_data(cfg):
    n_rows, n_features = cfg["r2"]
    X, y = regression_data(n_rows + cfg["r4_rows"], n_features, rb.SEED + 11)
    return X[:n_rows].copy(), y[:n_rows].copy(), X[n_rows:].copy()


def forests(cfg):
    trees = cfg["r2_trees"]
    return {
        "quelm_sklearn": lambda: quelm_sklearn.RandomForestRegressor(
            trees, max_features=1 / 3, n_jobs=2, random_state=rb.SEED),
        "sklearn": lambda: SkForest(trees, max_features=1 / 3, n_jobs=2, random_state=rb.SEED),
    }


def run(cfg):
    res = {}
    X, y = regression_data(*cfg["r1"], rb.SEED + 10)
    rb.log("R1: tree fit, %d x %d, squared_error" % X.shape)
    res["R1"], _, _ = rb.compare({
        "quelm_sklearn": lambda: quelm_sklearn.DecisionTreeRegressor(random_state=rb.SEED).fit(X, y),
        "sklearn": lambda: SkTree(random_state=rb.SEED).fit(X, y),
    }, cfg["repeats"], warmup=False, alternate=True)

    X, y, X_test = forest_data(cfg)
    rb.log("R2: forest fit, %d trees, %d x %d, n_jobs=2" % (cfg["r2_trees"], X.shape[0], X.shape[1]))
    makers = forests(cfg)
    res["R2"], _, fitted = rb.compare({name: (lambda make=make: make().fit(X, y)) for name, make in makers.items()},
                                      cfg["repeats"], warmup=False, alternate=True)
    rb.log("R4: predict of %d rows, n_jobs=2" % X_test.shape[0])
    res["R4"], _, predicted = rb.compare({name: (lambda m=model: m.predict(X_test)) for name, model in fitted.items()},
                                         cfg["repeats"], warmup=True, alternate=True)
    res["R4"]["max_abs_difference"] = float(np.max(np.abs(predicted["quelm_sklearn"] - predicted["sklearn"])))
    del fitted, predicted

    X, y = regression_data(*cfg["r3"], rb.SEED + 12)
    rb.log("R3: tree fit, %d x %d, absolute_error" % X.shape)
    res["R3"], _, _ = rb.compare({
        "quelm_sklearn": lambda: quelm_sklearn.DecisionTreeRegressor(
            criterion="absolute_error", random_state=rb.SEED).fit(X, y),
        "sklearn": lambda: SkTree(criterion="absolute_error", random_state=rb.SEED).fit(X, y),
    }, cfg["repeats"], warmup=False, alternate=True)

    rb.log("R5: trained forest footprint, fresh processes")
    res["R5"] = {lib: [run["footprint"] for run in memory_runs(lib, cfg)] for lib in ("quelm_sklearn", "sklearn")}
    return res


def memory_child(lib, cfg):
    """In a fresh process: the resident memory that R2's trained forest keeps."""
    X, y, _ = forest_data(cfg)
    make = forests(cfg)[lib]
    # A small fit first, so that what the library loads on first use is not
    # charged to the measured forest.
    make().set_params(n_estimators=2).fit(X[:200], y[:200])
    rb.release_free_heap()
    before = rb.rss_bytes()
    start = time.perf_counter()
    model = make().fit(X, y)
    seconds = time.perf_counter() - start
    rb.release_free_heap()
    print(json.dumps({"footprint": rb.rss_bytes() - before, "fit_s": seconds, "trees": len(model.estimators_)}))


def memory_runs(lib, cfg):
    runs = []
    for _ in range(cfg["memory_repeats"]):
        cmd = [sys.executable, os.path.abspath(__file__), "--memory-child", lib]
        if cfg["quick"]:
            cmd.append("--quick")
        out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
        runs.append(json.loads(out.strip().splitlines()[-1]))
    return runs


def report(res, quick):
    print("| # | what | quelm_sklearn | scikit-learn | ratio | target | met |")
    print("|---|---|---|---|---|---|---|")
    for key, what in ROWS:
        ours, theirs = rb.med(res[key]["quelm_sklearn"]), rb.med(res[key]["sklearn"])
        ratio = ours / theirs
        res[key]["ratio"] = ratio
        show = rb.fmt_mib if key == "R5" else rb.fmt_time
        print(f"| {key} | {what} | {show(ours)} | {show(theirs)} | {ratio:.3f} | <= {TARGETS[key]} | "
              f"{'yes' if ratio <= TARGETS[key] else 'no'} |")
    if quick:
        print("QUICK RUN: sizes and repeats are reduced; the ratios are not the scenarios' figures.")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes and few repeats (smoke run)")
    parser.add_argument("--repeats", type=int, help="timed runs per measurement (default: the profile's)")
    parser.add_argument("--out", default=os.path.join(HERE, "results_regression.json"))
    parser.add_argument("--memory-child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    cfg = QUICK if args.quick else FULL
    if args.memory_child:
        memory_child(args.memory_child, cfg)
        return
    if args.repeats:
        cfg = dict(cfg, repeats=args.repeats)
    res = run(cfg)
    report(res, args.quick)
    with open(args.out, "w") as handle:
        json.dump({"quick": args.quick, **res}, handle, indent=1)


if __name__ == "__main__":
    main()
