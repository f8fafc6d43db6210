"""Single classification and regression trees with scikit-learn's interface."""
from __future__ import annotations

from typing import Any, ClassVar, Dict, List, Optional, Tuple, TypeVar

import numpy as np
import numpy.typing as npt
import sklearn.base  # type: ignore[import-untyped]
import sklearn.tree  # type: ignore[import-untyped]
from scipy.sparse import csr_matrix  # type: ignore[import-untyped]
from sklearn.utils import Bunch, metadata_routing  # type: ignore[import-untyped]
from sklearn.utils.validation import check_is_fitted  # type: ignore[import-untyped]

from quelm_sklearn import _core
from quelm_sklearn._base import (
    CLASSIFIER_CRITERION_CONSTRAINTS,
    REGRESSOR_CRITERION_CONSTRAINTS,
    TREE_PARAMETER_CONSTRAINTS,
    QuelmClassifier,
    QuelmRegressor,
    checked_sample_weight,
    pruned,
    refitting,
    resolve_max_features,
    times,
    weight_arguments,
)
from quelm_sklearn._compat import StrOptions
from quelm_sklearn._persistence import ModelPersistenceMixin
from quelm_sklearn._sklearn_api import MixinBase, fit_context

# scikit-learn's markers in the node arrays of its trees.
TREE_LEAF = -1
TREE_UNDEFINED = -2

_Array = TypeVar("_Array", bound="npt.NDArray[Any]")


def _read_only(array: _Array) -> _Array:
    array.setflags(write=False)
    return array


def fitted_tree_arrays(estimator: Any, t: int) -> "TreeArrays":
    """Tree t of a fitted estimator's trees as TreeArrays, its impurities under
    the criterion the trees were grown with (which the native model keeps)."""
    forest = estimator._forest
    return TreeArrays(forest.tree_arrays(t), estimator.n_features_in_, forest.n_classes)


class TreeArrays:
    """One grown tree as node arrays, laid out as scikit-learn's ``tree_``.

    Node i's fields are the i-th entries; a leaf has children ``-1`` and
    feature and threshold ``-2``; ``n_node_samples[i]`` counts the training
    samples that reached node i, ``weighted_n_node_samples[i]`` sums their
    weights (the count again for a tree grown without sample weights), and
    ``value[i, 0]`` holds each class's share of that weight (a regression
    tree's node value: the weighted mean of the targets that reached it, or
    their weighted median for absolute_error), as a prediction ending at node
    i gives it. This is what ``export_text``,
    ``export_graphviz`` and ``plot_tree`` read. The arrays are a read-only copy:
    the model itself never changes through them.
    """

    n_outputs = 1

    def __init__(self, arrays: Dict[str, npt.NDArray[Any]], n_features: int, n_classes: int) -> None:
        feature = np.asarray(arrays["feature"], dtype=np.intp)
        leaf = feature < 0
        left = np.asarray(arrays["children_left"], dtype=np.intp).copy()
        right = np.asarray(arrays["children_right"], dtype=np.intp).copy()
        left[leaf] = TREE_LEAF
        right[leaf] = TREE_LEAF
        threshold = np.asarray(arrays["threshold"], dtype=np.float64).copy()
        threshold[leaf] = TREE_UNDEFINED

        self.node_count = int(len(feature))
        self.capacity = self.node_count
        self.n_features = int(n_features)
        self.n_classes = _read_only(np.array([n_classes], dtype=np.intp))
        self.max_n_classes = int(n_classes)
        self.children_left = _read_only(left)
        self.children_right = _read_only(right)
        self.feature = _read_only(np.where(leaf, TREE_UNDEFINED, feature))
        self.threshold = _read_only(threshold)
        self.impurity = _read_only(np.array(arrays["impurity"], dtype=np.float64))
        self.n_node_samples = _read_only(np.array(arrays["n_node_samples"], dtype=np.intp))
        # A bootstrap row drawn k times counts k times, as scikit-learn weighs it.
        self.weighted_n_node_samples = _read_only(np.array(arrays["weighted_n_node_samples"], dtype=np.float64))
        self.value = _read_only(
            np.array(arrays["value"], dtype=np.float64).reshape(self.node_count, 1, n_classes))
        # A missing value goes right at every split.
        self.missing_go_to_left = _read_only(np.zeros(self.node_count, dtype=np.uint8))
        self.n_leaves = int(np.count_nonzero(leaf))
        depths = self.compute_node_depths()
        self.max_depth = int(depths.max()) - 1

    def _walk(self, X: Any) -> Tuple[npt.NDArray[np.intp], List[Tuple[npt.NDArray[np.intp], npt.NDArray[np.intp]]]]:
        """Each row's leaf, and the (rows, nodes) of every step on the way:
        a row goes left where its value is at most the threshold, right
        otherwise (NaN included), as the trees were grown. All rows step
        together, one level per round, so the cost in Python is per level."""
        rows = np.asarray(X, dtype=np.float64)
        if rows.ndim != 2 or rows.shape[1] != self.n_features:
            raise ValueError(f"X must be a 2-D array of {self.n_features} features, not of shape {rows.shape}")
        node = np.zeros(rows.shape[0], dtype=np.intp)
        active = np.arange(rows.shape[0])
        steps = [(active, node.copy())]
        while active.size:
            at = node[active]
            inner = self.children_left[at] != TREE_LEAF
            active, at = active[inner], at[inner]
            goes_left = rows[active, self.feature[at]] <= self.threshold[at]
            node[active] = np.where(goes_left, self.children_left[at], self.children_right[at])
            steps.append((active, node[active]))
        return node, steps

    def apply(self, X: Any) -> npt.NDArray[np.intp]:
        """The id of the leaf each row of X reaches, as scikit-learn's
        ``Tree.apply`` gives it (any float X, converted to float64)."""
        return self._walk(X)[0]

    def predict(self, X: Any) -> npt.NDArray[np.float64]:
        """``value`` at the leaf each row reaches, of shape (n_rows, n_classes)
        (a regression tree's: (n_rows, 1)), as scikit-learn's ``Tree.predict``."""
        predicted: npt.NDArray[np.float64] = self.value[self.apply(X), 0, :]
        return predicted

    def decision_path(self, X: Any) -> Any:
        """The nodes each row passes through, as a CSR indicator matrix of
        shape (n_rows, node_count), as scikit-learn's ``Tree.decision_path``."""
        _, steps = self._walk(X)
        rows = np.concatenate([step[0] for step in steps])
        nodes = np.concatenate([step[1] for step in steps])
        n_rows = steps[0][0].shape[0]
        # Children come after their parent, so sorted ids are the path's order.
        indicator = csr_matrix((np.ones(rows.shape[0], dtype=np.intp), (rows, nodes)),
                               shape=(n_rows, self.node_count))
        indicator.sort_indices()
        return indicator

    def compute_node_depths(self) -> npt.NDArray[np.int64]:
        """The depth of every node, counting the root as 1 (as scikit-learn does)."""
        depths = np.zeros(self.node_count, dtype=np.int64)
        level = np.array([0], dtype=np.intp)
        depth = 1
        while level.size:
            depths[level] = depth
            inner = level[self.children_left[level] != TREE_LEAF]
            level = np.concatenate([self.children_left[inner], self.children_right[inner]])
            depth += 1
        return depths

    def compute_feature_importances(self, normalize: bool = True) -> npt.NDArray[np.float64]:
        """Mean decrease in impurity per feature: each split's weighted impurity
        minus its children's, summed per feature and divided by the root's weight."""
        inner = np.flatnonzero(self.children_left != TREE_LEAF)
        left = self.children_left[inner]
        right = self.children_right[inner]
        w, imp = self.weighted_n_node_samples, self.impurity
        decrease = w[inner] * imp[inner] - w[left] * imp[left] - w[right] * imp[right]
        summed = np.bincount(self.feature[inner], weights=decrease, minlength=self.n_features)
        # Negative sample weights can leave the root a weight of 0: the quotients
        # are then infinite or NaN, without a warning, as scikit-learn's are.
        with np.errstate(divide="ignore", invalid="ignore"):
            importances: npt.NDArray[np.float64] = summed.astype(np.float64) / w[0]
        if normalize:
            total = importances.sum()
            if total > 0.0:
                importances /= total
        return importances


class _TreeMixin(MixinBase):
    """What a single tree adds to its estimator: leaf ids, decision paths and
    the node arrays of its one tree."""

    _forest: _core.Forest

    @classmethod
    def _state_from_params(cls, params: Dict[str, Any], n_features: int) -> Dict[str, Any]:
        # max_features_ is max_features resolved for the data, as scikit-learn's
        # tree reports it (an int above the feature count stays as it is).
        return {"max_features_": resolve_max_features(params["max_features"], n_features)}

    # check_input is scikit-learn's switch for skipping the checks of X. Rows
    # are checked here either way: the native walk must never meet rows it
    # was not told the shape of. As in scikit-learn, it is no metadata for a
    # pipeline to route, so it adds no set_predict_request and the like.
    __metadata_request__predict = {"check_input": metadata_routing.UNUSED}

    def apply(self, X: Any, check_input: bool = True) -> npt.NDArray[np.int64]:
        """The id of the leaf each row reaches (an index into the tree_ arrays)."""
        X = self._validate_X_predict(X)  # type: ignore[attr-defined]
        return np.ascontiguousarray(self._forest.apply(X, 1)[:, 0])

    def decision_path(self, X: Any, check_input: bool = True) -> Any:
        """The nodes each row passes through: a sparse CSR matrix of shape
        (n_rows, tree_.node_count) whose row i holds a 1 for each node from the
        root down to the leaf apply(X)[i]."""
        return self._decision_path(X)[0]  # type: ignore[attr-defined]

    @property
    def tree_(self) -> TreeArrays:
        """The grown tree as scikit-learn's node arrays (see TreeArrays)."""
        check_is_fitted(self)
        cached = self.__dict__.get("_fitted_tree_arrays")
        if cached is None:
            cached = fitted_tree_arrays(self, 0)
            self.__dict__["_fitted_tree_arrays"] = cached
        return cached

    @property
    def feature_importances_(self) -> npt.NDArray[np.float64]:
        """Mean decrease in impurity per feature, normalised to sum to 1 (all
        zeros for a tree that is a single leaf)."""
        return self.tree_.compute_feature_importances()

    def cost_complexity_pruning_path(self, X: Any, y: Any, sample_weight: Any = None) -> Any:
        """The minimal cost-complexity pruning path of the tree these
        parameters grow on X and y (with ccp_alpha 0): a Bunch of
        ``ccp_alphas``, the effective alpha of each pruning step from 0, and
        ``impurities``, the total leaf impurity (weight share times
        impurity) after it, as scikit-learn's."""
        grown = sklearn.base.clone(self).set_params(ccp_alpha=0.0)
        grown.fit(X, y, sample_weight=sample_weight)
        ccp_alphas, impurities = grown._forest.pruning_path(0)
        return Bunch(ccp_alphas=ccp_alphas, impurities=impurities)

    def get_depth(self) -> int:
        """Depth of the tree: the longest path from the root to a leaf, in splits."""
        return self.tree_.max_depth

    def get_n_leaves(self) -> int:
        """Number of leaves of the tree."""
        return self.tree_.n_leaves


class DecisionTreeClassifier(_TreeMixin, ModelPersistenceMixin, QuelmClassifier):
    """A classification tree of exact best splits, grown by quelm's core.

    Parameters, defaults and fitted attributes are scikit-learn's, for the
    parameters listed below; see docs/sklearn.md for what is not supported.

    Parameters
    ----------
    criterion : {"gini", "entropy", "log_loss"}, default="gini"
        Impurity measure of a split; "log_loss" is the same as "entropy".
    max_depth : int or None, default=None
        Deepest level a node may have (the root is level 0); None: no limit.
    min_samples_split : int or float in (0, 1], default=2
        Fewest samples a node needs to be split; a float is a share of the rows,
        rounded up.
    min_samples_leaf : int or float in (0, 1), default=1
        Fewest samples on each side of a split; a float is a share of the rows,
        rounded up.
    min_weight_fraction_leaf : float in [0, 0.5], default=0.0
        Least share of the total sample weight (of the rows' count without
        weights) that each side of a split must hold.
    max_features : int, float, "sqrt", "log2" or None, default=None
        Features tried at each node, drawn anew at each node; None: all of them.
        As in scikit-learn, a node that none of them can split tries the others,
        in the drawn order, until one can.
    random_state : int, RandomState or None, default=None
        Seed of the feature draws. An int is used as the core's seed, so the
        tree is reproducible (and with 42, every feature tried, it is
        quelm.DecisionTreeClassifier's).
    class_weight : dict, list of dict, "balanced" or None, default=None
        Weights of the classes, multiplied into fit's sample_weight:
        ``{label: weight}``, or "balanced" for n_samples / (n_classes * count
        of the class); None: every class weighs 1.
    ccp_alpha : float >= 0, default=0.0
        Minimal cost-complexity pruning of the grown tree: every subtree
        whose effective alpha is at most ccp_alpha is made a leaf (see
        cost_complexity_pruning_path); 0: no pruning.

    Attributes
    ----------
    classes_, n_classes_, n_features_in_, feature_names_in_, n_outputs_,
    tree_ (TreeArrays), feature_importances_
    """

    _parameter_constraints: ClassVar[Dict[str, List[Any]]] = {
        **TREE_PARAMETER_CONSTRAINTS,
        **CLASSIFIER_CRITERION_CONSTRAINTS,
        "class_weight": [dict, list, StrOptions({"balanced"}), None],
    }

    def __init__(
        self,
        *,
        criterion: str = "gini",
        max_depth: Optional[int] = None,
        min_samples_split: Any = 2,
        min_samples_leaf: Any = 1,
        min_weight_fraction_leaf: float = 0.0,
        max_features: Any = None,
        random_state: Any = None,
        class_weight: Any = None,
        ccp_alpha: float = 0.0,
    ) -> None:
        self.criterion = criterion
        self.max_depth = max_depth
        self.min_samples_split = min_samples_split
        self.min_samples_leaf = min_samples_leaf
        self.min_weight_fraction_leaf = min_weight_fraction_leaf
        self.max_features = max_features
        self.random_state = random_state
        self.class_weight = class_weight
        self.ccp_alpha = ccp_alpha

    @fit_context(prefer_skip_nested_validation=True)
    def fit(self, X: Any, y: Any, sample_weight: Any = None) -> "DecisionTreeClassifier":
        """Grows a new tree on X and y (every row once, weighing
        sample_weight times the class weight) and returns self.

        Whole-number weights grow the tree that repeating each row that many
        times grows (and weight 0 the tree without the row). Negative weights
        are taken; a split that would leave a side with no positive weight,
        or a class with a negative weight, is not made.
        """
        with refitting(self):
            X, encoded = self._validate_training_data(X, y)
            # In scikit-learn's order: the class weights, then sample_weight.
            class_weights = self._expanded_class_weight(self.class_weight, encoded)
            seed, growth = self._seed_and_growth(X.shape[0], X.shape[1])
            weights = times(checked_sample_weight(sample_weight, X, dtype=np.float64), class_weights)
            arguments: Dict[str, Any] = {**growth, **weight_arguments(weights, self.min_weight_fraction_leaf)}
            self._forest = pruned(_core.grow_tree(X, encoded, self.n_classes_, seed=seed, **arguments), self.ccp_alpha)
            self.__dict__.update(self._state_from_params(self.get_params(deep=False), X.shape[1]))
        return self

    __metadata_request__predict_proba = {"check_input": metadata_routing.UNUSED}

    def predict(self, X: Any, check_input: bool = True) -> npt.NDArray[Any]:
        """The class of highest probability for each row; a tie goes to the class
        that comes first in classes_, so this is always the arg-max of predict_proba."""
        return super().predict(X)

    def predict_proba(self, X: Any, check_input: bool = True) -> npt.NDArray[np.float64]:
        """Class probabilities of the rows of X: the class shares of the leaf
        each row reaches; columns follow classes_."""
        return super().predict_proba(X)

class DecisionTreeRegressor(_TreeMixin, ModelPersistenceMixin, QuelmRegressor):
    """A regression tree of exact best splits, grown by quelm's core.

    Parameters, defaults and fitted attributes are scikit-learn's, for the
    parameters listed below; see docs/sklearn.md for what is not supported.

    Parameters
    ----------
    criterion : {"squared_error", "friedman_mse", "absolute_error", "poisson"}, default="squared_error"
        What a split reduces: the weighted variance of the targets (leaf
        value: their weighted mean), Friedman's improvement score (the same
        splits), the weighted mean absolute deviation from the weighted median
        (leaf value: that median), or the half Poisson deviance (targets must
        be non-negative with a positive sum).
    max_depth, min_samples_split, min_samples_leaf, min_weight_fraction_leaf, max_features, random_state, ccp_alpha :
        As for DecisionTreeClassifier.

    Attributes
    ----------
    n_features_in_, feature_names_in_, n_outputs_, max_features_,
    tree_ (TreeArrays), feature_importances_
    """

    _parameter_constraints: ClassVar[Dict[str, List[Any]]] = {
        **TREE_PARAMETER_CONSTRAINTS,
        **REGRESSOR_CRITERION_CONSTRAINTS,
    }

    def __init__(
        self,
        *,
        criterion: str = "squared_error",
        max_depth: Optional[int] = None,
        min_samples_split: Any = 2,
        min_samples_leaf: Any = 1,
        min_weight_fraction_leaf: float = 0.0,
        max_features: Any = None,
        random_state: Any = None,
        ccp_alpha: float = 0.0,
    ) -> None:
        self.criterion = criterion
        self.max_depth = max_depth
        self.min_samples_split = min_samples_split
        self.min_samples_leaf = min_samples_leaf
        self.min_weight_fraction_leaf = min_weight_fraction_leaf
        self.max_features = max_features
        self.random_state = random_state
        self.ccp_alpha = ccp_alpha

    @fit_context(prefer_skip_nested_validation=True)
    def fit(self, X: Any, y: Any, sample_weight: Any = None) -> "DecisionTreeRegressor":
        """Grows a new tree on X and y (every row once, weighing
        sample_weight) and returns self.

        Whole-number weights grow the tree that repeating each row that many
        times grows (and weight 0 the tree without the row). A split that
        would leave a side with no positive weight is not made.
        """
        with refitting(self):
            X, targets = self._validate_training_data(X, y)
            seed, growth = self._seed_and_growth(X.shape[0], X.shape[1])
            weights = checked_sample_weight(sample_weight, X, dtype=np.float64)
            arguments: Dict[str, Any] = {**growth, **weight_arguments(weights, self.min_weight_fraction_leaf)}
            self._forest = pruned(_core.grow_tree(X, targets, 1, seed=seed, **arguments), self.ccp_alpha)
            self.__dict__.update(self._state_from_params(self.get_params(deep=False), X.shape[1]))
        return self

    def predict(self, X: Any, check_input: bool = True) -> npt.NDArray[np.float64]:
        """The value of the leaf each row reaches: the weighted mean of its
        training targets (their weighted median for absolute_error)."""
        return super().predict(X)


# scikit-learn's export functions accept only its own tree classes, and
# export_text tells a classification tree from a regression tree by asking
# isinstance(..., sklearn.tree.DecisionTreeClassifier); registering makes them
# draw these trees. Nothing else in scikit-learn asks, and these classes are
# full estimators in their own right.
sklearn.tree.DecisionTreeClassifier.register(DecisionTreeClassifier)
sklearn.tree.DecisionTreeRegressor.register(DecisionTreeRegressor)
