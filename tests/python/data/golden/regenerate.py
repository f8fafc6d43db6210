#!/usr/bin/env python3
"""Writes the golden model files of the current model format version and the
predictions they must give, to tests/python/data/golden/.

    python tests/python/data/golden/regenerate.py

Run it only for a new format version, with new file names: the files already
here were saved by earlier versions and must keep loading as recorded. The
data are generated from integer arithmetic alone, so they do not depend on
any library's random generator.
"""
import json
import os

import numpy as np

from quelm_sklearn import DecisionTreeClassifier, RandomForestClassifier

HERE = os.path.dirname(os.path.abspath(__file__))
VERSION = 1


def rows(n_rows, n_features, salt):
    """Reproducible rows in [-1, 1): a multiplicative hash of the cell index."""
    index = np.arange(n_rows * n_features, dtype=np.uint64).reshape(n_rows, n_features) + np.uint64(salt)
    hashed = (index * np.uint64(2654435761)) % np.uint64(1 << 20)
    return hashed.astype(np.float64) / float(1 << 19) - 1.0


def hexed(array):
    return [[float(v).hex() for v in row] for row in array]


def main():
    X = rows(60, 4, salt=1)
    labels = (X[:, 0] + X[:, 1] * X[:, 2] > 0).astype(int) + (X[:, 3] > 0.5)
    X_query = rows(25, 4, salt=1000)
    models = [
        (f"tree_v{VERSION}.qlm",
         DecisionTreeClassifier(max_depth=5, random_state=7).fit(X, np.array(["low", "mid", "high"])[labels])),
        (f"forest_v{VERSION}.qlm",
         RandomForestClassifier(n_estimators=6, max_features=2, oob_score=True, random_state=11).fit(X, labels)),
    ]
    path = os.path.join(HERE, "expected.json")
    cases = []
    if os.path.exists(path):
        with open(path) as f:
            cases = [case for case in json.load(f) if case["file"] not in {name for name, _ in models}]
    for name, est in models:
        est.save(os.path.join(HERE, name))
        cases.append({
            "file": name,
            "format_version": VERSION,
            "estimator": type(est).__name__,
            "random_state": est.random_state,
            "classes": est.classes_.tolist(),
            "X": hexed(X_query),
            "predict_proba": hexed(est.predict_proba(X_query)),
            "predict": est.predict(X_query).tolist(),
        })
    with open(path, "w") as f:
        json.dump(cases, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
