"""RandomForestClassifier from Python: construction, training, prediction and failures."""
import random
import re

import numpy as np
import pytest

from quelm import DecisionTreeClassifier, ImpurityMeasure, MaxFeaturesMethod, RandomForestClassifier

from conftest import X4, Y4, accuracy, iris_split, load_iris, outcome_of, probe_rows, run_ok

FOREST_NOT_BUILT = "Random forest must be built with BuildForest method before predictions can be made."
NO_ESTIMATORS = "Number of estimators n_estimators must be greater than 0."
NO_THREADS = "Number of threads n_threads must be greater than 0."


def forest(X, y, n_estimators=10, **params):
    f = RandomForestClassifier(n_estimators, **params)
    f.build_forest(X, y)
    return f


@pytest.fixture(scope="module")
def iris_probe():
    """The iris rows and seeded random rows around them: predictions on these tell forests apart."""
    X, _ = load_iris()
    return X + probe_rows(X, 400, seed=11)


def test_constructor_parameters_and_defaults():
    signature = RandomForestClassifier.__init__.__doc__.splitlines()[0]
    assert re.findall(r"(\w+): [^=,]+ = ([^,)]+)", signature) == [
        ("n_estimators", "100"),
        ("impurity_measure", "ImpurityMeasure.gini"),
        ("max_depth", "2147483647"),
        ("min_samples_split", "2"),
        ("min_samples_leaf", "1"),
        ("max_features", "-1"),
        ("max_features_method", "MaxFeaturesMethod.sqrt_method"),
        ("min_impurity_split", "0.0"),
        ("n_threads", "1"),
        ("max_samples", "-1"),
    ]


def test_defaults_equal_the_explicit_values(iris_probe):
    X, y, _, _ = iris_split(seed=2)
    default = RandomForestClassifier()
    default.build_forest(X, y)
    explicit = RandomForestClassifier(100, ImpurityMeasure.gini, 2147483647, 2, 1, -1, MaxFeaturesMethod.sqrt_method,
                                      0.0, 1, -1)
    explicit.build_forest(X, y)
    assert default.predict_classes(iris_probe) == explicit.predict_classes(iris_probe)


def test_position_and_keyword_mix(iris_probe):
    X, y, _, _ = iris_split(seed=2)
    mixed = forest(X, y, 10, n_threads=2, max_depth=2)
    keywords = RandomForestClassifier(max_depth=2, n_estimators=10, n_threads=2)
    keywords.build_forest(X, y)
    assert mixed.predict_classes(iris_probe) == keywords.predict_classes(iris_probe)
    assert mixed.predict_classes(iris_probe) != forest(X, y, 10).predict_classes(iris_probe)


@pytest.mark.parametrize("kwargs", [{"n_estimators": 0}, {"n_estimators": -3}, {"n_estimators": -2**31}],
                         ids=repr)
def test_no_estimators_raises_index_error(kwargs):
    with pytest.raises(IndexError) as info:
        RandomForestClassifier(**kwargs)
    assert type(info.value) is IndexError
    assert str(info.value) == NO_ESTIMATORS


REFUSED_ARGUMENTS = [
    ((0,), {"max_depth": 2.5}),
    ((0,), {"impurity_measure": 1}),
    ((-1,), {"n_threads": None}),
    ((), {"n_estimators": 2**31}),
    ((), {"n_estimators": 10.0}),
    ((), {"n_estimators": None}),
    ((), {"max_samples": 2**31}),
    ((), {"n_threads": 1.5}),
    ((), {"impurity_measure": None}),
    ((), {"max_features_method": ImpurityMeasure.gini}),
    ((), {"min_impurity_split": "0"}),
    ((), {"n_trees": 10}),
    ((1, ImpurityMeasure.gini, 2, 2, 1, -1, MaxFeaturesMethod.sqrt_method, 0.0, 1, -1, 0), {}),
]


@pytest.mark.parametrize("args, kwargs", REFUSED_ARGUMENTS, ids=lambda v: repr(v)[:50])
def test_conversion_fails_with_type_error_before_the_estimator_check(args, kwargs):
    with pytest.raises(TypeError, match=r"^__init__\(\): incompatible constructor arguments"):
        RandomForestClassifier(*args, **kwargs)


@pytest.mark.parametrize("kwargs", [{"n_estimators": 1}, {"min_impurity_split": 1}, {"n_threads": 0},
                                    {"n_threads": -1}, {"max_samples": 0}, {"max_samples": -2**31},
                                    {"max_depth": -5}, {"impurity_measure": ImpurityMeasure(9)},
                                    {"n_estimators": np.int64(3)}], ids=repr)
def test_constructor_accepts_values_checked_only_by_training(kwargs):
    assert isinstance(RandomForestClassifier(**kwargs), RandomForestClassifier)


@pytest.mark.parametrize("name", ["n_estimators", "n_threads", "max_samples", "max_depth", "impurity_measure",
                                  "trees", "is_built", "n_labels", "samples", "labels"])
def test_no_attributes_for_parameters_or_trees(name):
    f = forest(X4, Y4, 2)
    with pytest.raises(AttributeError):
        getattr(f, name)
    with pytest.raises(AttributeError):
        setattr(f, name, 1)


def test_public_members_are_the_two_methods():
    assert [n for n in dir(RandomForestClassifier) if not n.startswith("_")] == ["build_forest", "predict_classes"]
    assert RandomForestClassifier.__doc__ is None


METHOD_MISUSE = [
    ("build_forest", (), {"X": X4, "y": Y4}),
    ("build_forest", (), {"arg0": X4, "arg1": Y4}),
    ("build_forest", (X4,), {}),
    ("predict_classes", (), {"arg0": X4}),
    ("predict_classes", (), {}),
]


@pytest.mark.parametrize("method, args, kwargs", METHOD_MISUSE, ids=lambda v: repr(v)[:40])
def test_methods_take_positional_arguments_only(method, args, kwargs):
    with pytest.raises(TypeError, match=rf"^{method}\(\): incompatible function arguments"):
        getattr(RandomForestClassifier(2), method)(*args, **kwargs)


@pytest.mark.parametrize("X, y", [("ab", [0, 1]), (b"ab", [0, 1]), ([[0.0], [1.0]], [0.0, 1.0]),
                                  ([[0.0, "x"]], [0]), ([[0.0]], [2**31]), (None, [0]), ([[0.0]], None)], ids=repr)
def test_build_forest_refuses_what_does_not_convert(X, y):
    f = forest(X4, Y4, 3)
    before = f.predict_classes(X4 + [[2.4], [2.6]])
    with pytest.raises(TypeError, match=r"^build_forest\(\): incompatible function arguments"):
        f.build_forest(X, y)
    assert f.predict_classes(X4 + [[2.4], [2.6]]) == before


@pytest.mark.parametrize("rows", ["ab", [[1.0, "x"]], None], ids=repr)
def test_predict_classes_refuses_what_does_not_convert(rows):
    with pytest.raises(TypeError, match=r"^predict_classes\(\): incompatible function arguments"):
        forest(X4, Y4, 2).predict_classes(rows)


@pytest.mark.parametrize("rows", [[[0.0]], []], ids=repr)
def test_unbuilt_forest_refuses_to_predict(rows):
    with pytest.raises(RuntimeError) as info:
        RandomForestClassifier(3).predict_classes(rows)
    assert str(info.value) == FOREST_NOT_BUILT


def test_build_and_predict():
    f = RandomForestClassifier(5)
    assert f.build_forest([[0.0], [1.0]], [0, 1]) is None
    predicted = f.predict_classes([[0.0], [1.0], [-5.0], [5.0]])
    assert predicted == [0, 1, 0, 1]
    assert all(type(label) is int for label in predicted)
    assert f.predict_classes([]) == []


@pytest.mark.parametrize("X, y", [
    (tuple(map(tuple, X4)), tuple(Y4)),
    (np.array(X4), np.array(Y4)),
    ([[1], [2], [3], [4]], Y4),
], ids=["tuples", "numpy", "int features"])
def test_sequences_and_array_likes_are_accepted(X, y):
    reference = forest(X4, Y4, 4)
    f = forest(X, y, 4)
    rows = X4 + [[0.0], [2.5], [9.0]]
    assert f.predict_classes(rows) == reference.predict_classes(rows)
    assert f.predict_classes(np.array(rows)) == reference.predict_classes(rows)


def training_outcome(make, X, y):
    model = make()
    try:
        if isinstance(model, RandomForestClassifier):
            model.build_forest(X, y)
        else:
            model.build_tree(X, y)
    except Exception as error:  # noqa: BLE001 - the outcome is compared, whatever it is
        return type(error).__name__, str(error)
    return "built", model.predict_classes([[0.5] * 4, [-1.0] * 4, [float("nan")] * 4])


_ROWS = np.random.default_rng(5).normal(size=(30, 4))
_LABELS = (np.arange(30) % 3).astype(np.int64)


@pytest.mark.parametrize("X, y", [
    (np.zeros((0, 3)), np.zeros(0, dtype=np.int64)),  # no rows
    (np.zeros((0, 0)), np.zeros(0, dtype=np.int64)),
    (np.zeros((3, 0)), np.array([0, 1, 0])),  # rows without features
    (_ROWS, _LABELS[:-1]),  # a label short
    (_ROWS, _LABELS - 1),  # a negative label
    (_ROWS, np.append(_LABELS, 7)),  # a label more than rows: unused
    (_ROWS.astype(np.float32), _LABELS),
    (np.asfortranarray(_ROWS), _LABELS),
    (_ROWS[::-2, ::-1], _LABELS[:15]),
    (np.where(_ROWS > 1.0, np.nan, _ROWS), _LABELS),
], ids=["0x3", "0x0", "3x0", "label short", "negative label", "spare label", "float32", "fortran", "strided",
        "nan"])
@pytest.mark.parametrize("make", [lambda: RandomForestClassifier(3, n_threads=2), DecisionTreeClassifier],
                         ids=["forest", "tree"])
def test_a_float_array_trains_what_its_lists_train(make, X, y):
    # A float64 or float32 array is arranged from its buffer, without lists:
    # same trees, same refusals in the same order.
    assert training_outcome(make, X, y) == training_outcome(make, X.tolist(), y.tolist())


def test_forest_learns_the_training_labels_of_separable_data():
    X = [[float(i), float((i * 7) % 10)] for i in range(30)]
    y = [0 if i < 10 else 1 if i < 20 else 2 for i in range(30)]
    assert forest(X, y, 15, n_threads=2).predict_classes(X) == y


def test_present_values_beyond_the_training_range_stay_apart_from_missing_ones():
    # Every tree splits present from missing values; values above the
    # largest training value must vote with the present rows.
    forest = RandomForestClassifier(7, n_threads=2)
    forest.build_forest([[1.0], [2.0], [np.nan], [np.nan]] * 10, [0, 0, 1, 1] * 10)
    rows = [[2.5], [1000.0], [-7.0], [np.nan]]
    for repeat in (1, 20):
        assert forest.predict_classes(rows * repeat) == [0, 0, 0, 1] * repeat


def test_labels_need_not_be_contiguous():
    f = forest([[0.0], [1.0], [2.0]], [0, 5, 5], 5)
    assert f.predict_classes([[0.0], [2.0]]) == [0, 5]


def test_max_samples_beyond_the_row_count_is_accepted():
    f = forest(X4, Y4, 5, max_samples=1000)
    assert f.predict_classes(X4) == Y4


def test_training_again_predicts_from_the_new_trees_alone(iris_probe):
    X, y, _, _ = iris_split(seed=4)
    flipped = [2 - label for label in y]
    retrained = forest(X, y, 15)
    retrained.build_forest(X, flipped)
    assert retrained.predict_classes(iris_probe) == forest(X, flipped, 15).predict_classes(iris_probe)


def test_training_is_reproducible(iris_probe):
    X, y, _, _ = iris_split(seed=5)
    f = forest(X, y, 20, max_features=0)
    first = f.predict_classes(iris_probe)
    f.build_forest(X, y)
    assert f.predict_classes(iris_probe) == first
    assert forest(X, y, 20, max_features=0).predict_classes(iris_probe) == first


@pytest.fixture(scope="module")
def noisy():
    """Noisy data on six features: trees take a while to grow, so tasks run side by side, and every
    difference in a tree's feature draws shows in the predictions."""
    rng = random.Random(21)
    X = [[rng.uniform(0.0, 1.0) for _ in range(6)] for _ in range(1500)]
    y = [int(r[0] + r[1] + rng.gauss(0.0, 0.3) > 1.0) + int(r[2] > 0.7) for r in X]
    return X, y, probe_rows(X, 2000, seed=22)


@pytest.mark.parametrize("params", [{"max_features": -1}, {"max_features": 0},
                                    {"max_features": 0, "max_features_method": MaxFeaturesMethod.log2_method},
                                    {"max_features": 1}],
                         ids=["all features", "sqrt_method", "log2_method", "one feature"])
def test_forest_is_the_same_for_every_thread_count(params, noisy):
    X, y, probe = noisy
    predictions = [forest(X, y, 16, n_threads=n, **params).predict_classes(probe) for n in (1, 2, 3, 7)]
    assert all(p == predictions[0] for p in predictions[1:])


def test_sampled_features_change_the_forest(noisy):
    # Guards the thread-count test above: with sampled features the trees
    # differ from the all-features forest, so the feature draws do take part.
    X, y, probe = noisy
    assert forest(X, y, 16, max_features=1).predict_classes(probe) != forest(X, y, 16).predict_classes(probe)


@pytest.mark.parametrize("n_threads", [0, -1, -2**31])
def test_no_threads_raises_value_error_and_builds_nothing(n_threads):
    f = RandomForestClassifier(3, n_threads=n_threads)
    with pytest.raises(ValueError) as info:
        f.build_forest(X4, Y4)
    assert str(info.value) == NO_THREADS
    with pytest.raises(RuntimeError, match=FOREST_NOT_BUILT):
        f.predict_classes(X4)


# Every failing training leaves a forest exactly as it was: it predicts as
# before, and a later training gives the forest that training alone would
# give (nothing resolved during the failed call, such as the bootstrap size
# or the feature count, was kept). Run in a fresh interpreter so that a crash
# fails the case only.
FAILED_TRAINING_SETUP = """
import random
random.seed(3)
X = [[random.uniform(0, 10) for _ in range(4)] for _ in range(60)]
y = [int(r[0] > 5) + int(r[2] > 5) for r in X]
probe = [[random.uniform(-1, 11) for _ in range(4)] for _ in range(300)]
X2 = X[:40]
y2 = [2 - label for label in y[:40]]

def make():
    return RandomForestClassifier(12, max_features={max_features}, n_threads=2, max_samples=-1)

reference = make()
reference.build_forest(X, y)
expected_then = reference.predict_classes(probe)
reference.build_forest(X2, y2)
expected_after = reference.predict_classes(probe)

fresh = make()
expected_fresh = make()
expected_fresh.build_forest(X2, y2)

f = make()
f.build_forest(X, y)

def attempt(target, *args):
    try:
        target.build_forest(*args)
    finally:
        if target is f:
            assert f.predict_classes(probe) == expected_then, "the trained forest changed"
            f.build_forest(X2, y2)
            assert f.predict_classes(probe) == expected_after, "the failed call left something behind"
        else:
            try:
                target.predict_classes(probe)
            except RuntimeError as e:
                assert str(e) == "{not_built}"
            else:
                raise AssertionError("a failed first training left a built forest")
            target.build_forest(X2, y2)
            assert target.predict_classes(probe) == expected_fresh.predict_classes(probe), "state was kept"
"""

FAILED_TRAININGS = [
    ("negative label", "[[0.0]] * 5, [0, 1, -1, 0, 1]",
     "ValueError: Negative class label given. The labels must be given by 0,1, ... n_labels - 1."),
    ("no rows", "[], []", "ValueError: The training samples must hold at least one row."),
    ("fewer labels than rows", "[[0.0]] * 5, [0, 1]", "ValueError: Fewer class labels than training rows were given."),
    ("short row", "[[0.0, 1.0], [1.0]], [0, 1]", "ValueError: A training row is shorter than the first row."),
    ("largest label", "[[0.0]] * 5, [0, 1, 2**31 - 1, 0, 0]",
     "ValueError: Class label too large: the largest label + 1 must fit a 32-bit int."),
]


@pytest.mark.parametrize("max_features", [-1, 0])
@pytest.mark.parametrize("target", ["f", "fresh"])
@pytest.mark.parametrize("args, expected", [c[1:] for c in FAILED_TRAININGS], ids=[c[0] for c in FAILED_TRAININGS])
def test_failed_training_changes_nothing(args, expected, target, max_features):
    setup = FAILED_TRAINING_SETUP.format(max_features=max_features, not_built=FOREST_NOT_BUILT)
    assert outcome_of(setup, f"attempt({target}, {args})") == expected


def test_unknown_impurity_measure_fails_before_any_tree_and_changes_nothing():
    f = RandomForestClassifier(4, ImpurityMeasure(7), n_threads=2)
    with pytest.raises(ValueError) as info:
        f.build_forest(X4, Y4)
    assert str(info.value) == "Unknown impurity measure."
    with pytest.raises(RuntimeError, match=FOREST_NOT_BUILT):
        f.predict_classes(X4)


@pytest.mark.exhausts_memory
@pytest.mark.parametrize("max_samples, where", [(20_000_000, "in a worker"), (2**31 - 1, "on the calling thread")])
def test_memory_exhaustion_during_training_raises_and_builds_nothing(max_samples, where):
    # Training runs under an address-space limit that leaves room for a
    # bootstrap sample of 20 million rows on the calling thread but not for a
    # worker's growth state on top of it; a sample of 2**31 - 1 rows cannot
    # even be drawn. Either way the error reaches Python once the pool has
    # been joined, the forest stays unbuilt, and the process goes on.
    out = run_ok(f"""
        import resource
        import quelm

        X = [[float(i), float(i % 7)] for i in range(50)]
        y = [i % 3 for i in range(50)]
        # A first training sets up the thread stacks and allocator arenas
        # that the limited one will reuse.
        g = quelm.RandomForestClassifier(5, n_threads=2)
        g.build_forest(X, y)
        f = quelm.RandomForestClassifier(1, max_features=0, n_threads=2, max_samples={max_samples})

        def address_space():
            with open("/proc/self/status") as status:
                for line in status:
                    if line.startswith("VmSize:"):
                        return int(line.split()[1]) * 1024

        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (address_space() + 150 * 2**20, hard))
        try:
            f.build_forest(X, y)
        except MemoryError:
            print("MemoryError")
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        try:
            f.predict_classes(X)
        except RuntimeError as e:
            print(e)
        g.build_forest(X[:20], y[:20])
        print(g.predict_classes(X[:3]))
    """)
    assert out.splitlines() == ["MemoryError", FOREST_NOT_BUILT, "[0, 1, 2]"], where


@pytest.mark.parametrize("seed", range(5))
def test_forest_accuracy_on_iris_is_near_a_single_tree_or_better(seed):
    X_train, y_train, X_test, y_test = iris_split(seed)
    tree = DecisionTreeClassifier()
    tree.build_tree(X_train, y_train)
    tree_accuracy = accuracy(tree.predict_classes(X_test), y_test)
    f = forest(X_train, y_train, 50, max_features=0, n_threads=2)
    forest_accuracy = accuracy(f.predict_classes(X_test), y_test)
    assert forest_accuracy >= 0.9
    assert forest_accuracy >= tree_accuracy - 0.04  # two of the fifty held-out rows


def _unaligned(a):
    """The same values in a buffer that starts one byte past an element boundary."""
    raw = bytearray(a.nbytes + 1)
    view = np.frombuffer(raw, dtype=a.dtype, offset=1, count=a.size).reshape(a.shape)
    view[...] = a
    return view


def _byte_strided(a):
    """A view whose row stride is no whole number of elements."""
    raw = np.zeros(a.shape[0] * (a.shape[1] * a.itemsize + 3), dtype=np.uint8)
    view = np.ndarray(a.shape, dtype=a.dtype, buffer=raw, strides=(a.shape[1] * a.itemsize + 3, a.itemsize))
    view[...] = a
    return view


@pytest.mark.parametrize("make", [
    lambda a: a,
    lambda a: a.astype(np.float32),
    lambda a: np.asfortranarray(a),
    lambda a: a[::-1, ::-1].copy()[::-1, ::-1],
    lambda a: np.repeat(a, 3, axis=1)[:, ::3],
    lambda a: _unaligned(a),
    lambda a: _byte_strided(a),
    lambda a: a.astype(">f8"),
    lambda a: np.round(np.nan_to_num(a) * 10).astype(np.int64),
    lambda a: a[:, :0],
], ids=["float64", "float32", "fortran", "reversed", "strided", "unaligned", "byte-strided", "big-endian",
        "int64", "no-columns"])
def test_array_rows_predict_as_their_lists_across_blocks(make):
    X, y = load_iris()
    f = forest(X, y, 7, n_threads=2)
    # Enough rows for several blocks of the batch walk, some of them NaN.
    rows = np.array(X + probe_rows(X, 1200, seed=3))
    rows[::97, 2] = np.nan
    array = make(rows)
    assert outcome_of_call(f.predict_classes, array) == outcome_of_call(f.predict_classes, array.tolist())
    # A forest that is not built reports that, whatever the rows.
    unbuilt = RandomForestClassifier(3)
    assert outcome_of_call(unbuilt.predict_classes, array) == ("RuntimeError", FOREST_NOT_BUILT)


def outcome_of_call(call, *args):
    try:
        return ("returned", call(*args))
    except Exception as error:  # the exception's kind and text are what is compared
        return (type(error).__name__, str(error))
