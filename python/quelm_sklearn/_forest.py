"""Random forests of classification and regression trees with scikit-learn's interface."""
from __future__ import annotations

import numbers
import warnings
from typing import Any, Callable, ClassVar, Dict, Generic, Iterator, List, Optional, Tuple, TypeVar, cast

import numpy as np
import numpy.typing as npt
from joblib import Parallel, effective_n_jobs  # type: ignore[import-untyped]
from sklearn.metrics import accuracy_score, r2_score  # type: ignore[import-untyped]
from sklearn.utils.class_weight import compute_class_weight  # type: ignore[import-untyped]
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
    times,
    weight_arguments,
)
from quelm_sklearn._compat import Interval, RealNotInt, StrOptions, _get_n_samples_bootstrap
from quelm_sklearn._distributed import grow_forest_distributed
from quelm_sklearn._persistence import ModelPersistenceMixin
from quelm_sklearn._sklearn_api import MixinBase, fit_context
from quelm_sklearn._tree import DecisionTreeClassifier, DecisionTreeRegressor, fitted_tree_arrays

_TREE_PARAMETERS = ("criterion", "max_depth", "min_samples_split", "min_samples_leaf", "min_weight_fraction_leaf",
                    "max_features", "ccp_alpha")


def n_threads(n_jobs: Optional[int]) -> int:
    """Threads for n_jobs as scikit-learn counts them: None is 1 (unless a joblib
    parallel_config says otherwise), -1 all cores, -2 all but one, ..."""
    return max(1, int(effective_n_jobs(n_jobs)))


def dispatch_threads(n_jobs: Optional[int]) -> int:
    """n_threads(n_jobs) for the methods scikit-learn's forest runs through a
    joblib.Parallel of n_jobs threads (fit, apply, decision_path), refusing what
    joblib refuses there with its ValueError: 0, and counts too large to dispatch.

    An empty call runs joblib's own checks and starts no thread.
    """
    Parallel(n_jobs=n_jobs, backend="threading")([])
    return n_threads(n_jobs)


def check_drawing_weights(weights: npt.NDArray[Any]) -> None:
    """Refuses weights that bootstrap draws cannot be proportional to, with the
    messages of numpy's draw in scikit-learn's forest: a zero sum makes every
    probability NaN there, and a negative weight a negative probability."""
    if weights.sum() == 0:
        raise ValueError("probabilities contain NaN")
    if bool((weights < 0).any()):
        raise ValueError("probabilities are not non-negative")


class _ProgressBar:
    """A tqdm bar of trees grown, advanced from the calling thread by the core."""

    def __init__(self, total: int) -> None:
        try:
            from tqdm.auto import tqdm  # type: ignore[import-untyped]
        except ImportError as error:  # pragma: no cover - tqdm comes with the extra
            raise ImportError(
                "verbose > 0 shows a progress bar through tqdm, which quelm's \"sklearn\" extra installs; "
                'from a clone of the project: pip install ".[sklearn]"'
            ) from error
        self._bar = tqdm(total=total, unit="tree", desc="Growing trees")

    def __call__(self, trees_done: int) -> None:
        self._bar.update(trees_done - self._bar.n)

    def close(self) -> None:
        self._bar.close()


# Parameters shared by both forests beyond the trees' own.
_FOREST_PARAMETER_CONSTRAINTS: Dict[str, List[Any]] = {
    **TREE_PARAMETER_CONSTRAINTS,
    "n_estimators": [Interval(numbers.Integral, 1, None, closed="left")],
    "bootstrap": ["boolean"],
    "oob_score": ["boolean", callable],
    "n_jobs": [numbers.Integral, None],
    "verbose": ["verbose"],
    "warm_start": ["boolean"],
    "max_samples": [
        None,
        Interval(RealNotInt, 0.0, None, closed="neither"),
        Interval(numbers.Integral, 1, None, closed="left"),
    ],
}

_OOB_MISSING_WARNING = ("Some inputs do not have OOB scores. This probably means too few trees were used "
                        "to compute any reliable OOB estimates.")


_Tree = TypeVar("_Tree", DecisionTreeClassifier, DecisionTreeRegressor)


class _ForestMixin(Generic[_Tree], MixinBase):
    """What both forests share: growing the trees (on native threads or on
    joblib workers), the out-of-bag votes, leaf ids, decision paths, the
    trees as estimators and the feature importances."""

    _forest: _core.Forest
    _tree_class: ClassVar[type]
    # The fitted attributes each tree of estimators_ takes from its forest.
    _tree_attributes: ClassVar[Tuple[str, ...]]
    n_features_in_: int
    n_estimators: int
    bootstrap: bool
    max_samples: Any
    oob_score: Any
    n_jobs: Optional[int]
    random_state: Any
    verbose: int
    warm_start: bool
    ccp_alpha: float

    def _earlier_forest(self) -> Optional[_core.Forest]:
        """The trees a warm start adds to: those of the last fit, if any."""
        return self.__dict__.get("_forest") if self.warm_start else None

    def _fit_forest(self, X: npt.NDArray[Any], y: npt.NDArray[Any], n_classes: int,
                    weights: Optional[npt.NDArray[Any]], balanced_subsample: bool = False,
                    earlier: Optional[_core.Forest] = None) -> int:
        """Grows the trees on the checked X and y (class indices or targets)
        with each row weighing `weights`, and returns the thread count the
        fit ran with, for the out-of-bag votes. Given the `earlier` forest of
        a warm start, it grows only the trees past its own, as the same
        growth's next trees: the forest is the one a single fit of all of
        them grows."""
        n_samples = X.shape[0]
        if not self.bootstrap and self.max_samples is not None:
            raise ValueError(
                "`max_sample` cannot be set if `bootstrap=False`. "
                "Either switch to `bootstrap=True` or set `max_sample=None`."
            )
        max_samples = (_get_n_samples_bootstrap(n_samples, self.max_samples, weights) if self.bootstrap
                       else n_samples)
        if not self.bootstrap and self.oob_score:
            raise ValueError("Out of bag estimation only available if bootstrap=True")
        if self.bootstrap and weights is not None:
            check_drawing_weights(weights)
        seed, growth = self._seed_and_growth(n_samples, X.shape[1])  # type: ignore[attr-defined]
        threads = dispatch_threads(self.n_jobs)
        weighting = weight_arguments(weights, self.min_weight_fraction_leaf,  # type: ignore[attr-defined]
                                     balanced_subsample)
        if earlier is None:
            self._forest = pruned(self._grow(X, y, n_classes, growth, weighting, max_samples, seed, threads, 0),
                                  self.ccp_alpha)
            return threads
        n_grown = earlier.n_trees
        if self.n_estimators < n_grown:
            raise ValueError(f"n_estimators={self.n_estimators} must be larger or equal to "
                             f"len(estimators_)={n_grown} when warm_start==True")
        if self.n_estimators == n_grown:
            warnings.warn("Warm-start fitting without increasing n_estimators does not fit new trees.", UserWarning)
            self._forest = earlier
            return threads
        # The new trees are the same growth's next ones, of its own seed (a
        # random_state other than an int drew it once, for the first fit).
        added = pruned(self._grow(X, y, n_classes, growth, weighting, max_samples, earlier.seed, threads, n_grown),
                       self.ccp_alpha)
        self._forest = _core.Forest.concat([earlier, added])
        return threads

    def _grow(self, X: npt.NDArray[Any], y: npt.NDArray[Any], n_classes: int, growth: Dict[str, int],
              weighting: Dict[str, Any], max_samples: int, seed: int, threads: int,
              tree_begin: int) -> _core.Forest:
        """Trees [tree_begin, n_estimators) of the forest of these arguments."""
        progress = _ProgressBar(self.n_estimators - tree_begin) if self.verbose > 0 else None
        forest_args: Dict[str, Any] = dict(n_estimators=self.n_estimators, bootstrap=bool(self.bootstrap),
                                           max_samples=max_samples, seed=seed, progress=progress,
                                           tree_begin=tree_begin, **growth, **weighting)
        try:
            # A process or cluster backend chosen with joblib.parallel_config takes the
            # trees in shards; otherwise they grow here, on native threads.
            forest = grow_forest_distributed(X, y, n_classes, n_jobs=self.n_jobs, **forest_args)
            if forest is None:
                forest = _core.grow_forest(X, y, n_classes, n_threads=threads, **forest_args)
            return forest
        finally:
            if progress is not None:
                progress.close()

    def _oob_votes(self, X: npt.NDArray[Any], sample_weight: Optional[npt.NDArray[np.float64]],
                   threads: int) -> npt.NDArray[np.float64]:
        """Per row, the mean over the trees whose sample left it out of the
        leaf fractions (a regression tree's leaf value) it reaches; zeros,
        with scikit-learn's warning, for rows that every sample drew."""
        # The forest redraws its samples from the seed and sample size it
        # keeps, and from the weights they were drawn with.
        drawn_with = {} if sample_weight is None else {"sample_weight": sample_weight}
        votes, n_oob = _core.oob_decision(self._forest, X, threads, **drawn_with)
        if (n_oob == 0).any():
            warnings.warn(_OOB_MISSING_WARNING, UserWarning)
        return votes

    def _prediction_threads(self) -> int:
        # scikit-learn caps predict_proba's jobs at the number of trees, so
        # joblib never sees a count it would refuse there.
        return n_threads(self.n_jobs)

    def _walk_threads(self) -> int:
        return dispatch_threads(self.n_jobs)

    def apply(self, X: Any) -> npt.NDArray[np.int64]:
        """The leaf each row reaches in each tree: shape (n_rows, n_estimators)."""
        X = self._validate_X_predict(X)  # type: ignore[attr-defined]
        return self._forest.apply(X, self._walk_threads())

    def decision_path(self, X: Any) -> Tuple[Any, npt.NDArray[np.int64]]:
        """The nodes each row passes through in every tree: a sparse CSR
        indicator matrix with a column per node of every tree, and n_nodes_ptr
        (n_estimators + 1 offsets): the columns n_nodes_ptr[t] to
        n_nodes_ptr[t + 1] are tree t's nodes, estimators_[t].tree_'s ids."""
        return self._decision_path(X)  # type: ignore[attr-defined,no-any-return]

    def __len__(self) -> int:
        """The number of trees, as for scikit-learn's ensembles."""
        return len(self.estimators_)

    def __getitem__(self, index: int) -> _Tree:
        """Tree `index` of estimators_."""
        return self.estimators_[index]

    def __iter__(self) -> Iterator[_Tree]:
        """The trees of estimators_, in order."""
        return iter(self.estimators_)

    @property
    def estimator_(self) -> _Tree:
        """The template of the trees, as scikit-learn's forest reports it: an
        unfitted tree with its default parameters (each tree in estimators_
        takes the forest's tree parameters)."""
        check_is_fitted(self)
        return cast(_Tree, self._tree_class())

    @property
    def estimators_(self) -> List[_Tree]:
        """The trees as fitted tree estimators (made on first access).

        Each has the forest's fitted attributes (a classifier's classes_),
        and its random_state is the seed its feature draws came from when the
        forest's random_state is an int.
        """
        check_is_fitted(self)
        cached = self.__dict__.get("_fitted_estimators")
        if cached is None:
            cached = [self._tree(t) for t in range(self._forest.n_trees)]
            self.__dict__["_fitted_estimators"] = cached
        return list(cached)

    def _tree(self, t: int) -> _Tree:
        params = {name: getattr(self, name) for name in _TREE_PARAMETERS}
        if isinstance(self.random_state, numbers.Integral):
            params["random_state"] = self._forest.tree_seed(t)
        tree = self._tree_class(**params)
        tree._forest = self._forest.subset(t, t + 1)
        for name in self._tree_attributes + ("n_features_in_", "n_outputs_", "feature_names_in_"):
            if name in self.__dict__:
                setattr(tree, name, self.__dict__[name])
        tree.__dict__.update(tree._state_from_params(params, self.n_features_in_))
        return cast(_Tree, tree)

    @property
    def feature_importances_(self) -> npt.NDArray[np.float64]:
        """Mean decrease in impurity per feature: the mean over the trees that
        split at least once of each tree's normalised importances, normalised
        to sum to 1 (all zeros if no tree splits)."""
        check_is_fitted(self)
        # Summed tree by tree, so that the memory taken is a few arrays of the
        # feature count, whatever the tree count: the order in which numpy's
        # mean over axis 0 adds rows of more than one column. (A single
        # column it sums pairwise, but there every split tree normalises to
        # 1.0 or 0.0 and the result to 1.0 either way.)
        summed: Optional[npt.NDArray[np.float64]] = None
        n_split = 0
        for t in range(self._forest.n_trees):
            arrays = fitted_tree_arrays(self, t)
            if arrays.node_count > 1:
                tree_importances = arrays.compute_feature_importances()
                n_split += 1
                if summed is None:
                    summed = tree_importances
                else:
                    summed += tree_importances
        if summed is None:
            return np.zeros(self.n_features_in_, dtype=np.float64)
        importances: npt.NDArray[np.float64] = summed / n_split
        total: np.float64 = importances.sum()
        return importances / total


class RandomForestClassifier(_ForestMixin[DecisionTreeClassifier], ModelPersistenceMixin, QuelmClassifier):
    """A random forest of exact classification trees, grown in parallel by quelm's core.

    Parameters, defaults and fitted attributes are scikit-learn's, for the
    parameters listed below; see docs/sklearn.md for what is not supported.

    Parameters
    ----------
    n_estimators : int, default=100
        Number of trees.
    criterion, max_depth, min_samples_split, min_samples_leaf, min_weight_fraction_leaf, ccp_alpha :
        As for DecisionTreeClassifier, applied to every tree (a bootstrap
        tree's total weight is that of its sample).
    max_features : int, float, "sqrt", "log2" or None, default="sqrt"
        Features tried at each node of each tree; as in scikit-learn, a node
        that none of them can split tries the others until one can.
    bootstrap : bool, default=True
        Grow each tree on a bootstrap sample (drawn with replacement) instead of
        every row once.
    oob_score : bool or callable, default=False
        Score the forest on the rows each tree's sample left out (accuracy, or
        ``oob_score(y_true, y_pred)`` if callable); needs bootstrap=True.
    n_jobs : int or None, default=None
        Threads for fit (trees in parallel) and prediction (blocks of rows in
        parallel); None: 1, -1: all cores. Results are identical for every value.
    random_state : int, RandomState or None, default=None
        Seed of the bootstrap samples and feature draws. With an int the forest
        is reproducible (and with 42, every feature tried, it is
        quelm.RandomForestClassifier's).
    verbose : int, default=0
        Above 0, a progress bar of the trees grown.
    warm_start : bool, default=False
        A fit with more trees than the last keeps its trees and adds the
        growth's next ones: the forest of one fit of them all.
    max_samples : int, float or None, default=None
        Rows drawn into each bootstrap sample: None all, an int that many, a
        float that share of the rows (with weights, that share of their sum).
    class_weight : dict, list of dict, "balanced", "balanced_subsample" or None, default=None
        Weights of the classes, multiplied into fit's sample_weight;
        "balanced_subsample" balances each tree's bootstrap sample on its own.

    Attributes
    ----------
    classes_, n_classes_, n_features_in_, feature_names_in_, n_outputs_,
    estimators_ (list of DecisionTreeClassifier), feature_importances_,
    oob_score_, oob_decision_function_ (with oob_score)
    """

    _parameter_constraints: ClassVar[Dict[str, List[Any]]] = {
        **_FOREST_PARAMETER_CONSTRAINTS,
        **CLASSIFIER_CRITERION_CONSTRAINTS,
        "class_weight": [StrOptions({"balanced_subsample", "balanced"}), dict, list, None],
    }
    _tree_class = DecisionTreeClassifier
    _tree_attributes = ("classes_", "n_classes_")

    def __init__(
        self,
        n_estimators: int = 100,
        *,
        criterion: str = "gini",
        max_depth: Optional[int] = None,
        min_samples_split: Any = 2,
        min_samples_leaf: Any = 1,
        min_weight_fraction_leaf: float = 0.0,
        max_features: Any = "sqrt",
        bootstrap: bool = True,
        oob_score: Any = False,
        n_jobs: Optional[int] = None,
        random_state: Any = None,
        verbose: int = 0,
        warm_start: bool = False,
        class_weight: Any = None,
        ccp_alpha: float = 0.0,
        max_samples: Any = None,
    ) -> None:
        self.n_estimators = n_estimators
        self.criterion = criterion
        self.max_depth = max_depth
        self.min_samples_split = min_samples_split
        self.min_samples_leaf = min_samples_leaf
        self.min_weight_fraction_leaf = min_weight_fraction_leaf
        self.max_features = max_features
        self.bootstrap = bootstrap
        self.oob_score = oob_score
        self.n_jobs = n_jobs
        self.random_state = random_state
        self.verbose = verbose
        self.warm_start = warm_start
        self.ccp_alpha = ccp_alpha
        self.class_weight = class_weight
        self.max_samples = max_samples

    @fit_context(prefer_skip_nested_validation=True)
    def fit(self, X: Any, y: Any, sample_weight: Any = None) -> "RandomForestClassifier":
        """Grows a new forest on X and y and returns self.

        With bootstrap, each tree's sample is drawn with probabilities
        proportional to sample_weight times the class weight, and the tree
        weighs each drawn row by the times it was drawn; without, every tree
        grows on every row with those weights. Whole-number weights then grow
        the forest of the rows repeated that many times (with bootstrap, for
        an int or float max_samples, which sets the same sample size for
        both). A bootstrap forest refuses negative weights.

        The trees grow on native threads with the interpreter lock released;
        Ctrl-C stops them and leaves the estimator as it was before the call.
        """
        earlier = self._earlier_forest()
        earlier_classes = self.classes_ if earlier is not None else None
        with refitting(self):
            X, encoded = self._validate_training_data(X, y)
            if earlier_classes is not None and not np.array_equal(earlier_classes, self.classes_):
                raise ValueError("warm_start adds trees of the classes of the earlier fit, but y has other classes")
            # In scikit-learn's order: sample_weight, then the class weights.
            sample_weight = checked_sample_weight(sample_weight, X)
            weights = times(sample_weight, self._forest_class_weights(encoded, sample_weight))
            balanced_subsample = bool(self.bootstrap) and self.class_weight == "balanced_subsample"
            threads = self._fit_forest(X, encoded, self.n_classes_, weights, balanced_subsample, earlier)
            if self.oob_score:
                drawn_with = None if weights is None else np.ascontiguousarray(weights, dtype=np.float64)
                self.oob_decision_function_ = self._oob_votes(X, drawn_with, threads)
                scorer: Callable[[npt.NDArray[Any], npt.NDArray[Any]], float] = (
                    self.oob_score if callable(self.oob_score) else accuracy_score)
                self.oob_score_ = scorer(encoded, np.argmax(self.oob_decision_function_, axis=1))
        return self

    @property
    def estimators_(self) -> List[DecisionTreeClassifier]:
        """The trees as fitted DecisionTreeClassifier objects (made on first
        access), each with the forest's classes_; each tree's random_state is
        the seed its feature draws came from when the forest's random_state
        is an int."""
        return super().estimators_

    def _forest_class_weights(self, encoded: npt.NDArray[np.int32],
                              sample_weight: Optional[npt.NDArray[Any]]) -> Optional[npt.NDArray[Any]]:
        """Each row's class weight, as scikit-learn's forest sets it: "balanced"
        from the weighted class totals, and "balanced_subsample" without
        bootstrap the same; with bootstrap, "balanced_subsample" leaves the
        balancing to each tree's sample (None here)."""
        class_weight = self.class_weight
        if class_weight is None or isinstance(class_weight, (dict, list)):
            return self._expanded_class_weight(class_weight, encoded)
        if class_weight == "balanced_subsample" and self.bootstrap:
            return None
        balanced = compute_class_weight("balanced", classes=self.classes_, y=self.classes_[encoded],
                                        sample_weight=sample_weight)
        return self._expanded_class_weight(dict(zip(self.classes_, balanced)), encoded)


class RandomForestRegressor(_ForestMixin[DecisionTreeRegressor], ModelPersistenceMixin, QuelmRegressor):
    """A random forest of exact regression trees, grown in parallel by quelm's core.

    Parameters, defaults and fitted attributes are scikit-learn's, for the
    parameters listed below; see docs/sklearn.md for what is not supported.

    Parameters
    ----------
    n_estimators : int, default=100
        Number of trees.
    criterion : {"squared_error", "friedman_mse", "absolute_error", "poisson"}, default="squared_error"
        As for DecisionTreeRegressor.
    max_depth, min_samples_split, min_samples_leaf, min_weight_fraction_leaf, ccp_alpha :
        As for DecisionTreeRegressor, applied to every tree (a bootstrap
        tree's total weight is that of its sample).
    max_features : int, float, "sqrt", "log2" or None, default=1.0
        Features tried at each node of each tree (1.0: all of them); as in
        scikit-learn, a node that none of them can split tries the others
        until one can.
    bootstrap, n_jobs, random_state, verbose, warm_start, max_samples :
        As for RandomForestClassifier.
    oob_score : bool or callable, default=False
        Score the forest on the rows each tree's sample left out (R², or
        ``oob_score(y_true, y_pred)`` if callable); needs bootstrap=True.

    Attributes
    ----------
    n_features_in_, feature_names_in_, n_outputs_, estimators_ (list of
    DecisionTreeRegressor), feature_importances_, oob_score_,
    oob_prediction_ (with oob_score)
    """

    _parameter_constraints: ClassVar[Dict[str, List[Any]]] = {
        **_FOREST_PARAMETER_CONSTRAINTS,
        **REGRESSOR_CRITERION_CONSTRAINTS,
    }
    _tree_class = DecisionTreeRegressor
    _tree_attributes = ()

    def __init__(
        self,
        n_estimators: int = 100,
        *,
        criterion: str = "squared_error",
        max_depth: Optional[int] = None,
        min_samples_split: Any = 2,
        min_samples_leaf: Any = 1,
        min_weight_fraction_leaf: float = 0.0,
        max_features: Any = 1.0,
        bootstrap: bool = True,
        oob_score: Any = False,
        n_jobs: Optional[int] = None,
        random_state: Any = None,
        verbose: int = 0,
        warm_start: bool = False,
        ccp_alpha: float = 0.0,
        max_samples: Any = None,
    ) -> None:
        self.n_estimators = n_estimators
        self.criterion = criterion
        self.max_depth = max_depth
        self.min_samples_split = min_samples_split
        self.min_samples_leaf = min_samples_leaf
        self.min_weight_fraction_leaf = min_weight_fraction_leaf
        self.max_features = max_features
        self.bootstrap = bootstrap
        self.oob_score = oob_score
        self.n_jobs = n_jobs
        self.random_state = random_state
        self.verbose = verbose
        self.warm_start = warm_start
        self.ccp_alpha = ccp_alpha
        self.max_samples = max_samples

    @fit_context(prefer_skip_nested_validation=True)
    def fit(self, X: Any, y: Any, sample_weight: Any = None) -> "RandomForestRegressor":
        """Grows a new forest on X and y and returns self.

        With bootstrap, each tree's sample is drawn with probabilities
        proportional to sample_weight, and the tree weighs each drawn row by
        the times it was drawn; without, every tree grows on every row with
        those weights. Whole-number weights then grow the forest of the rows
        repeated that many times (with bootstrap, for an int or float
        max_samples). A bootstrap forest refuses negative weights.

        The trees grow on native threads with the interpreter lock released;
        Ctrl-C stops them and leaves the estimator as it was before the call.
        """
        earlier = self._earlier_forest()
        with refitting(self):
            X, targets = self._validate_training_data(X, y)
            weights = checked_sample_weight(sample_weight, X, dtype=np.float64)
            threads = self._fit_forest(X, targets, 1, weights, earlier=earlier)
            if self.oob_score:
                self.oob_prediction_ = np.ascontiguousarray(self._oob_votes(X, weights, threads)[:, 0])
                scorer: Callable[[npt.NDArray[Any], npt.NDArray[Any]], float] = (
                    self.oob_score if callable(self.oob_score) else r2_score)
                self.oob_score_ = scorer(targets, self.oob_prediction_)
        return self
