"""Saving and loading fitted estimators through quelm's binary model format.

The bytes hold a JSON header (estimator class, parameters, classes and the
other fitted attributes) and the trees, written and checked by the native
core. Loading parses JSON and numbers only: it never imports a module or runs
code, so ``from_bytes`` and ``load`` are safe on files from untrusted sources,
unlike ``pickle.load`` and ``joblib.load``. Pickling, joblib and ``copy`` of a
fitted estimator go through the same bytes, so every route gives back the
same trees to the bit.
"""
from __future__ import annotations

import base64
import binascii
import functools
import json
import math
import numbers
import os
from typing import IO, Any, Dict, List, NamedTuple, Optional, Set, Tuple, Type, TypeVar, Union, cast

import numpy as np
from sklearn.utils.validation import check_is_fitted  # type: ignore[import-untyped]

from quelm_sklearn import _core
from quelm_sklearn._base import CLASSIFICATION_CRITERIA, CRITERIA, REGRESSION_CRITERIA, QuelmRegressor
from quelm_sklearn._compat import InvalidParameterError, _get_n_samples_bootstrap, validate_parameter_constraints
from quelm_sklearn._sklearn_api import MixinBase

_Estimator = TypeVar("_Estimator", bound="ModelPersistenceMixin")
PathOrFile = Union[str, "os.PathLike[str]", IO[bytes]]

# The pickled state of a fitted estimator: the model bytes, and the values the
# safe format cannot hold (a callable parameter, say), which pickle carries
# beside them since pickle runs code on load anyway.
_STATE_MODEL = "_quelm_model"
_STATE_EXTERNAL = "_quelm_external"

# Tags of values that JSON has no type for; a dict with one of these as its
# only key is a tagged value, never a plain dict.
_TAG_RANDOM_STATE = "__random_state__"
_TAG_EXTERNAL = "__external__"
# A dict whose keys are not all strings (class_weight's {label: weight}),
# as its [key, value] pairs in order.
_TAG_ITEMS = "__items__"
_TAGS = (_TAG_RANDOM_STATE, _TAG_EXTERNAL, _TAG_ITEMS)

_HEADER_KEYS = (
    "estimator",
    "quelm_version",
    "params",
    "classes",
    "n_features_in",
    "n_outputs",
    "feature_names_in",
    "oob_score",
    "oob_decision_function",
)
# Keys that not every file has: "criterion", the criterion the trees were
# grown with, which files of format version 4 wrote beside the trees (those
# of version 5 keep it in the trees' growth record instead, and those
# before version 4 fall back on the saved parameters); "oob_prediction", a
# regressor's out-of-bag predictions. A regressor's "classes" and
# "oob_decision_function" are null.
_OPTIONAL_HEADER_KEYS = ("criterion", "oob_prediction")

# The first format version whose trees keep their growth record (criterion,
# seed, bootstrap and sample size); see _with_growth_record.
_RECORDING_FORMAT_VERSION = 5

# Attributes rebuilt from the trees on first access; never saved.
_CACHE_PREFIX = "_fitted"

# Kinds of numpy dtype a classes_ array may have in a saved model.
_CLASS_KINDS = "biufUO"

# How deep a parameter's JSON value may nest: a generator state, the deepest
# value the format writes, takes three levels. Checked before the value is
# decoded, whose recursion a forged nesting would otherwise exhaust.
_MAX_NESTING = 16

_PARAM_NAMES: Dict[type, Tuple[str, ...]] = {}

# Parameters the estimators gained after files were first written, with the
# value that every model of a file without them was grown with. A model
# whose parameter has that value is written without it, as before it existed.
_LATER_PARAMS: Dict[str, Any] = {"min_weight_fraction_leaf": 0.0, "class_weight": None, "warm_start": False,
                                 "ccp_alpha": 0.0}


def _written_params(params: Dict[str, Any]) -> Dict[str, Any]:
    """params less those added later that hold their default (of its type:
    an int 0 stays, so that it loads as the int it was)."""
    return {name: value for name, value in params.items()
            if not (name in _LATER_PARAMS and type(value) is type(_LATER_PARAMS[name])
                    and value == _LATER_PARAMS[name])}


def _param_names(cls: type) -> Tuple[str, ...]:
    # scikit-learn reads them from the constructor's signature on every call,
    # which took a third of the Python side of a save or load.
    names = _PARAM_NAMES.get(cls)
    if names is None:
        names = _PARAM_NAMES[cls] = tuple(cls._get_param_names())  # type: ignore[attr-defined]
    return names


@functools.lru_cache(maxsize=None)
def _quelm_version() -> str:
    # importlib.metadata reads the installed files each time; a save must not.
    try:
        from importlib.metadata import version

        return version("quelm")
    except Exception:  # pragma: no cover - running from a source tree
        return "unknown"


class _Encoder:
    """Turns parameter and class values into JSON values, tagging what JSON
    cannot express. Values beyond that go to `external` when given (pickle's
    route) and are refused otherwise (the safe format's route)."""

    def __init__(self, external: Optional[Dict[str, Any]]) -> None:
        self.external = external

    def value(self, value: Any, where: str, depth: int = 1) -> Any:
        if depth > _MAX_NESTING:
            # The limit a load applies; a self-containing list would otherwise
            # recurse until Python gives up.
            raise ValueError(f"{where} is nested more than {_MAX_NESTING} levels deep, which the model format "
                             "does not store")
        if value is None or isinstance(value, (bool, str)):
            return value
        if isinstance(value, (bool, np.bool_)):
            return bool(value)
        if isinstance(value, numbers.Integral):
            return int(value)
        if isinstance(value, numbers.Real):
            return float(value)
        if isinstance(value, (list, tuple)):
            return [self.value(item, f"{where}[{i}]", depth + 1) for i, item in enumerate(value)]
        if isinstance(value, dict) and all(isinstance(key, str) for key in value):
            if len(value) == 1 and next(iter(value)) in _TAGS:
                return self.unsupported(value, where)
            return {key: self.value(item, f"{where}[{key!r}]", depth + 1) for key, item in value.items()}
        if isinstance(value, dict) and all(isinstance(key, (str, numbers.Real, np.bool_)) for key in value):
            # Labels as keys: the key's own type (int, float, bool) comes back on load.
            return {_TAG_ITEMS: [[self.value(key, f"{where} key {key!r}", depth + 2),
                                  self.value(item, f"{where}[{key!r}]", depth + 2)] for key, item in value.items()]}
        if isinstance(value, np.random.RandomState):
            name, keys, pos, has_gauss, cached_gaussian = value.get_state(legacy=True)
            return {_TAG_RANDOM_STATE: {"keys": [int(k) for k in keys], "pos": int(pos),
                                        "has_gauss": int(has_gauss), "cached_gaussian": float(cached_gaussian)}}
        return self.unsupported(value, where)

    def unsupported(self, value: Any, where: str) -> Dict[str, Any]:
        if self.external is None:
            raise ValueError(
                f"{where} holds a value of type {type(value).__name__}, which the model format cannot store; "
                "set it to a plain value (or use pickle) before saving")
        self.external[where] = value
        return {_TAG_EXTERNAL: where}


def _decode_value(value: Any, where: str, external: Optional[Dict[str, Any]]) -> Any:
    if isinstance(value, list):
        return [_decode_value(item, f"{where}[{i}]", external) for i, item in enumerate(value)]
    if not isinstance(value, dict):
        return value
    if len(value) == 1 and _TAG_RANDOM_STATE in value:
        return _decode_random_state(value[_TAG_RANDOM_STATE], where)
    if len(value) == 1 and _TAG_ITEMS in value:
        pairs = value[_TAG_ITEMS]
        if (not isinstance(pairs, list) or not all(isinstance(pair, list) and len(pair) == 2 for pair in pairs)
                or not all(isinstance(key, (str, int, float)) for key, _ in pairs)):
            raise ValueError(f"the model header's {where} must be a list of [key, value] pairs with "
                             "string or number keys")
        return {key: _decode_value(item, f"{where}[{key!r}]", external) for key, item in pairs}
    if len(value) == 1 and _TAG_EXTERNAL in value:
        key = value[_TAG_EXTERNAL]
        if external is None or key not in external:
            raise ValueError(f"the model header's {where} refers to a value kept outside the model format")
        return external[key]
    return {key: _decode_value(item, f"{where}[{key!r}]", external) for key, item in value.items()}


def _decode_random_state(state: Any, where: str) -> np.random.RandomState:
    problem = f"the model header's {where} is not a valid generator state"
    if not isinstance(state, dict) or set(state) != {"keys", "pos", "has_gauss", "cached_gaussian"}:
        raise ValueError(problem)
    keys = state["keys"]
    if (not isinstance(keys, list) or len(keys) != 624
            or not all(type(k) is int and 0 <= k < 2**32 for k in keys)
            or type(state["pos"]) is not int or not 0 <= state["pos"] <= 624
            or state["has_gauss"] not in (0, 1) or type(state["has_gauss"]) is not int
            or type(state["cached_gaussian"]) is not float):
        raise ValueError(problem)
    generator = np.random.RandomState()
    generator.set_state(("MT19937", np.array(keys, dtype=np.uint32), state["pos"], state["has_gauss"],
                         state["cached_gaussian"]))
    return generator


def _encode_array(array: np.ndarray) -> Dict[str, Any]:
    """A float64 array, exactly: its little-endian bytes in base64."""
    data = np.ascontiguousarray(array, dtype="<f8")
    return {"shape": list(data.shape), "data": base64.b64encode(data.tobytes()).decode("ascii")}


def _decode_array(value: Any, shape: Tuple[int, ...], where: str) -> np.ndarray:
    if not isinstance(value, dict) or set(value) != {"shape", "data"} or not isinstance(value["data"], str):
        raise ValueError(f"the model header's {where} must be an object with keys 'shape' and 'data'")
    if value["shape"] != list(shape):
        raise ValueError(f"the model header's {where} has shape {value['shape']}, expected {list(shape)}")
    try:
        raw = base64.b64decode(value["data"].encode("ascii"), validate=True)
    except (binascii.Error, UnicodeEncodeError) as error:
        raise ValueError(f"the model header's {where} is not valid base64") from error
    if len(raw) != 8 * math.prod(shape):
        raise ValueError(f"the model header's {where} holds {len(raw)} bytes, not {8 * math.prod(shape)}")
    return np.frombuffer(raw, dtype="<f8").astype(np.float64).reshape(shape)


def _encode_classes(classes: np.ndarray, encoder: _Encoder) -> Dict[str, Any]:
    if classes.ndim != 1 or classes.dtype.kind not in _CLASS_KINDS:
        return encoder.unsupported(classes, "classes_")
    values = classes.tolist()
    if classes.dtype.kind == "O" and not all(isinstance(v, (str, bool, int, float)) for v in values):
        return encoder.unsupported(classes, "classes_")
    return {"dtype": classes.dtype.str, "values": values}


def _check_nesting(value: Any, where: str) -> None:
    """Refuses a value nested more than _MAX_NESTING levels, walking it
    without recursion."""
    stack = [(value, 1)]
    while stack:
        item, depth = stack.pop()
        if depth > _MAX_NESTING:
            raise ValueError(f"the model header's {where} is nested more than {_MAX_NESTING} levels deep")
        children = item.values() if isinstance(item, dict) else item if isinstance(item, list) else ()
        stack.extend((child, depth + 1) for child in children if isinstance(child, (list, dict)))


def _decode_classes(value: Any, n_classes: int, budget: int, external: Optional[Dict[str, Any]]) -> np.ndarray:
    if isinstance(value, dict) and set(value) == {_TAG_EXTERNAL}:
        classes = _decode_value(value, "classes", external)
        if len(classes) != n_classes:
            raise ValueError(f"the model header lists {len(classes)} classes but the trees have {n_classes}")
        return cast(np.ndarray, classes)
    if not isinstance(value, dict) or set(value) != {"dtype", "values"}:
        raise ValueError("the model header's classes must be an object with keys 'dtype' and 'values'")
    dtype_name, values = value["dtype"], value["values"]
    if not isinstance(dtype_name, str) or not isinstance(values, list):
        raise ValueError("the model header's classes must have a dtype string and a list of values")
    try:
        dtype = np.dtype(dtype_name)
    except (TypeError, ValueError, SyntaxError) as error:
        raise ValueError(f"the model header's classes have an unknown dtype {dtype_name!r}") from error
    if dtype.kind not in _CLASS_KINDS or dtype.names is not None or dtype.subdtype is not None:
        raise ValueError(f"the model header's classes have an unsupported dtype {dtype_name!r}")
    if len(values) != n_classes:
        raise ValueError(f"the model header lists {len(values)} classes but the trees have {n_classes}")
    if n_classes * dtype.itemsize > budget:
        raise ValueError(
            f"the model header's classes of dtype {dtype_name!r} would take {n_classes * dtype.itemsize} bytes, "
            f"more than the {budget} that a model of its size may ask for")
    if not all(isinstance(v, (str, bool, int, float)) for v in values):
        raise ValueError("the model header's class values must be strings or numbers")
    try:
        with np.errstate(all="ignore"):  # a value cast out of range is refused below, not warned of
            classes = np.array(values, dtype=dtype)
    except (TypeError, ValueError, OverflowError) as error:
        raise ValueError(f"the model header's class values do not fit dtype {dtype_name!r}") from error
    # numpy casts silently where it can (2.5 to 2, a long string cut short,
    # 1e6 to inf in float16); the values must come back as they were written.
    if classes.tolist() != values:
        raise ValueError(f"the model header's class values do not fit dtype {dtype_name!r}")
    # classes_ is sorted and unique, as np.unique leaves it: predictions map
    # class indices to these values, and a search for a label assumes it.
    try:
        increasing = all(a < b for a, b in zip(values, values[1:]))
    except TypeError:
        increasing = False
    if not increasing:
        raise ValueError("the model header's class values must be unique and in increasing order")
    return classes


def _require(header: Dict[str, Any], key: str, types: Tuple[type, ...], what: str, optional: bool = False) -> Any:
    value = header[key]
    if value is None and optional:
        return None
    if not isinstance(value, types) or (isinstance(value, bool) and bool not in types):
        raise ValueError(f"the model header's {key} must be {what}")
    return value


# Parameter sets (class and canonical JSON) that passed the estimator's rules.
# scikit-learn's check takes most of the time of a header check, and a
# program saves or loads models of the same parameters over and over.
_VALID_PARAMS: Set[Tuple[type, str]] = set()
_MAX_VALID_PARAMS = 256


def _validate_params(cls: type, params: Dict[str, Any], decoded: Dict[str, Any],
                     external: Optional[Dict[str, Any]]) -> None:
    """The estimator's own rules, as its fit applies them, checked before any
    value reaches code that assumes them (max_features of 1e308 or a list,
    say, which resolving max_features_ would choke on)."""
    # Values kept beside the model (pickle's) are not in the JSON, so a set
    # with any is checked every time.
    key = None if external else (cls, json.dumps(params, sort_keys=True, allow_nan=True))
    if key in _VALID_PARAMS:
        return
    try:
        validate_parameter_constraints(
            cls._parameter_constraints, decoded, caller_name=cls.__name__)  # type: ignore[attr-defined]
    except InvalidParameterError as error:
        raise ValueError(f"the model header's params are invalid: {error}") from None
    if key is not None:
        if len(_VALID_PARAMS) >= _MAX_VALID_PARAMS:
            _VALID_PARAMS.clear()
        _VALID_PARAMS.add(key)


class _CheckedHeader(NamedTuple):
    params: Dict[str, Any]
    criterion: str
    classes: Optional[np.ndarray]
    n_features: int
    n_outputs: Optional[int]
    feature_names: Optional[List[str]]
    oob_score: Any
    oob_decision_function: Optional[np.ndarray]
    oob_prediction: Optional[np.ndarray]


def _oob_rows(value: Any, where: str) -> int:
    """The row count a saved out-of-bag array claims, checked before the
    array is decoded against it."""
    shape = value.get("shape") if isinstance(value, dict) else None
    n_rows = shape[0] if isinstance(shape, list) and shape else None
    if type(n_rows) is not int or n_rows < 0:
        raise ValueError(f"the model header's {where} must have a row count")
    return n_rows


def _checked_header(cls: type, header: Any, forest: _core.Forest, size: int,
                    external: Optional[Dict[str, Any]]) -> _CheckedHeader:
    """The header of a model of `size` bytes holding `forest`, checked against
    the trees and decoded; ValueError naming the first fault. A load runs it
    on the header it reads and a save on the header it writes, so that bytes
    a save returns are bytes a load accepts."""
    if not isinstance(header, dict):
        raise ValueError("the model header must be a JSON object")
    missing = [key for key in _HEADER_KEYS if key not in header]
    if missing:
        raise ValueError(f"the model header lacks the key(s) {', '.join(map(repr, missing))}")
    unexpected = sorted(set(header) - set(_HEADER_KEYS) - set(_OPTIONAL_HEADER_KEYS))
    if unexpected:
        raise ValueError(f"the model header has unexpected key(s) {', '.join(map(repr, unexpected))}")
    # The classes' array is held to the bound the native reader holds the
    # feature count to (and so to the per-feature arrays a model computes).
    budget = _core.model_allocation_bound(size)

    estimator = _require(header, "estimator", (str,), "a string")
    if estimator != cls.__name__:
        raise ValueError(f"the data holds a {estimator} model, not a {cls.__name__}")
    _require(header, "quelm_version", (str,), "a string")
    params = _require(header, "params", (dict,), "an object")
    expected = set(_param_names(cls))
    params = {**{name: value for name, value in _LATER_PARAMS.items() if name in expected}, **params}
    if set(params) != expected:
        raise ValueError(
            f"the model header's params must be exactly {sorted(expected)}, not {sorted(params)}")
    for name, value in params.items():
        if isinstance(value, (list, dict)):
            _check_nesting(value, f"parameter {name}")
    decoded = {name: _decode_value(value, f"parameter {name}", external) for name, value in params.items()}
    _validate_params(cls, params, decoded, external)
    if "n_estimators" not in expected and forest.n_trees != 1:
        raise ValueError(f"the data holds {forest.n_trees} trees where a {cls.__name__} has one")

    n_features = _require(header, "n_features_in", (int,), "an integer")
    if n_features != forest.n_features:
        raise ValueError(
            f"the model header's n_features_in is {n_features} but the trees read {forest.n_features}")
    n_outputs = _require(header, "n_outputs", (int,), "1 or null", optional=True)
    if n_outputs not in (None, 1):
        raise ValueError("the model header's n_outputs must be 1 or null")
    names = _require(header, "feature_names_in", (list,), "a list of strings or null", optional=True)
    if names is not None and (len(names) != n_features or not all(isinstance(n, str) for n in names)):
        raise ValueError(f"the model header's feature_names_in must be {n_features} strings")
    oob_score = header["oob_score"]
    if isinstance(oob_score, dict):
        _check_nesting(oob_score, "oob_score")
        oob_score = _decode_value(oob_score, "oob_score", external)
    elif oob_score is not None and (isinstance(oob_score, bool) or not isinstance(oob_score, (int, float))):
        raise ValueError("the model header's oob_score must be a number or null")
    # A header's criterion names one of the estimator's own kind: a regression
    # criterion is no criterion of a classifier's trees, nor the reverse.
    regressor = issubclass(cls, QuelmRegressor)
    own_criteria = REGRESSION_CRITERIA if regressor else CLASSIFICATION_CRITERIA
    criterion = header.get("criterion", decoded["criterion"])
    if not isinstance(criterion, str) or criterion not in own_criteria:
        raise ValueError(f"the model header's criterion must be one of {sorted(own_criteria)}")
    # The trees' kind follows from the criterion they were grown with, which
    # the native reader checked against them; it must be the estimator's.
    if (forest.criterion in REGRESSION_CRITERIA.values()) != regressor:
        kind = "regression" if regressor else "classification"
        raise ValueError(f"the data holds trees of the other kind than a {cls.__name__}'s {kind} trees")
    oob = header["oob_decision_function"]
    oob_prediction = header.get("oob_prediction")
    if regressor:
        if header["classes"] is not None or oob is not None:
            raise ValueError("the model header of a regressor must have null classes and oob_decision_function")
        classes = None
        if oob_prediction is not None:
            oob_prediction = _decode_array(oob_prediction, (_oob_rows(oob_prediction, "oob_prediction"),),
                                           "oob_prediction")
    else:
        if oob_prediction is not None:
            raise ValueError("the model header of a classifier must not have an oob_prediction")
        classes = _decode_classes(header["classes"], forest.n_classes, budget, external)
        if oob is not None:
            oob = _decode_array(oob, (_oob_rows(oob, "oob_decision_function"), forest.n_classes),
                                "oob_decision_function")
    return _CheckedHeader(decoded, criterion, classes, n_features, n_outputs, names, oob_score, oob, oob_prediction)


def _with_growth_record(forest: _core.Forest, data: bytes, checked: _CheckedHeader) -> _core.Forest:
    """`forest` with its growth record: as read from a file of format version
    5 or later, or filled once from the checked header for an older file, which
    holds none (one native call, made only for such files).

    The version is the u32 after the 8-byte magic, where every version keeps it.
    Of what an old file's header gives, the seed is known only for an int
    random_state, and the bootstrap sample size only for an int max_samples
    or from the out-of-bag rows; otherwise 0 and 1 stand for them. Nothing
    after a load draws the samples or the seeds again from them: the
    out-of-bag votes were saved, and the trees' random_state comes from the
    seed only for an int random_state.
    """
    if int.from_bytes(data[8:12], "little") >= _RECORDING_FORMAT_VERSION:
        return forest
    params = checked.params
    lone_tree = "n_estimators" not in params
    bootstrap = not lone_tree and bool(params["bootstrap"])
    random_state = params["random_state"]
    seed = int(random_state) if isinstance(random_state, numbers.Integral) else 0
    max_samples = params.get("max_samples")
    sample_size = 0
    if bootstrap:
        if isinstance(max_samples, numbers.Integral):
            sample_size = int(max_samples)
        elif checked.oob_decision_function is not None and checked.oob_decision_function.shape[0] > 0:
            sample_size = _get_n_samples_bootstrap(checked.oob_decision_function.shape[0], max_samples, None)
        else:
            sample_size = 1
    return forest.with_growth(criterion=CRITERIA[checked.criterion], bootstrap=bootstrap, max_samples=sample_size,
                              seed=seed, lone_tree=lone_tree)


class ModelPersistenceMixin(MixinBase):
    """``to_bytes``/``from_bytes`` and ``save``/``load`` in quelm's model format,
    and pickle, joblib and ``copy`` support going through the same format."""

    _forest: _core.Forest

    @classmethod
    def _state_from_params(cls, params: Dict[str, Any], n_features: int) -> Dict[str, Any]:
        """Fitted attributes that follow from the parameters and the feature
        count alone, and so are not saved but made again on load."""
        return {}

    # ------------------------------------------------------------ writing

    def _model_bytes(self, external: Optional[Dict[str, Any]]) -> bytes:
        if "_forest" not in self.__dict__:
            # Only an estimator without trees needs scikit-learn's check, which
            # raises NotFittedError; a fitted one skips its cost on every save.
            check_is_fitted(self)
        encoder = _Encoder(external)
        params = _written_params({name: getattr(self, name) for name in _param_names(type(self))})
        state = self.__dict__
        oob = state.get("oob_decision_function_")
        oob_score = state.get("oob_score_")
        names = state.get("feature_names_in_")
        regressor = isinstance(self, QuelmRegressor)
        header = {
            "estimator": type(self).__name__,
            "quelm_version": _quelm_version(),
            "params": {name: encoder.value(value, f"parameter {name}") for name, value in params.items()},
            "classes": None if regressor else _encode_classes(np.asarray(state["classes_"]), encoder),
            "n_features_in": int(state["n_features_in_"]),
            "n_outputs": None if "n_outputs_" not in state else int(state["n_outputs_"]),
            "feature_names_in": None if names is None else [str(name) for name in names],
            "oob_score": None if oob_score is None else encoder.value(oob_score, "oob_score_"),
            "oob_decision_function": None if oob is None else _encode_array(oob),
        }
        oob_prediction = state.get("oob_prediction_")
        if oob_prediction is not None:
            header["oob_prediction"] = _encode_array(oob_prediction)
        data = self._forest.to_bytes(json.dumps(header, allow_nan=True))
        # classes_ edited by hand, or two fits of one estimator racing, leave
        # a header that does not match the trees: refused now, not at load.
        _checked_header(type(self), header, self._forest, len(data), external)
        return data

    def to_bytes(self) -> bytes:
        """The fitted estimator in quelm's model format.

        The bytes hold the parameters, classes and trees; attributes added
        by hand are not stored. Raises ValueError when a parameter holds a
        value the format cannot store (a callable, say).
        """
        return self._model_bytes(None)

    def save(self, path: PathOrFile) -> None:
        """Writes ``to_bytes()`` to a file path or a binary file object."""
        data = self.to_bytes()
        if hasattr(path, "write"):
            path.write(data)
            return
        with open(path, "wb") as file:
            file.write(data)

    # ------------------------------------------------------------ reading

    @classmethod
    def _state_from_bytes(cls, data: Any, external: Optional[Dict[str, Any]]) -> Dict[str, Any]:
        """The instance dict of the estimator saved in `data`, checked entirely
        before anything is built."""
        if isinstance(data, str) or not isinstance(data, (bytes, bytearray, memoryview)):
            raise TypeError(f"model data must be bytes, not {type(data).__name__}")
        data = bytes(data)
        text, forest = _core.Forest.from_bytes(data)
        try:
            header = json.loads(text)
        except (ValueError, RecursionError) as error:
            raise ValueError(f"the model header is not valid JSON: {error}") from None
        checked = _checked_header(cls, header, forest, len(data), external)
        forest = _with_growth_record(forest, data, checked)

        # Everything checked; the estimator is made from its parameters as
        # its constructor would make it, then given its fitted state.
        state = dict(cls(**checked.params).__dict__)
        state["_forest"] = forest
        if checked.classes is not None:
            state["classes_"] = checked.classes
            state["n_classes_"] = forest.n_classes
        state["n_features_in_"] = checked.n_features
        state.update(cls._state_from_params(checked.params, checked.n_features))
        if checked.n_outputs is not None:
            state["n_outputs_"] = checked.n_outputs
        if checked.feature_names is not None:
            state["feature_names_in_"] = np.array(checked.feature_names, dtype=object)
        if checked.oob_score is not None:
            state["oob_score_"] = checked.oob_score
        if checked.oob_decision_function is not None:
            state["oob_decision_function_"] = checked.oob_decision_function
        if checked.oob_prediction is not None:
            state["oob_prediction_"] = checked.oob_prediction
        return state

    @classmethod
    def from_bytes(cls: Type[_Estimator], data: Union[bytes, bytearray, memoryview]) -> _Estimator:
        """The estimator saved by ``to_bytes``; ValueError naming the fault for
        any data that is not such a model of this class. Runs no code from the data."""
        estimator = cls.__new__(cls)
        estimator.__dict__.update(cls._state_from_bytes(data, None))
        return estimator

    @classmethod
    def load(cls: Type[_Estimator], path: PathOrFile) -> _Estimator:
        """The estimator saved by ``save`` at a file path or in a binary file object."""
        if hasattr(path, "read"):
            return cls.from_bytes(path.read())
        with open(path, "rb") as file:
            return cls.from_bytes(file.read())

    # ------------------------------------------------------------ pickle, joblib, copy

    def __getstate__(self) -> Dict[str, Any]:
        if "_forest" not in self.__dict__:
            return super().__getstate__()
        external: Dict[str, Any] = {}
        data = self._model_bytes(external)
        return {_STATE_MODEL: data, _STATE_EXTERNAL: external}

    def __setstate__(self, state: Dict[str, Any]) -> None:
        if isinstance(state, dict) and _STATE_MODEL in state:
            self.__dict__.update(type(self)._state_from_bytes(state[_STATE_MODEL], state.get(_STATE_EXTERNAL, {})))
            return
        super().__setstate__(state)


__all__: List[str] = ["ModelPersistenceMixin"]
