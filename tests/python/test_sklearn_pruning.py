"""ccp_alpha and cost_complexity_pruning_path: minimal cost-complexity
pruning of the grown trees, as scikit-learn prunes its own."""
import numpy as np
import pytest
import sklearn.ensemble
import sklearn.tree
from sklearn.datasets import make_classification, make_regression

from quelm_sklearn import DecisionTreeClassifier, DecisionTreeRegressor, RandomForestClassifier, RandomForestRegressor

from conftest import walk_order


@pytest.fixture(scope="module")
def classification():
    # float32 values, as scikit-learn copies them, so both grow the same tree.
    X, y = make_classification(n_samples=600, n_features=5, n_informative=3, n_classes=3, random_state=3)
    return X.astype(np.float32).astype(np.float64), y


@pytest.fixture(scope="module")
def regression():
    X, y = make_regression(n_samples=400, n_features=5, noise=5.0, random_state=2)
    return X.astype(np.float32).astype(np.float64), np.round(y * 4) / 4


# Parameters under which both libraries grow the same tree (no equally good splits to draw between).
TWINS = [
    ("gini tree", DecisionTreeClassifier, sklearn.tree.DecisionTreeClassifier, dict(min_samples_leaf=8, max_depth=4)),
    ("entropy tree, weighted", DecisionTreeClassifier, sklearn.tree.DecisionTreeClassifier,
     dict(criterion="entropy", min_samples_leaf=8, max_depth=4, class_weight="balanced")),
    ("squared_error tree", DecisionTreeRegressor, sklearn.tree.DecisionTreeRegressor, dict(min_samples_leaf=6)),
]


@pytest.mark.parametrize("ours, theirs, params", [case[1:] for case in TWINS], ids=[case[0] for case in TWINS])
def test_pruning_path_and_pruned_trees_are_scikit_learns(classification, regression, ours, theirs, params):
    X, y = regression if ours is DecisionTreeRegressor else classification
    path = ours(random_state=0, **params).cost_complexity_pruning_path(X, y)
    expected = theirs(random_state=0, **params).cost_complexity_pruning_path(X, y)
    np.testing.assert_allclose(path.ccp_alphas, expected.ccp_alphas, rtol=1e-9, atol=1e-15)
    np.testing.assert_allclose(path.impurities, expected.impurities, rtol=1e-9, atol=1e-15)
    # Between path steps, so that rounding cannot put a link on the other side.
    for alpha in (path.ccp_alphas[1:] + path.ccp_alphas[:-1])[::3] / 2:
        a = ours(random_state=0, ccp_alpha=alpha, **params).fit(X, y).tree_
        b = theirs(random_state=0, ccp_alpha=alpha, **params).fit(X, y).tree_
        assert a.node_count == b.node_count
        oa, ob = walk_order(a), walk_order(b)
        assert np.array_equal(a.feature[oa], b.feature[ob])
        np.testing.assert_allclose(a.value[oa], b.value[ob], rtol=1e-12)


@pytest.mark.parametrize("make, data", [(RandomForestClassifier, "classification"),
                                        (RandomForestRegressor, "regression")])
def test_a_forest_prunes_every_tree_as_its_tree_would(classification, regression, make, data):
    X, y = classification if data == "classification" else regression
    full = make(n_estimators=4, random_state=1).fit(X, y)
    alpha = float(np.median(full[0].cost_complexity_pruning_path(X, y).ccp_alphas))
    forest = make(n_estimators=4, random_state=1, ccp_alpha=alpha, n_jobs=2).fit(X, y)
    assert forest._forest == make(n_estimators=4, random_state=1, ccp_alpha=alpha).fit(X, y)._forest
    assert forest._forest == full._forest.pruned(alpha)
    for tree, grown in zip(forest, full):
        assert tree.ccp_alpha == alpha
        assert tree.tree_.node_count < grown.tree_.node_count
    restored = make.from_bytes(forest.to_bytes())
    assert restored.ccp_alpha == alpha and restored._forest == forest._forest


def test_an_alpha_past_the_last_step_leaves_the_root(classification):
    X, y = classification
    path = DecisionTreeClassifier(random_state=0).cost_complexity_pruning_path(X, y)
    tree = DecisionTreeClassifier(random_state=0, ccp_alpha=path.ccp_alphas[-1] * 2).fit(X, y)
    assert tree.tree_.node_count == 1
    np.testing.assert_allclose(tree.predict_proba(X[:1]), [np.bincount(y) / len(y)])


@pytest.mark.parametrize("make", [DecisionTreeClassifier, RandomForestRegressor])
def test_a_negative_alpha_is_refused(classification, make):
    with pytest.raises(ValueError, match="The 'ccp_alpha' parameter of .* must be a float in the range"):
        make(ccp_alpha=-0.1).fit(*classification)
