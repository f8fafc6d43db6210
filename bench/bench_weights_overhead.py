"""The unweighted forest fit of two builds of quelm, in alternating runs.

Row W1 asks what the code for sample weights costs a fit that uses none:
RandomForestClassifier.fit of S2 (100 trees, 10,240 x 64, n_jobs=2, no
weights), built before and after that code. Each build is given as either

- a folder in which quelm and quelm_sklearn are installed (a site-packages
  folder, or one made with ``pip install --target``), or
- a git revision of this project, which is built into a temporary folder
  with ``pip install --target`` (a few minutes each).

Every round fits once with each build, each in a fresh process that imports
that build alone, makes the data and times the fit after an untimed one; the
order of the two builds alternates from round to round, so that neither
always runs first on a machine whose speed drifts. The result is the median
of the rounds' own ratios (after / before), with the medians of each side
and their ratio beside it.

    python bench/bench_weights_overhead.py --before REV_OR_FOLDER --after REV_OR_FOLDER
    python bench/bench_weights_overhead.py --before HEAD~3 --after HEAD --quick   # smoke run

Writes bench/results_weights_overhead.json next to this file.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

# Run in a child process: imports the build in argv[1] ahead of anything
# installed, and prints the seconds of one timed fit and where the modules
# came from.
CHILD = r"""
import json, os, sys, time
build, bench, profile = sys.argv[1], sys.argv[2], sys.argv[3]
sys.path.insert(0, build)
sys.path.insert(1, bench)
import quelm, quelm_sklearn
import run_bench as rb
cfg = dict(rb.QUICK if profile == "quick" else rb.FULL)
X, y, _, _ = rb.forest_data(cfg)
def fit():
    return quelm_sklearn.RandomForestClassifier(cfg["s2_trees"], n_jobs=2, random_state=rb.SEED).fit(X, y)
fit()
start = time.perf_counter()
fit()
seconds = time.perf_counter() - start
print(json.dumps({"seconds": seconds, "modules": [quelm.__file__, quelm_sklearn.__file__]}))
"""


def built(name, workdir):
    """The folder holding the build that `name` gives, and what it is: the folder
    itself, or a git revision of this project (its commit) installed into a
    folder under `workdir`."""
    if os.path.isdir(os.path.join(name, "quelm_sklearn")):
        return os.path.abspath(name), os.path.abspath(name)
    commit = subprocess.run(["git", "-C", ROOT, "rev-parse", "--verify", name + "^{commit}"], check=True,
                            capture_output=True, text=True).stdout.strip()
    source = os.path.join(workdir, commit[:12], "source")
    target = os.path.join(workdir, commit[:12], "site")
    os.makedirs(source)
    archive = subprocess.run(["git", "-C", ROOT, "archive", commit], check=True, capture_output=True).stdout
    subprocess.run(["tar", "-x", "-C", source], input=archive, check=True)
    print(f"building {name} ({commit[:12]}) into {target}", file=sys.stderr)
    subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--no-build-isolation", "--no-deps",
                    "--target", target, f"--config-settings=build-dir={os.path.join(source, 'build')}", source],
                   check=True)
    return target, commit


def timed_fit(folder, profile):
    """Seconds of one fit by the build in `folder`, in a process of its own."""
    env = {key: value for key, value in os.environ.items() if key not in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")}
    out = subprocess.run([sys.executable, "-c", CHILD, folder, HERE, profile], check=True, capture_output=True,
                         text=True, env=env).stdout
    result = json.loads(out.strip().splitlines()[-1])
    # A build that is not the one asked for would make the ratio meaningless.
    for module in result["modules"]:
        if not os.path.realpath(module).startswith(os.path.realpath(folder) + os.sep):
            raise RuntimeError(f"{module} was imported where the build in {folder} was asked for")
    return result["seconds"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--before", required=True, help="the build without the weights' code: folder or git revision")
    parser.add_argument("--after", required=True, help="the build with it: folder or git revision")
    parser.add_argument("--rounds", type=int, help="rounds of one fit by each build (default 15; 3 with --quick)")
    parser.add_argument("--quick", action="store_true", help="small sizes and few rounds (smoke run)")
    parser.add_argument("--out", default=os.path.join(HERE, "results_weights_overhead.json"))
    args = parser.parse_args()
    rounds = args.rounds or (3 if args.quick else 15)
    profile = "quick" if args.quick else "full"
    with tempfile.TemporaryDirectory(prefix="quelm-builds-") as workdir:
        builds = {"before": built(args.before, workdir), "after": built(args.after, workdir)}
        folders = {side: folder for side, (folder, _) in builds.items()}
        times = {"before": [], "after": []}
        for i in range(rounds):
            order = ("before", "after") if i % 2 == 0 else ("after", "before")
            for side in order:
                times[side].append(timed_fit(folders[side], profile))
            print(f"round {i + 1}/{rounds}: before {times['before'][-1]:.3f} s, after {times['after'][-1]:.3f} s",
                  file=sys.stderr)
    before, after = statistics.median(times["before"]), statistics.median(times["after"])
    paired = statistics.median([a / b for a, b in zip(times["after"], times["before"])])
    print("| # | what | before | after | after / before | target |")
    print("|---|---|---|---|---|---|")
    print(f"| W1 | forest fit, S2, n_jobs=2, no weights | {before:.3f} s | {after:.3f} s | "
          f"{paired:.3f} (medians {after / before:.3f}) | about 1 |")
    if args.quick:
        print("QUICK RUN: sizes and rounds are reduced; the ratio is not the scenario's figure.")
    with open(args.out, "w") as handle:
        json.dump({"quick": args.quick, "before": builds["before"][1], "after": builds["after"][1], "W1": {
            **times, "paired_ratio": paired, "median_ratio": after / before}}, handle, indent=1)


if __name__ == "__main__":
    main()
