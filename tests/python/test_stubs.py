"""The type stubs shipped with the module.

mypy --strict must accept a file that uses every type correctly and flag each
line of a file of mistakes (one for quelm, one for quelm_sklearn, whose own
typing tests are in test_sklearn_typing.py); both files also run against the
module, so the stubs can promise neither more nor less than the module does.
Finally the stubs must declare exactly the members each class has at run time.
"""
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from typing_checks import (check_marked_line_fails, marked_lines, run_mypy, runtime_members, stub_declarations,
                           unexpected_errors)

import quelm

ROOT = Path(__file__).resolve().parents[2]
STUB = ROOT / "src" / "bindings" / "quelm-stubs" / "__init__.pyi"
DATA = Path(__file__).resolve().parent / "data"
EXAMPLE = DATA / "typed_example.py"
NUMPY_EXAMPLE = DATA / "typed_numpy.py"
MISUSES = {"quelm": DATA / "typed_misuse.py", "quelm_sklearn": DATA / "typed_sklearn_misuse.py"}

MARKS = {name: marked_lines(path) for name, path in MISUSES.items()}
MISUSE_CASES = [(name, line) for name in MISUSES for line in sorted(MARKS[name])]
MISUSE_IDS = [f"{name}: {MARKS[name][line][2]}" for name, line in MISUSE_CASES]


@pytest.fixture(scope="module")
def mypy(tmp_path_factory):
    """Runs mypy --strict on a file against the stubs of this source tree.

    mypy takes each MYPYPATH entry as a root of modules and does not look
    for stub-only package directories there, so the stub is copied in under
    the module's own name. This also makes the check independent of whether,
    and from where, the module was installed; quelm_sklearn is read from
    this source tree too.
    """
    stubs = tmp_path_factory.mktemp("stubs")
    shutil.copy(STUB, stubs / "quelm.pyi")
    cache = tmp_path_factory.mktemp("mypy-cache")

    def run(path):
        return run_mypy([path], path.name, cache, mypypath=[stubs, ROOT / "python"])

    return run


def test_mypy_strict_accepts_the_typed_example(mypy):
    result, errors = mypy(EXAMPLE)
    assert result.returncode == 0 and not errors, result.stdout + result.stderr


@pytest.mark.parametrize("example, last_line", [(EXAMPLE, "typed example ran"),
                                                (NUMPY_EXAMPLE, "typed numpy example ran")])
def test_typed_example_runs(tmp_path, example, last_line):
    result = subprocess.run([sys.executable, str(example)], capture_output=True, text=True, timeout=120,
                            cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.endswith(last_line + "\n")


def test_mypy_strict_accepts_numpy_rows_and_labels(mypy):
    result, errors = mypy(NUMPY_EXAMPLE)
    assert result.returncode == 0 and not errors, result.stdout + result.stderr


def test_mypy_flags_float_label_arrays_which_the_module_refuses(mypy, tmp_path):
    wrong = tmp_path / "float_labels.py"
    wrong.write_text("import numpy as np\n"
                     "from quelm import DecisionTreeClassifier\n"
                     "DecisionTreeClassifier().build_tree(np.zeros((2, 1)), np.zeros(2))\n")
    _, errors = mypy(wrong)
    assert errors == {3: {"arg-type"}}
    with pytest.raises(TypeError):
        quelm.DecisionTreeClassifier().build_tree(np.zeros((2, 1)), np.zeros(2))


@pytest.fixture(scope="module")
def misuse_errors(mypy):
    """mypy's errors in each misuse file, {name: {line: codes}}, each file checked once."""
    found = {}

    def errors_of(name):
        if name not in found:
            result, errors = mypy(MISUSES[name])
            assert result.returncode == 1, result.stdout + result.stderr
            found[name] = errors
        return found[name]

    return errors_of


@pytest.mark.parametrize("name", MISUSES)
def test_mypy_flags_no_correct_line_of_the_misuse_file(misuse_errors, name):
    assert not unexpected_errors(misuse_errors(name), MARKS[name])


@pytest.mark.parametrize("name, line", MISUSE_CASES, ids=MISUSE_IDS)
def test_mypy_flags_wrong_use(misuse_errors, name, line):
    code, _, _ = MARKS[name][line]
    errors = misuse_errors(name)
    assert code in errors.get(line, set()), f"mypy reported {errors.get(line)}"


@pytest.mark.parametrize("name, line", MISUSE_CASES, ids=MISUSE_IDS)
def test_wrong_use_fails_at_run_time_as_marked(name, line):
    check_marked_line_fails(MISUSES[name], MARKS[name], line)


# ---------------------------------------------------------------- members

STUB_TOP_LEVEL, STUB_CLASSES = stub_declarations(STUB)
TYPE_NAMES = ["Node", "DecisionTree", "ImpurityMeasure", "MaxFeaturesMethod",
              "RandomForestClassifier", "DecisionTreeClassifier"]


def test_stubs_declare_exactly_the_module_types():
    public = {name for name in dir(quelm) if not name.startswith("__")}
    assert public == set(TYPE_NAMES)
    assert STUB_TOP_LEVEL == public


@pytest.mark.parametrize("name", TYPE_NAMES)
def test_stubs_declare_exactly_the_members_of(name):
    runtime = runtime_members(getattr(quelm, name))
    declared = STUB_CLASSES[name]
    assert sorted(runtime - declared) == [], "members missing from the stubs"
    assert sorted(declared - runtime) == [], "members the module does not have"


def test_member_comparison_sees_constructors_and_special_methods():
    # Guards the comparison itself: these must be visible as members, and a
    # class without a constructor must show none.
    assert {"__init__", "__eq__", "__hash__", "__getstate__", "__setstate__", "__int__",
            "__repr__", "gini", "name"} <= runtime_members(quelm.ImpurityMeasure)
    assert "__init__" in runtime_members(quelm.DecisionTreeClassifier)
    assert "__init__" not in runtime_members(quelm.Node)
    with pytest.raises(TypeError, match="No constructor defined!$"):
        quelm.Node()
