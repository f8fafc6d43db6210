"""scikit-learn's own conformance suite on both estimators, with no expected failures."""
import matplotlib

matplotlib.use("Agg")

from sklearn.utils.estimator_checks import parametrize_with_checks  # noqa: E402

from quelm_sklearn import DecisionTreeClassifier, RandomForestClassifier  # noqa: E402


# Ten trees keep the suite quick; the default parameters are checked too
# (every parameter's default must be constructible and kept by get_params).
@parametrize_with_checks([DecisionTreeClassifier(), RandomForestClassifier(n_estimators=10)])
def test_sklearn_compatible_estimator(estimator, check):
    check(estimator)
