"""What quelm_sklearn's estimators grow and predict: one core with quelm's own
classes, scikit-learn's parameter meanings, labels, seeds, threads, derived attributes."""
import pickle
import re
import warnings

import numpy as np
import pytest
import quelm
import scipy.sparse
import sklearn.base
import sklearn.ensemble
import sklearn.tree
from sklearn.datasets import load_iris, make_classification
from sklearn.utils.class_weight import compute_sample_weight

from quelm_sklearn import (
    DecisionTreeClassifier,
    DecisionTreeRegressor,
    RandomForestClassifier,
    RandomForestRegressor,
    TreeArrays,
    _core,
)
from quelm_sklearn._base import resolve_growth
from quelm_sklearn._compat import InvalidParameterError

from conftest import drawn_boxes, seeded_class_weights, walk_order, with_class_weights

ESTIMATORS = [DecisionTreeClassifier, RandomForestClassifier]


@pytest.fixture(scope="module")
def data():
    """Continuous features without repeated values, three classes."""
    X, y = make_classification(n_samples=300, n_features=8, n_informative=5, n_classes=3, random_state=7)
    return X, y


def probe(X, n, seed):
    rng = np.random.default_rng(seed)
    return rng.uniform(X.min(axis=0) - 0.5, X.max(axis=0) + 0.5, size=(n, X.shape[1]))


# ------------------------------------------------------------ one core with quelm

# The trees are quelm's where every node tries every feature. With fewer, a
# node none of whose drawn features splits it searches on here (see
# test_a_node_tries_features_past_max_features_until_one_splits_it) where
# quelm's becomes a leaf.
@pytest.mark.parametrize("params, quelm_params", [
    ({}, {}),
    ({"criterion": "entropy", "max_depth": 4}, {"impurity_measure": quelm.ImpurityMeasure.enthropy, "max_depth": 4}),
    ({"min_samples_split": 10, "min_samples_leaf": 3}, {"min_samples_split": 10, "min_samples_leaf": 3}),
    ({"max_features": 8}, {"max_features": 8}),
    ({"max_features": 1.0}, {"max_features": 0, "max_features_method": quelm.MaxFeaturesMethod.all_method}),
])
def test_tree_with_seed_42_is_quelms_tree_node_for_node(data, params, quelm_params):
    X, y = data
    ours = DecisionTreeClassifier(random_state=42, **params).fit(X, y)
    theirs = quelm.DecisionTreeClassifier(**quelm_params)
    theirs.build_tree(X, y)
    nodes = theirs.tree.nodes
    arrays = ours._forest.tree_arrays(0)
    assert len(nodes) == len(arrays["feature"]) > 1
    for i, node in enumerate(nodes):
        assert node.n_samples == arrays["n_node_samples"][i]
        assert node.impurity == arrays["impurity"][i]
        assert list(node.value) == arrays["counts"][i].tolist()
        if node.is_leaf:
            assert arrays["feature"][i] == -1
        else:
            assert (node.split_feature, node.threshold) == (arrays["feature"][i], arrays["threshold"][i])
            assert (node.left_child_id, node.right_child_id) == (arrays["children_left"][i],
                                                               arrays["children_right"][i])
    rows = probe(X, 500, 1)
    assert ours.predict(rows).tolist() == theirs.predict_classes(rows)


@pytest.mark.parametrize("params, quelm_params", [
    ({"max_features": None}, {}),
    ({"max_features": 8, "max_depth": 6, "criterion": "entropy"},
     {"max_features": 8, "max_depth": 6, "impurity_measure": quelm.ImpurityMeasure.enthropy}),
    ({"min_samples_leaf": 4, "max_features": 1.0},
     {"min_samples_leaf": 4, "max_features": 0, "max_features_method": quelm.MaxFeaturesMethod.all_method}),
])
def test_forest_with_seed_42_is_quelms_forest(data, params, quelm_params):
    X, y = data
    ours = RandomForestClassifier(n_estimators=15, random_state=42, n_jobs=2, **params).fit(X, y)
    theirs = quelm.RandomForestClassifier(15, n_threads=2, **quelm_params)
    theirs.build_forest(X, y)
    rows = np.vstack([X, probe(X, 3000, 2)])
    assert ours.predict(rows).tolist() == theirs.predict_classes(rows)


# ------------------------------------------------------------ nodes whose drawn features are constant

@pytest.mark.parametrize("seed", [0, 1, 7, 42])
def test_a_node_tries_features_past_max_features_until_one_splits_it(seed):
    # Only feature 0 varies. A node that draws a zero column goes on through
    # its features until one splits it, so the tree grows until its leaves
    # are pure, as scikit-learn's does.
    X = np.c_[[0, 0, 0, 0, 0, 1, 2, 4, 5, 6, 7], np.zeros((11, 4))]
    y = [0, 0, 0, 1, 1, 2, 2, 2, 3, 3, 3]
    ours = DecisionTreeClassifier(max_features=1, random_state=seed).fit(X, y)
    theirs = sklearn.tree.DecisionTreeClassifier(max_features=1, random_state=seed).fit(X, y)
    assert ours.get_n_leaves() == theirs.get_n_leaves() == 3
    assert set(ours.tree_.feature[ours.tree_.feature >= 0].tolist()) == {0}
    assert ours.score(X, y) == theirs.score(X, y)


@pytest.fixture(scope="module")
def binary_features():
    """Two binary features and one continuous noise feature, five classes."""
    rng = np.random.default_rng(0)
    binary = rng.integers(0, 2, size=(1000, 2)).astype(np.float64)
    X = np.c_[binary, rng.random(1000)]
    y = (binary[:, 0] + 2 * binary[:, 1] + (rng.random(1000) < 0.3) * rng.integers(1, 5, 1000)).astype(int) % 5
    return X, y


def test_forest_on_binary_features_grows_as_scikit_learns_does(binary_features):
    # Below the two binary splits both binary features are constant; trees
    # that stopped there would be a few leaves each, fit the training data
    # poorly and leave the noise feature, used by every deeper split, least
    # important.
    X, y = binary_features
    ours = RandomForestClassifier(random_state=0).fit(X, y)
    theirs = sklearn.ensemble.RandomForestClassifier(random_state=0).fit(X, y)
    leaves = np.mean([tree.get_n_leaves() for tree in ours.estimators_])
    their_leaves = np.mean([tree.get_n_leaves() for tree in theirs.estimators_])
    assert 0.8 * their_leaves <= leaves <= 1.25 * their_leaves
    assert ours.score(X, y) >= theirs.score(X, y) - 0.02
    assert np.argmax(ours.feature_importances_) == np.argmax(theirs.feature_importances_) == 2
    np.testing.assert_allclose(ours.feature_importances_, theirs.feature_importances_, atol=0.1)
    # The rule draws nothing more: the forest is the same for every n_jobs and after a round trip.
    again = RandomForestClassifier(random_state=0, n_jobs=3).fit(X, y)
    assert again._forest == ours._forest
    assert RandomForestClassifier.from_bytes(ours.to_bytes())._forest == ours._forest


# ------------------------------------------------------------ parameters

@pytest.mark.parametrize("max_features", [None, "sqrt", "log2", 1, 3, 0.01, 0.5, 1.0])
@pytest.mark.parametrize("n_features", [1, 2, 7, 64])
def test_max_features_resolves_as_scikit_learn_resolves_it(max_features, n_features):
    X = np.random.default_rng(0).random((20, n_features))
    y = np.arange(20) % 2
    reference = sklearn.tree.DecisionTreeClassifier(max_features=max_features)
    params = dict(criterion="gini", max_depth=None, min_samples_split=2, min_samples_leaf=1,
                  max_features=max_features)
    reference.fit(X, y)
    # Asked for more features than there are, scikit-learn's search tries all of them.
    assert resolve_growth(params, 20, n_features)["max_features"] == min(reference.max_features_, n_features)
    ours = DecisionTreeClassifier(max_features=max_features).fit(X, y)
    assert ours.max_features_ == reference.max_features_
    assert DecisionTreeClassifier.from_bytes(ours.to_bytes()).max_features_ == reference.max_features_


def test_max_features_above_the_feature_count_is_reported_as_given():
    X, y = np.random.default_rng(0).random((20, 3)), np.arange(20) % 2
    reference = sklearn.tree.DecisionTreeClassifier(max_features=5, random_state=0).fit(X, y)
    ours = DecisionTreeClassifier(max_features=5, random_state=0).fit(X, y)
    assert ours.max_features_ == reference.max_features_ == 5
    assert not hasattr(DecisionTreeClassifier(), "max_features_")


def test_forest_estimator_is_an_unfitted_default_tree_and_its_trees_resolve_max_features(data):
    X, y = data
    assert not hasattr(RandomForestClassifier(), "estimator_")
    forest = RandomForestClassifier(n_estimators=3, max_depth=2, random_state=0).fit(X, y)
    assert [tree.max_features_ for tree in forest.estimators_] == [int(np.sqrt(X.shape[1]))] * 3
    template = forest.estimator_
    assert type(template) is DecisionTreeClassifier
    assert template.get_params() == DecisionTreeClassifier().get_params()
    assert not hasattr(template, "tree_") and not hasattr(template, "classes_")


@pytest.mark.parametrize("split, leaf, n_samples, expected_split, expected_leaf", [
    (2, 1, 100, 2, 1),
    (0.1, 1, 100, 10, 1),
    (0.101, 1, 100, 11, 1),      # a share rounds up
    (0.001, 1, 100, 2, 1),       # never below 2
    (2, 0.05, 100, 10, 5),       # a split must leave two leaves
    (1.0, 0.5 - 1e-9, 10, 10, 5),
    (5, 3, 100, 6, 3),
])
def test_sample_counts_resolve_as_scikit_learn_resolves_them(split, leaf, n_samples, expected_split, expected_leaf):
    params = dict(criterion="gini", max_depth=None, min_samples_split=split, min_samples_leaf=leaf,
                  max_features=None)
    growth = resolve_growth(params, n_samples, 3)
    assert (growth["min_samples_split"], growth["min_samples_leaf"]) == (expected_split, expected_leaf)


@pytest.mark.parametrize("estimator", ESTIMATORS)
@pytest.mark.parametrize("name, value", [
    ("criterion", "squared_error"), ("max_depth", 0), ("max_depth", 1.5), ("min_samples_split", 1),
    ("min_samples_split", 1.5), ("min_samples_leaf", 0), ("min_samples_leaf", 1.0), ("max_features", 0),
    ("max_features", "auto"), ("max_features", 1.5), ("random_state", -1), ("random_state", 2**32),
    ("random_state", "seed"), ("min_weight_fraction_leaf", 0.6), ("min_weight_fraction_leaf", -0.1),
    ("min_weight_fraction_leaf", "none"), ("class_weight", "auto"), ("class_weight", 5),
])
def test_invalid_parameter_raises_scikit_learns_error_at_fit(estimator, name, value, data):
    model = estimator(**{name: value})  # construction never checks
    with pytest.raises(InvalidParameterError, match=f"The '{name}' parameter of {estimator.__name__} must be"):
        model.fit(*data)


@pytest.mark.parametrize("name, value", [
    ("n_estimators", 0), ("bootstrap", "yes"), ("oob_score", 1), ("n_jobs", 1.5), ("verbose", -1),
    ("max_samples", 0), ("max_samples", 0.0), ("max_samples", "all"),
])
def test_invalid_forest_parameter_raises_scikit_learns_error(name, value, data):
    with pytest.raises(InvalidParameterError, match=f"The '{name}' parameter of RandomForestClassifier must be"):
        RandomForestClassifier(**{name: value}).fit(*data)


@pytest.mark.parametrize("params, message", [
    ({"bootstrap": False, "max_samples": 10}, "`max_sample` cannot be set if `bootstrap=False`"),
    ({"bootstrap": False, "oob_score": True}, "Out of bag estimation only available if bootstrap=True"),
])
def test_inconsistent_forest_parameters_raise_value_error(params, message, data):
    with pytest.raises(ValueError, match=message):
        RandomForestClassifier(n_estimators=2, **params).fit(*data)


@pytest.mark.parametrize("estimator", ESTIMATORS)
def test_parameters_scikit_learn_has_and_quelm_does_not_are_refused(estimator):
    for name in ("min_impurity_decrease", "max_leaf_nodes", "splitter", "monotonic_cst"):
        assert name not in estimator().get_params()
        with pytest.raises(TypeError, match="unexpected keyword argument"):
            estimator(**{name: None})


@pytest.mark.parametrize("max_samples, drawn", [(None, 300), (50, 50), (0.5, 150), (600, 600)])
def test_max_samples_sets_the_bootstrap_size(data, max_samples, drawn):
    X, y = data
    forest = RandomForestClassifier(n_estimators=3, max_samples=max_samples, max_features=None,
                                    random_state=0).fit(X, y)
    for tree in forest.estimators_:
        assert tree.tree_.weighted_n_node_samples[0] == drawn


# ------------------------------------------------------------ labels and input

@pytest.mark.parametrize("labels", [
    np.array(["spam", "eggs", "ham"]), np.array([-1, 1, 1]), np.array([0.0, 2.0, 5.0]),
    np.array([True, False, True]), np.array([7, 3, 3], dtype=np.uint8), ["b", "a", "b"],
])
@pytest.mark.parametrize("estimator", ESTIMATORS)
def test_any_classification_target_round_trips(estimator, labels):
    y = np.resize(np.asarray(labels), 60)
    codes = np.unique(y, return_inverse=True)[1]
    X = np.c_[codes * 10.0 + np.arange(60) % 3, np.arange(60) % 5]
    model = estimator(random_state=0).fit(X, y)
    assert model.classes_.tolist() == np.unique(labels).tolist()
    assert model.classes_.dtype == np.unique(y).dtype
    assert model.predict(X).tolist() == y.tolist()


@pytest.mark.parametrize("estimator", ESTIMATORS)
@pytest.mark.parametrize("y, message", [
    (np.linspace(0, 1, 10), "Unknown label type"),
    (np.zeros((10, 2), dtype=int), "y should be a 1d array"),
])
def test_regression_and_multi_output_targets_are_refused(estimator, y, message):
    with pytest.raises(ValueError, match=message):
        estimator().fit(np.zeros((10, 2)), y)


@pytest.mark.parametrize("estimator", ESTIMATORS)
def test_infinity_and_sparse_input_are_refused(estimator):
    X = np.ones((4, 2))
    y = [0, 1, 0, 1]
    X[1, 1] = np.inf
    with pytest.raises(ValueError, match="Input X contains infinity"):
        estimator().fit(X, y)
    with pytest.raises(TypeError, match="Sparse data was passed"):
        estimator().fit(scipy.sparse.csr_matrix(np.eye(4)), y)


@pytest.mark.parametrize("estimator", ESTIMATORS)
def test_missing_values_go_right(estimator):
    X = np.array([[0.0], [1.0], [2.0], [3.0]] * 5)
    y = np.array([0, 0, 1, 1] * 5)
    model = estimator(random_state=0, **({"bootstrap": False} if estimator is RandomForestClassifier else {}))
    model.fit(X, y)
    assert model.predict([[np.nan], [0.5], [2.5]]).tolist() == [1, 0, 1]
    X_nan = np.vstack([X, [[np.nan]] * 5])
    model.fit(X_nan, np.r_[y, [0] * 5])  # NaN in training is allowed too
    assert model.predict([[np.nan]]).tolist() == [0]


@pytest.mark.parametrize("estimator", ESTIMATORS)
def test_a_split_of_missing_from_present_values_keeps_unseen_present_values_present(estimator):
    # As in scikit-learn, such a split stores +inf: every present value goes
    # left, seen in training or not, and NaN right; the model format keeps it.
    X = np.array([[1.0], [2.0], [np.nan], [np.nan]])
    y = np.array(["seen", "seen", "missing", "missing"])
    model = estimator(random_state=0, **({"bootstrap": False} if estimator is RandomForestClassifier else {}))
    model.fit(X, y)
    reference = sklearn.tree.DecisionTreeClassifier(random_state=0).fit(X, y)
    rows = np.array([[2.5], [1000.0], [-7.0], [np.nan]] * 20)
    expected = ["seen", "seen", "seen", "missing"] * 20
    assert reference.predict(rows).tolist() == expected
    for fitted in (model, type(model).from_bytes(model.to_bytes())):
        trees = fitted.estimators_ if estimator is RandomForestClassifier else [fitted]
        assert [tree.tree_.threshold[0] for tree in trees] == [reference.tree_.threshold[0]] * len(trees) == [np.inf] * len(trees)
        assert fitted.predict(rows).tolist() == expected
        assert fitted.predict(rows[:4]).tolist() == expected[:4]
        assert fitted.apply(rows).tolist() == model.apply(rows).tolist()


def test_float32_rows_are_read_as_they_are(data):
    X, y = data
    X32 = X.astype(np.float32)
    a = DecisionTreeClassifier(random_state=0).fit(X32, y)
    b = DecisionTreeClassifier(random_state=0).fit(X32.astype(np.float64), y)
    assert np.array_equal(a.predict_proba(X32), b.predict_proba(X32.astype(np.float64)))
    assert np.array_equal(a.tree_.threshold, b.tree_.threshold)


# ------------------------------------------------------------ seeds and threads

@pytest.mark.parametrize("estimator", ESTIMATORS)
def test_random_state_seeds_as_scikit_learn_defines_it(estimator, data):
    X, y = data
    rows = probe(X, 400, 3)

    def proba(random_state):
        return estimator(max_features=2, random_state=random_state).fit(X, y).predict_proba(rows)

    assert np.array_equal(proba(3), proba(3))
    assert not np.array_equal(proba(3), proba(4))
    assert np.array_equal(proba(np.random.RandomState(5)), proba(np.random.RandomState(5)))
    # None draws a fresh seed from numpy's global generator for every fit.
    np.random.seed(11)
    first = proba(None)
    assert not np.array_equal(first, proba(None))
    np.random.seed(11)
    assert np.array_equal(first, proba(None))


@pytest.mark.parametrize("forest, method, params", [
    (RandomForestClassifier, "predict_proba", {}),
    (RandomForestRegressor, "predict", {}),
    (RandomForestRegressor, "predict", {"criterion": "absolute_error", "max_features": 0.5, "oob_score": True}),
    (RandomForestRegressor, "predict", {"criterion": "poisson", "max_samples": 0.7}),
], ids=["classifier", "regressor", "regressor of absolute_error with oob", "regressor of poisson"])
def test_forest_results_are_identical_for_every_n_jobs(data, forest, method, params):
    X, y = data
    if forest is RandomForestRegressor:
        y = X[:, 0] ** 2 + y  # continuous, positive targets
    rows = probe(X, 5000, 4)
    reference = forest(n_estimators=20, random_state=1, n_jobs=1, **params).fit(X, y)
    expected = getattr(reference, method)(rows)
    for n_jobs in (2, -1, None):
        other = forest(n_estimators=20, random_state=1, n_jobs=n_jobs, **params).fit(X, y)
        assert other._forest == reference._forest
        assert np.array_equal(getattr(other, method)(rows), expected)
        if params.get("oob_score"):
            assert np.array_equal(other.oob_prediction_, reference.oob_prediction_)
        reference.set_params(n_jobs=n_jobs)
        assert np.array_equal(getattr(reference, method)(rows), expected)
        assert np.array_equal(reference.apply(rows), other.apply(rows))


def outcome(call):
    """None if call() returns, else the type and message of what it raised."""
    try:
        call()
    except Exception as error:  # noqa: BLE001 - compared with scikit-learn's outcome
        return type(error), str(error)
    return None


@pytest.mark.parametrize("n_jobs", [
    None, 1, 2, 100, -1, -2, -2**31, -2**63, -2**63 - 1,  # accepted: negatives count back from the cores
    0,  # joblib: no meaning
    500_001, 2**31, 2**63 - 1, 2**63, 2**64,  # more jobs than joblib dispatches
    10**40,  # too long for joblib to read at all
])
def test_n_jobs_is_accepted_and_refused_as_scikit_learn_does(data, n_jobs):
    import sklearn.ensemble

    X, y = data
    reference = RandomForestClassifier(n_estimators=3, random_state=0).fit(X, y)
    ours = RandomForestClassifier(n_estimators=3, random_state=0, n_jobs=n_jobs)
    theirs = sklearn.ensemble.RandomForestClassifier(n_estimators=3, random_state=0, n_jobs=n_jobs)
    fitted = outcome(lambda: ours.fit(X, y))
    assert fitted == outcome(lambda: theirs.fit(X, y))
    if fitted is None:
        assert ours._forest == reference._forest
    # Prediction takes n_jobs as it is when called.
    ours = RandomForestClassifier(n_estimators=3, random_state=0).fit(X, y).set_params(n_jobs=n_jobs)
    theirs = sklearn.ensemble.RandomForestClassifier(n_estimators=3, random_state=0).fit(X, y).set_params(n_jobs=n_jobs)
    for method in ("predict_proba", "predict", "apply", "decision_path"):
        predicted = outcome(lambda: getattr(ours, method)(X))
        assert predicted == outcome(lambda: getattr(theirs, method)(X)), method
    if outcome(lambda: ours.predict_proba(X)) is None:
        assert np.array_equal(ours.predict_proba(X), reference.predict_proba(X))
    if outcome(lambda: ours.apply(X)) is None:
        assert np.array_equal(ours.apply(X), reference.apply(X))


# ------------------------------------------------------------ predictions

@pytest.mark.parametrize("estimator", ESTIMATORS)
def test_predict_is_the_arg_max_of_predict_proba_with_ties_to_the_first_class(estimator):
    # Two rows of each class share one feature value: their leaf is an even tie.
    X = np.array([[0.0], [0.0], [1.0], [1.0], [2.0]])
    y = np.array(["b", "a", "a", "b", "c"])
    model = estimator(random_state=0, **({"bootstrap": False} if estimator is RandomForestClassifier else {}))
    model.fit(X, y)
    proba = model.predict_proba(X)
    assert proba[:2].tolist() == [[0.5, 0.5, 0.0]] * 2
    assert model.predict(X).tolist() == ["a", "a", "a", "a", "c"]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        log = model.predict_log_proba(X)
    assert log[0].tolist() == [np.log(0.5), np.log(0.5), -np.inf]


def test_forest_probabilities_are_the_mean_of_its_trees(data):
    X, y = data
    forest = RandomForestClassifier(n_estimators=12, random_state=2).fit(X, y)
    rows = probe(X, 300, 5)
    trees = forest.estimators_
    assert len(trees) == 12 and all(isinstance(t, DecisionTreeClassifier) for t in trees)
    assert trees[0].random_state == 3  # the seed of its own feature draws
    mean = np.mean([t.predict_proba(rows) for t in trees], axis=0)
    np.testing.assert_allclose(forest.predict_proba(rows), mean, rtol=1e-12)
    leaves = forest.apply(rows)
    assert leaves.shape == (300, 12)
    for t, tree in enumerate(trees):
        assert np.array_equal(tree.apply(rows), leaves[:, t])


# ------------------------------------------------------------ the tree's arrays against scikit-learn's

@pytest.fixture(scope="module")
def twin_trees():
    """Both libraries grow the exact same best-split tree where no two splits tie.

    Small nodes often hold equally good splits, among which scikit-learn
    picks at random, so the tree stops at depth 4 of 2,000 rows; the rows are
    float32 values, as scikit-learn copies them.
    """
    X, y = make_classification(n_samples=2000, n_features=5, n_informative=3, n_classes=3, random_state=3)
    X = X.astype(np.float32).astype(np.float64)
    params = dict(max_depth=4, min_samples_leaf=5, random_state=0)
    return X, DecisionTreeClassifier(**params).fit(X, y), sklearn.tree.DecisionTreeClassifier(**params).fit(X, y)


def test_tree_arrays_and_importances_equal_scikit_learns_for_the_same_tree(twin_trees):
    X, ours, theirs = twin_trees
    assert (ours.get_depth(), ours.get_n_leaves()) == (theirs.get_depth(), theirs.get_n_leaves())
    assert_same_nodes_as_scikit_learns(X, ours, theirs)


def assert_same_nodes_as_scikit_learns(X, ours, theirs):
    a, b = ours.tree_, theirs.tree_
    assert a.node_count == b.node_count and a.max_depth == b.max_depth
    # Node ids may be ordered differently; compare the nodes in the order a
    # depth-first walk, left child first, meets them.
    oa, ob = walk_order(a), walk_order(b)
    assert np.array_equal(a.feature[oa], b.feature[ob])
    np.testing.assert_allclose(a.threshold[oa], b.threshold[ob], rtol=1e-6)
    assert np.array_equal(a.n_node_samples[oa], b.n_node_samples[ob])
    np.testing.assert_allclose(a.weighted_n_node_samples[oa], b.weighted_n_node_samples[ob], rtol=1e-12)
    np.testing.assert_allclose(a.value[oa], b.value[ob], rtol=1e-12)
    np.testing.assert_allclose(a.impurity[oa], b.impurity[ob], rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(ours.feature_importances_, theirs.feature_importances_, rtol=1e-9)
    assert np.array_equal(ours.predict(X), theirs.predict(X))
    leaf_of = dict(zip(oa.tolist(), ob.tolist()))
    assert [leaf_of[i] for i in ours.apply(X)] == theirs.apply(X).tolist()


def test_export_text_and_plot_tree_read_the_tree(twin_trees):
    X, ours, theirs = twin_trees
    names = [f"f{i}" for i in range(X.shape[1])]
    assert sklearn.tree.export_text(ours, feature_names=names) == sklearn.tree.export_text(theirs, feature_names=names)
    assert "class: " in sklearn.tree.export_text(ours)
    dot = sklearn.tree.export_graphviz(ours, feature_names=names, filled=True)
    assert dot.count("->") == ours.tree_.node_count - 1 and "gini = " in dot
    assert dot == sklearn.tree.export_graphviz(theirs, feature_names=names, filled=True)
    drawn = drawn_boxes(ours)
    assert len(drawn) >= ours.tree_.node_count and drawn == drawn_boxes(theirs)


def _bits(array):
    return np.asarray(array, dtype=np.float64).view(np.uint64)


def _as_scikit_learns(est):
    """A scikit-learn DecisionTreeClassifier whose Tree holds the node arrays
    of est.tree_, so that scikit-learn's own code reads the same numbers."""
    ours = est.tree_
    tree = sklearn.tree._tree.Tree(ours.n_features, np.array([ours.max_n_classes], dtype=np.intp), 1)
    nodes = np.zeros(ours.node_count, dtype=sklearn.tree._tree.NODE_DTYPE)
    for theirs_name, ours_name in [("left_child", "children_left"), ("right_child", "children_right"),
                                   ("feature", "feature"), ("threshold", "threshold"), ("impurity", "impurity"),
                                   ("n_node_samples", "n_node_samples"),
                                   ("weighted_n_node_samples", "weighted_n_node_samples"),
                                   ("missing_go_to_left", "missing_go_to_left")]:
        nodes[theirs_name] = getattr(ours, ours_name)
    tree.__setstate__({"max_depth": ours.max_depth, "node_count": ours.node_count, "nodes": nodes,
                       "values": np.ascontiguousarray(ours.value)})
    theirs = sklearn.tree.DecisionTreeClassifier()
    theirs.tree_, theirs.classes_, theirs.n_classes_ = tree, est.classes_, est.n_classes_
    theirs.n_outputs_, theirs.n_features_in_ = 1, est.n_features_in_
    return theirs


def test_a_tree_grown_with_weights_shows_them_as_scikit_learn_shows_its_own(twin_trees):
    X, ours, _ = twin_trees
    weights_of = seeded_class_weights(5)
    weighted = DecisionTreeClassifier.from_bytes(with_class_weights(ours.to_bytes(), weights_of))
    weights = weights_of(0, ours._forest.tree_arrays(0)["counts"])
    total = weights.sum(axis=1)
    t = weighted.tree_
    # Entries that reached each node, their summed weight, each class's share
    # of it, and the gini impurity of those shares.
    assert np.array_equal(t.n_node_samples, ours.tree_.n_node_samples)
    np.testing.assert_array_equal(_bits(t.weighted_n_node_samples), _bits(total))
    np.testing.assert_array_equal(_bits(t.value[:, 0]), _bits(weights / total[:, None]))
    np.testing.assert_array_equal(_bits(t.impurity), _bits(1.0 - (weights * weights).sum(axis=1) / (total * total)))
    assert not np.array_equal(t.value, ours.tree_.value) and not np.array_equal(t.impurity, ours.tree_.impurity)

    theirs = _as_scikit_learns(weighted)
    np.testing.assert_array_equal(_bits(weighted.feature_importances_),
                                  _bits(theirs.tree_.compute_feature_importances()))
    assert not np.array_equal(weighted.feature_importances_, ours.feature_importances_)
    np.testing.assert_array_equal(_bits(weighted.predict_proba(X)), _bits(theirs.predict_proba(X)))
    names = [f"f{i}" for i in range(X.shape[1])]
    for kwargs in ({}, {"show_weights": True, "decimals": 4}):
        assert sklearn.tree.export_text(weighted, feature_names=names, **kwargs) == \
            sklearn.tree.export_text(theirs, feature_names=names, **kwargs)
    shown = sklearn.tree.export_text(weighted, show_weights=True, decimals=4)
    assert f"{weights[np.flatnonzero(t.children_left == -1)[0], 0]:.4f}" in shown
    dot = sklearn.tree.export_graphviz(weighted, feature_names=names, filled=True)
    assert dot == sklearn.tree.export_graphviz(theirs, feature_names=names, filled=True)
    # Weights that are no whole numbers are shown rounded, not as counts.
    assert f"value = [{round(weights[0, 0], 3)}, " in dot
    drawn = drawn_boxes(weighted)
    assert len(drawn) >= t.node_count and drawn == drawn_boxes(theirs)


# Weights of few distinct values make equally good splits common, among
# which scikit-learn picks at random; weights drawn from a continuum do not.
@pytest.mark.parametrize("weights", [
    lambda rng, n: rng.uniform(0.1, 2.0, size=n),
    lambda rng, n: rng.uniform(0.1, 2.0, size=n) * (rng.uniform(size=n) > 0.2),
], ids=["uniform", "uniform with zeros"])
@pytest.mark.parametrize("criterion", ["gini", "entropy"])
def test_a_tree_grown_with_sample_weights_shows_the_arrays_scikit_learn_grows(weights, criterion):
    # The twin trees' rows, each with a seeded weight, grown by the native
    # module with the estimator's resolved parameters and by scikit-learn.
    X, y = make_classification(n_samples=2000, n_features=5, n_informative=3, n_classes=3, random_state=3)
    X = X.astype(np.float32).astype(np.float64)
    w = weights(np.random.RandomState(1), len(y))
    params = dict(max_depth=4, min_samples_leaf=5, random_state=0, criterion=criterion)
    theirs = sklearn.tree.DecisionTreeClassifier(**params).fit(X, y, sample_weight=w)
    est = DecisionTreeClassifier(**params).fit(X, y)
    seed, growth = est._seed_and_growth(*X.shape)
    forest = _core.grow_tree(X, y.astype(np.int32), 3, seed=seed, sample_weight=w, **growth)
    a, b = TreeArrays(forest.tree_arrays(0), X.shape[1], 3), theirs.tree_
    assert a.node_count == b.node_count
    oa, ob = walk_order(a), walk_order(b)
    assert np.array_equal(a.feature[oa], b.feature[ob])
    np.testing.assert_allclose(a.threshold[oa], b.threshold[ob], rtol=1e-6)
    assert np.array_equal(a.n_node_samples[oa], b.n_node_samples[ob])
    np.testing.assert_allclose(a.weighted_n_node_samples[oa], b.weighted_n_node_samples[ob], rtol=1e-12)
    assert not np.array_equal(a.weighted_n_node_samples, a.n_node_samples)
    np.testing.assert_allclose(a.value[oa], b.value[ob], rtol=1e-12)
    np.testing.assert_allclose(a.impurity[oa], b.impurity[ob], rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(a.compute_feature_importances(), theirs.feature_importances_, rtol=1e-9)
    np.testing.assert_allclose(forest.predict_proba(X), theirs.predict_proba(X), rtol=1e-12)
    leaf_of = dict(zip(oa.tolist(), ob.tolist()))
    assert [leaf_of[i] for i in forest.apply(X)[:, 0]] == theirs.apply(X).tolist()


def test_decision_path_equals_scikit_learns_for_the_same_tree(twin_trees):
    X, ours, theirs = twin_trees
    ids = {}  # our node id -> scikit-learn's, met in the same depth-first walk
    stacks = [0], [0]
    while stacks[0]:
        a, b = stacks[0].pop(), stacks[1].pop()
        ids[a] = b
        for tree, stack, node in ((ours.tree_, stacks[0], a), (theirs.tree_, stacks[1], b)):
            if tree.children_left[node] != -1:
                stack += [tree.children_right[node], tree.children_left[node]]
    mine, reference = ours.decision_path(X), theirs.decision_path(X)
    assert isinstance(mine, scipy.sparse.csr_matrix) and mine.shape == reference.shape
    assert mine.dtype == reference.dtype and (mine.data == 1).all()
    for i in range(X.shape[0]):
        row = mine.indices[mine.indptr[i]:mine.indptr[i + 1]]
        assert sorted(ids[n] for n in row) == sorted(reference.indices[reference.indptr[i]:reference.indptr[i + 1]])


def walked_path(tree, row):
    """The nodes a row passes through, walked in Python over scikit-learn's
    arrays: at most the threshold goes left; NaN goes right."""
    path, node = [0], 0
    while tree.children_left[node] != -1:
        value = row[tree.feature[node]]
        node = tree.children_left[node] if value <= tree.threshold[node] else tree.children_right[node]
        path.append(node)
    return path


@pytest.mark.parametrize("params", [
    {"n_estimators": 6, "max_depth": 3},
    {"n_estimators": 4, "max_features": None, "bootstrap": False},
    {"n_estimators": 5, "min_samples_leaf": 20},
], ids=repr)
def test_forest_decision_path_holds_each_trees_walk(data, params):
    X, y = data
    rows = probe(X, 200, 6)
    rows[::7, 2] = np.nan
    forest = RandomForestClassifier(random_state=5, **params).fit(X, y)
    indicator, n_nodes_ptr = forest.decision_path(rows)
    trees = forest.estimators_
    assert n_nodes_ptr.tolist() == np.cumsum([0] + [t.tree_.node_count for t in trees]).tolist()
    assert indicator.shape == (200, n_nodes_ptr[-1]) and (indicator.data == 1).all()
    leaves = forest.apply(rows)
    for i in range(rows.shape[0]):
        columns = indicator.indices[indicator.indptr[i]:indicator.indptr[i + 1]]
        expected = []
        for t, tree in enumerate(trees):
            path = walked_path(tree.tree_, rows[i])
            assert path[-1] == leaves[i, t]
            expected += [n_nodes_ptr[t] + node for node in path]
        assert columns.tolist() == expected
    for t, tree in enumerate(trees):
        block = indicator[:, n_nodes_ptr[t]:n_nodes_ptr[t + 1]]
        assert (tree.decision_path(rows) != block).nnz == 0


def test_decision_path_is_the_same_for_every_n_jobs_and_after_a_round_trip(data):
    X, y = data
    rows = probe(X, 3000, 8)
    forest = RandomForestClassifier(n_estimators=9, random_state=1, n_jobs=1).fit(X, y)
    one, ptr = forest.decision_path(rows)
    for n_jobs in (2, -1):
        other, other_ptr = forest.set_params(n_jobs=n_jobs).decision_path(rows)
        assert (one != other).nnz == 0 and np.array_equal(ptr, other_ptr)
    loaded, loaded_ptr = RandomForestClassifier.from_bytes(forest.to_bytes()).decision_path(rows)
    assert (one != loaded).nnz == 0 and np.array_equal(ptr, loaded_ptr)


def test_decision_path_of_a_single_leaf_is_its_root():
    X = np.arange(10.0).reshape(5, 2)
    tree = DecisionTreeClassifier().fit(X, ["a"] * 5)
    assert tree.decision_path(X).toarray().tolist() == [[1]] * 5


@pytest.mark.parametrize("estimator, kwargs", [
    (DecisionTreeClassifier, {}),
    (DecisionTreeClassifier, {"check_input": False}),
    (RandomForestClassifier, {}),
], ids=["tree", "tree-check_input=False", "forest"])
@pytest.mark.parametrize("method", ["predict", "predict_proba", "apply", "decision_path"])
def test_rows_are_checked_even_when_scikit_learn_would_skip_it(data, estimator, kwargs, method):
    X, y = data
    model = estimator(random_state=0).fit(X, y)
    with pytest.raises(ValueError, match="X has 7 features"):
        getattr(model, method)(X[:, :7], **kwargs)
    bad = X[:3].copy()
    bad[0, 0] = np.inf
    with pytest.raises(ValueError, match="Input X contains infinity"):
        getattr(model, method)(bad, **kwargs)
    # Lists are converted as scikit-learn converts them.
    first = getattr(model, method)(X[:3].tolist(), **kwargs)
    second = getattr(model, method)(X[:3], **kwargs)
    if method == "decision_path":
        first, second = (p[0] if isinstance(p, tuple) else p for p in (first, second))
        assert (first != second).nnz == 0
    else:
        assert np.array_equal(first, second)


@pytest.mark.parametrize("estimator", ESTIMATORS)
@pytest.mark.parametrize("method", ["predict", "predict_proba", "apply", "decision_path"])
@pytest.mark.parametrize("n_rows, dtype, value", [
    (40, np.float64, -np.inf),  # one block of rows, walked flattened
    (2500, np.float64, np.inf),  # the infinity in the last of three blocks
    (2500, np.float32, -np.inf),
], ids=["40-float64", "2500-float64", "2500-float32"])
def test_infinity_in_many_rows_is_refused_with_the_dtype(data, estimator, method, n_rows, dtype, value):
    X, y = data
    model = estimator(random_state=0, n_jobs=2) if estimator is RandomForestClassifier else estimator(random_state=0)
    model.fit(X, y)
    rows = np.resize(X, (n_rows, X.shape[1])).astype(dtype)
    rows[-1, -1] = value
    with pytest.raises(ValueError, match=re.escape(f"Input X contains infinity or a value too large for "
                                                   f"{np.dtype(dtype)!r}.")):
        getattr(model, method)(rows)
    rows[-1, -1] = np.nan  # NaN is allowed, and goes right
    getattr(model, method)(rows)


def test_decision_path_before_fit_raises_not_fitted():
    from sklearn.exceptions import NotFittedError

    for estimator in ESTIMATORS:
        with pytest.raises(NotFittedError):
            estimator().decision_path(np.zeros((1, 2)))


def test_tree_arrays_use_scikit_learns_leaf_markers_and_are_read_only(twin_trees):
    _, ours, _ = twin_trees
    t = ours.tree_
    leaf = t.children_left == -1
    assert leaf.sum() == ours.get_n_leaves()
    assert (t.children_right[leaf] == -1).all() and (t.feature[leaf] == -2).all() and (t.threshold[leaf] == -2).all()
    assert (t.feature[~leaf] >= 0).all()
    assert t.value.shape == (t.node_count, 1, 3) and t.n_classes.tolist() == [3] and t.n_outputs == 1
    with pytest.raises(ValueError, match="read-only"):
        t.threshold[0] = 0.0


def test_forest_importances_are_the_mean_of_its_splitting_trees(data):
    X, y = data
    forest = RandomForestClassifier(n_estimators=10, max_depth=3, random_state=0).fit(X, y)
    expected = np.mean([t.feature_importances_ for t in forest.estimators_], axis=0)
    np.testing.assert_allclose(forest.feature_importances_, expected / expected.sum(), rtol=1e-12)
    assert forest.feature_importances_.sum() == pytest.approx(1.0)
    stumps = RandomForestClassifier(n_estimators=3, random_state=0).fit(X[:5], np.zeros(5))
    assert stumps.feature_importances_.tolist() == [0.0] * X.shape[1]


# ------------------------------------------------------------ out of bag

def test_out_of_bag_score_estimates_held_out_accuracy():
    X, y = make_classification(n_samples=600, n_features=10, n_informative=4, random_state=4)
    forest = RandomForestClassifier(n_estimators=60, oob_score=True, random_state=0).fit(X, y)
    proba = forest.oob_decision_function_
    assert proba.shape == (600, 2)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    assert forest.oob_score_ == np.mean(forest.classes_[proba.argmax(axis=1)] == y)
    reference = sklearn.ensemble.RandomForestClassifier(n_estimators=60, oob_score=True, random_state=0).fit(X, y)
    assert abs(forest.oob_score_ - reference.oob_score_) < 0.04
    # A row a tree was grown on is never part of its out-of-bag estimate: the
    # training rows' own leaves would make the estimate too good.
    assert forest.oob_score_ < forest.score(X, y)


def test_out_of_bag_score_takes_a_metric_and_warns_when_rows_were_never_left_out():
    import sklearn.metrics

    X, y = make_classification(n_samples=100, random_state=5)
    forest = RandomForestClassifier(n_estimators=20, oob_score=sklearn.metrics.balanced_accuracy_score,
                                    random_state=0).fit(X, y)
    predicted = forest.oob_decision_function_.argmax(axis=1)
    assert forest.oob_score_ == sklearn.metrics.balanced_accuracy_score(y, predicted)
    with pytest.warns(UserWarning, match="Some inputs do not have OOB scores"):
        one = RandomForestClassifier(n_estimators=1, oob_score=True, random_state=0).fit(X, y)
    never = one.oob_decision_function_.sum(axis=1) == 0
    assert 0 < never.sum() < 100


# ------------------------------------------------------------ fitting afresh

def test_fit_starts_afresh_and_a_failed_fit_changes_nothing(data):
    import pandas as pd

    X, y = data
    frame = pd.DataFrame(X, columns=[f"c{i}" for i in range(X.shape[1])])
    forest = RandomForestClassifier(n_estimators=5, oob_score=True, random_state=0).fit(frame, y)
    assert hasattr(forest, "feature_names_in_") and hasattr(forest, "oob_score_")
    forest.set_params(oob_score=False).fit(X[:, :4], y)
    assert not hasattr(forest, "feature_names_in_") and not hasattr(forest, "oob_score_")
    fresh = RandomForestClassifier(n_estimators=5, random_state=0).fit(X[:, :4], y)
    assert forest._forest == fresh._forest and forest.n_features_in_ == 4

    before = forest.predict_proba(X[:, :4])
    with pytest.raises(ValueError, match="cannot be set if `bootstrap=False`"):
        forest.set_params(bootstrap=False, max_samples=10).fit(X[:, :6], y)
    assert forest.n_features_in_ == 4
    assert np.array_equal(forest.predict_proba(X[:, :4]), before)


def test_mismatched_feature_names_warn_as_in_scikit_learn(data):
    import pandas as pd

    X, y = data
    columns = [f"c{i}" for i in range(X.shape[1])]
    tree = DecisionTreeClassifier().fit(pd.DataFrame(X, columns=columns), y)
    assert tree.feature_names_in_.tolist() == columns
    with pytest.warns(UserWarning, match="X does not have valid feature names"):
        tree.predict(X)
    with pytest.raises(ValueError, match="The feature names should match those that were passed during fit"):
        tree.predict(pd.DataFrame(X, columns=columns[::-1]))


# ------------------------------------------------------------ sample and class weights

def weighted_data(seed, weights="integers", n_rows=90, n_features=5, n_classes=3):
    """Continuous rows, labels that two features decide with noise, and per-row
    weights: "integers" 0 to 3, "zeros and ones", or "floats" in [0.2, 3)."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n_rows, n_features))
    score = X[:, 0] + 0.7 * X[:, 1] + rng.normal(scale=0.8, size=n_rows)
    y = np.digitize(score, np.quantile(score, np.linspace(0, 1, n_classes + 1)[1:-1]))
    w = {"integers": lambda: rng.integers(0, 4, n_rows), "zeros and ones": lambda: rng.integers(0, 2, n_rows),
         "floats": lambda: rng.uniform(0.2, 3.0, n_rows)}[weights]()
    return X, y, w


def trees_of(estimator):
    """A fitted forest's trees (quelm's or scikit-learn's), or a tree alone."""
    return estimator.estimators_ if hasattr(estimator, "estimators_") else [estimator]


def assert_same_trees(weighted, repeated, X):
    """Node for node the same trees, bit for bit; a weighted row counts once
    in n_node_samples where its copies count as many times as there are."""
    assert len(trees_of(weighted)) == len(trees_of(repeated))
    for ours, theirs in zip(trees_of(weighted), trees_of(repeated)):
        a, b = ours.tree_, theirs.tree_
        for name in ("children_left", "children_right", "feature", "threshold", "impurity",
                     "weighted_n_node_samples", "value"):
            assert np.array_equal(getattr(a, name), getattr(b, name)), name
        assert (a.n_node_samples <= b.n_node_samples).all()
    rows = np.vstack([X, probe(X, 500, 8)])
    assert np.array_equal(weighted.predict_proba(rows), repeated.predict_proba(rows))


WEIGHTED_ESTIMATORS = {
    "tree": lambda: DecisionTreeClassifier(random_state=0),
    "tree of entropy, two features a node, weight fraction": lambda: DecisionTreeClassifier(
        criterion="entropy", max_features=2, min_weight_fraction_leaf=0.05, random_state=1),
    "forest without bootstrap": lambda: RandomForestClassifier(n_estimators=6, bootstrap=False, random_state=2),
    "bootstrap forest, int max_samples": lambda: RandomForestClassifier(n_estimators=6, max_samples=70,
                                                                         random_state=3),
    "bootstrap forest, float max_samples, weight fraction": lambda: RandomForestClassifier(
        n_estimators=6, max_samples=0.8, min_weight_fraction_leaf=0.03, random_state=4),
}


@pytest.mark.parametrize("weights", ["integers", "zeros and ones"])
@pytest.mark.parametrize("make", WEIGHTED_ESTIMATORS.values(), ids=WEIGHTED_ESTIMATORS.keys())
@pytest.mark.parametrize("seed", [0, 1])
def test_whole_number_weights_grow_the_trees_of_repeated_rows(make, weights, seed):
    # Weight 0 is the row left out; weight k is the row k times. A bootstrap
    # forest draws its samples in proportion to the weights, which for the
    # repeated rows is the same draw.
    X, y, w = weighted_data(seed, weights)
    weighted = make().fit(X, y, sample_weight=w)
    repeated = make().fit(np.repeat(X, w, axis=0), np.repeat(y, w))
    assert_same_trees(weighted, repeated, X)
    assert trees_of(weighted)[0].tree_.node_count > 3


@pytest.mark.parametrize("make", WEIGHTED_ESTIMATORS.values(), ids=WEIGHTED_ESTIMATORS.keys())
def test_weights_of_one_grow_the_unweighted_trees(make):
    X, y, _ = weighted_data(2)
    unweighted = make().fit(X, y)
    for ones in (np.ones(len(y)), 1.0, [1] * len(y)):
        assert make().fit(X, y, sample_weight=ones)._forest == unweighted._forest


def test_weighted_tree_equals_scikit_learns_for_the_same_tree(twin_trees):
    # The twin trees' rows, with float weights, class weights and a least leaf
    # weight: both libraries weigh a split by the same weighted impurities.
    X, _, _ = twin_trees
    y = make_classification(n_samples=2000, n_features=5, n_informative=3, n_classes=3, random_state=3)[1]
    w = np.random.default_rng(3).uniform(0.5, 2.0, len(y))
    params = dict(max_depth=4, min_samples_leaf=5, min_weight_fraction_leaf=0.01, random_state=0,
                  class_weight={0: 1.0, 1: 2.5, 2: 0.75})
    ours = DecisionTreeClassifier(**params).fit(X, y, sample_weight=w)
    theirs = sklearn.tree.DecisionTreeClassifier(**params).fit(X, y, sample_weight=w)
    assert_same_nodes_as_scikit_learns(X, ours, theirs)


@pytest.mark.parametrize("make", [
    lambda: DecisionTreeClassifier(random_state=0),
    lambda: RandomForestClassifier(n_estimators=5, bootstrap=False, random_state=1),
    lambda: RandomForestClassifier(n_estimators=5, random_state=2),
], ids=["tree", "forest without bootstrap", "bootstrap forest"])
def test_negative_weights_are_taken_except_by_a_bootstrap_forest(make):
    # A split leaving a side no positive weight, or a class a negative weight
    # there, is not made; so every node holds a positive weight and no node a
    # negative class share.
    X, y, w = weighted_data(5, "floats")
    w[::7] *= -0.5
    model = make()
    if getattr(model, "bootstrap", False):
        with pytest.raises(ValueError, match="probabilities are not non-negative"):
            sklearn.ensemble.RandomForestClassifier(n_estimators=2).fit(X, y, sample_weight=w)
        with pytest.raises(ValueError, match="probabilities are not non-negative"):
            model.fit(X, y, sample_weight=w)
        assert not hasattr(model, "classes_")
        return
    model.fit(X, y, sample_weight=w)
    for tree in trees_of(model):
        assert tree.tree_.node_count > 1
        assert (tree.tree_.weighted_n_node_samples > 0).all()
        assert (tree.tree_.value >= 0).all()


def class_weighted_labels(seed, kind):
    X, y, w = weighted_data(seed, "floats")
    if kind == "strings":
        return X, np.array(["ant", "bee", "cat"])[y], w, {"ant": 1.0, "bee": 4.0, "cat": 0.5}
    return X, y, w, {0: 1.0, 1: 4.0, 2: 0.5}


CLASS_WEIGHTED_ESTIMATORS = {
    "tree": lambda **kw: DecisionTreeClassifier(random_state=0, **kw),
    "forest without bootstrap": lambda **kw: RandomForestClassifier(n_estimators=5, bootstrap=False,
                                                                    random_state=1, **kw),
    "bootstrap forest": lambda **kw: RandomForestClassifier(n_estimators=5, max_samples=0.9, random_state=2, **kw),
}


@pytest.mark.parametrize("make", CLASS_WEIGHTED_ESTIMATORS.values(), ids=CLASS_WEIGHTED_ESTIMATORS.keys())
@pytest.mark.parametrize("labels", ["integers", "strings"])
def test_class_weight_is_the_sample_weight_of_each_rows_class(make, labels):
    X, y, w, class_weight = class_weighted_labels(6, labels)
    per_row = np.array([class_weight[label] for label in y])
    for given in (None, w):
        ours = make(class_weight=class_weight).fit(X, y, sample_weight=given)
        expected = make().fit(X, y, sample_weight=per_row if given is None else given * per_row)
        assert ours._forest == expected._forest
    balanced = make(class_weight="balanced").fit(X, y)
    assert balanced._forest == make().fit(X, y, sample_weight=compute_sample_weight("balanced", y))._forest


@pytest.mark.parametrize("make, theirs", [
    (CLASS_WEIGHTED_ESTIMATORS["tree"], sklearn.tree.DecisionTreeClassifier(random_state=0)),
    (CLASS_WEIGHTED_ESTIMATORS["forest without bootstrap"],
     sklearn.ensemble.RandomForestClassifier(n_estimators=5, bootstrap=False, random_state=1)),
], ids=["tree", "forest without bootstrap"])
@pytest.mark.parametrize("class_weight", ["balanced", "balanced_subsample"])
def test_balanced_weighs_the_classes_as_scikit_learn_does(make, theirs, class_weight):
    # scikit-learn's forest balances the classes' weighted totals; its tree
    # balances their row counts and multiplies sample_weight in after.
    X, y, w, _ = class_weighted_labels(7, "integers")
    if class_weight == "balanced_subsample" and isinstance(theirs, sklearn.tree.DecisionTreeClassifier):
        pytest.skip("a tree takes no balanced_subsample")
    ours = make(class_weight=class_weight).fit(X, y, sample_weight=w)
    theirs = theirs.set_params(class_weight=class_weight).fit(X, y, sample_weight=w)
    for a, b in zip(trees_of(ours), trees_of(theirs)):
        np.testing.assert_allclose(a.tree_.value[0], b.tree_.value[0], rtol=1e-12)
        np.testing.assert_allclose(a.tree_.weighted_n_node_samples[0], b.tree_.weighted_n_node_samples[0],
                                   rtol=1e-12)
    if isinstance(ours, RandomForestClassifier):
        np.testing.assert_allclose(trees_of(ours)[0].tree_.value[0, 0], 1 / 3, rtol=1e-12)
        assert ours._forest == make(class_weight="balanced").fit(X, y, sample_weight=w)._forest


def test_balanced_subsample_balances_each_bootstrap_sample_on_its_own():
    X, y, w, _ = class_weighted_labels(8, "integers")
    y = np.where(np.arange(len(y)) % 5 == 0, 2, y % 2)  # class 2 is a fifth of the rows
    params = dict(n_estimators=8, max_samples=60, random_state=3)
    subsample = RandomForestClassifier(class_weight="balanced_subsample", **params).fit(X, y, sample_weight=w)
    balanced = RandomForestClassifier(class_weight="balanced", **params).fit(X, y, sample_weight=w)
    for tree in subsample.estimators_:
        # Each drawn row weighs its draws times its class's balancing weight
        # in that sample: the classes' totals are equal, and add up to the draws.
        np.testing.assert_allclose(tree.tree_.value[0, 0], 1 / 3, rtol=1e-12)
        np.testing.assert_allclose(tree.tree_.weighted_n_node_samples[0], 60, rtol=1e-12)
    # Balanced over the whole data, the draws follow the balanced weights and
    # each tree weighs a row by its draws alone: the samples' class shares vary.
    shares = np.array([tree.tree_.value[0, 0] for tree in balanced.estimators_])
    assert not np.allclose(shares, 1 / 3)
    assert [tree.tree_.weighted_n_node_samples[0] for tree in balanced.estimators_] == [60] * 8


@pytest.mark.parametrize("make", [
    lambda: DecisionTreeClassifier(min_weight_fraction_leaf=0.1, random_state=0),
    lambda: RandomForestClassifier(n_estimators=4, min_weight_fraction_leaf=0.08, random_state=0),
    lambda: RandomForestClassifier(n_estimators=4, bootstrap=False, min_weight_fraction_leaf=0.15, random_state=0),
], ids=["tree", "bootstrap forest", "forest without bootstrap"])
def test_min_weight_fraction_leaf_is_a_share_of_each_trees_weight(make):
    X, y, w = weighted_data(9, "floats")
    model = make().fit(X, y, sample_weight=w)
    unlimited = make().set_params(min_weight_fraction_leaf=0.0).fit(X, y, sample_weight=w)
    for tree, free in zip(trees_of(model), trees_of(unlimited)):
        arrays = tree.tree_
        leaves = arrays.children_left == -1
        assert (arrays.weighted_n_node_samples[leaves]
                >= model.min_weight_fraction_leaf * arrays.weighted_n_node_samples[0]).all()
        assert 1 < arrays.n_leaves < free.tree_.n_leaves


def test_out_of_bag_rows_follow_the_weighted_draws():
    # A row of weight 0 is never drawn, so every tree votes on it out of bag.
    X, y, w = weighted_data(10, "zeros and ones", n_rows=120)
    forest = RandomForestClassifier(n_estimators=15, max_samples=0.5, oob_score=True, random_state=5).fit(
        X, y, sample_weight=w)
    never_drawn = w == 0
    votes = np.mean([tree.predict_proba(X[never_drawn]) for tree in forest.estimators_], axis=0)
    np.testing.assert_allclose(forest.oob_decision_function_[never_drawn], votes, rtol=1e-12)
    # Rows of weight 1 are drawn by some trees and left out by others.
    np.testing.assert_allclose(forest.oob_decision_function_[~never_drawn].sum(axis=1), 1.0)
    assert 0.4 < forest.oob_score_ <= 1.0


def test_weighted_forest_is_the_same_for_every_n_jobs_and_after_round_trips(tmp_path):
    X, y, w, _ = class_weighted_labels(11, "integers")
    params = dict(n_estimators=12, class_weight="balanced_subsample", min_weight_fraction_leaf=0.01,
                  max_samples=0.8, oob_score=True, random_state=9)
    one = RandomForestClassifier(n_jobs=1, **params).fit(X, y, sample_weight=w)
    two = RandomForestClassifier(n_jobs=2, **params).fit(X, y, sample_weight=w)
    assert two._forest == one._forest
    assert np.array_equal(two.oob_decision_function_, one.oob_decision_function_)
    tree = DecisionTreeClassifier(class_weight={0: 1.0, 1: 2.5, 2: 0.5}, min_weight_fraction_leaf=0.02,
                                  random_state=0).fit(X, y, sample_weight=w)
    rows = probe(X, 300, 3)
    for model in (one, tree):
        model.save(tmp_path / "model.qlm")
        for copy in (pickle.loads(pickle.dumps(model)), type(model).from_bytes(model.to_bytes()),
                     type(model).load(tmp_path / "model.qlm")):
            assert copy._forest == model._forest
            assert copy.get_params() == model.get_params()
            assert np.array_equal(copy.predict_proba(rows), model.predict_proba(rows))
            assert getattr(copy, "oob_score_", None) == getattr(model, "oob_score_", None)
    loaded = DecisionTreeClassifier.from_bytes(tree.to_bytes())
    assert [type(key) for key in loaded.class_weight] == [int, int, int]


@pytest.mark.parametrize("params, written", [
    ({}, []),
    ({"class_weight": "balanced", "min_weight_fraction_leaf": 0.1}, ["class_weight", "min_weight_fraction_leaf"]),
    ({"class_weight": {0: 2.0}, "min_weight_fraction_leaf": 0}, ["class_weight", "min_weight_fraction_leaf"]),
])
@pytest.mark.parametrize("estimator", ESTIMATORS)
def test_weight_parameters_are_saved_unless_at_their_defaults(data, estimator, params, written):
    # At their defaults the model is written as before the parameters
    # existed, and a load puts the defaults back; an int 0 is kept as given.
    import json

    from quelm_sklearn import _core

    model = estimator(random_state=0, **params)
    if isinstance(model, RandomForestClassifier):
        model.set_params(n_estimators=3)
    model.fit(*data)
    saved = json.loads(_core.Forest.from_bytes(model.to_bytes())[0])["params"]
    assert sorted(set(saved) & {"class_weight", "min_weight_fraction_leaf"}) == written
    loaded = estimator.from_bytes(model.to_bytes())
    assert loaded.get_params() == model.get_params()
    assert type(loaded.min_weight_fraction_leaf) is type(model.min_weight_fraction_leaf)


SKLEARN_TWINS = {
    "tree": (DecisionTreeClassifier(random_state=0), sklearn.tree.DecisionTreeClassifier(random_state=0)),
    "bootstrap forest": (RandomForestClassifier(n_estimators=3, random_state=0),
                         sklearn.ensemble.RandomForestClassifier(n_estimators=3, random_state=0)),
    "forest without bootstrap": (RandomForestClassifier(n_estimators=3, bootstrap=False, random_state=0),
                                 sklearn.ensemble.RandomForestClassifier(n_estimators=3, bootstrap=False,
                                                                         random_state=0)),
}


@pytest.mark.parametrize("ours, theirs", SKLEARN_TWINS.values(), ids=SKLEARN_TWINS.keys())
@pytest.mark.parametrize("weights, message", [
    (lambda n: np.r_[np.nan, np.ones(n - 1)], "Input sample_weight contains NaN"),
    (lambda n: np.r_[np.ones(n - 1), np.inf], "Input sample_weight contains infinity"),
    (lambda n: np.ones(5), re.escape("sample_weight.shape == (5,), expected (300,)!")),
    (lambda n: np.ones((n, 1)), "Sample weights must be 1D array or scalar, got 2D array"),
    (lambda n: np.zeros(n), "Sample weights must contain at least one non-zero number"),
    (lambda n: ["heavy"] * n, "could not convert string to float"),
], ids=["nan", "infinity", "length", "2-D", "all zero", "text"])
def test_invalid_sample_weight_is_refused_with_scikit_learns_message(data, ours, theirs, weights, message):
    X, y = data
    with pytest.raises(ValueError, match=message):
        theirs.fit(X, y, sample_weight=weights(len(y)))
    fitted = ours.fit(X, y, sample_weight=np.arange(len(y)) % 3)
    before = fitted.predict_proba(X)
    with pytest.raises(ValueError, match=message):
        fitted.fit(X, y, sample_weight=weights(len(y)))
    assert np.array_equal(fitted.predict_proba(X), before)


@pytest.mark.parametrize("weights, class_weight, message", [
    (lambda n: np.r_[-1.0, np.ones(n - 1)], None, "probabilities are not non-negative"),
    (None, {0: -1.0, 1: 1.0, 2: 1.0}, "probabilities are not non-negative"),
    (lambda n: np.r_[1.0, -1.0, np.zeros(n - 2)], None, "probabilities contain NaN"),
    (None, {0: 0.0, 1: 0.0, 2: 0.0}, "probabilities contain NaN"),
], ids=["negative weight", "negative class weight", "weights summing to zero", "class weights of zero"])
def test_bootstrap_forest_refuses_weights_it_cannot_draw_in_proportion_to(data, weights, class_weight, message):
    X, y = data
    given = None if weights is None else weights(len(y))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # scikit-learn divides by the zero sum
        with pytest.raises(ValueError, match=message):
            sklearn.ensemble.RandomForestClassifier(n_estimators=2, class_weight=class_weight).fit(
                X, y, sample_weight=given)
    with pytest.raises(ValueError, match=message):
        RandomForestClassifier(n_estimators=2, class_weight=class_weight).fit(X, y, sample_weight=given)


@pytest.mark.parametrize("ours, theirs", SKLEARN_TWINS.values(), ids=SKLEARN_TWINS.keys())
@pytest.mark.parametrize("class_weight, error, message", [
    ({0: 1.0, 7: 2.0}, ValueError, re.escape("The classes, [1, 2], are not in class_weight")),
    ([{0: 1.0, 1: 2.0, 2: 1.0}], ValueError, re.escape("The classes, [0, 1, 2], are not in class_weight")),
    ("balanced_sample", InvalidParameterError, "The 'class_weight' parameter of .* must be"),
    (2.5, InvalidParameterError, "The 'class_weight' parameter of .* must be"),
])
def test_invalid_class_weight_is_refused_with_scikit_learns_message(data, ours, theirs, class_weight, error,
                                                                   message):
    X, y = data
    with pytest.raises(error, match=message):
        sklearn.base.clone(theirs).set_params(class_weight=class_weight).fit(X, y)
    with pytest.raises(error, match=message):
        sklearn.base.clone(ours).set_params(class_weight=class_weight).fit(X, y)


def test_a_tree_takes_no_balanced_subsample(data):
    with pytest.raises(InvalidParameterError, match="The 'class_weight' parameter of DecisionTreeClassifier"):
        DecisionTreeClassifier(class_weight="balanced_subsample").fit(*data)
    RandomForestClassifier(n_estimators=2, class_weight="balanced_subsample").fit(*data)


def test_max_samples_float_is_a_share_of_the_weights_sum(data):
    X, y = data
    w = np.full(len(y), 0.5)
    forest = RandomForestClassifier(n_estimators=3, max_samples=0.4, max_features=None,
                                    random_state=0).fit(X, y, sample_weight=w)
    # 0.4 of a total weight of 150: 60 draws, not 0.4 of the 300 rows.
    for tree in forest.estimators_:
        assert tree.tree_.weighted_n_node_samples[0] == 60


@pytest.mark.parametrize("estimator", [
    DecisionTreeClassifier(max_depth=6, random_state=0),
    RandomForestClassifier(n_estimators=3, max_features=2, random_state=0),
    DecisionTreeRegressor(min_samples_leaf=3, random_state=0),
], ids=["classifier tree", "forest tree", "regression tree"])
def test_tree_arrays_walk_rows_as_the_fitted_estimator_does(data, estimator):
    X, y = data
    regression = sklearn.base.is_regressor(estimator)
    fitted = sklearn.base.clone(estimator).fit(X, X[:, 0] * 2.0 + y if regression else y)
    tree = fitted[0] if isinstance(fitted, RandomForestClassifier) else fitted
    rows = probe(X, 120, 5)
    rows[::7, 2] = np.nan  # missing values go right, in the arrays' walk too
    arrays = tree.tree_
    assert np.array_equal(arrays.apply(rows), tree.apply(rows))
    assert (arrays.decision_path(rows) != tree.decision_path(rows)).nnz == 0
    expected = tree.predict(rows)[:, None] if regression else tree.predict_proba(rows)
    np.testing.assert_array_equal(arrays.predict(rows), expected)
    with pytest.raises(ValueError, match="X must be a 2-D array of 8 features"):
        arrays.apply(rows[:, :5])


@pytest.mark.parametrize("forest", [RandomForestClassifier, RandomForestRegressor])
def test_a_forest_is_the_sequence_of_its_trees(data, forest):
    X, y = data
    fitted = forest(n_estimators=4, random_state=1).fit(X, y)
    trees = fitted.estimators_
    assert len(fitted) == 4
    assert [tree._forest for tree in fitted] == [tree._forest for tree in trees]
    assert fitted[2]._forest == trees[2]._forest and fitted[-1]._forest == trees[3]._forest
    with pytest.raises(IndexError):
        fitted[4]
