"""The parts of scikit-learn the estimators derive from, as type checkers see them.

scikit-learn ships no type information, so to a type checker its base classes
would be Any: an estimator deriving from them would seem to have every
attribute (a misspelt method would pass unnoticed), and ``fit``, wrapped in
scikit-learn's untyped decorator, would lose its signature. At run time the
names below are scikit-learn's own objects; a type checker reads instead the
declarations of what the estimators inherit from them.
"""
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from typing import Any, Callable, Dict, List, TypeVar, Union

    _Estimator = TypeVar("_Estimator", bound="BaseEstimator")
    _Classifier = TypeVar("_Classifier", bound="ClassifierMixin")
    _Regressor = TypeVar("_Regressor", bound="RegressorMixin")
    _Method = TypeVar("_Method", bound=Callable[..., Any])

    class BaseEstimator:
        def get_params(self, deep: bool = True) -> Dict[str, Any]: ...
        def set_params(self: _Estimator, **params: Any) -> _Estimator: ...
        def get_metadata_routing(self) -> Any: ...
        @classmethod
        def _get_param_names(cls) -> List[str]: ...
        def __sklearn_tags__(self) -> Any: ...
        def __sklearn_clone__(self: _Estimator) -> _Estimator: ...
        def __repr__(self, N_CHAR_MAX: int = 700) -> str: ...
        def __getstate__(self) -> Dict[str, Any]: ...
        def __setstate__(self, state: Dict[str, Any]) -> None: ...
        # Made by scikit-learn's metadata routing for fit's sample_weight.
        def set_fit_request(self: _Estimator, *, sample_weight: Union[bool, None, str] = ...) -> _Estimator: ...

    class ClassifierMixin:
        def score(self, X: Any, y: Any, sample_weight: Any = None) -> float: ...
        # Made by scikit-learn's metadata routing for score's sample_weight.
        def set_score_request(self: _Classifier, *, sample_weight: Union[bool, None, str] = ...) -> _Classifier: ...

    class RegressorMixin:
        def score(self, X: Any, y: Any, sample_weight: Any = None) -> float: ...
        # Made by scikit-learn's metadata routing for score's sample_weight.
        def set_score_request(self: _Regressor, *, sample_weight: Union[bool, None, str] = ...) -> _Regressor: ...

    def fit_context(*, prefer_skip_nested_validation: bool) -> Callable[[_Method], _Method]: ...

    # What a mixin of the estimators derives from: to a type checker, the
    # estimator it is mixed into; at run time nothing.
    MixinBase = BaseEstimator
else:
    from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin

    from quelm_sklearn._compat import _fit_context as fit_context

    MixinBase = object

__all__ = ["BaseEstimator", "ClassifierMixin", "MixinBase", "RegressorMixin", "fit_context"]
