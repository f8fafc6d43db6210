"""quelm_sklearn's regression tree and forest against scikit-learn's: the same
trees where both grow exact best splits, held-out R² within noise, whole
weights as repeated rows, out-of-bag predictions, drawings, refusals and the
model-selection tools."""
import re
import warnings

import numpy as np
import pytest
import sklearn.ensemble
import sklearn.metrics
import sklearn.tree
from sklearn.datasets import load_diabetes, make_friedman1, make_regression
from sklearn.exceptions import DataConversionWarning
from sklearn.model_selection import GridSearchCV, KFold, cross_val_score, train_test_split
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler

from conftest import drawn_boxes, walk_order
from quelm_sklearn import DecisionTreeRegressor, RandomForestRegressor
from quelm_sklearn._compat import InvalidParameterError

CRITERIA = ["squared_error", "friedman_mse", "absolute_error", "poisson"]
FRIEDMAN_MSE_WARNING = (
    'Value `"friedman_mse"` for `criterion` is deprecated and will be removed in 1.11. It maps to '
    '`"squared_error"` as both were always equivalent. Use `criterion="squared_error"` to remove this warning.')


def positive(y):
    """Targets shifted to at least 1, as the Poisson criterion needs them."""
    return y - y.min() + 1.0


def fit_quietly(make, X, y, **kwargs):
    """make().fit(...) without friedman_mse's FutureWarning (scikit-learn's
    estimators give it when made), which tests of their own check."""
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message='Value `"friedman_mse"`', category=FutureWarning)
        return make().fit(X, y, **kwargs)


@pytest.fixture(scope="module")
def twin_data():
    """Continuous rows without repeated values, rounded to float32 as
    scikit-learn rounds them, and targets of Friedman's first problem (all
    positive, so the Poisson criterion takes them as they are)."""
    X, y = make_friedman1(n_samples=600, n_features=6, noise=1.0, random_state=0)
    assert y.min() > 0
    return X.astype(np.float32).astype(np.float64), y


# ------------------------------------------------------------ the same trees as scikit-learn's

# Nodes of a few rows often hold equally good splits, among which
# scikit-learn picks at random: leaves of at least 3 rows leave none here.
TWIN_PARAMS = [dict(max_depth=5, min_samples_leaf=3), dict(min_samples_leaf=5)]


@pytest.mark.parametrize("params", TWIN_PARAMS, ids=repr)
@pytest.mark.parametrize("criterion", ["squared_error", "poisson"])
def test_tree_is_scikit_learns_tree(twin_data, criterion, params):
    X, y = twin_data
    ours = DecisionTreeRegressor(criterion=criterion, random_state=0, **params).fit(X, y)
    theirs = sklearn.tree.DecisionTreeRegressor(criterion=criterion, random_state=0, **params).fit(X, y)
    a, b = ours.tree_, theirs.tree_
    assert a.node_count == b.node_count > 30 and a.max_depth == b.max_depth
    oa, ob = walk_order(a), walk_order(b)
    assert np.array_equal(a.feature[oa], b.feature[ob])
    assert np.array_equal(a.threshold[oa], b.threshold[ob])
    assert np.array_equal(a.n_node_samples[oa], b.n_node_samples[ob])
    assert np.array_equal(a.weighted_n_node_samples[oa], b.weighted_n_node_samples[ob])
    assert a.value.shape == (a.node_count, 1, 1)
    np.testing.assert_allclose(a.value[oa], b.value[ob], rtol=1e-9)
    np.testing.assert_allclose(a.impurity[oa], b.impurity[ob], rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(ours.feature_importances_, theirs.feature_importances_, rtol=0, atol=1e-12)
    rows = np.vstack([X, np.random.default_rng(1).uniform(-0.2, 1.2, size=(500, X.shape[1]))])
    np.testing.assert_allclose(ours.predict(rows), theirs.predict(rows), rtol=1e-9)
    leaf_of = dict(zip(oa.tolist(), ob.tolist()))
    assert [leaf_of[i] for i in ours.apply(rows)] == theirs.apply(rows).tolist()


def test_forest_without_bootstrap_trying_every_feature_is_scikit_learns(twin_data):
    # Every tree grows on every row with every feature tried: each is the one
    # best tree, in both libraries (deeper, two features would now and then
    # divide a node's rows alike, and scikit-learn's trees pick either).
    X, y = twin_data
    params = dict(n_estimators=5, bootstrap=False, max_features=None, max_depth=6, min_samples_leaf=3,
                  random_state=0)
    ours = RandomForestRegressor(**params).fit(X, y)
    theirs = sklearn.ensemble.RandomForestRegressor(**params).fit(X, y)
    for a, b in zip(ours.estimators_, theirs.estimators_):
        assert a.tree_.node_count == b.tree_.node_count
        assert np.array_equal(a.tree_.threshold[walk_order(a.tree_)], b.tree_.threshold[walk_order(b.tree_)])
    np.testing.assert_allclose(ours.predict(X), theirs.predict(X), rtol=1e-9)
    np.testing.assert_allclose(ours.feature_importances_, theirs.feature_importances_, rtol=0, atol=1e-12)


# ------------------------------------------------------------ held-out R² against scikit-learn's

def _diabetes():
    return load_diabetes(return_X_y=True)


def _friedman1():
    return make_friedman1(n_samples=500, n_features=8, noise=1.0, random_state=1)


def _regression():
    return make_regression(n_samples=500, n_features=8, n_informative=5, noise=10.0, random_state=2)


# The bounds are a few standard deviations of the R² that the two libraries'
# random draws (ties among small nodes, bootstrap samples) alone move.
@pytest.mark.parametrize("load", [_diabetes, _friedman1, _regression], ids=["diabetes", "friedman1", "regression"])
@pytest.mark.parametrize("criterion", CRITERIA)
def test_held_out_r2_agrees_with_scikit_learns(load, criterion):
    X, y = load()
    if criterion == "poisson":
        y = positive(y)
    X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.3, random_state=0)
    pairs = [
        (DecisionTreeRegressor, sklearn.tree.DecisionTreeRegressor, dict(min_samples_leaf=5, random_state=0), 0.1),
        (RandomForestRegressor, sklearn.ensemble.RandomForestRegressor,
         dict(n_estimators=60, random_state=0, n_jobs=2), 0.05),
    ]
    for ours, theirs, params, bound in pairs:
        scores = [fit_quietly(lambda: cls(criterion=criterion, **params), X_train, y_train).score(X_test, y_test)
                  for cls in (ours, theirs)]
        assert abs(scores[0] - scores[1]) <= bound, (ours.__name__, scores)
        assert scores[0] == pytest.approx(sklearn.metrics.r2_score(
            y_test, fit_quietly(lambda: ours(criterion=criterion, **params), X_train, y_train).predict(X_test)))


# ------------------------------------------------------------ whole weights are repeated rows

@pytest.mark.parametrize("make", [
    *[lambda criterion=criterion: DecisionTreeRegressor(criterion=criterion, random_state=0) for criterion in CRITERIA],
    lambda: DecisionTreeRegressor(max_features=3, min_weight_fraction_leaf=0.02, random_state=1),
    lambda: RandomForestRegressor(n_estimators=5, bootstrap=False, max_features=0.5, random_state=2),
    lambda: RandomForestRegressor(n_estimators=4, bootstrap=False, criterion="absolute_error", random_state=3),
], ids=[*CRITERIA, "tree of three features a node, least leaf weight", "forest without bootstrap",
        "forest without bootstrap of absolute_error"])
@pytest.mark.parametrize("seed", [0, 1])
def test_whole_number_weights_grow_the_trees_of_repeated_rows(make, seed):
    # Weight 0 is the row left out, weight k the row k times in its place.
    # Targets in quarters make every sum exact, so k * y and k copies of y
    # give the same means and the same best divisions to the bit.
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(120, 5))
    y = np.round(4 * positive(X[:, 0] + 0.5 * X[:, 1] ** 2 + rng.normal(scale=0.3, size=120))) / 4
    w = rng.integers(0, 4, 120)
    weighted = fit_quietly(make, X, y, sample_weight=w)
    repeated = fit_quietly(make, np.repeat(X, w, axis=0), np.repeat(y, w))
    trees = list(zip(getattr(weighted, "estimators_", [weighted]), getattr(repeated, "estimators_", [repeated])))
    for ours, theirs in trees:
        a, b = ours.tree_, theirs.tree_
        assert a.node_count > 10
        for name in ("children_left", "children_right", "feature", "threshold", "weighted_n_node_samples", "value"):
            assert np.array_equal(getattr(a, name), getattr(b, name)), name
        # A row of weight k adds its k squared deviations at once, so the sums may differ in the last bits.
        np.testing.assert_allclose(a.impurity, b.impurity, rtol=1e-12, atol=1e-12)
        assert (a.n_node_samples <= b.n_node_samples).all()
    rows = np.vstack([X, rng.normal(size=(300, 5))])
    assert np.array_equal(weighted.predict(rows), repeated.predict(rows))


# ------------------------------------------------------------ out of bag

@pytest.fixture(scope="module")
def oob_data():
    X, y = make_friedman1(n_samples=400, n_features=6, noise=1.0, random_state=3)
    return X, y


def test_out_of_bag_prediction_and_score_estimate_held_out_r2(oob_data):
    X, y = oob_data
    forest = RandomForestRegressor(n_estimators=40, oob_score=True, random_state=0).fit(X, y)
    assert forest.oob_prediction_.shape == (400,) and forest.oob_prediction_.dtype == np.float64
    assert forest.oob_score_ == sklearn.metrics.r2_score(y, forest.oob_prediction_)
    reference = sklearn.ensemble.RandomForestRegressor(n_estimators=40, oob_score=True, random_state=0).fit(X, y)
    assert abs(forest.oob_score_ - reference.oob_score_) < 0.04
    # A training row's own leaves would make the estimate too good.
    assert forest.oob_score_ < forest.score(X, y) - 0.05
    assert not hasattr(RandomForestRegressor(n_estimators=3, random_state=0).fit(X, y), "oob_prediction_")


def test_out_of_bag_score_takes_a_metric(oob_data):
    X, y = oob_data
    forest = RandomForestRegressor(n_estimators=20, oob_score=sklearn.metrics.mean_absolute_error,
                                   random_state=1).fit(X, y)
    assert forest.oob_score_ == sklearn.metrics.mean_absolute_error(y, forest.oob_prediction_)
    assert forest.oob_score_ > 0.5  # an error, not an R² of at most 1


def test_rows_no_tree_left_out_warn_and_are_predicted_zero(oob_data):
    X, y = oob_data
    with pytest.warns(UserWarning, match="Some inputs do not have OOB scores"):
        one = RandomForestRegressor(n_estimators=1, oob_score=True, random_state=0).fit(X, y)
    # One tree: a row it left out is its prediction, a row it drew gets none.
    own = one.estimators_[0].predict(X)
    left_out = one.oob_prediction_ == own
    assert (one.oob_prediction_[~left_out] == 0.0).all()
    assert 0.25 < left_out.mean() < 0.5


# ------------------------------------------------------------ drawings

@pytest.fixture(scope="module")
def twin_trees(twin_data):
    X, y = twin_data
    params = dict(max_depth=3, min_samples_leaf=5, random_state=0)
    return {criterion: (DecisionTreeRegressor(criterion=criterion, **params).fit(X, y),
                        sklearn.tree.DecisionTreeRegressor(criterion=criterion, **params).fit(X, y))
            for criterion in ("squared_error", "poisson")}


@pytest.mark.parametrize("criterion", ["squared_error", "poisson"])
def test_export_text_graphviz_and_plot_tree_draw_what_scikit_learn_draws(twin_trees, criterion):
    ours, theirs = twin_trees[criterion]
    names = [f"x{i}" for i in range(6)]
    for kwargs in ({}, {"show_weights": True, "decimals": 4}):
        text = sklearn.tree.export_text(ours, feature_names=names, **kwargs)
        assert text == sklearn.tree.export_text(theirs, feature_names=names, **kwargs)
    leaf = np.flatnonzero(ours.tree_.children_left == -1)[0]
    assert f"value: [{ours.tree_.value[leaf, 0, 0]:.2f}]" in sklearn.tree.export_text(ours)
    dot = sklearn.tree.export_graphviz(ours, feature_names=names, filled=True)
    assert dot == sklearn.tree.export_graphviz(theirs, feature_names=names, filled=True)
    assert dot.count("->") == ours.tree_.node_count - 1 and f"{criterion} = " in dot
    assert f"value = {round(ours.tree_.value[0, 0, 0], 3)}" in dot
    drawn = drawn_boxes(ours)
    assert len(drawn) >= ours.tree_.node_count and drawn == drawn_boxes(theirs)


# ------------------------------------------------------------ refusals and warnings

ESTIMATORS = {
    "tree": (DecisionTreeRegressor, sklearn.tree.DecisionTreeRegressor, {}),
    "forest": (RandomForestRegressor, sklearn.ensemble.RandomForestRegressor, {"n_estimators": 3}),
}


@pytest.mark.parametrize("ours, theirs, params", ESTIMATORS.values(), ids=ESTIMATORS.keys())
@pytest.mark.parametrize("criterion, y, message", [
    ("poisson", np.r_[-0.5, np.ones(39)], "Some value(s) of y are negative which is not allowed for Poisson regression."),
    ("poisson", np.zeros(40), None),  # the tree's words and the forest's differ
    ("squared_error", np.r_[np.nan, np.ones(39)], "Input y contains NaN."),
    ("squared_error", np.r_[np.ones(39), np.inf], "Input y contains infinity or a value too large for dtype('float64')."),
    ("absolute_error", np.array(["low", "high"] * 20), None),
], ids=["negative", "zero sum", "nan", "infinity", "text"])
def test_targets_are_refused_with_scikit_learns_message(ours, theirs, params, criterion, y, message):
    X = np.random.default_rng(0).normal(size=(40, 3))
    with pytest.raises(ValueError) as their_error:
        theirs(criterion=criterion, **params).fit(X, y)
    if message is not None:
        assert str(their_error.value) == message
    fitted = ours(random_state=0, **params).fit(X, X[:, 0])
    before = fitted.predict(X)
    with pytest.raises(ValueError, match=re.escape(str(their_error.value))):
        fitted.set_params(criterion=criterion).fit(X, y)
    assert np.array_equal(fitted.predict(X), before)  # a failed fit leaves the estimator as it was


@pytest.mark.parametrize("ours", [DecisionTreeRegressor, RandomForestRegressor])
def test_several_outputs_are_refused_and_a_column_warns(ours):
    X = np.random.default_rng(0).normal(size=(40, 3))
    with pytest.raises(ValueError, match=re.escape("y should be a 1d array, got an array of shape (40, 2) instead.")):
        ours().fit(X, X[:, :2])
    with pytest.warns(DataConversionWarning, match="A column-vector y was passed when a 1d array was expected"):
        column = ours(random_state=0).fit(X, X[:, :1])
    assert column._forest == ours(random_state=0).fit(X, X[:, 0])._forest
    assert column.predict(X).shape == (40,)


def _options(message):
    return set(re.findall(r"'(\w+)'", message.split("must be a str among")[1].split("Got")[0]))


@pytest.mark.parametrize("ours, theirs, params", ESTIMATORS.values(), ids=ESTIMATORS.keys())
@pytest.mark.parametrize("criterion", ["gini", "entropy", "mse"])
def test_a_criterion_of_another_kind_is_refused_as_scikit_learn_refuses_it(ours, theirs, params, criterion):
    X = np.random.default_rng(0).normal(size=(20, 3))
    with pytest.raises(InvalidParameterError) as their_error:
        theirs(criterion=criterion, **params).fit(X, X[:, 0])
    with pytest.raises(InvalidParameterError, match=f"The 'criterion' parameter of {ours.__name__} must be a str "
                                                    f"among .* Got '{criterion}' instead.") as our_error:
        ours(criterion=criterion, **params).fit(X, X[:, 0])
    # The options are a set, printed in the order of its hashes.
    assert _options(str(our_error.value)) == _options(str(their_error.value))


@pytest.mark.parametrize("ours, theirs, params", ESTIMATORS.values(), ids=ESTIMATORS.keys())
def test_friedman_mse_warns_in_scikit_learns_words_and_grows_squared_error_trees(twin_data, ours, theirs, params):
    X, y = twin_data
    with pytest.warns(FutureWarning, match=re.escape(FRIEDMAN_MSE_WARNING)):
        theirs(criterion="friedman_mse", **params)
    with pytest.warns(FutureWarning, match=re.escape(FRIEDMAN_MSE_WARNING)):
        friedman = ours(criterion="friedman_mse", random_state=0, **params).fit(X, y)
    assert friedman._forest == ours(criterion="squared_error", random_state=0, **params).fit(X, y)._forest


# ------------------------------------------------------------ model selection

def test_pipeline_grid_search_and_cross_validation_take_a_regressor():
    X, y = _friedman1()
    pipeline = Pipeline([("scale", StandardScaler()), ("forest", RandomForestRegressor(n_estimators=15,
                                                                                      random_state=0))])
    search = GridSearchCV(pipeline, {"forest__max_depth": [2, None], "forest__criterion": ["squared_error",
                                                                                          "absolute_error"]},
                          cv=3).fit(X, y)
    assert len(search.cv_results_["params"]) == 4
    assert search.best_params_["forest__max_depth"] is None and search.best_score_ > 0.7
    assert isinstance(search.best_estimator_.named_steps["forest"], RandomForestRegressor)
    cv = KFold(5, shuffle=True, random_state=0)
    scores = cross_val_score(DecisionTreeRegressor(min_samples_leaf=5, random_state=0), X, y, cv=cv)
    theirs = cross_val_score(sklearn.tree.DecisionTreeRegressor(min_samples_leaf=5, random_state=0), X, y, cv=cv)
    assert scores.shape == (5,) and abs(scores.mean() - theirs.mean()) <= 0.05
    assert scores.tolist() == cross_val_score(DecisionTreeRegressor(min_samples_leaf=5, random_state=0),
                                              X, y, cv=cv).tolist()
