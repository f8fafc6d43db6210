"""warm_start on the forests: a second fit with more trees keeps the grown
ones and adds the same growth's next trees, so the forest is the one a
single fit of all of them grows, bit for bit."""
import warnings

import joblib
import numpy as np
import pytest
from sklearn.datasets import make_classification, make_regression

from quelm_sklearn import RandomForestClassifier, RandomForestRegressor

# A few trees leave some rows in every sample; the warning says so, as intended.
pytestmark = pytest.mark.filterwarnings("ignore:Some inputs do not have OOB scores")


@pytest.fixture(scope="module")
def classification():
    return make_classification(n_samples=240, n_features=6, n_informative=4, n_classes=3, random_state=0)


@pytest.fixture(scope="module")
def regression():
    return make_regression(n_samples=240, n_features=6, noise=1.0, random_state=0)


def _out_of_bag(forest):
    return getattr(forest, "oob_decision_function_", getattr(forest, "oob_prediction_", None))


def _warm(estimator, data, counts, **fit):
    for count in counts:
        estimator.set_params(n_estimators=count).fit(*data, **fit)
    return estimator


CASES = [
    ("classifier, int seed", RandomForestClassifier, dict(random_state=3, oob_score=True), {}),
    ("classifier, weights and max_samples", RandomForestClassifier,
     dict(random_state=4, max_samples=0.5, class_weight="balanced"), {"weighted": True}),
    ("classifier, balanced_subsample", RandomForestClassifier, dict(random_state=5, class_weight="balanced_subsample"),
     {}),
    ("classifier, no bootstrap", RandomForestClassifier, dict(random_state=6, bootstrap=False, max_features=2), {}),
    ("regressor, squared_error", RandomForestRegressor, dict(random_state=7, oob_score=True), {}),
    ("regressor, absolute_error, weights", RandomForestRegressor,
     dict(random_state=8, criterion="absolute_error", max_features=0.5), {"weighted": True}),
]


@pytest.mark.parametrize("make, params, options", [case[1:] for case in CASES], ids=[case[0] for case in CASES])
@pytest.mark.parametrize("n_jobs", [1, 2])
def test_warm_start_grows_the_forest_of_one_fit(classification, regression, make, params, options, n_jobs):
    data = classification if make is RandomForestClassifier else regression
    fit = {}
    if options.get("weighted"):
        fit["sample_weight"] = np.random.default_rng(0).integers(1, 4, size=data[0].shape[0]).astype(float)
    warm = _warm(make(warm_start=True, n_jobs=n_jobs, **params), data, [3, 7, 12], **fit)
    whole = make(n_estimators=12, **params).fit(*data, **fit)
    assert warm._forest == whole._forest
    assert len(warm.estimators_) == 12
    if params.get("oob_score"):
        np.testing.assert_array_equal(_out_of_bag(warm), _out_of_bag(whole))
        assert warm.oob_score_ == whole.oob_score_


@pytest.mark.parametrize("random_state", [np.random.RandomState(11), None], ids=["RandomState", "None"])
def test_a_seed_drawn_for_the_first_fit_carries_the_added_trees(classification, random_state):
    warm = _warm(RandomForestClassifier(warm_start=True, random_state=random_state), classification, [4, 9])
    # The first fit drew the seed; one fit of nine trees from that seed grows the same forest.
    whole = RandomForestClassifier(n_estimators=9, random_state=warm._forest.seed).fit(*classification)
    assert warm._forest == whole._forest


def test_without_warm_start_a_fit_starts_afresh(classification):
    forest = RandomForestClassifier(n_estimators=4, random_state=None).fit(*classification)
    first = forest._forest
    forest.set_params(n_estimators=6).fit(*classification)
    assert forest._forest.n_trees == 6
    assert forest._forest.subset(0, 4) != first


def test_fewer_trees_are_refused_and_the_forest_kept(regression):
    forest = RandomForestRegressor(n_estimators=5, warm_start=True, random_state=0).fit(*regression)
    grown = forest._forest
    with pytest.raises(ValueError, match=r"n_estimators=3 must be larger or equal to len\(estimators_\)=5 when "
                                         r"warm_start==True"):
        forest.set_params(n_estimators=3).fit(*regression)
    assert forest._forest is grown


def test_as_many_trees_warn_and_grow_none(regression):
    forest = RandomForestRegressor(n_estimators=5, warm_start=True, random_state=0, oob_score=True).fit(*regression)
    grown, score = forest._forest, forest.oob_score_
    with pytest.warns(UserWarning, match="Warm-start fitting without increasing n_estimators does not fit new trees"):
        forest.fit(*regression)
    assert forest._forest == grown and forest.oob_score_ == score


@pytest.mark.parametrize("change, match", [
    (dict(criterion="entropy"), "different criteria, seeds or bootstrap samples"),
    (dict(max_samples=100), "different criteria, seeds or bootstrap samples"),
], ids=["criterion", "sample size"])
def test_a_growth_the_earlier_trees_did_not_have_is_refused(classification, change, match):
    forest = RandomForestClassifier(n_estimators=3, warm_start=True, random_state=1).fit(*classification)
    before = dict(forest.__dict__)
    with pytest.raises(ValueError, match=match):
        forest.set_params(n_estimators=5, **change).fit(*classification)
    assert forest._forest is before["_forest"]


def test_other_classes_are_refused(classification):
    X, y = classification
    forest = RandomForestClassifier(n_estimators=3, warm_start=True, random_state=1).fit(X, y)
    with pytest.raises(ValueError, match="warm_start adds trees of the classes of the earlier fit"):
        forest.set_params(n_estimators=5).fit(X, y + 1)
    np.testing.assert_array_equal(forest.classes_, np.unique(y))


def test_a_loaded_forest_goes_on_growing(regression):
    forest = RandomForestRegressor(n_estimators=4, warm_start=True, random_state=2).fit(*regression)
    loaded = RandomForestRegressor.from_bytes(forest.to_bytes())
    assert loaded.warm_start is True
    loaded.set_params(n_estimators=8).fit(*regression)
    assert loaded._forest == RandomForestRegressor(n_estimators=8, random_state=2).fit(*regression)._forest


def test_warm_start_on_process_workers_grows_the_same_forest(classification):
    whole = RandomForestClassifier(n_estimators=10, random_state=9).fit(*classification)
    warm = RandomForestClassifier(n_estimators=4, warm_start=True, random_state=9).fit(*classification)
    with joblib.parallel_config(backend="loky", n_jobs=2), warnings.catch_warnings():
        warnings.simplefilter("error")
        warm.set_params(n_estimators=10).fit(*classification)
    assert warm._forest == whole._forest
