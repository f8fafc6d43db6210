"""Saving and loading fitted estimators: every route gives back the same trees
to the bit, and every malformed header, payload or class is refused with a
ValueError naming the fault."""
import copy
import gc
import io
import json
import os
import pickle
import subprocess
import sys
import textwrap
import zlib

import joblib
import numpy as np
import pandas as pd
import pytest
import xxhash
from sklearn.datasets import make_classification
from sklearn.exceptions import NotFittedError

from quelm_sklearn import (DecisionTreeClassifier, DecisionTreeRegressor, RandomForestClassifier,
                           RandomForestRegressor, _core)

from conftest import seeded_class_weights, with_class_weights

GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "golden")


def _data(seed=0, n_rows=120, n_features=5):
    rng = np.random.RandomState(seed)
    X = rng.normal(size=(n_rows, n_features))
    y = (X[:, 0] + 0.5 * X[:, 1] + rng.normal(scale=0.7, size=n_rows) > 0).astype(int) + (X[:, 2] > 1.0)
    return X, y


def _scorer(y_true, y_pred):
    return float(np.mean(y_true == y_pred))


def _fitted(name):
    """Fitted estimators covering what the header holds: string, int, float and
    bool classes, DataFrame feature names, out-of-bag results, a RandomState."""
    X, y = _data()
    if name == "tree-strings":
        return DecisionTreeClassifier(max_depth=4, random_state=3).fit(X, np.array(["ant", "bee", "cat"])[y]), X
    if name == "tree-bools":
        return DecisionTreeClassifier(random_state=0).fit(X, y > 0), X
    if name == "forest-oob-frame":
        frame = pd.DataFrame(X, columns=[f"f{i}" for i in range(X.shape[1])])
        est = RandomForestClassifier(n_estimators=12, oob_score=True, random_state=1, max_features=0.5)
        return est.fit(frame, y + 10), frame
    if name == "forest-random-state":
        est = RandomForestClassifier(n_estimators=5, random_state=np.random.RandomState(4), max_samples=0.5)
        return est.fit(X.astype(np.float32), y.astype(float) - 1.0), X.astype(np.float32)
    # Regressors: continuous targets, each criterion, weights, out-of-bag predictions.
    targets = X[:, 0] ** 2 + X[:, 1] + 3.0
    if name == "regression-tree-poisson":
        return DecisionTreeRegressor(criterion="poisson", max_depth=5, random_state=2).fit(X, targets), X
    if name == "regression-tree-absolute-weighted":
        w = np.random.RandomState(6).uniform(0.2, 3.0, len(targets))
        return DecisionTreeRegressor(criterion="absolute_error", random_state=0).fit(X, targets, sample_weight=w), X
    if name == "regression-forest-oob-frame":
        frame = pd.DataFrame(X, columns=[f"f{i}" for i in range(X.shape[1])])
        est = RandomForestRegressor(n_estimators=12, oob_score=True, max_features=0.5, random_state=1)
        return est.fit(frame, targets), frame
    if name == "regression-forest-random-state":
        est = RandomForestRegressor(n_estimators=4, random_state=np.random.RandomState(4), max_samples=0.5)
        return est.fit(X.astype(np.float32), targets), X.astype(np.float32)
    raise AssertionError(name)


FITTED = ["tree-strings", "tree-bools", "forest-oob-frame", "forest-random-state"]
REGRESSORS_FITTED = ["regression-tree-poisson", "regression-tree-absolute-weighted", "regression-forest-oob-frame",
                     "regression-forest-random-state"]


def _outputs(est, X):
    """What a prediction gives: class probabilities, or a regressor's values."""
    return est.predict(X) if isinstance(est, (DecisionTreeRegressor, RandomForestRegressor)) else est.predict_proba(X)


def _via_bytes(est, tmp_path):
    return type(est).from_bytes(est.to_bytes())


def _via_path(est, tmp_path):
    est.save(tmp_path / "model.qlm")
    return type(est).load(str(tmp_path / "model.qlm"))


def _via_file_object(est, tmp_path):
    buffer = io.BytesIO()
    est.save(buffer)
    buffer.seek(0)
    return type(est).load(buffer)


def _via_joblib(est, tmp_path):
    joblib.dump(est, tmp_path / "model.joblib")
    return joblib.load(tmp_path / "model.joblib")


ROUTES = {
    "bytes": _via_bytes,
    "path": _via_path,
    "file-object": _via_file_object,
    **{f"pickle-{p}": (lambda est, tmp_path, p=p: pickle.loads(pickle.dumps(est, protocol=p)))
       for p in range(2, pickle.HIGHEST_PROTOCOL + 1)},
    "joblib": _via_joblib,
    "copy": lambda est, tmp_path: copy.copy(est),
    "deepcopy": lambda est, tmp_path: copy.deepcopy(est),
}


def _bits(array):
    array = np.ascontiguousarray(array, dtype=np.float64)
    return array.view(np.uint64)


def _comparable_params(est):
    params = est.get_params()
    state = params.get("random_state")
    if isinstance(state, np.random.RandomState):
        name, keys, pos, has_gauss, cached = state.get_state()
        params["random_state"] = (name, keys.tolist(), pos, has_gauss, cached)
    return params


@pytest.mark.parametrize("route", list(ROUTES))
@pytest.mark.parametrize("name", FITTED + REGRESSORS_FITTED)
def test_round_trip_is_identical(name, route, tmp_path):
    est, X = _fitted(name)
    restored = ROUTES[route](est, tmp_path)
    assert type(restored) is type(est)
    assert restored is not est and restored._forest is not est._forest
    assert restored._forest == est._forest
    np.testing.assert_array_equal(_bits(_outputs(restored, X)), _bits(_outputs(est, X)))
    np.testing.assert_array_equal(restored.predict(X), est.predict(X))
    assert _comparable_params(restored) == _comparable_params(est)
    if hasattr(est, "classes_"):
        assert restored.classes_.dtype == est.classes_.dtype
        np.testing.assert_array_equal(restored.classes_, est.classes_)
    else:
        assert not hasattr(restored, "classes_")
    saved = {k for k in est.__dict__ if not k.startswith("_fitted")}
    assert set(restored.__dict__) == saved
    # Node values and impurities are a regression tree's own, kept to the bit.
    for tree, copied in zip(getattr(est, "estimators_", [est]), getattr(restored, "estimators_", [restored])):
        for field in ("value", "impurity", "threshold", "weighted_n_node_samples"):
            np.testing.assert_array_equal(_bits(getattr(copied.tree_, field)), _bits(getattr(tree.tree_, field)))
    for attribute in ("n_classes_", "n_features_in_", "n_outputs_", "oob_score_"):
        assert getattr(restored, attribute, None) == getattr(est, attribute, None)
    if hasattr(est, "feature_names_in_"):
        np.testing.assert_array_equal(restored.feature_names_in_, est.feature_names_in_)
        assert restored.feature_names_in_.dtype == object
    for attribute in ("oob_decision_function_", "oob_prediction_"):
        if hasattr(est, attribute):
            np.testing.assert_array_equal(_bits(getattr(restored, attribute)), _bits(getattr(est, attribute)))
    # The copy is a working, independent estimator: refitting it leaves the
    # original alone.
    before = _outputs(est, X)
    restored.set_params(random_state=99).fit(X, est.predict(X))
    np.testing.assert_array_equal(_bits(_outputs(est, X)), _bits(before))


@pytest.mark.parametrize("name", ["forest-oob-frame", "regression-forest-oob-frame"])
def test_saved_bytes_are_deterministic(name):
    est, _ = _fitted(name)
    data = est.to_bytes()
    assert data[:8] == b"\x89QLM\r\n\x1a\n"
    assert type(est).from_bytes(data).to_bytes() == data
    assert pickle.loads(pickle.dumps(est)).to_bytes() == data


@pytest.mark.parametrize("cls", [DecisionTreeClassifier, RandomForestClassifier, DecisionTreeRegressor,
                                 RandomForestRegressor])
def test_unfitted_estimators_pickle_as_their_parameters(cls):
    est = cls(max_depth=3, random_state=5)
    for restored in (pickle.loads(pickle.dumps(est, protocol=2)), copy.deepcopy(est)):
        assert restored.get_params() == est.get_params()
        assert "_forest" not in restored.__dict__
    with pytest.raises(NotFittedError):
        est.to_bytes()


def test_callable_parameter_is_refused_by_the_format_but_kept_by_pickle():
    X, y = _data()
    est = RandomForestClassifier(n_estimators=4, oob_score=_scorer, random_state=0).fit(X, y)
    with pytest.raises(ValueError, match="parameter oob_score holds a value of type function"):
        est.to_bytes()
    restored = pickle.loads(pickle.dumps(est))
    assert restored.oob_score is _scorer
    assert restored.oob_score_ == est.oob_score_
    np.testing.assert_array_equal(_bits(restored.predict_proba(X)), _bits(est.predict_proba(X)))


@pytest.mark.parametrize("saved, loader", [
    ("tree-strings", RandomForestClassifier),
    ("forest-oob-frame", DecisionTreeClassifier),
    ("tree-strings", DecisionTreeRegressor),
    ("forest-oob-frame", RandomForestRegressor),
    ("regression-tree-poisson", DecisionTreeClassifier),
    ("regression-forest-oob-frame", RandomForestClassifier),
    ("regression-forest-oob-frame", DecisionTreeRegressor),
])
def test_the_other_estimator_class_is_refused(saved, loader):
    est, _ = _fitted(saved)
    with pytest.raises(ValueError, match=f"holds a {type(est).__name__} model, not a {loader.__name__}"):
        loader.from_bytes(est.to_bytes())


@pytest.mark.parametrize("data, error, match", [
    ("text", TypeError, "model data must be bytes, not str"),
    (None, TypeError, "model data must be bytes, not NoneType"),
    (b"", ValueError, "0 bytes cannot hold its magic number and version"),
    (b"\x89QLM\r\n\x1a\n\x01\x00\x00", ValueError, "11 bytes cannot hold"),
    (b"PK\x03\x04" + bytes(40), ValueError, "not a quelm model: its magic number does not match"),
    (b"\x89QLM\r\n\x1a\n\x08\x00\x00\x00" + bytes(40), ValueError,
     r"format version 8, which this version of quelm \(format version 7\) cannot read"),
    (b"\x89QLM\r\n\x1a\n\x07\x00\x00\x00" + bytes(40), ValueError, "checksum does not match"),
    (b"\x89QLM\r\n\x1a\n\x07\x00\x00\x00" + bytes(39), ValueError, "51 bytes, fewer than the 52 that any model"),
    (b"\x89QLM\r\n\x1a\n\x06\x00\x00\x00" + bytes(40), ValueError, "checksum does not match"),
    (b"\x89QLM\r\n\x1a\n\x06\x00\x00\x00" + bytes(39), ValueError, "51 bytes, fewer than the 52 that any model"),
    (b"\x89QLM\r\n\x1a\n\x05\x00\x00\x00" + bytes(40), ValueError, "checksum does not match"),
    (b"\x89QLM\r\n\x1a\n\x05\x00\x00\x00" + bytes(39), ValueError, "51 bytes, fewer than the 52 that any model"),
    (b"\x89QLM\r\n\x1a\n\x01\x00\x00\x00" + bytes(40), ValueError, "checksum does not match"),
    (b"\x89QLM\r\n\x1a\n\x02\x00\x00\x00" + bytes(40), ValueError, "checksum does not match"),
    (b"\x89QLM\r\n\x1a\n\x03\x00\x00\x00" + bytes(40), ValueError, "checksum does not match"),
    (b"\x89QLM\r\n\x1a\n\x04\x00\x00\x00" + bytes(40), ValueError, "checksum does not match"),
    (b"\x89QLM\r\n\x1a\n\x02\x00\x00\x00" + bytes(23), ValueError, "35 bytes, fewer than the 36 that any model"),
])
def test_bytes_that_are_no_model(data, error, match):
    with pytest.raises(error, match=match):
        RandomForestClassifier.from_bytes(data)


def test_bytearray_and_memoryview_are_read():
    est, X = _fitted("tree-bools")
    data = est.to_bytes()
    for view in (bytearray(data), memoryview(data)):
        np.testing.assert_array_equal(DecisionTreeClassifier.from_bytes(view).predict_proba(X), est.predict_proba(X))


def _with_header(est, edit):
    """The estimator's model bytes with its JSON header replaced by edit(header)."""
    text, forest = _core.Forest.from_bytes(est.to_bytes())
    header = edit(json.loads(text))
    return forest.to_bytes(header if isinstance(header, str) else json.dumps(header))


def _set(key, value):
    def edit(header):
        header[key] = value
        return header
    return edit


def _set_param(name, value):
    def edit(header):
        header["params"][name] = value
        return header
    return edit


def _set_classes(dtype, values):
    return _set("classes", {"dtype": dtype, "values": values})


def _nested(depth):
    value = 3
    for _ in range(depth):
        value = [value]
    return value


def _drop(key):
    def edit(header):
        del header[key]
        return header
    return edit


HEADER_FAULTS = [
    ("not JSON", lambda h: "{not json", "the model header is not valid JSON"),
    ("nested too deep", lambda h: "[" * 200000 + "]" * 200000, "the model header is not valid JSON"),
    ("a list", lambda h: [h], "the model header must be a JSON object"),
    ("missing key", _drop("classes"), "the model header lacks the key\\(s\\) 'classes'"),
    ("extra key", _set("owner", "me"), "the model header has unexpected key\\(s\\) 'owner'"),
    ("estimator not a string", _set("estimator", 3), "the model header's estimator must be a string"),
    ("version not a string", _set("quelm_version", None), "the model header's quelm_version must be a string"),
    ("params not an object", _set("params", []), "the model header's params must be an object"),
    ("unknown parameter", _set_param("colour", "red"), "the model header's params must be exactly"),
    ("missing parameter", lambda h: (h["params"].pop("max_depth"), h)[1], "the model header's params must be exactly"),
    ("bad generator state", _set_param("random_state", {"__random_state__": {"keys": [1, 2]}}),
     "parameter random_state is not a valid generator state"),
    ("external value", _set_param("oob_score", {"__external__": "parameter oob_score"}),
     "parameter oob_score refers to a value kept outside the model format"),
    ("feature count", _set("n_features_in", 4), "n_features_in is 4 but the trees read 5"),
    ("feature count a bool", _set("n_features_in", True), "n_features_in must be an integer"),
    ("outputs", _set("n_outputs", 2), "n_outputs must be 1 or null"),
    ("class count", _set("classes", {"dtype": "<i8", "values": [0, 1]}), "lists 2 classes but the trees have 3"),
    ("classes not an object", _set("classes", [0, 1, 2]), "classes must be an object with keys 'dtype' and 'values'"),
    ("unknown dtype", _set("classes", {"dtype": "<q9", "values": [0, 1, 2]}), "classes have an unknown dtype"),
    ("structured dtype", _set("classes", {"dtype": "V8", "values": [0, 1, 2]}), "classes have an unsupported dtype"),
    ("datetime dtype", _set("classes", {"dtype": "<M8[s]", "values": [0, 1, 2]}), "unsupported dtype"),
    ("values out of dtype", _set("classes", {"dtype": "|u1", "values": [0, 1, 999]}), "do not fit dtype"),
    ("nested class value", _set("classes", {"dtype": "|O", "values": [0, 1, [2]]}), "must be strings or numbers"),
    ("feature names", _set("feature_names_in", ["a", "b"]), "feature_names_in must be 5 strings"),
    ("oob score", _set("oob_score", "high"), "oob_score must be a number or null"),
    ("oob shape", _set("oob_decision_function", {"shape": [120, 2], "data": ""}), "has shape \\[120, 2\\], expected"),
    ("oob base64", _set("oob_decision_function", {"shape": [1, 3], "data": "!!"}), "is not valid base64"),
    ("oob length", _set("oob_decision_function", {"shape": [1, 3], "data": "AAAA"}), "holds 3 bytes, not 24"),
    ("oob rows", _set("oob_decision_function", {"shape": ["x", 3], "data": ""}), "must have a row count"),
    ("unknown criterion", _set("criterion", "squared_error"), "the model header's criterion must be one of"),
    ("criterion not a string", _set("criterion", 0), "the model header's criterion must be one of"),
    ("unknown criterion in the params of a file without one", _set_param("criterion", "mse"),
     "params are invalid: The 'criterion' parameter of RandomForestClassifier must be a str among"),
    # Parameters go through the estimator's own rules before anything is built.
    ("max_features infinite", _set_param("max_features", float("inf")),
     "params are invalid: The 'max_features' parameter of RandomForestClassifier must be .* Got inf instead"),
    ("max_features 1e308", _set_param("max_features", 1e308), "params are invalid: The 'max_features' parameter"),
    ("max_features a list", _set_param("max_features", [1, 2]), "params are invalid: The 'max_features' parameter"),
    ("max_features an object", _set_param("max_features", {"a": 1}), "params are invalid: The 'max_features'"),
    ("max_depth zero", _set_param("max_depth", 0), "params are invalid: The 'max_depth' parameter"),
    ("n_estimators negative", _set_param("n_estimators", -3), "params are invalid: The 'n_estimators' parameter"),
    ("bootstrap a string", _set_param("bootstrap", "yes"), "params are invalid: The 'bootstrap' parameter"),
    ("min_samples_leaf a fraction of 1", _set_param("min_samples_leaf", 1.0), "The 'min_samples_leaf' parameter"),
    ("parameter nested 900 levels", _set_param("max_depth", _nested(900)),
     "parameter max_depth is nested more than 16 levels deep"),
    ("oob score nested deep", _set("oob_score", {"a": _nested(900)}), "oob_score is nested more than 16 levels deep"),
    ("generator state nested deep", _set_param("random_state", {"__random_state__": _nested(40)}),
     "parameter random_state is nested more than 16 levels deep"),
    # Class values: sorted and unique as fit leaves them, and exactly what
    # their dtype holds, or predictions would give wrong labels.
    ("duplicate classes", _set_classes("<i8", [10, 10, 12]), "class values must be unique and in increasing order"),
    ("unsorted classes", _set_classes("<i8", [12, 11, 10]), "class values must be unique and in increasing order"),
    ("unsorted strings", _set_classes("<U3", ["b", "a", "c"]), "must be unique and in increasing order"),
    ("mixed object classes", _set_classes("|O", [10, "b", 12]), "must be unique and in increasing order"),
    ("fraction in an int dtype", _set_classes("<i8", [10, 11, 12.5]), "class values do not fit dtype '<i8'"),
    ("negative in an unsigned dtype", _set_classes("|u1", [-1, 11, 12]), "do not fit dtype '|u1'"),
    ("beyond int64", _set_classes("<i8", [10, 11, 2**63]), "do not fit dtype '<i8'"),
    ("beyond float16", _set_classes("<f2", [10, 11, 1e6]), "do not fit dtype '<f2'"),
    ("string cut by its dtype", _set_classes("<U2", ["a", "b", "cde"]), "do not fit dtype '<U2'"),
    ("number in a bool dtype", _set_classes("|b1", [False, True, 5]), "do not fit dtype '|b1'"),
    ("NaN class", _set_classes("<f8", [10.0, 11.0, float("nan")]), "class values"),
    # Sizes the header declares are bounded by the model's size.
    ("class dtype of 1 GiB per class", _set_classes("<U268435456", ["a", "b", "c"]),
     "classes of dtype '<U268435456' would take 3221225472 bytes, more than the"),
]


@pytest.mark.parametrize("edit, match", [case[1:] for case in HEADER_FAULTS], ids=[c[0] for c in HEADER_FAULTS])
def test_header_faults_are_named(edit, match):
    est, _ = _fitted("forest-oob-frame")
    with pytest.raises(ValueError, match=match):
        RandomForestClassifier.from_bytes(_with_header(est, edit))


# A regressor's header holds no classes and no class votes, and its
# out-of-bag predictions are one number per row.
REGRESSOR_HEADER_FAULTS = [
    ("classes not null", _set("classes", {"dtype": "<i8", "values": [0]}),
     "the model header of a regressor must have null classes and oob_decision_function"),
    ("class votes", _set("oob_decision_function", {"shape": [120, 1], "data": ""}),
     "the model header of a regressor must have null classes and oob_decision_function"),
    ("oob_prediction of the wrong length", _set("oob_prediction", {"shape": [120], "data": "AAAAAAAAAAA="}),
     "the model header's oob_prediction holds 8 bytes, not 960"),
    ("oob_prediction of two dimensions", _set("oob_prediction", {"shape": [120, 1], "data": ""}),
     r"the model header's oob_prediction has shape \[120, 1\], expected \[120\]"),
    ("oob_prediction without a row count", _set("oob_prediction", {"shape": ["x"], "data": ""}),
     "the model header's oob_prediction must have a row count"),
    ("oob_prediction not base64", _set("oob_prediction", {"shape": [1], "data": "!!"}),
     "the model header's oob_prediction is not valid base64"),
    ("a classifier's criterion", _set("criterion", "gini"),
     r"the model header's criterion must be one of \['absolute_error', 'friedman_mse', 'poisson', 'squared_error'\]"),
    ("a classifier's criterion in the params", _set_param("criterion", "gini"),
     "params are invalid: The 'criterion' parameter of RandomForestRegressor must be a str among"),
    ("a classifier's name", _set("estimator", "RandomForestClassifier"),
     "the data holds a RandomForestClassifier model, not a RandomForestRegressor"),
]


@pytest.mark.parametrize("edit, match", [case[1:] for case in REGRESSOR_HEADER_FAULTS],
                         ids=[c[0] for c in REGRESSOR_HEADER_FAULTS])
def test_regressor_header_faults_are_named(edit, match):
    est, _ = _fitted("regression-forest-oob-frame")
    with pytest.raises(ValueError, match=match):
        RandomForestRegressor.from_bytes(_with_header(est, edit))


@pytest.mark.parametrize("saved, loader, edit, match", [
    ("forest-oob-frame", RandomForestClassifier, _set("oob_prediction", {"shape": [120], "data": ""}),
     "the model header of a classifier must not have an oob_prediction"),
    ("forest-oob-frame", RandomForestClassifier, _set("criterion", "squared_error"),
     r"the model header's criterion must be one of \['entropy', 'gini', 'log_loss'\]"),
    # Renamed as the other kind, the parameters no longer pass; with them
    # passing, the trees are still of the other kind.
    ("forest-oob-frame", RandomForestRegressor, _set("estimator", "RandomForestRegressor"),
     "params are invalid: The 'criterion' parameter of RandomForestRegressor"),
    ("regression-forest-oob-frame", RandomForestClassifier, _set("estimator", "RandomForestClassifier"),
     "params are invalid: The 'criterion' parameter of RandomForestClassifier"),
    ("forest-oob-frame", RandomForestRegressor,
     lambda h: {**_set_param("criterion", "squared_error")(h), "estimator": "RandomForestRegressor",
                "classes": None, "oob_decision_function": None},
     "the data holds trees of the other kind than a RandomForestRegressor's regression trees"),
    ("regression-forest-oob-frame", RandomForestClassifier,
     lambda h: {**_set_param("criterion", "gini")(h), "estimator": "RandomForestClassifier",
                "classes": {"dtype": "<i8", "values": [0]}, "oob_prediction": None},
     "the data holds trees of the other kind than a RandomForestClassifier's classification trees"),
], ids=["classifier with oob_prediction", "classifier with a regression criterion", "classifier renamed",
        "regressor renamed", "classifier's trees under a regressor's header", "regressor's trees under a classifier's header"])
def test_a_header_of_the_other_kind_is_refused(saved, loader, edit, match):
    est, _ = _fitted(saved)
    with pytest.raises(ValueError, match=match):
        loader.from_bytes(_with_header(est, edit))


def _with_feature_count(est, n_features):
    """The estimator's model bytes declaring n_features features, in the
    header and in the trees' own count, resealed."""
    data = bytearray(_with_header(est, lambda h: {**h, "n_features_in": n_features, "feature_names_in": None}))
    counts_at = 16 + int.from_bytes(data[12:16], "little")
    data[counts_at:counts_at + 4] = n_features.to_bytes(4, "little")
    data[-8:] = xxhash.xxh3_64_intdigest(bytes(data[:-8])).to_bytes(8, "little")
    return bytes(data)


@pytest.mark.parametrize("n_features, allowed", [(2**31 - 1, False), (2**25, False), (2**20, True), (12, True)])
@pytest.mark.parametrize("name", ["tree-strings", "forest-oob-frame"])
def test_a_declared_feature_count_is_bounded_by_the_model_size(name, n_features, allowed):
    est, X = _fitted(name)
    data = _with_feature_count(est, n_features)
    if not allowed:
        with pytest.raises(ValueError, match=f"the model declares {n_features} features, whose per-feature arrays "
                                             f"would take {8 * n_features} bytes, more than the"):
            type(est).from_bytes(data)
        return
    restored = type(est).from_bytes(data)
    assert restored.n_features_in_ == n_features
    assert restored.feature_importances_.shape == (n_features,)
    # The same importances, padded with zeros (normalised over a longer sum,
    # so equal up to rounding).
    np.testing.assert_allclose(restored.feature_importances_[:5], est.feature_importances_, rtol=1e-12)
    assert not restored.feature_importances_[5:].any()
    assert restored.to_bytes() == data


def test_the_feature_bound_is_8_mib_plus_eight_bytes_per_byte_of_the_model():
    est, _ = _fitted("tree-bools")
    size = len(_with_feature_count(est, 2**20))  # the same size for any 7-digit count
    limit = 2**20 + size
    assert len(_with_feature_count(est, limit)) == size
    assert DecisionTreeClassifier.from_bytes(_with_feature_count(est, limit)).n_features_in_ == limit
    with pytest.raises(ValueError, match=f"the model declares {limit + 1} features, .* more than the "
                                         f"{8 * limit} that a model of {size} bytes may ask for"):
        DecisionTreeClassifier.from_bytes(_with_feature_count(est, limit + 1))


# Forged files that a load must refuse before it allocates what they declare:
# run in a child under an address-space cap, so that an allocation out of
# proportion fails the test as a MemoryError (or a crash) instead of
# slowing the whole run.
_BOUNDED_CHILD = textwrap.dedent("""
    import os, resource, sys
    if os.environ.get("QUELM_SANITIZED") != "1":
        cap = int(sys.argv[1])
        resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
    import numpy as np
    from quelm_sklearn import DecisionTreeClassifier, RandomForestClassifier
    cls = {"DecisionTreeClassifier": DecisionTreeClassifier, "RandomForestClassifier": RandomForestClassifier}
    for path in sys.argv[2:]:
        name, _ = os.path.splitext(os.path.basename(path))
        try:
            est = cls[name.split("-")[0]].from_bytes(open(path, "rb").read())
            rows = np.zeros((2, est.n_features_in_))
            print(path, "loaded", est.feature_importances_.nbytes, est.predict_proba(rows).shape[0])
        except Exception as error:
            print(path, type(error).__name__, str(error).replace(chr(10), " "))
""")


def test_forged_sizes_are_refused_within_bounded_memory(tmp_path):
    tree, _ = _fitted("tree-strings")
    forest, _ = _fitted("forest-oob-frame")
    cases = {
        "RandomForestClassifier-1": (_with_header(forest, _set_classes("<U268435456", ["a", "b", "c"])),
                                     "ValueError the model header's classes of dtype '<U268435456' would take"),
        "DecisionTreeClassifier-2": (_with_header(tree, _set_classes("<U268435456", ["ant", "bee", "cat"])),
                                     "ValueError the model header's classes of dtype '<U268435456' would take"),
        "DecisionTreeClassifier-3": (_with_feature_count(tree, 2**31 - 1),
                                     "ValueError the model declares 2147483647 features"),
        "RandomForestClassifier-4": (_with_feature_count(forest, 2**31 - 1),
                                     "ValueError the model declares 2147483647 features"),
    }
    paths = []
    for name, (data, _) in cases.items():
        paths.append(str(tmp_path / f"{name}.qlm"))
        with open(paths[-1], "wb") as f:
            f.write(data)
    proc = subprocess.run([sys.executable, "-c", _BOUNDED_CHILD, str(3 << 30)] + paths,
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    outcomes = dict(line.split(" ", 1) for line in proc.stdout.splitlines())
    for path, (name, (_, expected)) in zip(paths, cases.items()):
        assert outcomes[path].startswith(expected), (name, outcomes[path])


def test_feature_importances_of_many_trees_take_memory_of_one(tmp_path):
    # 400 splitting trees over 2**20 features: 8 MiB per tree, over 3 GiB if
    # every tree's importances were held at once.
    X, y = _data(n_rows=60)
    est = RandomForestClassifier(n_estimators=400, max_depth=1, random_state=0).fit(X, y)
    path = tmp_path / "RandomForestClassifier-many.qlm"
    path.write_bytes(_with_feature_count(est, 2**20))
    proc = subprocess.run([sys.executable, "-c", _BOUNDED_CHILD, str(3 << 30), str(path)],
                          capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split()[1:] == ["loaded", str(8 * 2**20), "2"], proc.stdout


@pytest.mark.parametrize("n_features", [1, 2, 7])
def test_forest_feature_importances_are_numpys_mean_of_the_trees_to_the_bit(n_features):
    rng = np.random.RandomState(n_features)
    X = rng.normal(size=(150, n_features))
    y = (X[:, 0] + rng.normal(scale=0.8, size=150) > 0).astype(int)
    est = RandomForestClassifier(n_estimators=60, max_depth=3, random_state=1).fit(X, y)
    per_tree = [t.tree_.compute_feature_importances() for t in est.estimators_ if t.tree_.node_count > 1]
    expected = np.mean(per_tree, axis=0, dtype=np.float64)
    np.testing.assert_array_equal(_bits(est.feature_importances_), _bits(expected / expected.sum()))


def _edit_classes(values):
    def edit(est):
        est.classes_ = np.asarray(values)
    return edit


def _refit_classes_only(est):
    # What a second fit racing the first leaves: its classes, the first's trees.
    X, y = _data()
    est.classes_ = DecisionTreeClassifier(max_depth=1).fit(X, y > 0).classes_


SAVE_FAULTS = [
    ("classes_ shortened", _edit_classes([10, 11]), "the model header lists 2 classes but the trees have 3"),
    ("classes_ lengthened", _edit_classes([10, 11, 12, 13]), "lists 4 classes but the trees have 3"),
    ("classes_ unsorted", _edit_classes([12, 10, 11]), "class values must be unique and in increasing order"),
    ("classes_ repeated", _edit_classes(["a", "a", "b"]), "class values must be unique and in increasing order"),
    ("classes_ of another fit", _refit_classes_only, "lists 2 classes but the trees have 3"),
    ("n_features_in_ edited", lambda est: setattr(est, "n_features_in_", 4), "n_features_in is 4 but the trees"),
    ("invalid parameter set", lambda est: est.set_params(max_features=1e308), "The 'max_features' parameter"),
    ("parameter nested too deep", lambda est: est.set_params(max_depth=_nested(40)),
     "parameter max_depth.* is nested more than 16 levels deep"),
]


@pytest.mark.parametrize("edit, match", [case[1:] for case in SAVE_FAULTS], ids=[c[0] for c in SAVE_FAULTS])
def test_a_save_that_a_load_would_refuse_is_refused(edit, match, tmp_path):
    est, _ = _fitted("forest-oob-frame")
    edit(est)
    for save in (lambda: est.to_bytes(), lambda: pickle.dumps(est), lambda: est.save(tmp_path / "model.qlm"),
                 lambda: copy.deepcopy(est)):
        with pytest.raises(ValueError, match=match):
            save()
    assert not (tmp_path / "model.qlm").exists()


@pytest.mark.parametrize("cls", [DecisionTreeClassifier, RandomForestClassifier])
def test_impurities_follow_the_criterion_the_trees_were_grown_with(cls):
    # The trees keep class counts; their impurities come from the criterion
    # of the fit, not from a parameter changed afterwards, through every route.
    X, y = make_classification(n_samples=120, n_features=5, n_informative=3, n_classes=3, random_state=4)
    est = cls(criterion="entropy", random_state=0).fit(X, y)
    tree = est.estimators_[1] if cls is RandomForestClassifier else est
    impurity, importances = tree.tree_.impurity.copy(), est.feature_importances_
    assert impurity[0] > 1.0  # an entropy: three classes, nearly even
    est.set_params(criterion="gini")
    for model in (cls.from_bytes(est.to_bytes()), pickle.loads(pickle.dumps(est)), copy.deepcopy(est)):
        assert model.criterion == "gini"
        copy_tree = model.estimators_[1] if cls is RandomForestClassifier else model
        np.testing.assert_array_equal(_bits(copy_tree.tree_.impurity), _bits(impurity))
        np.testing.assert_array_equal(_bits(model.feature_importances_), _bits(importances))
    refit = est.fit(X, y)  # a new fit uses the criterion it is given
    refit_tree = refit.estimators_[1] if cls is RandomForestClassifier else refit
    assert refit_tree.tree_.impurity[0] < 1.0


def test_a_tree_payload_holds_one_tree():
    forest, _ = _fitted("forest-oob-frame")
    tree, _ = _fitted("tree-strings")
    text, _ = _core.Forest.from_bytes(tree.to_bytes())
    data = forest._forest.to_bytes(text)
    with pytest.raises(ValueError, match="the data holds 12 trees where a DecisionTreeClassifier has one"):
        DecisionTreeClassifier.from_bytes(data)


def test_saved_bytes_end_with_the_xxh3_of_what_comes_before():
    est, _ = _fitted("forest-random-state")
    data = est.to_bytes()
    assert int.from_bytes(data[8:12], "little") == 7
    assert int.from_bytes(data[-8:], "little") == xxhash.xxh3_64_intdigest(data[:-8])


@pytest.mark.parametrize("name", FITTED + REGRESSORS_FITTED)
def test_a_loaded_model_holds_its_bytes_for_as_long_as_it_lives(name):
    # The trees view the bytes they were read from; nothing else holds these.
    est, X = _fitted(name)
    data = bytes(bytearray(est.to_bytes()))
    before = sys.getrefcount(data)
    restored = type(est).from_bytes(data)
    assert sys.getrefcount(data) == before + 1
    del data
    gc.collect()
    np.testing.assert_array_equal(_bits(_outputs(restored, X)), _bits(_outputs(est, X)))
    assert restored.to_bytes() == est.to_bytes()

    data = est.to_bytes()
    before = sys.getrefcount(data)
    type(est).from_bytes(data)
    copies = [copy.deepcopy(type(est).from_bytes(data)) for _ in range(3)]
    gc.collect()
    assert sys.getrefcount(data) == before  # given back when the model goes
    assert all(c.to_bytes() == data for c in copies)


def test_loaded_models_alive_at_exit_give_their_bytes_back_cleanly():
    # The last reference to the bytes goes while the interpreter shuts down:
    # from a module global, a reference cycle, and a model read on a thread.
    script = textwrap.dedent("""
        import threading
        import numpy as np
        from quelm_sklearn import RandomForestClassifier
        rng = np.random.RandomState(0)
        X = rng.normal(size=(400, 5))
        data = RandomForestClassifier(n_estimators=5, random_state=0).fit(X, X[:, 0] > 0).to_bytes()
        kept = RandomForestClassifier.from_bytes(bytes(bytearray(data)))
        cycle = [RandomForestClassifier.from_bytes(bytes(bytearray(data)))]
        cycle.append(cycle)
        def read():
            global from_thread
            from_thread = RandomForestClassifier.from_bytes(bytes(bytearray(data)))
        thread = threading.Thread(target=read)
        thread.start()
        thread.join()
        del data
        print(kept.predict_proba(X).shape, from_thread.n_estimators)
    """)
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["(400,", "2)", "5"]
    assert proc.stderr == ""


def test_core_names_a_corrupt_tree_even_with_a_valid_checksum():
    est, _ = _fitted("tree-bools")
    data = bytearray(est.to_bytes())
    header_length = int.from_bytes(data[12:16], "little")
    tree_at = _padded_to_8(16 + header_length + 12 + 16)  # after the counts and the growth record
    n_nodes = int.from_bytes(data[tree_at:tree_at + 4], "little")
    # The root's left child points back at the root.
    data[tree_at + 4:tree_at + 8] = (0).to_bytes(4, "little")
    data[-8:] = xxhash.xxh3_64_intdigest(bytes(data[:-8])).to_bytes(8, "little")
    assert n_nodes > 1
    with pytest.raises(ValueError, match="tree 0, node 0: child 0 is not after its parent inside the"):
        DecisionTreeClassifier.from_bytes(bytes(data))


# ---------------------------------------------------------------- golden files


def _golden_cases():
    with open(os.path.join(GOLDEN, "expected.json")) as f:
        return json.load(f)


def _padded_to_8(offset):
    return (offset + 7) // 8 * 8


def _u32(data, at):
    return int.from_bytes(data[at:at + 4], "little")


def _trees(data, node_size):
    """(start, n_nodes) of each tree in a model of format version 3 or 4 whose
    nodes take node_size bytes beside their class counts, and the class count."""
    counts_at = 16 + _u32(data, 12)
    n_classes, n_trees = _u32(data, counts_at + 4), _u32(data, counts_at + 8)
    at = _padded_to_8(counts_at + 12)
    trees = []
    for _ in range(n_trees):
        trees.append((at, _u32(data, at)))
        at = _padded_to_8(at + 4 + trees[-1][1] * (node_size + 4 * n_classes))
    assert at == len(data) - 8
    return trees, n_classes


def _as_version_4(data):
    """The same model in format version 4: without the growth record (16
    bytes, so the zero bytes after it stay as they are)."""
    growth_at = 16 + _u32(data, 12) + 12
    body = data[:8] + (4).to_bytes(4, "little") + data[12:growth_at] + data[growth_at + 16:-8]
    return body + xxhash.xxh3_64_intdigest(body).to_bytes(8, "little")


def _as_version_3(data):
    """The same model in format version 3: after each tree's thresholds, its
    impurities (NaN here, since a reader ignores them) and sample counts (the
    class counts added up), and the zero bytes to a multiple of 8 again."""
    data = _as_version_4(data)
    trees, n_classes = _trees(data, 20)
    parts = [data[:8], (3).to_bytes(4, "little"), data[12:trees[0][0]]]
    for at, n in trees:
        counts = np.frombuffer(data, dtype="<i4", count=n * n_classes, offset=at + 4 + 20 * n).reshape(n, n_classes)
        tree = data[at:at + 4 + 20 * n] + np.full(n, np.nan, dtype="<f8").tobytes() + \
            counts.sum(axis=1, dtype="<i4").tobytes() + counts.tobytes()
        parts.append(tree + bytes(_padded_to_8(len(tree)) - len(tree)))
    body = b"".join(parts)
    return body + xxhash.xxh3_64_intdigest(body).to_bytes(8, "little")


def _as_version_2(data):
    """The same model in format version 2: version 3 without the zero bytes
    that start the trees, and end each, at multiples of 8."""
    data = _as_version_3(data)
    trees, n_classes = _trees(data, 32)
    parts = [data[:8], (2).to_bytes(4, "little"), data[12:16 + _u32(data, 12) + 12]]
    parts += [data[at:at + 4 + n * (32 + 4 * n_classes)] for at, n in trees]
    body = b"".join(parts)
    return body + xxhash.xxh3_64_intdigest(body).to_bytes(8, "little")


def _as_version_1(data):
    """The same model in format version 1: version 2 with a CRC-32 where
    version 2 has its 8-byte seal."""
    v2 = _as_version_2(data)
    body = v2[:8] + (1).to_bytes(4, "little") + v2[12:-8]
    return body + zlib.crc32(body).to_bytes(4, "little")


def _record(forest):
    """with_growth's arguments that give a forest `forest`'s growth record."""
    return dict(criterion=forest.criterion, bootstrap=forest.bootstrap, max_samples=forest.sample_size,
                seed=forest.seed, lone_tree=False)


@pytest.mark.parametrize("name", FITTED)
@pytest.mark.parametrize("convert", [_as_version_1, _as_version_2, _as_version_3, _as_version_4])
def test_earlier_versions_still_load(name, convert):
    est, X = _fitted(name)
    restored = type(est).from_bytes(convert(est.to_bytes()))
    # The same trees; the growth record is filled from the header at load.
    assert restored._forest.with_growth(**_record(est._forest)) == est._forest
    np.testing.assert_array_equal(_bits(restored.predict_proba(X)), _bits(est.predict_proba(X)))
    assert (restored._forest.criterion, restored._forest.bootstrap) == (est._forest.criterion, est._forest.bootstrap)
    if name != "forest-random-state":
        # An int random_state gives the seed, and max_samples of None with
        # the out-of-bag rows the sample size: the record is the fit's.
        assert restored._forest == est._forest
        assert restored.to_bytes() == est.to_bytes()
        if hasattr(est, "estimators_"):
            assert [t.random_state for t in restored.estimators_] == [t.random_state for t in est.estimators_]
    else:
        # A RandomState's seed and a share of the rows drawn are not in an
        # older file: placeholders stand for them.
        assert (restored._forest.seed, restored._forest.sample_size) == (0, 1)
    np.testing.assert_array_equal(_bits(restored.feature_importances_), _bits(est.feature_importances_))


@pytest.mark.parametrize("convert", [_as_version_1, _as_version_2])
def test_earlier_versions_are_copied_and_hold_no_reference_to_their_bytes(convert):
    # Their arrays lie where they cannot all be viewed, so none is.
    est, X = _fitted("forest-random-state")
    data = convert(est.to_bytes())
    before = sys.getrefcount(data)
    restored = type(est).from_bytes(data)
    assert sys.getrefcount(data) == before
    np.testing.assert_array_equal(_bits(restored.predict_proba(X)), _bits(est.predict_proba(X)))


@pytest.mark.parametrize("criterion", ["gini", "entropy"])
def test_a_version_4_file_takes_its_criterion_from_its_header_not_the_params(criterion):
    est = RandomForestClassifier(n_estimators=3, criterion=criterion, random_state=5, max_samples=40).fit(*_data())
    data = _as_version_4(est.to_bytes())
    text = json.loads(_core.Forest.from_bytes(data)[0])
    # Version 4 wrote the criterion beside the params, which may have changed since the fit.
    text["criterion"] = criterion
    text["params"]["criterion"] = "entropy" if criterion == "gini" else "gini"
    _, forest = _core.Forest.from_bytes(data)
    restored = RandomForestClassifier.from_bytes(_as_version_4(forest.to_bytes(json.dumps(text))))
    assert restored._forest == est._forest
    np.testing.assert_array_equal(_bits(restored.estimators_[0].tree_.impurity),
                                  _bits(est.estimators_[0].tree_.impurity))


def test_the_growth_record_is_saved_and_read_back():
    est = RandomForestClassifier(n_estimators=4, criterion="entropy", max_samples=33, random_state=2**32 - 2,
                                 oob_score=True).fit(*_data())
    restored = RandomForestClassifier.from_bytes(est.to_bytes())
    forest = restored._forest
    assert (forest.criterion, forest.bootstrap, forest.seed, forest.sample_size) == (1, True, 2**32 - 2, 33)
    assert [t.random_state for t in restored.estimators_] == [2**32 - 1, 0, 1, 2]
    growth_at = 16 + _u32(est.to_bytes(), 12) + 12
    assert est.to_bytes()[growth_at:growth_at + 16] == b"".join(
        v.to_bytes(4, "little") for v in (1, 1, 2**32 - 2, 33))
    tree = DecisionTreeClassifier(random_state=9, criterion="entropy").fit(*_data())
    assert (tree._forest.criterion, tree._forest.bootstrap, tree._forest.seed) == (1, False, 8)


def test_version_3_files_are_viewed_in_place_too():
    # Their arrays lie aligned as version 4's do; the two they hold beyond
    # version 4's are passed over.
    est, X = _fitted("forest-random-state")
    data = _as_version_3(est.to_bytes())
    before = sys.getrefcount(data)
    restored = type(est).from_bytes(data)
    assert sys.getrefcount(data) == before + 1
    np.testing.assert_array_equal(_bits(restored.predict_proba(X)), _bits(est.predict_proba(X)))


@pytest.mark.parametrize("stem", ["tree", "forest"])
def test_golden_files_of_every_version_hold_the_same_model(stem):
    # All were saved from the same fit, so the readers must agree. From
    # version 4 on, the header names the criterion the trees were grown with;
    # earlier files fall back on the saved parameters, which are the same.
    # Version 5 keeps the growth record beside the trees, which a loader
    # fills in for the earlier ones from their header: the same record.
    # Version 6 holds a model grown without weights as version 5 does.
    read = [_core.Forest.from_bytes(open(os.path.join(GOLDEN, f"{stem}_v{v}.qlm"), "rb").read())
            for v in (1, 2, 3, 4, 5, 6)]
    headers = [json.loads(text) for text, _ in read]
    assert headers[3].pop("criterion") == headers[3]["params"]["criterion"]
    recorded = read[4][1]
    assert read[5][1] == recorded and headers[5] == headers[4]
    for (_, forest), header in zip(read[1:4], headers[1:4]):
        assert forest == read[0][1]
        assert header == headers[0]
    assert read[0][1].with_growth(**_record(recorded)) == recorded
    assert headers[4]["params"] == headers[0]["params"]
    cls = {"tree": DecisionTreeClassifier, "forest": RandomForestClassifier}[stem]
    for v in (1, 2, 3, 4):
        assert cls.load(os.path.join(GOLDEN, f"{stem}_v{v}.qlm"))._forest == recorded


@pytest.mark.parametrize("stem", ["tree", "forest"])
def test_impurities_that_earlier_versions_stored_are_the_ones_a_loaded_model_derives(stem):
    # Version 3 stored each node's impurity and sample count as the grower
    # computed them; a model now derives both from the class counts.
    data = open(os.path.join(GOLDEN, f"{stem}_v3.qlm"), "rb").read()
    est = {"tree": DecisionTreeClassifier, "forest": RandomForestClassifier}[stem].from_bytes(data)
    trees = est.estimators_ if stem == "forest" else [est]
    stored, _ = _trees(data, 32)
    assert len(stored) == len(trees)
    for (at, n), tree in zip(stored, trees):
        impurity = np.frombuffer(data, dtype="<f8", count=n, offset=at + 4 + 20 * n)
        samples = np.frombuffer(data, dtype="<i4", count=n, offset=at + 4 + 28 * n)
        np.testing.assert_array_equal(_bits(tree.tree_.impurity), _bits(impurity))
        np.testing.assert_array_equal(tree.tree_.n_node_samples, samples)


@pytest.mark.parametrize("case", _golden_cases(), ids=lambda case: case["file"])
def test_golden_files_load_and_predict_as_recorded(case):
    cls = {"DecisionTreeClassifier": DecisionTreeClassifier, "RandomForestClassifier": RandomForestClassifier}
    est = cls[case["estimator"]].load(os.path.join(GOLDEN, case["file"]))
    X = np.array([[float.fromhex(v) for v in row] for row in case["X"]])
    expected = np.array([[float.fromhex(v) for v in row] for row in case["predict_proba"]])
    np.testing.assert_array_equal(_bits(est.predict_proba(X)), _bits(expected))
    assert est.predict(X).tolist() == case["predict"]
    assert est.classes_.tolist() == case["classes"]
    assert est.get_params()["random_state"] == case["random_state"]


# ------------------------------------------------- trees grown with sample weights


@pytest.mark.parametrize("version", [5, 6])
@pytest.mark.parametrize("stem", ["tree", "forest"])
def test_a_classification_model_keeps_the_bytes_of_earlier_versions_but_for_the_version(stem, version):
    # Version 5 holds a model grown without weights, version 6 any
    # classification model, in the bytes that version 7 writes.
    data = open(os.path.join(GOLDEN, f"{stem}_v{version}.qlm"), "rb").read()
    cls = {"tree": DecisionTreeClassifier, "forest": RandomForestClassifier}[stem]
    again = cls.from_bytes(data).to_bytes()
    assert _u32(again, 8) == 7
    assert again[:8] + again[12:-8] == data[:8] + data[12:-8]
    assert again[-8:] == xxhash.xxh3_64_intdigest(again[:-8]).to_bytes(8, "little")


def _leaf_shares(forest, t, weights_of):
    """Tree t's class weights by weights_of from its counts, over their sum."""
    weights = weights_of(t, forest.tree_arrays(t)["counts"])
    return weights, weights / weights.sum(axis=1)[:, None]


@pytest.mark.parametrize("name", FITTED)
def test_a_model_with_class_weights_round_trips_and_predicts_its_leaves_weighted_shares(name):
    est, X = _fitted(name)
    weights_of = seeded_class_weights(3)
    data = with_class_weights(est.to_bytes(), weights_of)
    restored = type(est).from_bytes(data)
    assert restored.to_bytes() == data
    assert restored._forest != est._forest
    assert copy.deepcopy(restored)._forest == restored._forest
    # The mean over the trees, in order, of the reached leaf's weighted shares.
    leaves = est._forest.apply(np.asarray(X, dtype=np.float64))
    expected = np.zeros((len(leaves), len(est.classes_)))
    for t in range(est._forest.n_trees):
        expected += _leaf_shares(est._forest, t, weights_of)[1][leaves[:, t]]
    expected /= est._forest.n_trees
    np.testing.assert_array_equal(_bits(restored.predict_proba(X)), _bits(expected))
    # A pure leaf's shares do not change with the weights; the impure root's do.
    roots = [getattr(e, "estimators_", [e])[0].tree_.value[0] for e in (restored, est)]
    assert not np.array_equal(*roots)


@pytest.mark.parametrize("name", FITTED)
def test_class_weights_equal_to_the_counts_give_what_the_counts_give(name):
    est, X = _fitted(name)
    restored = type(est).from_bytes(with_class_weights(est.to_bytes(), lambda t, counts: counts))
    np.testing.assert_array_equal(_bits(restored.predict_proba(X)), _bits(est.predict_proba(X)))
    np.testing.assert_array_equal(_bits(restored.feature_importances_), _bits(est.feature_importances_))
    for ours, theirs in zip(getattr(restored, "estimators_", [restored]), getattr(est, "estimators_", [est])):
        for field in ("value", "weighted_n_node_samples", "impurity", "n_node_samples"):
            np.testing.assert_array_equal(_bits(getattr(ours.tree_, field)), _bits(getattr(theirs.tree_, field)))


def _forged(edit):
    """The tree-bools model with class weights, edited by edit(data, first
    tree's start, its node count, its class weights' start) and resealed."""
    est, _ = _fitted("tree-bools")
    data = bytearray(with_class_weights(est.to_bytes(), seeded_class_weights(1)))
    tree_at = _padded_to_8(16 + _u32(data, 12) + 12 + 16)
    n = _u32(data, tree_at)
    edit(data, tree_at, n, _padded_to_8(tree_at + 4 + n * 28))
    data[-8:] = xxhash.xxh3_64_intdigest(bytes(data[:-8])).to_bytes(8, "little")
    return bytes(data)


def _set_bytes(at_of, value):
    """An edit for _forged that writes `value` (bytes) at at_of(data, tree's
    start, its node count, its class weights' start)."""
    def edit(data, tree_at, n, weights_at):
        at = at_of(data, tree_at, n, weights_at)
        data[at:at + len(value)] = value
    return edit


def _flags_at(data, *_):
    return 16 + _u32(data, 12) + 12 + 4  # the growth record's second word


@pytest.mark.parametrize("edit, match", [
    (_set_bytes(lambda d, tree_at, n, w: w + 8 * 3, np.float64(np.nan).tobytes()),
     "tree 0, node 1: a class weight is not finite"),
    (_set_bytes(lambda d, tree_at, n, w: w + 16 * n - 8, np.float64(-np.inf).tobytes()),
     r"tree 0, node \d+: a class weight is not finite"),
    (_set_bytes(_flags_at, (6).to_bytes(4, "little")),
     r"the model declares growth flags of 6; only bits 0 \(bootstrap\) and 1 \(class weights\) may be set"),
    (_set_bytes(_flags_at, (0).to_bytes(4, "little")), "the model data has \\d+ unexpected bytes after its last tree"),
    (lambda d, tree_at, n, w: d.__delitem__(slice(w + 8, w + 16 * n)),
     r"the model data is truncated: the class weights of tree 0 need \d+ bytes but only 8 remain"),
], ids=["NaN weight", "infinite weight", "unknown flag", "weights not flagged", "weights cut short"])
def test_forged_class_weights_are_refused_by_name(edit, match):
    with pytest.raises(ValueError, match=match):
        DecisionTreeClassifier.from_bytes(_forged(edit))


@pytest.mark.parametrize("bootstrap", [False, True])
def test_a_forest_grown_with_sample_weights_saves_and_loads_bit_for_bit(bootstrap):
    # Without bootstrap every tree weighs its rows; a bootstrap forest draws
    # rows by the weights and, with balanced_subsample, weighs its trees' draws.
    X, y = _data()
    w = np.random.RandomState(2).uniform(0.0, 3.0, size=len(y))
    est = RandomForestClassifier(n_estimators=4, random_state=5, bootstrap=bootstrap).fit(X, y)
    seed, growth = est._seed_and_growth(*X.shape)
    forest = _core.grow_forest(X, y.astype(np.int32), est.n_classes_, n_estimators=4, bootstrap=bootstrap,
                               max_samples=len(y), seed=seed, n_threads=2, sample_weight=w,
                               balanced_subsample=bootstrap, **growth)
    data = forest.to_bytes("{}")
    assert _u32(data, 16 + 2 + 12 + 4) == 2 + bootstrap  # the class weights flag, and bootstrap
    header, read = _core.Forest.from_bytes(data)
    assert header == "{}" and read == forest and read != est._forest
    assert read.to_bytes("{}") == data
    np.testing.assert_array_equal(_bits(read.predict_proba(X)), _bits(forest.predict_proba(X)))
    for t in range(4):
        arrays = read.tree_arrays(t)
        assert not np.array_equal(arrays["weighted_n_node_samples"], arrays["n_node_samples"])
        for name, values in forest.tree_arrays(t).items():
            np.testing.assert_array_equal(_bits(arrays[name]), _bits(values))
    if bootstrap:
        for got, expected in zip(_core.oob_decision(read, X, 1, sample_weight=w),
                                 _core.oob_decision(forest, X, 1, sample_weight=w)):
            np.testing.assert_array_equal(got, expected)
    # Shards join back; a shard grown without weights does not join them.
    assert _core.Forest.concat([read.subset(0, 1), read.subset(1, 4)]) == forest
    with pytest.raises(ValueError, match="grown some with sample weights and some without"):
        _core.Forest.concat([read.subset(0, 1), est._forest.subset(1, 4)])


# ---------------------------------------------------------------- regression models


def _regression_bytes(forest, criterion=2, weighted=False, seed=0, header="{}"):
    """The trees of `forest` (a classification Forest) as a regression model
    of format version 7, laid out independently of the writer: one class, each
    node's sample count as its entry count, with `weighted` a summed weight
    per node, then after zeros up to a multiple of 8 seeded node values and
    impurities (not negative). Returns the bytes and, per tree, its
    (values, impurities)."""
    rng = np.random.RandomState(seed)
    parts = [b"\x89QLM\r\n\x1a\n", (7).to_bytes(4, "little"), len(header).to_bytes(4, "little"), header.encode()]
    flags = int(forest.bootstrap) | (2 if weighted else 0)
    for word in (forest.n_features, 1, forest.n_trees, criterion, flags, forest.seed, forest.sample_size):
        parts.append(int(word).to_bytes(4, "little"))
    size = sum(map(len, parts))
    parts.append(bytes(_padded_to_8(size) - size))
    kept = []
    for t in range(forest.n_trees):
        arrays = forest.tree_arrays(t)
        n = len(arrays["feature"])
        counts = arrays["n_node_samples"]
        tree = [n.to_bytes(4, "little")]
        for name in ("children_left", "children_right", "feature"):
            tree.append(arrays[name].astype("<i4").tobytes())
        tree += [arrays["threshold"].astype("<f8").tobytes(), counts.astype("<i4").tobytes()]
        tree.append(bytes(_padded_to_8(4 + 24 * n) - (4 + 24 * n)))
        if weighted:
            tree.append((counts * rng.uniform(0.5, 2.0, n)).astype("<f8").tobytes())
        values, impurities = rng.normal(size=n), rng.uniform(0.0, 3.0, n)
        impurities[0] = 0.0
        kept.append((values, impurities))
        tree += [values.astype("<f8").tobytes(), impurities.astype("<f8").tobytes()]
        parts.append(b"".join(tree))
    data = b"".join(parts)
    return data + xxhash.xxh3_64_intdigest(data).to_bytes(8, "little"), kept


def _classifier_forest(bootstrap=True):
    X, y = _data()
    return RandomForestClassifier(n_estimators=4, max_depth=5, bootstrap=bootstrap, random_state=7).fit(X, y), X


@pytest.mark.parametrize("criterion", [2, 3, 4, 5])
@pytest.mark.parametrize("weighted", [False, True])
def test_a_regression_model_loads_bit_for_bit_and_its_trees_show_their_values_and_impurities(weighted, criterion):
    est, X = _classifier_forest()
    data, kept = _regression_bytes(est._forest, criterion, weighted)
    before = sys.getrefcount(data)
    header, read = _core.Forest.from_bytes(data)
    assert header == "{}" and (read.n_classes, read.criterion, read.n_trees) == (1, criterion, 4)
    assert sys.getrefcount(data) == before + 1  # its arrays are viewed in the bytes
    assert read.to_bytes("{}") == data
    leaves = read.apply(X)
    expected = np.zeros(len(X))
    for t, (values, impurities) in enumerate(kept):
        arrays = read.tree_arrays(t)
        np.testing.assert_array_equal(_bits(arrays["impurity"]), _bits(impurities))
        np.testing.assert_array_equal(_bits(arrays["value"][:, 0]), _bits(values))
        np.testing.assert_array_equal(arrays["n_node_samples"], est._forest.tree_arrays(t)["n_node_samples"])
        assert np.array_equal(arrays["weighted_n_node_samples"], arrays["n_node_samples"]) != weighted
        expected += values[leaves[:, t]]
    # A forest's prediction is the mean of its trees' leaf values, in tree order.
    np.testing.assert_array_equal(_bits(read.predict_proba(X)[:, 0]), _bits(expected / 4))


def test_regression_forests_join_compare_and_take_a_growth_record_of_their_kind():
    est, _ = _classifier_forest()
    _, read = _core.Forest.from_bytes(_regression_bytes(est._forest)[0])
    _, other = _core.Forest.from_bytes(_regression_bytes(est._forest, seed=1)[0])
    assert read == read and read != other  # the same structure, other values
    assert _core.Forest.concat([read.subset(0, 1), read.subset(1, 4)]) == read
    with pytest.raises(ValueError, match="some of regression trees and some of classification trees"):
        _core.Forest.concat([read.subset(0, 1), est._forest.subset(1, 4)])
    recorded = read.with_growth(criterion=4, bootstrap=True, max_samples=read.sample_size, seed=read.seed,
                                lone_tree=False)
    assert recorded.criterion == 4 and recorded != read
    for t in range(4):
        for name, values in read.tree_arrays(t).items():
            np.testing.assert_array_equal(_bits(recorded.tree_arrays(t)[name]), _bits(values))
    for forest, criterion in ((read, 0), (est._forest, 2)):
        with pytest.raises(ValueError, match=r"criterion must be a regression criterion \(2 to 5\) for a regression "
                                             r"forest and gini or entropy \(0 or 1\) for a classification forest"):
            forest.with_growth(criterion=criterion, bootstrap=True, max_samples=10, seed=1, lone_tree=False)
    with pytest.raises(ValueError, match=r"criterion must be 0 \(gini\), 1 \(entropy\), 2 \(squared_error\)"):
        read.with_growth(criterion=6, bootstrap=True, max_samples=10, seed=1, lone_tree=False)


def _forged_regression(edit):
    """A regression model of one tree, edited by edit(data, the tree's start,
    its node count, its values' start) and resealed."""
    est, _ = _classifier_forest(bootstrap=False)
    data = bytearray(_regression_bytes(est._forest.subset(0, 1))[0])
    tree_at = _padded_to_8(16 + _u32(data, 12) + 12 + 16)
    n = _u32(data, tree_at)
    edit(data, tree_at, n, _padded_to_8(tree_at + 4 + 24 * n))
    data[-8:] = xxhash.xxh3_64_intdigest(bytes(data[:-8])).to_bytes(8, "little")
    return bytes(data)


def _set_regression_bytes(at_of, value):
    def edit(data, tree_at, n, values_at):
        at = at_of(data, tree_at, n, values_at)
        data[at:at + len(value)] = value
    return edit


def _classes_at(data, *_):
    return 16 + _u32(data, 12) + 4


@pytest.mark.parametrize("edit, match", [
    (_set_regression_bytes(lambda d, tree_at, n, v: v + 8, np.float64(np.nan).tobytes()),
     "tree 0, node 1: its value is not finite"),
    (_set_regression_bytes(lambda d, tree_at, n, v: v + 8 * n + 16, np.float64(np.inf).tobytes()),
     "tree 0, node 2: its impurity is not finite"),
    (_set_regression_bytes(lambda d, tree_at, n, v: v + 8 * n, np.float64(-1e-300).tobytes()),
     "tree 0, node 0: its impurity is negative"),
    (_set_regression_bytes(_classes_at, (2).to_bytes(4, "little")),
     "the model declares regression criterion 2 and 2 classes; a regression model has 1"),
    (_set_regression_bytes(lambda d, *_: _classes_at(d) + 8, (7).to_bytes(4, "little")),
     r"the model declares criterion 7, which is none of 0 \(gini\), 1 \(entropy\), 2 \(squared_error\)"),
    (lambda d, tree_at, n, v: d.__delitem__(slice(v + 8 * n, v + 16 * n)),
     r"the model data is truncated: the node values and impurities of tree 0 need \d+ bytes but only \d+ remain"),
], ids=["NaN value", "infinite impurity", "negative impurity", "two classes", "unknown criterion", "impurities cut off"])
def test_forged_regression_models_are_refused_by_name(edit, match):
    with pytest.raises(ValueError, match=match):
        _core.Forest.from_bytes(_forged_regression(edit))


def test_a_version_6_file_holds_no_regression_model():
    data = bytearray(_forged_regression(lambda *_: None))
    data[8:12] = (6).to_bytes(4, "little")
    data[-8:] = xxhash.xxh3_64_intdigest(bytes(data[:-8])).to_bytes(8, "little")
    with pytest.raises(ValueError, match=r"the model declares criterion 2, which is none of 0 \(gini\) and 1 \(entropy\)"):
        _core.Forest.from_bytes(bytes(data))
