"""DecisionTreeClassifier from Python: construction, training, prediction and the tree property."""
import gc
import re

import numpy as np
import pytest

from quelm import DecisionTree, DecisionTreeClassifier, ImpurityMeasure, MaxFeaturesMethod

from conftest import X4, Y4, grown, iris_split, outcome_of, snapshot

NOT_BUILT = "Decision tree must be built with BuildTree method before predictions can be made."

# Six rows on two features and three classes: a tree of several levels.
X6 = [[0.0, 5.0], [1.0, 4.0], [2.0, 3.0], [3.0, 2.0], [4.0, 1.0], [5.0, 1.5]]
Y6 = [0, 0, 1, 2, 2, 1]


def signature_defaults(cls):
    """(name, default text) of every constructor parameter, from the generated signature."""
    signature = cls.__init__.__doc__.splitlines()[0]
    return re.findall(r"(\w+): [^=,]+ = ([^,)]+)", signature)


def test_constructor_parameters_and_defaults():
    assert signature_defaults(DecisionTreeClassifier) == [
        ("impurity_measure", "ImpurityMeasure.gini"),
        ("max_depth", "2147483647"),
        ("min_samples_split", "2"),
        ("min_samples_leaf", "1"),
        ("max_features", "-1"),
        ("max_features_method", "MaxFeaturesMethod.sqrt_method"),
        ("min_impurity_split", "0.0"),
    ]


def test_defaults_grow_the_same_tree_as_the_explicit_values():
    X, y, _, _ = iris_split(seed=3)
    explicit = grown(X, y, impurity_measure=ImpurityMeasure.gini, max_depth=2147483647, min_samples_split=2,
                     min_samples_leaf=1, max_features=-1, max_features_method=MaxFeaturesMethod.sqrt_method,
                     min_impurity_split=0.0)
    assert snapshot(grown(X, y)) == snapshot(explicit)


def test_arguments_by_position_equal_arguments_by_keyword():
    X, y, _, _ = iris_split(seed=3)
    positional = DecisionTreeClassifier(ImpurityMeasure.enthropy, 3, 4, 2, 2, MaxFeaturesMethod.all_method, 0.05)
    positional.build_tree(X, y)
    keywords = grown(X, y, min_impurity_split=0.05, max_features_method=MaxFeaturesMethod.all_method,
                     max_features=2, min_samples_leaf=2, min_samples_split=4, max_depth=3,
                     impurity_measure=ImpurityMeasure.enthropy)
    assert snapshot(positional) == snapshot(keywords)
    assert snapshot(positional) != snapshot(grown(X, y))


def depth_of(classifier):
    nodes = classifier.tree.nodes
    depth = [0] * len(nodes)
    for i in range(1, len(nodes)):
        depth[i] = depth[nodes[i].parent_id] + 1
    return max(depth)


# Each parameter given alone changes the grown tree in a way that the
# defaults do not.
PARAMETER_EFFECTS = [
    ({"impurity_measure": ImpurityMeasure.enthropy}, lambda c: c.tree.nodes[0].impurity == 1.0),
    ({"max_depth": 0}, lambda c: len(c.tree.nodes) == 1),
    ({"max_depth": 1}, lambda c: depth_of(c) == 1),
    ({"min_samples_split": 7}, lambda c: len(c.tree.nodes) == 1),
    ({"min_samples_leaf": 3}, lambda c: all(n.n_samples >= 3 for n in c.tree.nodes)),
    ({"min_impurity_split": 1}, lambda c: len(c.tree.nodes) == 1),
    ({"max_depth": -5}, lambda c: len(c.tree.nodes) == 1),
]


@pytest.mark.parametrize("params, holds", PARAMETER_EFFECTS, ids=[repr(p) for p, _ in PARAMETER_EFFECTS])
def test_parameter_takes_effect(params, holds):
    X = [[0.0], [1.0], [2.0], [3.0], [4.0], [5.0]]
    y = [0, 1, 1, 0, 0, 1]
    assert not holds(grown(X, y))
    assert holds(grown(X, y, **params))


ACCEPTED_ARGUMENTS = [
    {"max_depth": -5},
    {"min_impurity_split": 1},
    {"min_samples_leaf": 0},
    {"max_features": -2**31},
    {"max_depth": np.int32(4)},
    {"min_impurity_split": np.float32(0.5)},
    {"impurity_measure": ImpurityMeasure(7)},
    {"max_features_method": MaxFeaturesMethod(99)},
]


@pytest.mark.parametrize("kwargs", ACCEPTED_ARGUMENTS, ids=repr)
def test_constructor_accepts_unchecked_values(kwargs):
    assert isinstance(DecisionTreeClassifier(**kwargs), DecisionTreeClassifier)


REFUSED_ARGUMENTS = [
    ((), {"max_depth": 3.0}),
    ((), {"max_features": 2**31}),
    ((), {"min_samples_split": -2**31 - 1}),
    ((), {"min_samples_leaf": None}),
    ((), {"min_impurity_split": None}),
    ((), {"min_impurity_split": "0.1"}),
    ((), {"impurity_measure": None}),
    ((), {"impurity_measure": 1}),
    ((), {"max_features_method": 2}),
    ((), {"max_features_method": ImpurityMeasure.gini}),
    ((), {"impurity_measure": MaxFeaturesMethod.sqrt_method}),
    ((), {"maxdepth": 3}),
    ((ImpurityMeasure.gini, 1, 2, 1, -1, MaxFeaturesMethod.sqrt_method, 0.0, 0), {}),
    ((ImpurityMeasure.gini,), {"impurity_measure": ImpurityMeasure.gini}),
]


@pytest.mark.parametrize("args, kwargs", REFUSED_ARGUMENTS, ids=lambda v: repr(v))
def test_constructor_refuses_with_type_error(args, kwargs):
    with pytest.raises(TypeError, match=r"^__init__\(\): incompatible constructor arguments"):
        DecisionTreeClassifier(*args, **kwargs)


METHOD_MISUSE = [
    ("build_tree", (), {"X": X4, "y": Y4}),
    ("build_tree", (), {"arg0": X4, "arg1": Y4}),
    ("build_tree", (X4,), {"arg1": Y4}),
    ("build_tree", (X4,), {}),
    ("predict_classes", (), {"arg0": X4}),
    ("predict_classes", (), {"X": X4}),
    ("predict_classes", (X4, X4), {}),
    ("print_tree", (1,), {}),
]


@pytest.mark.parametrize("method, args, kwargs", METHOD_MISUSE, ids=lambda v: repr(v)[:40])
def test_methods_take_positional_arguments_only(tree4, method, args, kwargs):
    before = snapshot(tree4)
    with pytest.raises(TypeError, match=rf"^{method}\(\): incompatible function arguments"):
        getattr(tree4, method)(*args, **kwargs)
    assert snapshot(tree4) == before


def test_build_and_predict():
    c = DecisionTreeClassifier()
    assert c.build_tree(X6, Y6) is None
    predicted = c.predict_classes(X6)
    assert predicted == Y6  # every leaf is pure
    assert type(predicted) is list and all(type(label) is int for label in predicted)
    assert c.predict_classes([]) == []
    root = c.tree.nodes[0]
    assert root.n_samples == 6 and root.value == [2, 2, 2]


def test_a_split_of_missing_from_present_values_keeps_every_present_value_left():
    # The threshold is +inf: values above every training value (2.5, 1000)
    # go left with the present rows, NaN right, however many rows are walked.
    c = DecisionTreeClassifier()
    c.build_tree([[1.0], [2.0], [np.nan], [np.nan]], [0, 0, 1, 1])
    assert c.tree.nodes[0].threshold == np.inf
    rows = [[2.5], [1000.0], [-7.0], [np.nan]]
    for repeat in (1, 20):
        assert c.predict_classes(rows * repeat) == [0, 0, 0, 1] * repeat


def test_training_again_replaces_the_tree():
    c = grown(X6, Y6)
    c.build_tree(X4, Y4)
    assert snapshot(c) == snapshot(grown())
    assert c.tree.nodes[0].value == [2, 2]


SAME_DATA_OTHER_FORMS = [
    ("tuples", tuple(tuple(r) for r in X6), tuple(Y6)),
    ("int features", [[1, 5], [2, 4], [3, 3], [4, 2]], [0, 0, 1, 1]),
    ("numpy arrays", np.array(X6), np.array(Y6)),
    ("numpy int32 labels", np.array(X6, dtype=np.float32), np.array(Y6, dtype=np.int32)),
    ("list of numpy rows", [np.array(r) for r in X6], list(np.array(Y6))),
    ("range labels", X6[:3], range(3)),
]


@pytest.mark.parametrize("name, X, y", SAME_DATA_OTHER_FORMS, ids=[c[0] for c in SAME_DATA_OTHER_FORMS])
def test_sequences_and_array_likes_are_accepted(name, X, y):
    c = DecisionTreeClassifier()
    c.build_tree(X, y)
    reference = grown([list(map(float, r)) for r in X], list(y))
    assert snapshot(c) == snapshot(reference)
    assert c.predict_classes(X) == reference.predict_classes([list(map(float, r)) for r in X])


REFUSED_DATA = [
    ("str samples", "ab", [0, 1]),
    ("bytes samples", b"ab", [0, 1]),
    ("str row", ["ab"], [0]),
    ("float labels", [[0.0], [1.0]], [0.0, 1.0]),
    ("str in row", [[0.0, "x"]], [0]),
    ("None in row", [[None]], [0]),
    ("None samples", None, [0]),
    ("None labels", [[0.0]], None),
    ("str labels", [[0.0]], "0"),
    ("label beyond 32 bits", [[0.0]], [2**31]),
    ("scalar rows", [0.0, 1.0], [0, 1]),
]


@pytest.mark.parametrize("name, X, y", REFUSED_DATA, ids=[c[0] for c in REFUSED_DATA])
def test_build_tree_refuses_what_does_not_convert_and_changes_nothing(tree4, name, X, y):
    before = snapshot(tree4)
    with pytest.raises(TypeError, match=r"^build_tree\(\): incompatible function arguments"):
        tree4.build_tree(X, y)
    assert snapshot(tree4) == before
    assert tree4.predict_classes(X4) == Y4


@pytest.mark.parametrize("rows", ["ab", [b"ab"], [[1.0, "x"]], [None], None, [1.0]], ids=repr)
def test_predict_classes_refuses_what_does_not_convert(tree4, rows):
    with pytest.raises(TypeError, match=r"^predict_classes\(\): incompatible function arguments"):
        tree4.predict_classes(rows)


@pytest.mark.parametrize("rows", [[[0.0]], []], ids=repr)
def test_unbuilt_classifier_refuses_to_predict(rows):
    with pytest.raises(RuntimeError) as info:
        DecisionTreeClassifier().predict_classes(rows)
    assert str(info.value) == NOT_BUILT


def test_assigned_tree_is_a_copy():
    a = grown(X6, Y6)
    b = DecisionTreeClassifier()
    b.tree = a.tree
    assert snapshot(b) == snapshot(a)
    assert b.predict_classes(X6) == a.predict_classes(X6) == Y6
    a.build_tree(X4, Y4)
    assert b.predict_classes(X6) == Y6
    assert len(b.tree.nodes) > len(a.tree.nodes)
    b.tree.nodes[0].threshold = -100.0
    assert a.tree.nodes[0].threshold == 2.5


def test_assigning_an_unbuilt_tree_takes_over_its_state():
    c = grown()
    c.tree = DecisionTreeClassifier().tree
    assert c.tree.nodes == []
    with pytest.raises(RuntimeError, match=NOT_BUILT):
        c.predict_classes([])


def test_assigning_its_own_tree_changes_nothing(tree4):
    before = snapshot(tree4)
    tree4.tree = tree4.tree
    assert snapshot(tree4) == before
    assert tree4.predict_classes(X4) == Y4


@pytest.mark.parametrize("value", [None, [], "tree", 0, "node"], ids=repr)
def test_tree_refuses_anything_but_a_decision_tree(tree4, value):
    if value == "node":
        value = tree4.tree.nodes[0]
    before = snapshot(tree4)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        tree4.tree = value
    assert snapshot(tree4) == before
    assert tree4.predict_classes(X4) == Y4


def test_tree_view_keeps_its_classifier_alive():
    tree = DecisionTreeClassifier().tree
    gc.collect()
    assert isinstance(tree, DecisionTree)
    assert tree.nodes == []
    tree = grown(X6, Y6).tree
    gc.collect()
    assert tree.nodes[0].n_samples == 6
    target = DecisionTreeClassifier()
    target.tree = tree
    assert target.predict_classes(X6) == Y6


def test_input_does_not_stay_shared_with_the_classifier():
    X = [list(r) for r in X6]
    y = list(Y6)
    c = grown(X, y)
    before = snapshot(c)
    X[0][0] = 100.0
    y[:] = [0] * 6
    assert snapshot(c) == before
    assert c.predict_classes(X6) == Y6


# Input that breaks the limits of training or prediction ends in ValueError,
# and a tree grown earlier stays as it was. Run in a fresh interpreter, so a
# crash or a hang fails the case instead of the whole run.
LIMITS_SETUP = """
c = DecisionTreeClassifier()
c.build_tree([[1.0], [2.0], [3.0], [4.0]], [0, 0, 1, 1])
def snapshot():
    return [(n.parent_id, n.left_child_id, n.right_child_id, n.is_leaf, n.impurity, n.split_feature,
             n.threshold, n.n_samples, n.value) for n in c.tree.nodes]
before = snapshot()
def train(X, y):
    try:
        c.build_tree(X, y)
    finally:
        assert snapshot() == before, "the earlier tree changed"
        assert c.predict_classes([[1.0], [4.0]]) == [0, 1]
"""

TRAINING_LIMITS = [
    ("no rows", "[], []", "ValueError: The training samples must hold at least one row."),
    ("no labels", "[[0.0]], []", "ValueError: Fewer class labels than training rows were given."),
    ("fewer labels than rows", "[[0.0], [1.0], [2.0]], [0, 1]",
     "ValueError: Fewer class labels than training rows were given."),
    ("short row", "[[0.0, 1.0], [1.0]], [0, 1]", "ValueError: A training row is shorter than the first row."),
    ("largest label", "[[0.0], [1.0]], [0, 2**31 - 1]",
     "ValueError: Class label too large: the largest label + 1 must fit a 32-bit int."),
    ("negative label", "[[0.0], [1.0]], [0, -1]",
     "ValueError: Negative class label given. The labels must be given by 0,1, ... n_labels - 1."),
]


@pytest.mark.parametrize("args, expected", [c[1:] for c in TRAINING_LIMITS], ids=[c[0] for c in TRAINING_LIMITS])
def test_training_input_limits_raise_value_error_and_keep_the_tree(args, expected):
    assert outcome_of(LIMITS_SETUP, f"train({args})") == expected


def test_unknown_impurity_measure_keeps_the_tree():
    setup = LIMITS_SETUP + "c2 = DecisionTreeClassifier(ImpurityMeasure(5))\nc2.tree = c.tree\nc = c2\n"
    assert outcome_of(setup, "train([[0.0], [1.0]], [0, 1])") == "ValueError: Unknown impurity measure."


def test_rows_of_other_lengths_are_accepted_as_long_as_the_first():
    c = grown([[0.0], [1.0, 9.0], [2.0, 8.0, 7.0]], [0, 1, 1])
    assert c.predict_classes([[0.0], [2.0, 5.0]]) == [0, 1]


# The root tests feature 0 and its left child feature 1, so a row of one
# value is short only on the left.
PREDICTION_LIMITS = [
    ("empty row", "[[]]", "ValueError: A row has fewer features than the decision tree tests."),
    ("short row on the right", "[[1.0], [1.0, 0.0]]", "returned [2, 2]"),
    ("short row on the left after good rows", "[[0.0, 0.0], [1.0], [0.0]]",
     "ValueError: A row has fewer features than the decision tree tests."),
]


@pytest.mark.parametrize("rows, expected", [c[1:] for c in PREDICTION_LIMITS], ids=[c[0] for c in PREDICTION_LIMITS])
def test_rows_short_on_their_path_raise_value_error(rows, expected):
    setup = "c = DecisionTreeClassifier()\nc.build_tree([[0.0, 0.0], [0.0, 1.0], [1.0, 0.0], [1.0, 1.0]], [0, 1, 2, 2])\n"
    assert outcome_of(setup, f"c.predict_classes({rows})") == expected


def test_single_leaf_tree_reads_no_feature():
    c = grown(X6, Y6, max_depth=0)
    assert c.predict_classes([[], [1.0], [1.0, 2.0, 3.0]]) == [0, 0, 0]


# Trees edited into shapes that growth never makes.
BROKEN_TREES = [
    ("empty node list", "c.tree.nodes = []",
     "ValueError: The decision tree has no nodes."),
    ("child links form a cycle", "c.tree.nodes[0].left_child_id = 0",
     "ValueError: The child links of the decision tree form a cycle."),
    ("longer cycle", "ns = c.tree.nodes\nns[1].is_leaf = False\nns[1].split_feature = 0\n"
                     "ns[1].threshold = 100.0\nns[1].left_child_id = 0",
     "ValueError: The child links of the decision tree form a cycle."),
    ("negative feature", "c.tree.nodes[0].split_feature = -1",
     "ValueError: A node of the decision tree tests a negative feature index."),
    ("feature beyond the row", "c.tree.nodes[0].split_feature = 1",
     "ValueError: A row has fewer features than the decision tree tests."),
    ("child beyond the list", "c.tree.nodes[0].left_child_id = 3",
     "ValueError: A node of the decision tree has a child id outside the tree."),
    ("negative child", "c.tree.nodes[0].left_child_id = -1",
     "ValueError: A node of the decision tree has a child id outside the tree."),
    ("leaf with no counts", "c.tree.nodes[1].value = []", "returned [0, 1]"),
]


@pytest.mark.parametrize("edit, expected", [c[1:] for c in BROKEN_TREES], ids=[c[0] for c in BROKEN_TREES])
def test_prediction_on_broken_trees_raises_instead_of_crashing(edit, expected):
    setup = f"c = DecisionTreeClassifier()\nc.build_tree({X4!r}, {Y4!r})\n{edit}\n"
    assert outcome_of(setup, "c.predict_classes([[1.0], [4.0]])") == expected
