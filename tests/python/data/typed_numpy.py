"""Correct use of quelm with numpy arrays, the fast path for rows and labels.

mypy --strict must accept this file with the module's stubs, and it must run.
It is kept apart from typed_example.py, which runs where numpy is absent.
"""
import numpy as np
import numpy.typing as npt

from quelm import DecisionTreeClassifier, RandomForestClassifier

rng = np.random.default_rng(0)
X: npt.NDArray[np.float64] = rng.random((40, 3))
y: npt.NDArray[np.int64] = (X[:, 0] > 0.5).astype(np.int64)

clf = DecisionTreeClassifier()
clf.build_tree(X, y)
predicted: list[int] = clf.predict_classes(X)
assert predicted == y.tolist()
clf.build_tree(X.astype(np.float32), y.astype(np.int32))
clf.build_tree((X * 10).astype(np.int64), y)  # integer rows are numbers too
assert clf.predict_classes(X[:2] * 10) == y[:2].tolist()

forest = RandomForestClassifier(5, n_threads=2)
forest.build_forest(X, y)
votes = forest.predict_classes(X)
assert len(votes) == len(X)

# Sequences and arrays mix.
clf.build_tree(X.tolist(), y)
clf.build_tree(X, y.tolist())
print("typed numpy example ran")
