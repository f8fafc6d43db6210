"""Correct use of every quelm type, written the way a typed caller would.

mypy --strict must accept this file with the module's stubs, and the file must
also run: a stub that promised something the module refuses would show up here
as a failure at run time.
"""
import pickle
import sys
from typing import TypeVar

import quelm
from quelm import (
    DecisionTree,
    DecisionTreeClassifier,
    ImpurityMeasure,
    MaxFeaturesMethod,
    Node,
    RandomForestClassifier,
)

if sys.version_info >= (3, 11):
    from typing import assert_type
else:
    _T = TypeVar("_T")

    def assert_type(value: _T, expected: object, /) -> _T:
        return value


# Enumerations: members, conversions, comparison, hashing and pickling.
measure = ImpurityMeasure.enthropy
assert_type(measure, ImpurityMeasure)
assert int(measure) == 1
assert_type(measure.name, str)
assert measure.name == "enthropy"
assert_type(measure.value, int)
assert ImpurityMeasure(1) == measure
assert ImpurityMeasure.gini != measure
assert ImpurityMeasure.gini != None  # noqa: E711 (None compares unequal by design)
assert repr(MaxFeaturesMethod.log2_method) == "MaxFeaturesMethod.log2_method"
members = MaxFeaturesMethod.__members__
assert_type(members, dict[str, MaxFeaturesMethod])
assert list(members) == ["sqrt_method", "log2_method", "all_method"]
by_method: dict[MaxFeaturesMethod, str] = {MaxFeaturesMethod.all_method: "all"}
assert by_method[MaxFeaturesMethod(2)] == "all"
assert hash(MaxFeaturesMethod.all_method) == 2
restored = pickle.loads(pickle.dumps(MaxFeaturesMethod.sqrt_method))
assert restored == MaxFeaturesMethod.sqrt_method
assert_type(MaxFeaturesMethod.sqrt_method.__getstate__(), int)
unpickled = MaxFeaturesMethod.__new__(MaxFeaturesMethod)  # what pickle does
unpickled.__setstate__(1)
assert unpickled == MaxFeaturesMethod.log2_method

# A single tree: constructor by position and by keyword, training, prediction.
samples = [[0.0, 5.0, 1.0], [1.0, 4.0, 1.0], [2.0, 3.0, 0.0], [3.0, 2.0, 0.0], [4.0, 1.0, 1.0], [5.0, 0.0, 0.0]]
labels = [0, 0, 1, 1, 0, 1]
clf = DecisionTreeClassifier(ImpurityMeasure.gini, 10, min_samples_leaf=1, min_impurity_split=0)
clf.build_tree(samples, labels)
predicted = clf.predict_classes(samples)
assert_type(predicted, list[int])
assert predicted == labels
clf.build_tree(((0, 1), (1, 0)), (0, 1))  # any sequences of numbers will do
clf.build_tree(samples, labels)
clf.print_tree()

# The tree and its nodes: read, edit in place, replace.
tree = clf.tree
assert_type(tree, DecisionTree)
nodes = tree.nodes
assert_type(nodes, list[Node])
root = nodes[0]
assert_type(root.parent_id, int)
assert_type(root.left_child_id, int)
assert_type(root.right_child_id, int)
assert_type(root.is_leaf, bool)
assert_type(root.impurity, float)
assert_type(root.split_feature, int)
assert_type(root.threshold, float)
assert_type(root.n_samples, int)
assert_type(root.value, list[int])
assert (root.parent_id, root.split_feature, root.threshold) == (-1, 2, 0.5)
assert not root.is_leaf and root.n_samples == 6 and root.impurity == 0.5
leaf = nodes[root.left_child_id]
leaf.value = (0, 3)
leaf.value = [0, 3]
root.threshold = 0.25
root.impurity = 1  # an int is a float here
assert clf.tree.nodes[0].threshold == 0.25

other = DecisionTreeClassifier(max_depth=1)
other.tree = clf.tree
assert other.predict_classes(samples) == clf.predict_classes(samples)
other.tree.nodes = other.tree.nodes[:1]
assert len(other.tree.nodes) == 1

# A forest: all ten parameters, training on threads, prediction.
forest = RandomForestClassifier(
    8,
    ImpurityMeasure.enthropy,
    max_depth=5,
    min_samples_split=2,
    min_samples_leaf=1,
    max_features=0,
    max_features_method=MaxFeaturesMethod.sqrt_method,
    min_impurity_split=0.0,
    n_threads=2,
    max_samples=-1,
)
forest.build_forest(samples, labels)
votes = forest.predict_classes(samples)
assert_type(votes, list[int])
assert len(votes) == len(samples)
assert all(0 <= v <= 1 for v in votes)

assert quelm.RandomForestClassifier is RandomForestClassifier
print("typed example ran")
