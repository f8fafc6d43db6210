"""scikit-learn estimators grown by quelm's exact core.

``from quelm_sklearn import RandomForestClassifier`` replaces
``from sklearn.ensemble import RandomForestClassifier`` (and likewise
``RandomForestRegressor``, and ``DecisionTreeClassifier`` and
``DecisionTreeRegressor`` from ``sklearn.tree``): same names, parameters,
defaults and fitted attributes, for the parameters this package supports.
"""
try:
    import sklearn  # type: ignore[import-untyped]  # noqa: F401
except ImportError as error:  # pragma: no cover - exercised in a subprocess
    raise ImportError(
        "quelm_sklearn needs scikit-learn, which is not installed. "
        'Install it with quelm\'s "sklearn" extra; from a clone of the project: pip install ".[sklearn]"'
    ) from error

from quelm_sklearn._forest import RandomForestClassifier, RandomForestRegressor
from quelm_sklearn._tree import DecisionTreeClassifier, DecisionTreeRegressor, TreeArrays

__all__ = ["DecisionTreeClassifier", "DecisionTreeRegressor", "RandomForestClassifier", "RandomForestRegressor",
           "TreeArrays"]
