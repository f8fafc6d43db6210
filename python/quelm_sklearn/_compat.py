"""Every private name of scikit-learn and joblib that quelm_sklearn uses.

Private names move or change between releases with no deprecation period, so
they are imported here and nowhere else: a new release that moves one is
adapted to in this one file, and the rest of the package imports them from it.
"""
from typing import Any, Dict, Optional

import joblib.parallel  # type: ignore[import-untyped]
from sklearn.base import _fit_context  # type: ignore[import-untyped]
from sklearn.ensemble._bootstrap import _get_n_samples_bootstrap  # type: ignore[import-untyped]
from sklearn.utils._param_validation import (  # type: ignore[import-untyped]
    Hidden,
    Interval,
    InvalidParameterError,
    RealNotInt,
    StrOptions,
    validate_parameter_constraints,
)
from sklearn.utils.validation import _check_sample_weight  # type: ignore[import-untyped]

# scikit-learn's names are kept as they are, so that a reader finds them in its sources.
__all__ = ["Hidden", "Interval", "InvalidParameterError", "RealNotInt", "StrOptions", "_check_sample_weight", "_fit_context",
           "_get_n_samples_bootstrap", "dask_backend_class", "joblib_parallel_config",
           "validate_parameter_constraints"]


def joblib_parallel_config() -> Optional[Dict[str, Any]]:
    """The configuration `joblib.parallel_config` set in this thread, or None.

    joblib keeps it per thread under a private name; there is no public way to
    tell a backend the caller chose from joblib's default.
    """
    config = getattr(joblib.parallel._backend, "config", None)
    return config if isinstance(config, dict) else None


def dask_backend_class() -> Optional[type]:
    """joblib's Dask backend class, or None without dask.distributed.

    Imported on first use: importing it loads dask.distributed, which a fit
    without a Dask cluster does not need.
    """
    try:
        from joblib._dask import DaskDistributedBackend  # type: ignore[import-untyped]
    except ImportError:
        return None
    return DaskDistributedBackend  # type: ignore[no-any-return]
