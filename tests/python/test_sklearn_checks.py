"""scikit-learn's own conformance suite on both estimators, with no expected failures."""
import os
import subprocess
import sys

import matplotlib

matplotlib.use("Agg")

from sklearn.utils.estimator_checks import parametrize_with_checks  # noqa: E402

from quelm_sklearn import DecisionTreeClassifier, RandomForestClassifier  # noqa: E402


def check_in_array_api_process(check, estimator):
    """scipy reads SCIPY_ARRAY_API once, when first imported, and the array API
    check skips itself without it; so it runs in a process that sets it."""
    code = (
        "from sklearn.utils.estimator_checks import check_array_api_input\n"
        "from quelm_sklearn import DecisionTreeClassifier, RandomForestClassifier\n"
        f"check_array_api_input(*{check.args!r}, {estimator!r}, **{check.keywords!r})\n"
        "print('checked')\n"
    )
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300,
                          env={**os.environ, "SCIPY_ARRAY_API": "1"})
    assert proc.returncode == 0 and proc.stdout == "checked\n", proc.stderr


# Ten trees keep the suite quick; the default parameters are checked too
# (every parameter's default must be constructible and kept by get_params).
@parametrize_with_checks([DecisionTreeClassifier(), RandomForestClassifier(n_estimators=10)])
def test_sklearn_compatible_estimator(estimator, check):
    if getattr(check, "func", None) is not None and check.func.__name__ == "check_array_api_input":
        check_in_array_api_process(check, estimator)
    else:
        check(estimator)
