#!/usr/bin/env python3
"""Batch prediction alone: the S4 and K2 scenarios, quicker than a full run.

Grows the S2 forest (run_bench.py's data and parameters) once with quelm,
quelm_sklearn and scikit-learn, then times, interleaved, each library's
prediction of S4's 100,000 rows:

- q:    quelm.RandomForestClassifier.predict_classes, one thread (S4);
- sk:   scikit-learn's predict, n_jobs=1 (S4's reference);
- qs1:  quelm_sklearn predict_proba, n_jobs=1;
- qs2:  quelm_sklearn predict_proba, n_jobs=2 (K2);
- sk2:  scikit-learn's predict_proba, n_jobs=2 (K2's reference);
- qsp1: quelm_sklearn predict, n_jobs=1 (K5, against q).

Prints the median wall and CPU time of each, the ratios, and the load
average before and after, since a shared machine's load moves every figure.
Also checks that the predictions agree and prints digests of them, so two
builds can be compared for bit-identical results.

    python bench/bench_predict.py [--repeats N] [q sk qs1 ...]
"""
import argparse
import hashlib
import os
import statistics
import sys
import time

import numpy as np
from sklearn.ensemble import RandomForestClassifier as SkForest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import run_bench as rb  # noqa: E402  (the scenarios' data and parameters)

import quelm_sklearn  # noqa: E402

QUELM_SEED = 42  # the estimators then grow quelm's own trees


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("which", nargs="*", default=["q", "sk", "qs1", "qs2", "sk2", "qsp1"])
    args = parser.parse_args()
    print("load before:", " ".join("%.2f" % v for v in os.getloadavg()))

    cfg = dict(rb.FULL)
    X, y, X_test, _ = rb.forest_data(cfg)
    trees = cfg["s2_trees"]
    ours = rb.fit_quelm_forest(X, y, trees, 1)
    theirs = rb.fit_sklearn_forest(X, y, trees, 1)
    est1 = quelm_sklearn.RandomForestClassifier(trees, n_jobs=1, random_state=QUELM_SEED).fit(X, y)
    est2 = quelm_sklearn.RandomForestClassifier(trees, n_jobs=2, random_state=QUELM_SEED).fit(X, y)
    theirs2 = SkForest(trees, n_jobs=2, random_state=rb.SEED).fit(X, y)
    calls = {
        "q": lambda: ours.predict_classes(X_test),
        "sk": lambda: theirs.predict(X_test),
        "qs1": lambda: est1.predict_proba(X_test),
        "qs2": lambda: est2.predict_proba(X_test),
        "sk2": lambda: theirs2.predict_proba(X_test),
        "qsp1": lambda: est1.predict(X_test),
    }

    classes = np.asarray(ours.predict_classes(X_test))
    proba1, proba2 = est1.predict_proba(X_test), est2.predict_proba(X_test)
    assert (est1.predict(X_test) == classes).all(), "the estimator grows quelm's trees"
    assert (proba1 == proba2).all(), "probabilities do not depend on n_jobs"
    print("digests: classes %s, probabilities %s" % (hashlib.sha1(classes.astype(np.int64).tobytes()).hexdigest()[:12],
                                                      hashlib.sha1(proba1.tobytes()).hexdigest()[:12]))

    wall = {name: [] for name in args.which}
    cpu = {name: [] for name in args.which}
    for _ in range(args.repeats):
        for name in args.which:
            c0, t0 = time.process_time(), time.perf_counter()
            calls[name]()
            wall[name].append(time.perf_counter() - t0)
            cpu[name].append(time.process_time() - c0)
    med = {name: statistics.median(v) for name, v in wall.items()}
    for name in args.which:
        print("%-5s wall %7.1f ms (min %7.1f)  cpu %7.1f ms" % (
            name, med[name] * 1e3, min(wall[name]) * 1e3, statistics.median(cpu[name]) * 1e3))
    for label, a, b in (("S4", "q", "sk"), ("K2", "qs2", "sk2"), ("K5", "qsp1", "q"), ("2 threads", "qs1", "qs2")):
        if a in med and b in med:
            print("%-9s %.3f" % (label, med[a] / med[b]))
    print("load after:", " ".join("%.2f" % v for v in os.getloadavg()))


if __name__ == "__main__":
    main()
