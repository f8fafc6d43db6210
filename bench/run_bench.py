#!/usr/bin/env python3
"""Side-by-side speed and memory benchmark of quelm against scikit-learn.

Both libraries run in this one process on the same generated data; every
time is the median of several interleaved runs (quelm, scikit-learn, quelm,
...), so that a change in the machine's load hits both alike. LightGBM's
random-forest mode is measured on S2 and S4 as a reference only: it bins the
features, so its trees are not the exact trees that quelm and scikit-learn
grow, and no target applies to it.

Usage:
    python bench/run_bench.py            # full run, writes bench/results.json and .png
    python bench/run_bench.py --quick    # smoke run: small sizes, few repeats

A full run takes about ten minutes on a 2-core machine, a third of it S9's
large forest (the LightGBM column, when installed, adds more; --no-lightgbm
leaves it out); a quick run about a minute.

Memory (S7a, S7b, S7c, S9) is measured in fresh child processes of this same
script (--memory-child), one per measurement, so that nothing allocated by
earlier scenarios blurs the figures.
"""

import argparse
import ctypes
import gc
import json
import math
import os
import platform
import resource
import statistics
import subprocess
import sys
import time

import numpy as np
from sklearn.datasets import make_classification
from sklearn.ensemble import RandomForestClassifier as SkForest
from sklearn.tree import DecisionTreeClassifier as SkTree

import quelm

try:
    import lightgbm
except ImportError:  # the reference column is optional
    lightgbm = None

HERE = os.path.dirname(os.path.abspath(__file__))
SEED = 20240607
MiB = 1024.0 * 1024.0
LIGHTGBM_LEAF_BUDGET = 4096

# Sizes of the scenarios. The quick profile keeps every scenario but shrinks
# it so that a smoke run takes well under a minute; its ratios are not the
# ones the targets are about.
FULL = dict(
    repeats=3,
    memory_repeats=3,
    s1_rows=100_000,
    s1_features=20,
    s2_rows=10_240,
    s2_features=64,
    s2_trees=100,
    s4_rows=100_000,
    s5_calls=200,
    s8_rows=[10_000, 30_000, 100_000, 300_000],
    s9_rows=500_000,
    s9_features=40,
    s9_trees=20,
)
QUICK = dict(
    repeats=2,
    memory_repeats=1,
    s1_rows=20_000,
    s1_features=20,
    s2_rows=2_048,
    s2_features=64,
    s2_trees=20,
    s4_rows=20_000,
    s5_calls=50,
    s8_rows=[5_000, 10_000, 20_000, 40_000],
    s9_rows=50_000,
    s9_features=40,
    s9_trees=4,
)

# Targets as ratios; "max" means the measured value must not exceed the
# target, "min" that it must reach it.
TARGETS = {
    "S1": ("max", 0.10),
    "S2": ("max", 0.20),
    "S3": ("min", 1.9),
    "S4": ("max", 0.25),
    "S5": ("max", 0.2),
    "S6": ("max", 1.5),
    "S7a": ("max", 1.0),
    "S7b": ("max", 0.6),
    "S7c": ("max", 1.0),
    "S9": ("max", 1.0),
}


# ---------------------------------------------------------------- data


def classification_data(n_rows, n_features, seed):
    """Two-class data with half of the features informative, a quarter
    redundant (linear mixtures) and the rest noise; float64 C-ordered X and
    int64 y, as a user's pipeline would hand them over."""
    X, y = make_classification(
        n_samples=n_rows,
        n_features=n_features,
        n_informative=n_features // 2,
        n_redundant=n_features // 4,
        n_classes=2,
        random_state=seed,
    )
    return np.ascontiguousarray(X, dtype=np.float64), np.ascontiguousarray(y, dtype=np.int64)


def forest_data(cfg):
    """Training rows of S2 and the prediction rows of S4, drawn from one
    distribution and split."""
    n_train = cfg["s2_rows"]
    X, y = classification_data(n_train + cfg["s4_rows"], cfg["s2_features"], SEED + 1)
    return (X[:n_train].copy(), y[:n_train].copy(), X[n_train:].copy(), y[n_train:].copy())


# ---------------------------------------------------------------- models


def fit_quelm_tree(X, y):
    model = quelm.DecisionTreeClassifier()
    model.build_tree(X, y)
    return model


def fit_sklearn_tree(X, y):
    return SkTree(max_features=None, random_state=SEED).fit(X, y)


def fit_quelm_forest(X, y, trees, threads):
    model = quelm.RandomForestClassifier(
        n_estimators=trees,
        max_features=0,
        max_features_method=quelm.MaxFeaturesMethod.sqrt_method,
        n_threads=threads,
    )
    model.build_forest(X, y)
    return model


def fit_sklearn_forest(X, y, trees, jobs=1):
    return SkForest(n_estimators=trees, n_jobs=jobs, random_state=SEED).fit(X, y)


def fit_lightgbm_forest(X, y, trees):
    """LightGBM's random-forest mode set up as close to the exact forests as
    it goes: fully grown trees (leaves down to one sample, within a leaf
    budget that the S2 data does not reach; the leaves reached are recorded),
    sqrt(features) tried per node, one thread. Its bagging draws without
    replacement, so the fraction is the share of distinct rows in a bootstrap
    sample. A larger leaf budget only costs LightGBM time and memory."""
    n_features = X.shape[1]
    model = lightgbm.LGBMClassifier(
        boosting_type="rf",
        n_estimators=trees,
        num_leaves=LIGHTGBM_LEAF_BUDGET,
        max_depth=-1,
        min_child_samples=1,
        subsample=1.0 - math.exp(-1.0),
        subsample_freq=1,
        colsample_bynode=math.floor(math.sqrt(n_features)) / n_features,
        histogram_pool_size=512,
        n_jobs=1,
        random_state=SEED,
        verbose=-1,
    )
    return model.fit(X, y)


def lightgbm_max_leaves(model):
    return max(t["num_leaves"] for t in model.booster_.dump_model()["tree_info"])


# ---------------------------------------------------------------- timing


def timed(fn):
    """Wall and CPU time (all threads of this process) of one call of fn; its
    result is handed back so that freeing it happens outside the timed
    region."""
    gc.collect()
    cpu = time.process_time()
    start = time.perf_counter()
    out = fn()
    wall = time.perf_counter() - start
    return wall, time.process_time() - cpu, out


def compare(fns, repeats, warmup, alternate=False):
    """Runs each named function `repeats` times, interleaved, after an
    optional untimed warm-up round; with `alternate`, every second round runs
    them in reverse order, so that neither always runs first. Returns the wall
    times {name: [seconds]} (entry i from round i), the CPU times in the same
    form, and the last result of each function. The targets are about wall
    time; CPU time is kept because it suffers less from other programs on a
    shared machine."""
    times = {name: [] for name in fns}
    cpu_times = {name: [] for name in fns}
    last = {}
    if warmup:
        for fn in fns.values():
            fn()
    for round_index in range(repeats):
        ordered = list(fns.items())
        if alternate and round_index % 2 == 1:
            ordered.reverse()
        for name, fn in ordered:
            last[name] = None
            wall, cpu, last[name] = timed(fn)
            times[name].append(wall)
            cpu_times[name].append(cpu)
    return times, cpu_times, last


def per_call(fns, repeats):
    """Times each call separately. fns maps a name to (function, rows); every
    round calls each function once per row, the functions interleaved per
    round. Returns {name: [seconds per call]}."""
    times = {name: [] for name in fns}
    for fn, rows in fns.values():  # warm-up
        for row in rows[:10]:
            fn(row)
    for _ in range(repeats):
        for name, (fn, rows) in fns.items():
            gc.collect()
            out = times[name]
            for row in rows:
                start = time.perf_counter()
                fn(row)
                out.append(time.perf_counter() - start)
    return times


def med(values):
    return statistics.median(values)


def fmt_time(seconds):
    if seconds is None:
        return "n/a"
    if seconds >= 1.0:
        return "%.2f s" % seconds
    if seconds >= 1e-3:
        return "%.1f ms" % (seconds * 1e3)
    return "%.1f us" % (seconds * 1e6)


def fmt_mib(nbytes):
    return "n/a" if nbytes is None else "%.1f MiB" % (nbytes / MiB)


def log(msg):
    print(msg, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- memory


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def reset_peak():
    """Sets the kernel's peak-RSS mark back to the current RSS (Linux 4.0+);
    returns False where that is refused."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def release_free_heap():
    """Hands freed heap pages back to the system so that RSS shows what is
    still in use, not what the allocator keeps cached."""
    gc.collect()
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass


# What each memory measurement fits: its data, and the fit of each library.
# "forest" is S2 (S7a, S7b), "tree" S1 (S7c), "large" S9.
def memory_scenario(name, cfg):
    if name == "forest":
        X, y, _, _ = forest_data(cfg)
        trees = cfg["s2_trees"]
        return X, y, {"quelm": lambda X_, y_, small: fit_quelm_forest(X_, y_, 2 if small else trees, 1),
                      "sklearn": lambda X_, y_, small: fit_sklearn_forest(X_, y_, 2 if small else trees)}
    if name == "tree":
        X, y = classification_data(cfg["s1_rows"], cfg["s1_features"], SEED)
        return X, y, {"quelm": lambda X_, y_, small: fit_quelm_tree(X_, y_),
                      "sklearn": lambda X_, y_, small: fit_sklearn_tree(X_, y_)}
    X, y = classification_data(cfg["s9_rows"], cfg["s9_features"], SEED + 2)
    trees = cfg["s9_trees"]
    return X, y, {"quelm": lambda X_, y_, small: fit_quelm_forest(X_, y_, 2 if small else trees, 2),
                  "sklearn": lambda X_, y_, small: fit_sklearn_forest(X_, y_, 2 if small else trees, 2)}


def memory_child(lib, scenario, cfg):
    """Runs in a fresh process: loads the scenario's data, fits one model and
    reports the peak RSS that the fit added and the RSS that the trained
    model keeps."""
    X, y, fits = memory_scenario(scenario, cfg)
    fit = fits[lib]
    # A small fit first, so that modules imported on first use and one-off
    # allocations of the library are not charged to the measured fit.
    warm = fit(X[:200], y[:200], True)
    del warm
    release_free_heap()
    before = rss_bytes()
    peak_is_reset = reset_peak()
    start = time.perf_counter()
    model = fit(X, y, False)
    seconds = time.perf_counter() - start
    if peak_is_reset:
        peak = status_kib("VmHWM") * 1024
        peak_method = "VmHWM after resetting it through /proc/self/clear_refs"
    else:
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
        peak_method = "ru_maxrss (a lower bound: the mark could not be reset)"
    release_free_heap()
    after = rss_bytes()
    result = {
        "rss_before": before,
        "peak_added": peak - before,
        "footprint": after - before,
        "fit_s": seconds,
        "peak_method": peak_method,
    }
    if lib == "sklearn":
        # Cross-check of the RSS figure: the bytes of the node and value
        # arrays of all trees.
        trees = model.estimators_ if hasattr(model, "estimators_") else [model]
        result["arrays_estimate"] = int(
            sum(e.tree_.__getstate__()["nodes"].nbytes + e.tree_.__getstate__()["values"].nbytes for e in trees))
    print(json.dumps(result))


def measure_memory(lib, scenario, quick, repeats):
    runs = []
    for _ in range(repeats):
        cmd = [sys.executable, os.path.abspath(__file__), "--memory-child", lib, scenario]
        if quick:
            cmd.append("--quick")
        out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
        runs.append(json.loads(out.strip().splitlines()[-1]))
    return runs


# ---------------------------------------------------------------- scenarios


def run_s1_s6(cfg, res):
    n = cfg["s1_rows"]
    log("S1/S6: one tree, %d x %d" % (n, cfg["s1_features"]))
    X, y = classification_data(n, cfg["s1_features"], SEED)
    times, cpu, last = compare(
        {"quelm": lambda: fit_quelm_tree(X, y), "sklearn": lambda: fit_sklearn_tree(X, y)},
        cfg["repeats"],
        warmup=True,
    )
    quelm_nodes = len(last["quelm"].tree.nodes)
    sklearn_nodes = int(last["sklearn"].tree_.node_count)
    res["S1"] = {
        "rows": n,
        "features": cfg["s1_features"],
        "quelm_s": times["quelm"],
        "sklearn_s": times["sklearn"],
        "quelm_nodes": quelm_nodes,
        "sklearn_nodes": sklearn_nodes,
        "quelm_cpu_s": cpu["quelm"],
        "sklearn_cpu_s": cpu["sklearn"],
        "ratio": med(times["quelm"]) / med(times["sklearn"]),
        "cpu_ratio": med(cpu["quelm"]) / med(cpu["sklearn"]),
    }
    del last

    X_list, y_list = X.tolist(), y.tolist()
    times6, cpu6, _ = compare(
        {"quelm_lists": lambda: fit_quelm_tree(X_list, y_list),
         "quelm_numpy": lambda: fit_quelm_tree(X, y)},
        cfg["repeats"],
        warmup=False,
    )
    res["S6"] = {
        "quelm_lists_s": times6["quelm_lists"],
        "quelm_numpy_s": times6["quelm_numpy"],
        "ratio": med(times6["quelm_lists"]) / med(times6["quelm_numpy"]),
        "cpu_ratio": med(cpu6["quelm_lists"]) / med(cpu6["quelm_numpy"]),
    }


def run_forest(cfg, res):
    X, y, X_test, y_test = forest_data(cfg)
    trees = cfg["s2_trees"]
    reps = cfg["repeats"]
    log("S2/S3: forest of %d trees, %d x %d" % (trees, X.shape[0], X.shape[1]))
    fns = {
        "quelm_1": lambda: fit_quelm_forest(X, y, trees, 1),
        "quelm_2": lambda: fit_quelm_forest(X, y, trees, 2),
        "sklearn_1": lambda: fit_sklearn_forest(X, y, trees, 1),
        "sklearn_2": lambda: fit_sklearn_forest(X, y, trees, 2),
    }
    if lightgbm is not None:
        fns["lightgbm_1"] = lambda: fit_lightgbm_forest(X, y, trees)
    times, cpu, models = compare(fns, reps, warmup=False)
    t = {name: med(v) for name, v in times.items()}
    res["S2"] = {
        "rows": int(X.shape[0]),
        "features": int(X.shape[1]),
        "trees": trees,
        "quelm_s": times["quelm_1"],
        "sklearn_s": times["sklearn_1"],
        "lightgbm_s": times.get("lightgbm_1"),
        "lightgbm_leaf_budget": LIGHTGBM_LEAF_BUDGET,
        "lightgbm_max_leaves": lightgbm_max_leaves(models["lightgbm_1"]) if "lightgbm_1" in models else None,
        "quelm_cpu_s": cpu["quelm_1"],
        "sklearn_cpu_s": cpu["sklearn_1"],
        "ratio": t["quelm_1"] / t["sklearn_1"],
        "cpu_ratio": med(cpu["quelm_1"]) / med(cpu["sklearn_1"]),
    }
    res["S3"] = {
        "quelm_1_thread_s": times["quelm_1"],
        "quelm_2_threads_s": times["quelm_2"],
        "quelm_2_threads_cpu_s": cpu["quelm_2"],
        "sklearn_n_jobs_1_s": times["sklearn_1"],
        "sklearn_n_jobs_2_s": times["sklearn_2"],
        "speedup": t["quelm_1"] / t["quelm_2"],
        "sklearn_speedup": t["sklearn_1"] / t["sklearn_2"],
    }

    q_forest, sk_forest = models["quelm_1"], models["sklearn_1"]
    lgb_forest = models.get("lightgbm_1")
    del models

    log("S4: predict %d rows" % X_test.shape[0])
    fns = {
        "quelm": lambda: q_forest.predict_classes(X_test),
        "sklearn": lambda: sk_forest.predict(X_test),
    }
    if lgb_forest is not None:
        fns["lightgbm"] = lambda: lgb_forest.predict(X_test)
    times, cpu, preds = compare(fns, reps, warmup=True)
    accuracy = {name: float(np.mean(np.asarray(p) == y_test)) for name, p in preds.items()}
    res["S4"] = {
        "rows": int(X_test.shape[0]),
        "quelm_s": times["quelm"],
        "sklearn_s": times["sklearn"],
        "lightgbm_s": times.get("lightgbm"),
        "ratio": med(times["quelm"]) / med(times["sklearn"]),
        "cpu_ratio": med(cpu["quelm"]) / med(cpu["sklearn"]),
        "accuracy": accuracy,
    }

    calls = cfg["s5_calls"]
    log("S5: %d single-row calls" % calls)
    rows = [X_test[i:i + 1] for i in range(calls)]
    list_rows = [[X_test[i].tolist()] for i in range(calls)]
    times = per_call(
        {
            "quelm": (q_forest.predict_classes, rows),
            "sklearn": (sk_forest.predict, rows),
            # the same rows handed over as one-row nested lists
            "quelm_list": (q_forest.predict_classes, list_rows),
        },
        reps,
    )
    res["S5"] = {
        "calls_per_round": calls,
        "rounds": reps,
        "quelm_s": med(times["quelm"]),
        "sklearn_s": med(times["sklearn"]),
        "quelm_list_row_s": med(times["quelm_list"]),
        "ratio": med(times["quelm"]) / med(times["sklearn"]),
    }


def memory_pair(scenario, cfg, quick, repeats):
    """Medians of both libraries' runs of one memory scenario."""
    q = measure_memory("quelm", scenario, quick, repeats)
    s = measure_memory("sklearn", scenario, quick, repeats)
    out = {"quelm_runs": q, "sklearn_runs": s}
    for key in ("peak_added", "footprint"):
        qv, sv = med([r[key] for r in q]), med([r[key] for r in s])
        out["quelm_" + key], out["sklearn_" + key] = qv, sv
        out[key + "_ratio"] = qv / sv if sv > 0 else None
    out["sklearn_arrays_estimate"] = med([r["arrays_estimate"] for r in s])
    return out


MEMORY_METHOD = ("fresh process per run, median of runs; data loaded and a tiny warm-up fit "
                 "done before; peak = VmHWM (reset through /proc/self/clear_refs) minus RSS before the fit; "
                 "footprint = RSS after the fit minus RSS before it, measured after "
                 "gc.collect() and malloc_trim(0) with the model still alive")


def run_s7(cfg, res, quick):
    reps = cfg["memory_repeats"]
    log("S7a/S7b: memory of S2's fit and forest, fresh processes")
    forest = memory_pair("forest", cfg, quick, reps)
    res["S7a"] = {"quelm": forest["quelm_peak_added"], "sklearn": forest["sklearn_peak_added"],
                  "ratio": forest["peak_added_ratio"], "runs": forest, "method": MEMORY_METHOD}
    res["S7b"] = {"quelm": forest["quelm_footprint"], "sklearn": forest["sklearn_footprint"],
                  "ratio": forest["footprint_ratio"], "sklearn_arrays_estimate": forest["sklearn_arrays_estimate"]}
    log("S7c: memory of S1's tree, fresh processes")
    tree = memory_pair("tree", cfg, quick, reps)
    res["S7c"] = {"quelm": tree["quelm_footprint"], "sklearn": tree["sklearn_footprint"],
                  "ratio": tree["footprint_ratio"], "runs": tree,
                  "sklearn_arrays_estimate": tree["sklearn_arrays_estimate"]}


def run_s9(cfg, res, quick):
    log("S9: forest of %d trees on %d x %d, 2 threads, peak memory of the fit, fresh processes" % (
        cfg["s9_trees"], cfg["s9_rows"], cfg["s9_features"]))
    # One run each: the scenario is the largest by far.
    large = memory_pair("large", cfg, quick, 1)
    res["S9"] = {"rows": cfg["s9_rows"], "features": cfg["s9_features"], "trees": cfg["s9_trees"],
                 "quelm": large["quelm_peak_added"], "sklearn": large["sklearn_peak_added"],
                 "ratio": large["peak_added_ratio"],
                 "quelm_fit_s": large["quelm_runs"][0]["fit_s"], "sklearn_fit_s": large["sklearn_runs"][0]["fit_s"],
                 "runs": large}


def run_s8(cfg, res):
    sizes = cfg["s8_rows"]
    reps = cfg["repeats"]
    points = []
    for n in sizes:
        if n == res["S1"]["rows"]:
            # the same data as S1 (same seed and size): reuse its figures
            qt, st = res["S1"]["quelm_s"], res["S1"]["sklearn_s"]
        else:
            log("S8: one tree, %d rows" % n)
            X, y = classification_data(n, cfg["s1_features"], SEED)
            times, _, _ = compare(
                {"quelm": lambda: fit_quelm_tree(X, y), "sklearn": lambda: fit_sklearn_tree(X, y)},
                reps,
                warmup=n <= 100_000,
            )
            qt, st = times["quelm"], times["sklearn"]
            del X, y
        points.append({"rows": n, "quelm_s": qt, "sklearn_s": st})
    logn = np.log10([p["rows"] for p in points])
    res["S8"] = {
        "points": points,
        "quelm_exponent": float(np.polyfit(logn, np.log10([med(p["quelm_s"]) for p in points]), 1)[0]),
        "sklearn_exponent": float(np.polyfit(logn, np.log10([med(p["sklearn_s"]) for p in points]), 1)[0]),
    }


# ---------------------------------------------------------------- report


def verdict(key, value):
    kind, target = TARGETS[key]
    if value is None:
        return "n/a"
    met = value <= target if kind == "max" else value >= target
    return "yes" if met else "NO"


def target_text(key):
    kind, target = TARGETS[key]
    return ("<= %g" if kind == "max" else ">= %g") % target


def table_rows(res):
    """Rows of the results table: scenario, what, quelm, reference, LightGBM
    rf, value, target, met."""
    s1, s2, s3, s4, s5, s6, s8 = (res[k] for k in ("S1", "S2", "S3", "S4", "S5", "S6", "S8"))
    s7a, s7b, s7c, s9 = (res[k] for k in ("S7a", "S7b", "S7c", "S9"))
    ratio = lambda v: "n/a" if v is None else "%.3f" % v
    lgb2 = med(s2["lightgbm_s"]) if s2["lightgbm_s"] else None
    lgb4 = med(s4["lightgbm_s"]) if s4["lightgbm_s"] else None
    rows = [
        ("S1", "tree fit, %s x %d, numpy" % (format(s1["rows"], ","), s1["features"]),
         fmt_time(med(s1["quelm_s"])), "sklearn " + fmt_time(med(s1["sklearn_s"])), "",
         "%.3f" % s1["ratio"], target_text("S1"), verdict("S1", s1["ratio"])),
        ("S2", "forest fit, %d trees, %s x %d, 1 thread" % (s2["trees"], format(s2["rows"], ","), s2["features"]),
         fmt_time(med(s2["quelm_s"])), "sklearn " + fmt_time(med(s2["sklearn_s"])), fmt_time(lgb2),
         "%.3f" % s2["ratio"], target_text("S2"), verdict("S2", s2["ratio"])),
        ("S3", "forest fit, 2 threads vs 1 (speed-up)",
         "2 thr " + fmt_time(med(s3["quelm_2_threads_s"])), "1 thr " + fmt_time(med(s3["quelm_1_thread_s"])), "",
         "%.2fx" % s3["speedup"], target_text("S3"), verdict("S3", s3["speedup"])),
        ("S4", "predict %s rows" % format(s4["rows"], ","),
         fmt_time(med(s4["quelm_s"])), "sklearn " + fmt_time(med(s4["sklearn_s"])), fmt_time(lgb4),
         "%.3f" % s4["ratio"], target_text("S4"), verdict("S4", s4["ratio"])),
        ("S5", "predict one row, per call",
         fmt_time(s5["quelm_s"]), "sklearn " + fmt_time(s5["sklearn_s"]), "",
         "%.3f" % s5["ratio"], target_text("S5"), verdict("S5", s5["ratio"])),
        ("S6", "S1 from nested lists vs numpy",
         "lists " + fmt_time(med(s6["quelm_lists_s"])), "numpy " + fmt_time(med(s6["quelm_numpy_s"])), "",
         "%.3f" % s6["ratio"], target_text("S6"), verdict("S6", s6["ratio"])),
        ("S7a", "peak RSS added by S2 fit",
         fmt_mib(s7a["quelm"]), "sklearn " + fmt_mib(s7a["sklearn"]), "",
         ratio(s7a["ratio"]), target_text("S7a"), verdict("S7a", s7a["ratio"])),
        ("S7b", "trained S2 forest footprint (RSS delta)",
         fmt_mib(s7b["quelm"]), "sklearn " + fmt_mib(s7b["sklearn"]), "",
         ratio(s7b["ratio"]), target_text("S7b"), verdict("S7b", s7b["ratio"])),
        ("S7c", "one tree's footprint after S1 fit (RSS delta)",
         fmt_mib(s7c["quelm"]), "sklearn " + fmt_mib(s7c["sklearn"]), "",
         ratio(s7c["ratio"]), target_text("S7c"), verdict("S7c", s7c["ratio"])),
        ("S9", "peak RSS added by a fit of %d trees, %s x %d, 2 threads" % (
            s9["trees"], format(s9["rows"], ","), s9["features"]),
         fmt_mib(s9["quelm"]), "sklearn " + fmt_mib(s9["sklearn"]), "",
         ratio(s9["ratio"]), target_text("S9"), verdict("S9", s9["ratio"])),
        ("S8", "growth exponent of tree fit time",
         "%.2f" % s8["quelm_exponent"], "sklearn %.2f" % s8["sklearn_exponent"], "",
         "", "plotted", ""),
    ]
    return rows


def print_report(res):
    header = ("#", "scenario", "quelm", "reference", "LightGBM rf", "quelm/ref", "target", "met")
    rows = [header] + table_rows(res)
    widths = [max(len(r[i]) for r in rows) for i in range(len(header))]
    line = lambda r: "| " + " | ".join(c.ljust(w) for c, w in zip(r, widths)) + " |"
    print(line(header))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows[1:]:
        print(line(r))
    print()
    s8 = res["S8"]
    print("S8 fit times (median):")
    for p in s8["points"]:
        print("  %9s rows: quelm %-9s sklearn %-9s ratio %.3f" % (
            format(p["rows"], ","), fmt_time(med(p["quelm_s"])), fmt_time(med(p["sklearn_s"])),
            med(p["quelm_s"]) / med(p["sklearn_s"])))
    print()
    print("Notes:")
    print("  S1 tree sizes: quelm %d nodes, sklearn %d nodes" % (res["S1"]["quelm_nodes"], res["S1"]["sklearn_nodes"]))
    print("  ratios by CPU time instead of wall time: S1 %.3f, S2 %.3f, S4 %.3f, S6 %.3f" % tuple(
        res[k]["cpu_ratio"] for k in ("S1", "S2", "S4", "S6")))
    print("  S3 for comparison: sklearn n_jobs=2 vs n_jobs=1 speed-up %.2fx" % res["S3"]["sklearn_speedup"])
    print("  S4 accuracy on the predicted rows: " + ", ".join(
        "%s %.4f" % kv for kv in sorted(res["S4"]["accuracy"].items())))
    if res["S2"]["lightgbm_max_leaves"] is not None:
        print("  S2 LightGBM rf: largest tree has %d leaves (budget %d)" % (
            res["S2"]["lightgbm_max_leaves"], res["S2"]["lightgbm_leaf_budget"]))
    print("  S5 quelm with the row as a nested list: %s per call" % fmt_time(res["S5"]["quelm_list_row_s"]))
    print("  S7b sklearn tree arrays (nodes + values) alone: %s" % fmt_mib(res["S7b"]["sklearn_arrays_estimate"]))
    print("  S7c sklearn tree arrays (nodes + values) alone: %s" % fmt_mib(res["S7c"]["sklearn_arrays_estimate"]))
    print("  S9 fit times: quelm %s, sklearn %s" % (fmt_time(res["S9"]["quelm_fit_s"]),
                                                    fmt_time(res["S9"]["sklearn_fit_s"])))
    print("  memory method: " + res["S7a"]["method"])
    print("  machine: %s, load average at start %s, at end %s" % (
        res["env"]["cpu"], res["env"]["loadavg_start"], res["env"]["loadavg_end"]))
    if res["env"]["quick"]:
        print("  QUICK RUN: sizes and repeats are reduced; the ratios are not the scenarios' figures.")


def plot(res, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    bars = [
        ("S1 tree fit", res["S1"]["ratio"], "S1"),
        ("S2 forest fit", res["S2"]["ratio"], "S2"),
        ("S3 2-thread speed-up", res["S3"]["speedup"], "S3"),
        ("S4 batch predict", res["S4"]["ratio"], "S4"),
        ("S5 one-row predict", res["S5"]["ratio"], "S5"),
        ("S6 lists / numpy", res["S6"]["ratio"], "S6"),
        ("S7a S2 fit peak memory", res["S7a"]["ratio"], "S7a"),
        ("S7b S2 forest footprint", res["S7b"]["ratio"], "S7b"),
        ("S7c S1 tree footprint", res["S7c"]["ratio"], "S7c"),
        ("S9 large fit peak memory", res["S9"]["ratio"], "S9"),
    ]
    fig, (ax, ax2) = plt.subplots(1, 2, figsize=(13, 5.2), gridspec_kw={"width_ratios": [1.15, 1]})
    ys = list(range(len(bars)))[::-1]
    for y, (label, value, key) in zip(ys, bars):
        kind, target = TARGETS[key]
        if value is None:
            continue
        ok = verdict(key, value) == "yes"
        ax.barh(y, value, color="#4c9a4c" if ok else "#c8553d", height=0.6)
        ax.plot([target, target], [y - 0.4, y + 0.4], color="black", lw=2)
        ax.text(max(value, target) * 1.1, y, "%.3g (target %s %g)" % (value, "<=" if kind == "max" else ">=", target),
                va="center", fontsize=8)
    ax.set_yticks(ys)
    ax.set_yticklabels([b[0] for b in bars])
    ax.set_xscale("log")
    ax.set_xlim(right=max(12.0, max(b[1] or 0 for b in bars) * 8))
    ax.set_xlabel("quelm / scikit-learn (S3: speed-up, S6: lists / numpy); black tick = target")
    ax.set_title("Ratios against targets (green: met)")
    ax.grid(axis="x", which="both", alpha=0.3)

    s8 = res["S8"]
    n = np.array([p["rows"] for p in s8["points"]], dtype=float)
    for key, label, color in (("quelm_s", "quelm", "#1f77b4"), ("sklearn_s", "scikit-learn", "#ff7f0e")):
        t = np.array([med(p[key]) for p in s8["points"]])
        slope, icpt = np.polyfit(np.log10(n), np.log10(t), 1)
        ax2.loglog(n, t, "o", color=color)
        ax2.loglog(n, 10 ** (icpt + slope * np.log10(n)), "-", color=color,
                   label="%s: time ~ n^%.2f" % (label, slope))
    ax2.set_xlabel("training rows (%d features)" % res["S1"]["features"])
    ax2.set_ylabel("fit time, s (median)")
    ax2.set_title("S8: one fully grown tree, fit time vs rows")
    ax2.grid(which="both", alpha=0.3)
    ax2.legend()
    if res["env"]["quick"]:
        fig.suptitle("QUICK RUN (reduced sizes)", color="#c8553d")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def environment(quick):
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    blas = []
    try:
        from threadpoolctl import threadpool_info
        blas = [{k: i.get(k) for k in ("internal_api", "version", "architecture", "num_threads")}
                for i in threadpool_info()]
    except ImportError:
        pass
    import sklearn
    return {
        "quick": quick,
        "cpu": cpu,
        "cores": os.cpu_count(),
        "python": platform.python_version(),
        "numpy": np.__version__,
        "sklearn": sklearn.__version__,
        "lightgbm": lightgbm.__version__ if lightgbm is not None else None,
        "quelm_module": quelm.__file__,
        "openblas_coretype": os.environ.get("OPENBLAS_CORETYPE"),
        "threadpools": blas,
        "seed": SEED,
        "loadavg_start": "%.2f %.2f %.2f" % os.getloadavg(),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="small sizes and few repeats (smoke run)")
    parser.add_argument("--repeats", type=int, help="override the number of repeats")
    parser.add_argument("--out", help="path prefix of the .json and .png files "
                        "(default bench/results, or bench/results-quick with --quick)")
    parser.add_argument("--no-lightgbm", action="store_true", help="leave out the LightGBM reference column")
    parser.add_argument("--memory-child", nargs=2, metavar=("LIB", "SCENARIO"), help=argparse.SUPPRESS)
    args = parser.parse_args()

    cfg = dict(QUICK if args.quick else FULL)
    if args.repeats:
        cfg["repeats"] = args.repeats
    if args.no_lightgbm:
        global lightgbm
        lightgbm = None
    if args.memory_child:
        memory_child(args.memory_child[0], args.memory_child[1], cfg)
        return

    out = args.out or os.path.join(HERE, "results-quick" if args.quick else "results")
    res = {"env": environment(args.quick), "config": cfg}
    started = time.perf_counter()
    run_s1_s6(cfg, res)
    run_forest(cfg, res)
    run_s7(cfg, res, args.quick)
    run_s9(cfg, res, args.quick)
    run_s8(cfg, res)
    res["env"]["loadavg_end"] = "%.2f %.2f %.2f" % os.getloadavg()
    res["env"]["wall_seconds"] = time.perf_counter() - started
    res["table"] = [list(r) for r in table_rows(res)]

    with open(out + ".json", "w") as f:
        json.dump(res, f, indent=1)
    plot(res, out + ".png")
    print_report(res)
    print("\nwrote %s.json and %s.png (%.0f s)" % (out, out, res["env"]["wall_seconds"]))


if __name__ == "__main__":
    main()
