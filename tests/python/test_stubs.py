"""The type stubs shipped with the module.

mypy --strict must accept a file that uses every type correctly and flag each
line of a file of mistakes; both files also run against the module, so the
stubs can promise neither more nor less than the module does. Finally the
stubs must declare exactly the members each class has at run time.
"""
import ast
import builtins
import os
import re
import shutil
import subprocess
import sys
import types
from pathlib import Path

import numpy as np
import pytest

import quelm

ROOT = Path(__file__).resolve().parents[2]
STUB = ROOT / "src" / "bindings" / "quelm-stubs" / "__init__.pyi"
DATA = Path(__file__).resolve().parent / "data"
EXAMPLE = DATA / "typed_example.py"
NUMPY_EXAMPLE = DATA / "typed_numpy.py"
MISUSE = DATA / "typed_misuse.py"

MYPY_ERROR = re.compile(r"^(?P<file>[^:]+):(?P<line>\d+): error: .*\[(?P<code>[a-z-]+)\]$")
EXPECT = re.compile(r"# expect: (?P<code>[a-z-]+) (?P<raises>\w+|-)$")


def marked_lines():
    marks = {}
    for number, line in enumerate(MISUSE.read_text().splitlines(), start=1):
        match = EXPECT.search(line)
        if match:
            marks[number] = (match["code"], match["raises"], line.split("  # expect:")[0])
    return marks


MARKS = marked_lines()


@pytest.fixture(scope="module")
def mypy(tmp_path_factory):
    """Runs mypy --strict on a file against the stubs of this source tree.

    mypy takes each MYPYPATH entry as a root of modules and does not look
    for stub-only package directories there, so the stub is copied in under
    the module's own name. This also makes the check independent of whether,
    and from where, the module was installed.
    """
    stubs = tmp_path_factory.mktemp("stubs")
    shutil.copy(STUB, stubs / "quelm.pyi")
    cache = tmp_path_factory.mktemp("mypy-cache")

    def run(path):
        result = subprocess.run(
            [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--show-error-codes",
             "--no-pretty", "--no-color-output", "--cache-dir", str(cache), str(path)],
            capture_output=True, text=True, timeout=300,
            env={**os.environ, "MYPYPATH": str(stubs)},
        )
        errors = {}
        for line in result.stdout.splitlines():
            match = MYPY_ERROR.match(line)
            if match:
                assert Path(match["file"]).name == path.name, f"error outside the checked file: {line}"
                errors.setdefault(int(match["line"]), set()).add(match["code"])
        return result, errors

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
    result, errors = mypy(MISUSE)
    assert result.returncode == 1, result.stdout + result.stderr
    return errors


def test_mypy_flags_no_correct_line_of_the_misuse_file(misuse_errors):
    unexpected = {line: codes for line, codes in misuse_errors.items() if line not in MARKS}
    assert not unexpected


@pytest.mark.parametrize("line", sorted(MARKS), ids=[MARKS[n][2] for n in sorted(MARKS)])
def test_mypy_flags_wrong_use(misuse_errors, line):
    code, _, _ = MARKS[line]
    assert code in misuse_errors.get(line, set()), f"mypy reported {misuse_errors.get(line)}"


@pytest.mark.parametrize("line", sorted(MARKS), ids=[MARKS[n][2] for n in sorted(MARKS)])
def test_wrong_use_fails_at_run_time_as_marked(line):
    """Runs the file's unmarked statements, then the one marked line."""
    module = ast.parse(MISUSE.read_text())
    namespace = {"__name__": "typed_misuse"}
    target = None
    for statement in module.body:
        if statement.lineno in MARKS:
            if statement.lineno == line:
                target = statement
            continue
        exec(compile(ast.Module([statement], []), str(MISUSE), "exec"), namespace)
    assert target is not None
    code = compile(ast.Module([target], []), str(MISUSE), "exec")
    raises = MARKS[line][1]
    if raises == "-":
        exec(code, namespace)
    else:
        with pytest.raises(getattr(builtins, raises)):
            exec(code, namespace)


# ---------------------------------------------------------------- members

# Not part of the module's interface: the module and class plumbing that
# every object or every pybind11 type has.
# __slotnames__ is copyreg's cache, added to a class once it has been
# pickled with protocol 0 or 1 (as another test of this session does).
PLUMBING = {"__module__", "__doc__", "__entries", "__slotnames__"}


def stub_declarations():
    tree = ast.parse(STUB.read_text())
    classes = {}
    top_level = set()
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            top_level.add(node.name)
            names = set()
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    names.add(item.name)
                elif isinstance(item, ast.AnnAssign) and isinstance(item.target, ast.Name):
                    names.add(item.target.id)
                elif isinstance(item, ast.Assign):
                    names.update(t.id for t in item.targets if isinstance(t, ast.Name))
            classes[node.name] = names
        elif isinstance(node, ast.Assign) and all(isinstance(t, ast.Name) and t.id.startswith("_")
                                                  for t in node.targets):
            continue  # a private type alias of the stubs, not a module member
        elif isinstance(node, (ast.FunctionDef, ast.AnnAssign, ast.Assign)):
            top_level.add(getattr(node, "name", None) or ast.unparse(node))
    return top_level, classes


def runtime_members(cls):
    base = cls.__mro__[1]
    assert base.__name__ == "pybind11_object" and cls.__mro__[2:] == (object,)
    names = set(dir(cls)) - set(dir(base))
    # Special methods the class defines over those of object. A slot wrapper
    # is pybind11's default __init__ of a class without a constructor, which
    # only raises.
    names |= {name for name, value in vars(cls).items()
              if name in dir(base) and not isinstance(value, types.WrapperDescriptorType)}
    return {name for name in names if name not in PLUMBING and not name.startswith("_pybind11_")}


STUB_TOP_LEVEL, STUB_CLASSES = stub_declarations()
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
