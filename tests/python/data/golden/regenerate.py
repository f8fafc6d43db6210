#!/usr/bin/env python3
"""Writes the golden model files of the current model format version and the
predictions they must give, to tests/python/data/golden/.

    python tests/python/data/golden/regenerate.py

Run it once per new format version: the files are named after the version
that the installed quelm writes, and the files and entries of earlier
versions are kept as they are, since they must keep loading as recorded.
Files of the current version that exist already are never overwritten. The
data are generated from integer arithmetic alone, so they do not depend on
any library's random generator.
"""
import json
import os
import sys

import numpy as np

from quelm_sklearn import DecisionTreeClassifier, RandomForestClassifier

HERE = os.path.dirname(os.path.abspath(__file__))


def written_version():
    """The format version that this quelm writes, read from a saved model."""
    X = np.array([[0.0], [1.0]])
    data = DecisionTreeClassifier(random_state=0).fit(X, [0, 1]).to_bytes()
    return int.from_bytes(data[8:12], "little")


def rows(n_rows, n_features, salt):
    """Reproducible rows in [-1, 1): a multiplicative hash of the cell index."""
    index = np.arange(n_rows * n_features, dtype=np.uint64).reshape(n_rows, n_features) + np.uint64(salt)
    hashed = (index * np.uint64(2654435761)) % np.uint64(1 << 20)
    return hashed.astype(np.float64) / float(1 << 19) - 1.0


def hexed(array):
    return [[float(v).hex() for v in row] for row in array]


def main():
    version = written_version()
    X = rows(60, 4, salt=1)
    labels = (X[:, 0] + X[:, 1] * X[:, 2] > 0).astype(int) + (X[:, 3] > 0.5)
    X_query = rows(25, 4, salt=1000)
    models = [
        (f"tree_v{version}.qlm",
         DecisionTreeClassifier(max_depth=5, random_state=7).fit(X, np.array(["low", "mid", "high"])[labels])),
        (f"forest_v{version}.qlm",
         RandomForestClassifier(n_estimators=6, max_features=2, oob_score=True, random_state=11).fit(X, labels)),
    ]
    existing = [name for name, _ in models if os.path.exists(os.path.join(HERE, name))]
    if existing:
        sys.exit(f"{', '.join(existing)} exist already: the golden files of format version {version} are written once")
    path = os.path.join(HERE, "expected.json")
    cases = []
    if os.path.exists(path):
        with open(path) as f:
            cases = json.load(f)
    for name, est in models:
        est.save(os.path.join(HERE, name))
        cases.append({
            "file": name,
            "format_version": version,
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
