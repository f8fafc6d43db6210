"""What the tree and the forest share: parameters, input checks, fitted state."""
from __future__ import annotations

import math
import numbers
import warnings
from contextlib import contextmanager
from typing import Any, Dict, Iterator, List, Mapping, Optional, Tuple, cast

import numpy as np
import numpy.typing as npt
from scipy.sparse import csr_matrix  # type: ignore[import-untyped]
import sklearn  # type: ignore[import-untyped]
from sklearn.utils import check_random_state  # type: ignore[import-untyped]
from sklearn.utils.class_weight import compute_sample_weight  # type: ignore[import-untyped]
from sklearn.utils.multiclass import check_classification_targets  # type: ignore[import-untyped]
from sklearn.utils.fixes import parse_version  # type: ignore[import-untyped]
from sklearn.utils.validation import check_is_fitted, validate_data  # type: ignore[import-untyped]

from quelm_sklearn import _core
from quelm_sklearn._compat import Hidden, Interval, RealNotInt, StrOptions, _check_sample_weight
from quelm_sklearn._sklearn_api import BaseEstimator, ClassifierMixin, RegressorMixin

# The native core reads float64 and float32 rows straight from a C-ordered
# buffer; anything else is converted to float64 once, here.
X_DTYPES = [np.float64, np.float32]

# The core's criterion numbers: classification first, then regression.
CLASSIFICATION_CRITERIA = {"gini": 0, "entropy": 1, "log_loss": 1}
REGRESSION_CRITERIA = {"squared_error": 2, "friedman_mse": 3, "absolute_error": 4, "poisson": 5}
CRITERIA = {**CLASSIFICATION_CRITERIA, **REGRESSION_CRITERIA}

# No depth limit, as the core counts depth in a 32-bit int.
UNLIMITED_DEPTH = np.iinfo(np.int32).max

# scikit-learn 1.9 deprecates friedman_mse, which chooses the splits that
# squared_error chooses, and from then on grows squared_error trees for it
# with this warning; with an older scikit-learn it is a criterion of its own.
FRIEDMAN_MSE_DEPRECATED = parse_version(sklearn.__version__).release >= (1, 9)
FRIEDMAN_MSE_WARNING = (
    'Value `"friedman_mse"` for `criterion` is deprecated and will be removed in 1.11. It maps to '
    '`"squared_error"` as both were always equivalent. Use `criterion="squared_error"` to remove this warning.')

# The parameters every tree takes, less criterion, whose options differ
# between classification and regression.
TREE_PARAMETER_CONSTRAINTS: Dict[str, List[Any]] = {
    "max_depth": [Interval(numbers.Integral, 1, None, closed="left"), None],
    "min_samples_split": [
        Interval(numbers.Integral, 2, None, closed="left"),
        Interval(RealNotInt, 0.0, 1.0, closed="right"),
    ],
    "min_samples_leaf": [
        Interval(numbers.Integral, 1, None, closed="left"),
        Interval(RealNotInt, 0.0, 1.0, closed="neither"),
    ],
    "max_features": [
        Interval(numbers.Integral, 1, None, closed="left"),
        Interval(RealNotInt, 0.0, 1.0, closed="right"),
        StrOptions({"sqrt", "log2"}),
        None,
    ],
    "min_weight_fraction_leaf": [Interval(numbers.Real, 0.0, 0.5, closed="both")],
    "random_state": ["random_state"],
    "ccp_alpha": [Interval(numbers.Real, 0.0, None, closed="left")],
}
CLASSIFIER_CRITERION_CONSTRAINTS: Dict[str, List[Any]] = {"criterion": [StrOptions(set(CLASSIFICATION_CRITERIA))]}
# A deprecated friedman_mse is still taken, but left out of the options a
# refused criterion's message lists, as scikit-learn leaves it out.
REGRESSOR_CRITERION_CONSTRAINTS: Dict[str, List[Any]] = {"criterion": (
    [StrOptions(set(REGRESSION_CRITERIA) - {"friedman_mse"}), Hidden(StrOptions({"friedman_mse"}))]
    if FRIEDMAN_MSE_DEPRECATED else [StrOptions(set(REGRESSION_CRITERIA))])}


def resolve_max_features(max_features: Any, n_features: int) -> int:
    """The count of features to try at each split, as scikit-learn's tree
    resolves max_features into its max_features_ (an int above n_features stays)."""
    if max_features == "sqrt":
        return max(1, int(np.sqrt(n_features)))
    if max_features == "log2":
        return max(1, int(np.log2(n_features)))
    if max_features is None:
        return n_features
    if isinstance(max_features, numbers.Integral):
        return int(max_features)
    return max(1, int(max_features * n_features))


def resolve_growth(params: Mapping[str, Any], n_samples: int, n_features: int) -> Dict[str, int]:
    """The core's growth arguments for these estimator parameters and data shape.

    Fractions and names resolve to counts exactly as scikit-learn's trees
    resolve them, so a parameter means the same tree size in both libraries.
    """
    min_samples_leaf = params["min_samples_leaf"]
    if not isinstance(min_samples_leaf, numbers.Integral):
        min_samples_leaf = math.ceil(min_samples_leaf * n_samples)
    min_samples_split = params["min_samples_split"]
    if not isinstance(min_samples_split, numbers.Integral):
        min_samples_split = max(2, math.ceil(min_samples_split * n_samples))
    min_samples_split = max(int(min_samples_split), 2 * int(min_samples_leaf))

    # Asked for more features than there are, scikit-learn's search tries them all.
    max_features = min(resolve_max_features(params["max_features"], n_features), n_features)

    max_depth = params["max_depth"]
    return {
        "criterion": CRITERIA[params["criterion"]],
        "max_depth": UNLIMITED_DEPTH if max_depth is None else min(int(max_depth), UNLIMITED_DEPTH),
        "min_samples_split": min(min_samples_split, UNLIMITED_DEPTH),
        "min_samples_leaf": min(int(min_samples_leaf), UNLIMITED_DEPTH),
        "max_features": int(max_features),
    }


def pruned(forest: _core.Forest, ccp_alpha: float) -> _core.Forest:
    """The forest's trees pruned at ccp_alpha by minimal cost-complexity
    pruning; as in scikit-learn, an alpha of 0 leaves them as grown."""
    return forest.pruned(float(ccp_alpha)) if ccp_alpha > 0.0 else forest


def weight_arguments(sample_weight: Optional[npt.NDArray[Any]], min_weight_fraction_leaf: float,
                     balanced_subsample: bool = False) -> Dict[str, Any]:
    """The core's weight arguments, each only where it differs from its
    default: no weights, no weight limit and no per-sample balancing grow the
    trees an unweighted fit grows, so an unweighted fit passes none of them."""
    arguments: Dict[str, Any] = {}
    if sample_weight is not None:
        arguments["sample_weight"] = np.ascontiguousarray(sample_weight, dtype=np.float64)
    if min_weight_fraction_leaf != 0.0:
        arguments["min_weight_fraction_leaf"] = float(min_weight_fraction_leaf)
    if balanced_subsample:
        arguments["balanced_subsample"] = True
    return arguments


def checked_sample_weight(sample_weight: Any, X: npt.NDArray[Any], dtype: Any = None) -> Optional[npt.NDArray[Any]]:
    """sample_weight checked by scikit-learn (its messages for a wrong
    length, shape, NaN, infinity or all zeros), or None when not given."""
    if sample_weight is None:
        return None
    return cast("npt.NDArray[Any]", _check_sample_weight(sample_weight, X, dtype=dtype))


def times(weights: Optional[npt.NDArray[Any]], other: Optional[npt.NDArray[Any]]) -> Optional[npt.NDArray[Any]]:
    """The product of two optional per-row weights, None standing for all ones."""
    if weights is None:
        return other
    if other is None:
        return weights
    product: npt.NDArray[Any] = weights * other
    return product


def draw_seed(random_state: Any) -> int:
    """The core's 32-bit seed: an int is used as it is, so that random_state=42
    makes the draws of quelm's own classifiers (and their trees, where every
    feature is tried); a RandomState (or None, the global one) gives a seed
    drawn from it."""
    if isinstance(random_state, numbers.Integral):
        return int(random_state)
    return int(check_random_state(random_state).randint(0, 2**32, dtype=np.uint64))


@contextmanager
def refitting(estimator: BaseEstimator) -> Iterator[None]:
    """Clears what an earlier fit left, and puts it all back if this fit fails.

    A fit starts afresh (nothing resolved before carries over), and a fit that
    raises, KeyboardInterrupt included, leaves the estimator as it was.
    """
    before = dict(estimator.__dict__)
    for name in list(before):
        if name == "_forest" or name.startswith("_fitted") or (name.endswith("_") and not name.startswith("__")):
            del estimator.__dict__[name]
    try:
        yield
    except BaseException:
        estimator.__dict__.clear()
        estimator.__dict__.update(before)
        raise


class QuelmEstimator(BaseEstimator):
    """Fitted state, input checks and the tree walks common to every estimator.

    A fitted estimator holds its trees in ``_forest`` (the native model) and
    the plain attributes ``n_features_in_``, ``n_outputs_`` and, for
    DataFrame input, ``feature_names_in_``; everything else is derived from
    ``_forest`` when asked for.
    """

    _forest: _core.Forest
    n_features_in_: int
    n_outputs_: int
    random_state: Any

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        # A missing value goes to the right child at every split.
        tags.input_tags.allow_nan = True
        return tags

    def _seed_and_growth(self, n_samples: int, n_features: int) -> Tuple[int, Dict[str, int]]:
        params = self.get_params(deep=False)
        growth = resolve_growth(params, n_samples, n_features)
        if params["criterion"] == "friedman_mse" and FRIEDMAN_MSE_DEPRECATED:
            warnings.warn(FRIEDMAN_MSE_WARNING, FutureWarning)
            growth["criterion"] = REGRESSION_CRITERIA["squared_error"]
        return draw_seed(self.random_state), growth

    def _prediction_threads(self) -> int:
        return 1

    def _walk_threads(self) -> int:
        """Threads for apply and decision_path."""
        return self._prediction_threads()

    def _validate_X_predict(self, X: Any) -> npt.NDArray[Any]:
        check_is_fitted(self)
        # Infinity is refused by the native walk, with scikit-learn's message,
        # as it reads each block of rows: scikit-learn's own check is a pass of
        # its own over every value, a few percent of a large prediction.
        rows = validate_data(self, X, reset=False, dtype=X_DTYPES, order="C", ensure_all_finite=False)
        return cast("npt.NDArray[Any]", rows)

    def _decision_path(self, X: Any) -> Tuple[Any, npt.NDArray[np.int64]]:
        """The node indicator matrix of X's rows over every tree's nodes (CSR,
        as scikit-learn's decision_path gives it) and where each tree's
        columns start (n_trees + 1 offsets)."""
        X = self._validate_X_predict(X)
        row_starts, columns, tree_starts = self._forest.decision_path(X, self._walk_threads())
        ones = np.ones(columns.shape[0], dtype=np.intp)
        indicator = csr_matrix((ones, columns, row_starts), shape=(X.shape[0], int(tree_starts[-1])))
        return indicator, tree_starts


class QuelmClassifier(ClassifierMixin, QuelmEstimator):
    """What the classification tree and forest share: labels encoded as class
    indices, ``classes_`` and ``n_classes_``, and class probabilities."""

    classes_: npt.NDArray[Any]
    n_classes_: int

    def _validate_training_data(self, X: Any, y: Any) -> Tuple[npt.NDArray[Any], npt.NDArray[np.int32]]:
        """Checks X and y, sets the input attributes, and returns X as the core
        reads it with y encoded as int32 class indices 0..k-1."""
        X, y = validate_data(self, X, y, dtype=X_DTYPES, order="C", ensure_all_finite="allow-nan")
        check_classification_targets(y)
        classes, encoded = np.unique(y, return_inverse=True)
        self.classes_ = classes
        self.n_classes_ = int(classes.shape[0])
        self.n_outputs_ = 1
        return X, np.ascontiguousarray(encoded.reshape(-1), dtype=np.int32)

    def _expanded_class_weight(self, class_weight: Any, encoded: npt.NDArray[np.int32]) -> Optional[npt.NDArray[Any]]:
        """Each row's weight under class_weight (None for None), as scikit-learn's
        compute_sample_weight gives it for the labels y (classes_[encoded])."""
        if class_weight is None:
            return None
        return cast("npt.NDArray[Any]", compute_sample_weight(class_weight, self.classes_[encoded]))

    def predict_proba(self, X: Any) -> npt.NDArray[np.float64]:
        """Class probabilities of the rows of X: for each tree the class shares of
        the leaf a row reaches, averaged over the trees; columns follow classes_."""
        X = self._validate_X_predict(X)
        return self._forest.predict_proba(X, self._prediction_threads())

    def predict_log_proba(self, X: Any) -> npt.NDArray[np.float64]:
        """Natural logarithm of predict_proba (minus infinity for a probability of 0)."""
        with np.errstate(divide="ignore"):
            return np.log(self.predict_proba(X))

    def predict(self, X: Any) -> npt.NDArray[Any]:
        """The class of highest probability for each row; a tie goes to the class
        that comes first in classes_, so this is always the arg-max of predict_proba."""
        proba = self.predict_proba(X)
        predicted: npt.NDArray[Any] = self.classes_.take(np.argmax(proba, axis=1), axis=0)
        return predicted


class QuelmRegressor(RegressorMixin, QuelmEstimator):
    """What the regression tree and forest share: float64 targets and the
    mean of the leaf values a row reaches."""

    def _validate_training_data(self, X: Any, y: Any) -> Tuple[npt.NDArray[Any], npt.NDArray[np.float64]]:
        """Checks X and y, sets the input attributes, and returns X as the core
        reads it with y as contiguous float64 targets. A column vector y is
        taken with scikit-learn's DataConversionWarning; y of several columns
        is refused, as multi-output regression is not supported."""
        X, y = validate_data(self, X, y, dtype=X_DTYPES, order="C", ensure_all_finite="allow-nan", y_numeric=True)
        self.n_outputs_ = 1
        return X, np.ascontiguousarray(y, dtype=np.float64)

    def predict(self, X: Any) -> npt.NDArray[np.float64]:
        """The predicted value of each row: the mean over the trees of the value
        of the leaf it reaches (the weighted mean of the leaf's training
        targets, or their weighted median for absolute_error)."""
        X = self._validate_X_predict(X)
        values: npt.NDArray[np.float64] = self._forest.predict_proba(X, self._prediction_threads())
        return np.ascontiguousarray(values[:, 0])
