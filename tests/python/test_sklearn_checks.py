"""scikit-learn's own conformance suite on every estimator, sample-weight checks
included, with no expected failures but the one scikit-learn lists for its own
bootstrap forests (a forest without bootstrap passes it)."""
import os
import subprocess
import sys

import matplotlib

matplotlib.use("Agg")

from sklearn.utils.estimator_checks import parametrize_with_checks  # noqa: E402

from quelm_sklearn import (  # noqa: E402
    DecisionTreeClassifier,
    DecisionTreeRegressor,
    RandomForestClassifier,
    RandomForestRegressor,
)


def check_in_array_api_process(check, estimator):
    """scipy reads SCIPY_ARRAY_API once, when first imported, and the array API
    check skips itself without it; so it runs in a process that sets it."""
    code = (
        "from sklearn.utils.estimator_checks import check_array_api_input\n"
        "from quelm_sklearn import DecisionTreeClassifier, DecisionTreeRegressor, RandomForestClassifier, "
        "RandomForestRegressor\n"
        f"check_array_api_input(*{check.args!r}, {estimator!r}, **{check.keywords!r})\n"
        "print('checked')\n"
    )
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300,
                          env={**os.environ, "SCIPY_ARRAY_API": "1"})
    assert proc.returncode == 0 and proc.stdout == "checked\n", proc.stderr


def expected_failed_checks(estimator):
    """A bootstrap forest of weighted rows is the forest of the rows repeated
    when both are in the same order and draw samples of the same size
    (test_whole_number_weights_grow_the_trees_of_repeated_rows). The check
    shuffles the weighted rows, and a draw picks rows by their place in the
    data; with max_samples=None the sizes differ too (as many draws as rows)."""
    if isinstance(estimator, (RandomForestClassifier, RandomForestRegressor)) and estimator.bootstrap:
        return {"check_sample_weight_equivalence_on_dense_data":
                "the check shuffles the weighted rows, and a bootstrap draw follows the rows' order"}
    return {}


# Ten trees keep the suite quick; the default parameters are checked too
# (every parameter's default must be constructible and kept by get_params).
@parametrize_with_checks([DecisionTreeClassifier(), RandomForestClassifier(n_estimators=10),
                          RandomForestClassifier(n_estimators=10, max_samples=1.0),
                          RandomForestClassifier(n_estimators=10, bootstrap=False, max_features=2),
                          DecisionTreeRegressor(), RandomForestRegressor(n_estimators=10),
                          RandomForestRegressor(n_estimators=10, bootstrap=False, max_features=0.5)],
                         expected_failed_checks=expected_failed_checks)
def test_sklearn_compatible_estimator(estimator, check):
    if getattr(check, "func", None) is not None and check.func.__name__ == "check_array_api_input":
        check_in_array_api_process(check, estimator)
    else:
        check(estimator)
