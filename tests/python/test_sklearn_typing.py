"""quelm_sklearn under a type checker.

The package ships py.typed, so mypy --strict reads its code: the package
itself must pass, and a user's correctly typed script must pass with the
types it states. (Its file of mistakes, each to be flagged by mypy and to
fail when it runs, is checked with quelm's in test_stubs.py.) mypy runs
outside the source tree, so no
project configuration helps it: it sees what a user's mypy sees. The stub of
the native module must declare exactly what the module has, with the same
parameters.
"""
import ast
import inspect
import subprocess
import sys
from pathlib import Path

import pytest
from typing_checks import run_mypy, runtime_members, stub_declarations

import quelm_sklearn
from quelm_sklearn import _core

ROOT = Path(__file__).resolve().parents[2]
PACKAGE = ROOT / "python"
STUB = PACKAGE / "quelm_sklearn" / "_core.pyi"
DATA = Path(__file__).resolve().parent / "data"
EXAMPLE = DATA / "typed_sklearn_example.py"
STUBTEST_ALLOWLIST = DATA / "sklearn_core_stubtest_allowlist.txt"


@pytest.fixture(scope="module")
def mypy(tmp_path_factory):
    """mypy --strict against this source tree's package, from a folder
    without any mypy configuration."""
    cache = tmp_path_factory.mktemp("mypy-cache")
    folder = tmp_path_factory.mktemp("mypy-run")

    def run(args, checked):
        return run_mypy(args, checked, cache, mypypath=[PACKAGE], cwd=folder)

    return run


def test_mypy_strict_accepts_the_package(mypy):
    result, errors = mypy(["-p", "quelm_sklearn"], checked=None)
    assert result.returncode == 0 and not errors, result.stdout + result.stderr
    assert "error" not in result.stdout + result.stderr


def test_mypy_strict_accepts_the_typed_example(mypy):
    result, errors = mypy([EXAMPLE], EXAMPLE.name)
    assert result.returncode == 0 and not errors, result.stdout + result.stderr


def test_typed_example_runs(tmp_path):
    result = subprocess.run([sys.executable, str(EXAMPLE)], capture_output=True, text=True, timeout=300,
                            cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.endswith("typed sklearn example ran\n")


def test_installed_package_ships_the_stub_and_the_marker():
    installed = Path(quelm_sklearn.__file__).parent
    if installed == STUB.parent:
        pytest.skip("quelm_sklearn is imported from the source tree")
    assert (installed / "py.typed").is_file()
    assert (installed / "_core.pyi").read_text() == STUB.read_text()


def test_mypy_strict_accepts_the_typed_example_against_the_installed_package(tmp_path):
    # As a user runs it: no search path but the environment's own packages.
    result, errors = run_mypy([EXAMPLE], EXAMPLE.name, tmp_path / "cache", cwd=tmp_path)
    assert result.returncode == 0 and not errors, result.stdout + result.stderr


# ---------------------------------------------------------------- the native module's stub

STUB_TOP_LEVEL, STUB_CLASSES = stub_declarations(STUB)
STUB_TREE = ast.parse(STUB.read_text())


def test_stub_declares_exactly_the_module_names():
    public = {name for name in dir(_core) if not name.startswith("__")}
    assert public == {"Forest", "Columns", "grow_tree", "grow_forest", "bootstrap_state_at", "oob_decision",
                      "model_allocation_bound"}
    assert STUB_TOP_LEVEL == public


def test_stub_declares_exactly_the_members_of_forest():
    runtime = runtime_members(_core.Forest)
    # Forest has no constructor: the inherited __init__ only raises.
    assert "__init__" not in runtime
    with pytest.raises(TypeError, match="No constructor defined!$"):
        _core.Forest()
    assert sorted(runtime - STUB_CLASSES["Forest"]) == [], "members missing from the stub"
    assert sorted(STUB_CLASSES["Forest"] - runtime) == [], "members the module does not have"


def stub_functions():
    """{qualified name: the stub's def} for every function and method."""
    found = {}
    for node in STUB_TREE.body:
        if isinstance(node, ast.FunctionDef):
            found[node.name] = node
        elif isinstance(node, ast.ClassDef):
            found.update({f"{node.name}.{item.name}": item for item in node.body
                          if isinstance(item, ast.FunctionDef)})
    return found


STUB_FUNCTIONS = stub_functions()
PROPERTIES = sorted(name for name, node in STUB_FUNCTIONS.items()
                    if any(ast.unparse(d) == "property" for d in node.decorator_list))
CALLABLES = sorted(set(STUB_FUNCTIONS) - set(PROPERTIES))


def parameters(function, positional_only_pattern=None):
    """(name, kind, default) of each parameter but self. A name matching the
    pattern is pybind11's name for an argument declared without one, which can
    only be passed by position; its own name is then immaterial."""
    args = function.args
    defaults = [None] * (len(args.posonlyargs) + len(args.args) - len(args.defaults)) + list(args.defaults)
    listed = []
    for i, arg in enumerate(args.posonlyargs + args.args):
        kind = "positional" if i < len(args.posonlyargs) else "positional or keyword"
        if positional_only_pattern and positional_only_pattern(arg.arg):
            kind = "positional"
        listed.append((arg, kind, defaults[i]))
    listed += [(arg, "keyword", default) for arg, default in zip(args.kwonlyargs, args.kw_defaults)]
    return [("" if kind == "positional" else arg.arg, kind,
             "required" if default is None else ast.literal_eval(default))
            for arg, kind, default in listed if arg.arg != "self"]


def runtime_signature(qualified):
    """pybind11's signature line of a function or method, parsed as a def."""
    owner, _, name = qualified.rpartition(".")
    function = getattr(getattr(_core, owner) if owner else _core, name)
    line = function.__doc__.splitlines()[0]
    assert line.startswith(name + "("), line
    return ast.parse(f"def {line}: ...").body[0]


@pytest.mark.parametrize("qualified", CALLABLES)
def test_stub_parameters_match_the_module(qualified):
    runtime = parameters(runtime_signature(qualified), lambda name: name.startswith("arg") and name[3:].isdigit())
    assert parameters(STUB_FUNCTIONS[qualified]) == runtime


@pytest.mark.parametrize("qualified", PROPERTIES)
def test_stub_properties_are_read_only_properties_of_the_module(qualified):
    owner, name = qualified.split(".")
    attribute = vars(getattr(_core, owner))[name]
    assert isinstance(attribute, property) and attribute.fset is None


def test_parameter_comparison_sees_names_kinds_and_defaults():
    # Guards the comparison itself on a signature whose every part differs.
    reference = ast.parse("def f(self, a, /, b=1, *, c, d=None): ...").body[0]
    assert parameters(reference) == [("", "positional", "required"), ("b", "positional or keyword", 1),
                                     ("c", "keyword", "required"), ("d", "keyword", None)]
    for changed in ["def f(self, a, /, b=2, *, c, d=None): ...", "def f(self, a, /, b=1, *, c, e=None): ...",
                    "def f(self, a, /, b=1, c=0, d=None): ...", "def f(self, a, b=1, *, c, d=None): ...",
                    "def f(self, a, /, b=1, *, c, d): ..."]:
        assert parameters(ast.parse(changed).body[0]) != parameters(reference), changed


def test_stubtest_finds_the_stub_consistent_with_the_module(tmp_path):
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "quelm_sklearn._core", "--allowlist", str(STUBTEST_ALLOWLIST)],
        capture_output=True, text=True, timeout=300, cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


# ---------------------------------------------------------------- scikit-learn as type checkers see it

API = PACKAGE / "quelm_sklearn" / "_sklearn_api.py"
ESTIMATORS = [quelm_sklearn.DecisionTreeClassifier, quelm_sklearn.RandomForestClassifier]
KINDS = {"posonlyargs": inspect.Parameter.POSITIONAL_ONLY, "args": inspect.Parameter.POSITIONAL_OR_KEYWORD,
         "vararg": inspect.Parameter.VAR_POSITIONAL, "kwonlyargs": inspect.Parameter.KEYWORD_ONLY,
         "kwarg": inspect.Parameter.VAR_KEYWORD}


def typed_view():
    """{method name: its def} over the classes declared for type checkers only."""
    [block] = [node for node in ast.parse(API.read_text()).body
               if isinstance(node, ast.If) and ast.unparse(node.test) == "TYPE_CHECKING"]
    return {item.name: item for node in block.body if isinstance(node, ast.ClassDef)
            for item in node.body if isinstance(item, ast.FunctionDef)}


TYPED_VIEW = typed_view()


def declared_parameters(function):
    args = function.args
    listed = []
    for field, kind in KINDS.items():
        value = getattr(args, field)
        for arg in value if isinstance(value, list) else [value] if value else []:
            listed.append((arg.arg, kind))
    return [(name, kind) for name, kind in listed if name not in ("self", "cls")]


def inherited_from_scikit_learn(estimator):
    """The estimator's public members that scikit-learn's classes define, or
    that scikit-learn adds to the estimator's class (its metadata routing's
    set_*_request methods)."""
    found = set()
    for name in dir(estimator):
        owner = next(cls for cls in estimator.__mro__ if name in vars(cls))
        made_by = {owner.__module__, type(vars(owner)[name]).__module__}
        if not name.startswith("_") and any(module.startswith("sklearn.") for module in made_by):
            found.add(name)
    return found


def test_typed_view_is_scikit_learns_own_at_run_time():
    from sklearn.base import BaseEstimator, ClassifierMixin, _fit_context

    from quelm_sklearn import _sklearn_api
    assert _sklearn_api.BaseEstimator is BaseEstimator and _sklearn_api.ClassifierMixin is ClassifierMixin
    assert _sklearn_api.fit_context is _fit_context and _sklearn_api.MixinBase is object


@pytest.mark.parametrize("estimator", ESTIMATORS, ids=lambda cls: cls.__name__)
def test_typed_view_declares_every_public_member_inherited_from_scikit_learn(estimator):
    declared = {name for name in TYPED_VIEW if not name.startswith("_")}
    assert inherited_from_scikit_learn(estimator) == declared


@pytest.mark.parametrize("name", sorted(TYPED_VIEW))
@pytest.mark.parametrize("estimator", ESTIMATORS, ids=lambda cls: cls.__name__)
def test_typed_view_declares_the_parameters_the_estimators_have(estimator, name):
    signature = inspect.signature(getattr(estimator, name))
    runtime = [(parameter.name, parameter.kind) for parameter in signature.parameters.values()
               if parameter.name != "self"]
    assert declared_parameters(TYPED_VIEW[name]) == runtime


# ---------------------------------------------------------------- private names in one place

def private_names(path):
    """Every private name of scikit-learn or joblib that a module imports or reads."""
    found = []
    for node in ast.walk(ast.parse(path.read_text())):
        if isinstance(node, ast.ImportFrom) and (node.module or "").split(".")[0] in ("sklearn", "joblib"):
            found += [f"{node.module}.{alias.name}" for alias in node.names
                      if any(part.startswith("_") for part in [*node.module.split("."), alias.name])]
        elif isinstance(node, ast.Import):
            found += [alias.name for alias in node.names if alias.name.split(".")[0] in ("sklearn", "joblib")
                      and any(part.startswith("_") for part in alias.name.split("."))]
        elif (isinstance(node, ast.Attribute) and node.attr.startswith("_") and not node.attr.startswith("__")
              and ast.unparse(node.value).split(".")[0] in ("sklearn", "joblib")):
            found.append(ast.unparse(node))
    return found


def test_private_names_of_scikit_learn_and_joblib_are_imported_in_compat_alone():
    modules = sorted((PACKAGE / "quelm_sklearn").glob("*.py"))
    elsewhere = {path.name: private_names(path) for path in modules if path.name != "_compat.py"}
    assert {name: found for name, found in elsewhere.items() if found} == {}
    assert {"sklearn.base._fit_context", "joblib.parallel._backend", "joblib._dask.DaskDistributedBackend"} <= set(
        private_names(PACKAGE / "quelm_sklearn" / "_compat.py"))
