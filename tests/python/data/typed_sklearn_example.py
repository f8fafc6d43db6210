"""Typed use of quelm_sklearn's estimators, as a user's checked code would use them.

mypy --strict must accept this file and agree with every assert_type; the
file also runs, so the types it states are those the package gives back.
"""
import io
import os
import sys
import tempfile
from typing import Any, Dict, List

import numpy as np
import numpy.typing as npt

from quelm_sklearn import DecisionTreeClassifier, RandomForestClassifier, TreeArrays

if sys.version_info >= (3, 11):
    from typing import assert_type
else:
    from typing_extensions import assert_type

rng = np.random.default_rng(7)
X: npt.NDArray[np.float64] = rng.normal(size=(60, 3))
y: npt.NDArray[np.int64] = (X[:, 0] + X[:, 1] > 0).astype(np.int64)
labels: List[str] = ["yes" if value else "no" for value in y]

tree = assert_type(DecisionTreeClassifier(max_depth=3, random_state=0).fit(X, labels), DecisionTreeClassifier)
proba = assert_type(tree.predict_proba(X), npt.NDArray[np.float64])
assert proba.shape == (60, 2) and proba.dtype == np.float64
log_proba = assert_type(tree.predict_log_proba(X), npt.NDArray[np.float64])
assert log_proba.shape == proba.shape
predicted = assert_type(tree.predict(X), npt.NDArray[Any])
assert set(predicted.tolist()) <= {"no", "yes"}
leaves = assert_type(tree.apply(X), npt.NDArray[np.int64])
assert leaves.dtype == np.int64
accuracy = assert_type(tree.score(X, labels), float)
assert 0.0 <= accuracy <= 1.0
depth = assert_type(tree.get_depth(), int)
n_leaves = assert_type(tree.get_n_leaves(), int)
assert 1 <= depth <= 3 and n_leaves >= 2
arrays = assert_type(tree.tree_, TreeArrays)
assert arrays.node_count == 2 * n_leaves - 1
importances = assert_type(tree.feature_importances_, npt.NDArray[np.float64])
assert abs(float(importances.sum()) - 1.0) < 1e-12
params = assert_type(tree.get_params(), Dict[str, Any])
assert params["max_depth"] == 3
shallower = assert_type(tree.set_params(max_depth=1), DecisionTreeClassifier)
assert shallower is tree

forest = RandomForestClassifier(n_estimators=5, max_features=None, n_jobs=2, random_state=1)
forest = assert_type(forest.fit(X, y), RandomForestClassifier)
trees = assert_type(forest.estimators_, List[DecisionTreeClassifier])
assert len(trees) == 5
assert np.array_equal(forest.apply(X)[:, 0], trees[0].apply(X))

data = assert_type(forest.to_bytes(), bytes)
loaded = assert_type(RandomForestClassifier.from_bytes(data), RandomForestClassifier)
assert np.array_equal(loaded.predict_proba(X), forest.predict_proba(X))

buffer = io.BytesIO()
forest.save(buffer)
buffer.seek(0)
assert_type(RandomForestClassifier.load(buffer), RandomForestClassifier)
with tempfile.TemporaryDirectory() as folder:
    path = os.path.join(folder, "tree.quelm")
    tree.save(path)
    reloaded = assert_type(DecisionTreeClassifier.load(path), DecisionTreeClassifier)
    assert np.array_equal(reloaded.predict(X), tree.predict(X))

print("typed sklearn example ran")
