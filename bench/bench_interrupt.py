"""Benchmark of how soon Ctrl-C ends a fit of quelm_sklearn's estimators.

For each size, a fresh interpreter builds random training data, starts
RandomForestClassifier(n_estimators=100, n_jobs=2).fit (or a
DecisionTreeClassifier's), sends itself SIGINT 0.1 s into the native part of
the call and measures the time from the signal to the KeyboardInterrupt that
ends the call. The native part starts after the input checks, whose time the
child measures first on a copy of the estimator (on a busy machine they alone
take longer than 0.1 s at these sizes). At these sizes the signal lands while
the rows are being arranged for growth (each feature sorted). The target is
under half a second everywhere. Each child also checks that the interrupted
estimator is the one fitted before and that no thread was left behind.

    python bench/bench_interrupt.py                    # 200,000, 1,000,000 and 2,000,000 rows x 40, 3 runs each
    python bench/bench_interrupt.py --delays 0.1,1,3   # also signals that land in the growth
    python bench/bench_interrupt.py --quick            # 200,000 rows only, 1 run

Writes bench/results_interrupt.json next to this file.
"""
import argparse
import itertools
import json
import os
import statistics
import subprocess
import sys
import textwrap

HERE = os.path.dirname(os.path.abspath(__file__))
TARGET_SECONDS = 0.5

CHILD = textwrap.dedent("""
    import json, os, signal, sys, threading, time
    import numpy as np
    from sklearn.base import clone
    from quelm_sklearn import DecisionTreeClassifier, RandomForestClassifier
    n_rows, n_features, kind, delay = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], float(sys.argv[4])
    signal.signal(signal.SIGINT, signal.default_int_handler)
    rng = np.random.RandomState(0)
    X = rng.standard_normal((n_rows, n_features))
    y = rng.randint(0, 3, n_rows)
    if kind == "forest":
        estimator = RandomForestClassifier(n_estimators=5, n_jobs=2, random_state=1)
    else:
        estimator = DecisionTreeClassifier(random_state=1)
    estimator.fit(X[:500], y[:500])
    before = estimator.predict_proba(X[:100])
    if kind == "forest":
        estimator.set_params(n_estimators=100)
    checks_start = time.perf_counter()
    clone(estimator)._validate_training_data(X, y)
    checks = time.perf_counter() - checks_start
    threads = lambda: len(os.listdir("/proc/self/task"))
    baseline = threads()
    sent = []
    def interrupt():
        time.sleep(checks + delay)
        sent.append(time.perf_counter())
        os.kill(os.getpid(), signal.SIGINT)
    interrupter = threading.Thread(target=interrupt)
    start = time.perf_counter()
    interrupter.start()
    try:
        estimator.fit(X, y)
    except KeyboardInterrupt:
        ended = time.perf_counter()
    else:
        # The fit ended first: nothing to measure, and the child leaves before the signal.
        print(json.dumps({"latency": None}), flush=True)
        os._exit(0)
    interrupter.join()
    print(json.dumps({"latency": ended - sent[0], "signal_after": sent[0] - start, "checks": checks,
                      "threads_left": threads() - baseline,
                      "unchanged": bool(np.array_equal(estimator.predict_proba(X[:100]), before))}))
""")


def run_child(n_rows, n_features, kind, delay):
    proc = subprocess.run([sys.executable, "-c", CHILD, str(n_rows), str(n_features), kind, str(delay)],
                          capture_output=True, text=True, timeout=900)
    if proc.returncode != 0:
        raise RuntimeError(f"child failed ({proc.returncode}): {proc.stderr}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="200,000 rows only, one run")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--sizes", type=lambda text: [int(v) for v in text.split(",")],
                        help="row counts, comma-separated (default 200000,1000000,2000000)")
    parser.add_argument("--out", default=os.path.join(HERE, "results_interrupt.json"))
    parser.add_argument("--delays", type=lambda text: [float(v) for v in text.split(",")], default=[0.1],
                        help="seconds from the end of the input checks to the signal, comma-separated "
                             "(default 0.1; later ones land in the growth of the smaller inputs)")
    args = parser.parse_args()
    sizes = args.sizes or ([200_000] if args.quick else [200_000, 1_000_000, 2_000_000])
    runs = 1 if args.quick else args.runs
    results = []
    for kind, delay, n_rows in itertools.product(("forest", "tree"), args.delays, sizes):
        seen = [s for s in (run_child(n_rows, 40, kind, delay) for _ in range(runs)) if s["latency"] is not None]
        if not seen:
            print(f"{kind:6} {n_rows:>9,} x 40: the fit ended within {delay} s of the input checks", flush=True)
            continue
        latencies = [s["latency"] for s in seen]
        row = {"estimator": kind, "n_rows": n_rows, "n_features": 40, "delay": delay,
               "latencies": [round(v, 4) for v in latencies],
               "median": round(statistics.median(latencies), 4), "max": round(max(latencies), 4),
               "checks_seconds": [round(s["checks"], 4) for s in seen],
               "threads_left": max(s["threads_left"] for s in seen),
               "unchanged": all(s["unchanged"] for s in seen)}
        row["runs"] = len(seen)
        row["meets_target"] = row["max"] < TARGET_SECONDS and row["threads_left"] == 0 and row["unchanged"]
        results.append(row)
        print(f"{kind:6} {n_rows:>9,} x 40, SIGINT {delay} s in: KeyboardInterrupt {row['median']:.3f} s later "
              f"(max {row['max']:.3f} s over {len(seen)}), threads left {row['threads_left']}, "
              f"estimator unchanged {row['unchanged']}", flush=True)
    out = args.out
    with open(out, "w") as f:
        json.dump({"target_seconds": TARGET_SECONDS, "results": results}, f, indent=2)
        f.write("\n")
    print("wrote", out)


if __name__ == "__main__":
    main()
