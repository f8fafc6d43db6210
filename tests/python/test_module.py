"""The module frame: its contents, its one exported symbol and the exceptions of the system's own failures."""
import gc
import pickle
import shutil
import subprocess
import sys

import pytest

import quelm
from quelm import DecisionTreeClassifier, ImpurityMeasure, RandomForestClassifier

from conftest import X4, Y4, grown, run_ok

TYPES = ["Node", "DecisionTree", "ImpurityMeasure", "MaxFeaturesMethod", "RandomForestClassifier",
         "DecisionTreeClassifier"]


def test_module_holds_exactly_the_six_types_in_registration_order():
    assert quelm.__name__ == "quelm"
    assert quelm.__doc__ is None
    public = [name for name in vars(quelm) if not name.startswith("__")]
    assert public == TYPES
    assert all(isinstance(getattr(quelm, name), type) for name in public)


@pytest.mark.parametrize("name", TYPES)
def test_each_type_belongs_to_the_module(name):
    cls = getattr(quelm, name)
    assert cls.__name__ == name
    assert cls.__module__ == "quelm"
    assert cls.__bases__[0].__name__ == "pybind11_object"


@pytest.mark.parametrize("name", ["Node", "DecisionTree", "RandomForestClassifier", "DecisionTreeClassifier"])
def test_classes_have_no_docstring(name):
    assert getattr(quelm, name).__doc__ is None


def test_only_the_init_function_is_exported():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm (binutils) is not installed")
    out = subprocess.run([nm, "-D", "--defined-only", quelm.__file__], capture_output=True, text=True,
                         check=True).stdout
    symbols = [line.split()[-1] for line in out.splitlines() if line.strip()]
    assert symbols == ["PyInit_quelm"]


def _unbuilt_forest_predicts():
    RandomForestClassifier(2).predict_classes([[0.0]])


def _forest_with_negative_label():
    RandomForestClassifier(2).build_forest(X4, [0, -1, 1, 1])


# Every failure that the system raises by itself, with its exact Python form.
SYSTEM_FAILURES = [
    ("print_tree before build_tree", lambda: DecisionTreeClassifier().print_tree(),
     RuntimeError, "Decision tree must be built before it can be printed."),
    ("tree predict before build_tree", lambda: DecisionTreeClassifier().predict_classes([[0.0]]),
     RuntimeError, "Decision tree must be built with BuildTree method before predictions can be made."),
    ("forest predict before build_forest", _unbuilt_forest_predicts,
     RuntimeError, "Random forest must be built with BuildForest method before predictions can be made."),
    ("tree negative label", lambda: DecisionTreeClassifier().build_tree(X4, [0, 0, -1, 1]),
     ValueError, "Negative class label given. The labels must be given by 0,1, ... n_labels - 1."),
    ("forest negative label", _forest_with_negative_label,
     ValueError, "Negative class label given. The labels must be given by 0,1, ... n_labels - 1."),
    ("tree unknown impurity", lambda: DecisionTreeClassifier(ImpurityMeasure(2)).build_tree(X4, Y4),
     ValueError, "Unknown impurity measure."),
    ("forest unknown impurity", lambda: RandomForestClassifier(2, ImpurityMeasure(9)).build_forest(X4, Y4),
     ValueError, "Unknown impurity measure."),
    ("no estimators", lambda: RandomForestClassifier(0),
     IndexError, "Number of estimators n_estimators must be greater than 0."),
]


@pytest.mark.parametrize("call, exc_type, message", [case[1:] for case in SYSTEM_FAILURES],
                         ids=[case[0] for case in SYSTEM_FAILURES])
def test_system_failures_reach_python_with_their_exact_message(call, exc_type, message):
    with pytest.raises(exc_type) as info:
        call()
    assert type(info.value) is exc_type
    assert str(info.value) == message


def test_pickling_with_protocol_0_or_1_fails_cleanly_for_all_but_the_enumerations():
    # pybind11 objects cannot be rebuilt through the old protocols' copyreg
    # path; asking must raise, not end the process. The enumerations pickle
    # by value at every protocol (test_enumerations.py).
    out = run_ok("""
        import pickle
        import quelm
        c = quelm.DecisionTreeClassifier()
        c.build_tree([[1.0], [2.0]], [0, 1])
        objects = [quelm.ImpurityMeasure.gini, quelm.MaxFeaturesMethod.all_method, c, c.tree,
                   c.tree.nodes[0], quelm.RandomForestClassifier(3)]
        for obj in objects:
            for protocol in (0, 1):
                try:
                    pickle.dumps(obj, protocol)
                except TypeError:
                    print("TypeError")
                else:
                    print("pickled")
    """)
    assert out.split() == ["pickled"] * 4 + ["TypeError"] * 8


@pytest.mark.parametrize("protocol", [0, 1])
def test_failed_pickling_frees_what_it_allocated(protocol):
    # Each refusal must leave no half-made instance behind; the interpreter's
    # count of allocated blocks shows one per leaked object.
    c = grown()
    objects = [c, c.tree, c.tree.nodes[0], RandomForestClassifier(2)]

    def fail_all():
        for obj in objects:
            with pytest.raises(TypeError):
                pickle.dumps(obj, protocol)

    fail_all()  # warm-up: copyreg's caches, the exception machinery
    gc.collect()
    before = sys.getallocatedblocks()
    for _ in range(500):
        fail_all()
    gc.collect()  # the failures' tracebacks form cycles of their own
    assert sys.getallocatedblocks() - before < 200


@pytest.mark.parametrize("make", [lambda: DecisionTreeClassifier(), lambda: grown().tree,
                                  lambda: grown().tree.nodes[0], lambda: RandomForestClassifier(2)],
                         ids=["DecisionTreeClassifier", "DecisionTree", "Node", "RandomForestClassifier"])
def test_classes_bind_no_pickling(make):
    with pytest.raises(TypeError, match="cannot pickle"):
        pickle.dumps(make(), pickle.HIGHEST_PROTOCOL)
