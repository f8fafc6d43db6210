"""Benchmark of quelm_sklearn's estimators.

Measures, on the data of run_bench.py's scenarios S1 and S2 (same generator,
same seeds), wall time as the median of interleaved runs:

- K1: RandomForestClassifier.fit of S2 (100 trees, 10,240 x 64) with n_jobs=2,
  against scikit-learn's RandomForestClassifier with n_jobs=2;
- K6: the same fit with random sample weights (uniform in [0.5, 2), seeded),
  both sides drawing their bootstrap samples in proportion to them;
- K2: predict_proba of S4's 100,000 rows with n_jobs=2 on those forests;
- K3: the estimator's overhead over quelm's own class: DecisionTreeClassifier.fit
  against quelm.DecisionTreeClassifier.build_tree on S1 (100,000 x 20);
- K4: the same for the forest of S2 on one thread against
  quelm.RandomForestClassifier.build_forest, and K5 for predict against
  predict_classes of S4's rows on one thread. Both sides of these overhead
  rows do the same native work, so a row is decided by the estimator's own
  work measured inside its calls: the median over 9 calls of the whole call's
  time over the time of the native calls within it. Beside it are the ratios
  of separate calls, over 25 rounds of the two calls back to back (each first
  in every second round): the median of the rounds' own ratios, the ratio of
  the medians and that of each side's fastest round.

    python bench/bench_sklearn.py            # full sizes
    python bench/bench_sklearn.py --quick    # smoke run: small sizes, few repeats
    python bench/bench_sklearn.py --weighted-only   # K6 alone, the other rows kept

bench/bench_weights_overhead.py compares the unweighted fit of two builds.

Writes bench/results_sklearn.json next to this file.
"""
import argparse
import contextlib
import json
import os
import sys
import time

import numpy as np
from sklearn.ensemble import RandomForestClassifier as SkForest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import quelm  # noqa: E402
import run_bench as rb  # noqa: E402  (the scenarios' data and timing helpers)

import quelm_sklearn  # noqa: E402
from quelm_sklearn import _core  # noqa: E402

TARGETS = {"K1": 0.25, "K2": 0.25, "K3": 1.05, "K4": 1.05, "K5": 1.05, "K6": 0.3}
# random_state=42 makes the estimators grow exactly quelm's trees, so the
# overhead rows compare equal work.
QUELM_SEED = 42


@contextlib.contextmanager
def timing(owner, name, spent):
    """Replaces owner.name, for the block, by a wrapper that adds the seconds
    of each call to spent[0]."""
    real = getattr(owner, name)

    def timed(*args, **kwargs):
        start = time.perf_counter()
        try:
            return real(*args, **kwargs)
        finally:
            spent[0] += time.perf_counter() - start

    setattr(owner, name, timed)
    try:
        yield
    finally:
        setattr(owner, name, real)


class TimedForest:
    """Stands in for an estimator's native forest, timing its predict_proba."""

    def __init__(self, forest, spent):
        self.forest, self.spent = forest, spent

    def predict_proba(self, X, n_threads):
        start = time.perf_counter()
        try:
            return self.forest.predict_proba(X, n_threads)
        finally:
            self.spent[0] += time.perf_counter() - start


def own_work(call, spent, rounds):
    """Each round's whole call over the seconds spent in its native calls:
    both in one call, so the machine's changes of speed between calls cancel."""
    shares = []
    for _ in range(rounds):
        spent[0] = 0.0
        start = time.perf_counter()
        call()
        shares.append((time.perf_counter() - start) / spent[0])
    return shares


def run(cfg):
    res = {}
    X, y, X_test, _ = rb.forest_data(cfg)
    trees, reps, overhead_reps = cfg["s2_trees"], cfg["repeats"], cfg["overhead_repeats"]

    rb.log("K1: forest fit, %d trees, %d x %d, n_jobs=2" % (trees, X.shape[0], X.shape[1]))
    times, _, models = rb.compare({
        "quelm_sklearn": lambda: quelm_sklearn.RandomForestClassifier(trees, n_jobs=2, random_state=rb.SEED).fit(X, y),
        "sklearn": lambda: SkForest(trees, n_jobs=2, random_state=rb.SEED).fit(X, y),
    }, reps, warmup=False)
    res["K1"] = {name: times[name] for name in times}

    rb.log("K2: predict_proba of %d rows, n_jobs=2" % X_test.shape[0])
    ours, theirs = models["quelm_sklearn"], models["sklearn"]
    times, _, _ = rb.compare({"quelm_sklearn": lambda: ours.predict_proba(X_test),
                              "sklearn": lambda: theirs.predict_proba(X_test)}, reps, warmup=True)
    res["K2"] = times
    del models, ours, theirs

    res.update(run_weighted(cfg))

    rb.log("K4: forest fit on one thread, estimator against quelm's class")
    times, _, models = rb.compare({
        "quelm_sklearn": lambda: quelm_sklearn.RandomForestClassifier(
            trees, n_jobs=1, random_state=QUELM_SEED).fit(X, y),
        "quelm": lambda: rb.fit_quelm_forest(X, y, trees, 1),
    }, overhead_reps, warmup=False, alternate=True)
    res["K4"] = times
    spent = [0.0]
    with timing(_core, "grow_forest", spent):
        res["K4"]["own_work"] = own_work(lambda: quelm_sklearn.RandomForestClassifier(
            trees, n_jobs=1, random_state=QUELM_SEED).fit(X, y), spent, cfg["own_work_rounds"])

    rb.log("K5: predict of %d rows on one thread, estimator against quelm's class" % X_test.shape[0])
    ours, theirs = models["quelm_sklearn"], models["quelm"]
    times, _, preds = rb.compare({"quelm_sklearn": lambda: ours.predict(X_test),
                                  "quelm": lambda: theirs.predict_classes(X_test)},
                                 overhead_reps, warmup=True, alternate=True)
    assert preds["quelm_sklearn"].tolist() == preds["quelm"], "the two forests must be the same"
    res["K5"] = times
    spent = [0.0]
    forest = ours.__dict__["_forest"]
    ours.__dict__["_forest"] = TimedForest(forest, spent)
    try:
        res["K5"]["own_work"] = own_work(lambda: ours.predict(X_test), spent, cfg["own_work_rounds"])
    finally:
        ours.__dict__["_forest"] = forest
    del models, ours, theirs

    X1, y1 = rb.classification_data(cfg["s1_rows"], cfg["s1_features"], rb.SEED)
    rb.log("K3: one tree, %d x %d, estimator against quelm's class" % X1.shape)
    times, _, _ = rb.compare({
        "quelm_sklearn": lambda: quelm_sklearn.DecisionTreeClassifier(random_state=QUELM_SEED).fit(X1, y1),
        "quelm": lambda: rb.fit_quelm_tree(X1, y1),
    }, overhead_reps, warmup=False, alternate=True)
    res["K3"] = times
    spent = [0.0]
    with timing(_core, "grow_tree", spent):
        res["K3"]["own_work"] = own_work(
            lambda: quelm_sklearn.DecisionTreeClassifier(random_state=QUELM_SEED).fit(X1, y1), spent,
            cfg["own_work_rounds"])
    return res


def run_weighted(cfg):
    """K6 alone: the S2 forest's fit with sample weights, against scikit-learn's."""
    X, y, _, _ = rb.forest_data(cfg)
    trees = cfg["s2_trees"]
    rb.log("K6: weighted forest fit, %d trees, %d x %d, n_jobs=2" % (trees, X.shape[0], X.shape[1]))
    weights = np.random.default_rng(rb.SEED).uniform(0.5, 2.0, X.shape[0])
    times, _, _ = rb.compare({
        "quelm_sklearn": lambda: quelm_sklearn.RandomForestClassifier(trees, n_jobs=2, random_state=rb.SEED).fit(
            X, y, sample_weight=weights),
        "sklearn": lambda: SkForest(trees, n_jobs=2, random_state=rb.SEED).fit(X, y, sample_weight=weights),
    }, cfg["repeats"], warmup=False)
    return {"K6": times}


ROWS = [
    ("K1", "forest fit, S2, n_jobs=2", "sklearn", "<= 0.25 x scikit-learn"),
    ("K2", "predict_proba, 100,000 rows, n_jobs=2", "sklearn", "<= 0.25 x scikit-learn"),
    ("K3", "one tree fit, S1: estimator / quelm class", "quelm", "< 5% overhead"),
    ("K4", "forest fit, S2, 1 thread: estimator / quelm class", "quelm", "< 5% overhead"),
    ("K5", "predict, 100,000 rows, 1 thread: estimator / quelm class", "quelm", "< 5% overhead"),
    ("K6", "weighted forest fit, S2, n_jobs=2", "sklearn", "<= 0.3 x scikit-learn"),
]


def report(res, quick):
    print("| # | what | quelm_sklearn | reference | ratio | target | met |")
    print("|---|---|---|---|---|---|---|")
    for key, what, reference, target in ROWS:
        if key not in res:
            continue
        ours, theirs = rb.med(res[key]["quelm_sklearn"]), rb.med(res[key][reference])
        ratio = ours / theirs
        res[key]["ratio"] = ratio
        shown = f"{ratio:.3f}"
        if key in ("K1", "K2", "K6"):
            met = ratio <= TARGETS[key]
        else:
            # Both calls do the same native work (the same trees, grown and
            # walked by the one core), so what differs is the estimator's own
            # work around it. This machine's cores change speed by a third for
            # seconds at a time, which moves any ratio of separate calls by
            # more than the margin; so the estimator's own work is measured
            # inside each of its calls, as the whole call over its native
            # calls, and decides. The ratios of separate calls are shown
            # beside it: of each round's two calls, run back to back (each
            # first in every second round), of the medians, and of each
            # side's fastest round.
            own = rb.med(res[key]["own_work"])
            paired = rb.med([a / b for a, b in zip(res[key]["quelm_sklearn"], res[key][reference])])
            best = min(res[key]["quelm_sklearn"]) / min(res[key][reference])
            res[key].update(own_work_ratio=own, paired_ratio=paired, best_ratio=best)
            met = own < TARGETS[key]
            shown = f"{own:.3f} own work (rounds {paired:.3f}, medians {ratio:.3f}, fastest {best:.3f})"
        print(f"| {key} | {what} | {rb.fmt_time(ours)} | {reference} {rb.fmt_time(theirs)} | {shown} | "
              f"{target} | {'yes' if met else 'no'} |")
    if quick:
        print("QUICK RUN: sizes and repeats are reduced; the ratios are not the scenarios' figures.")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes and few repeats (smoke run)")
    parser.add_argument("--repeats", type=int, help="timed runs per measurement (default: the profile's)")
    parser.add_argument("--out", default=os.path.join(HERE, "results_sklearn.json"))
    parser.add_argument("--weighted-only", action="store_true",
                        help="run K6 alone and replace it in --out, keeping the other rows of a run of "
                             "the same profile")
    args = parser.parse_args()
    cfg = dict(rb.QUICK if args.quick else rb.FULL)
    if args.repeats:
        cfg["repeats"] = args.repeats
    # The overhead rows compare two nearly equal times against a 5% margin,
    # far less than the run-to-run noise of a shared machine: a full run
    # takes more samples of them.
    quick_or_set = args.quick or args.repeats
    cfg["overhead_repeats"] = cfg["repeats"] if quick_or_set else max(cfg["repeats"], 25)
    cfg["own_work_rounds"] = cfg["repeats"] if quick_or_set else 9
    if args.weighted_only:
        res = {}
        if os.path.exists(args.out):
            with open(args.out) as handle:
                earlier = json.load(handle)
            if earlier.get("quick") == args.quick:
                res = {key: value for key, value in earlier.items() if key != "quick"}
        res.update(run_weighted(cfg))
    else:
        res = run(cfg)
    report(res, args.quick)
    with open(args.out, "w") as handle:
        json.dump({"quick": args.quick, **res}, handle, indent=1)


if __name__ == "__main__":
    main()
