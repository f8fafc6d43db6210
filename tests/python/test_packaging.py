"""The package as users get it.

A source archive is built from this tree, a wheel from that archive, and the
wheel is installed into a bare virtual environment (no system site packages,
no index), where the module must import, run every documented example, and
give mypy its type stubs. An editable install must work too. Each build
compiles the module once, so this is the slowest file of the suite.
"""
import email.parser
import importlib.metadata
import os
import re
import site
import subprocess
import sys
import sysconfig
import tarfile
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
TESTS = Path(__file__).resolve().parent
STUB = ROOT / "src" / "bindings" / "quelm-stubs" / "__init__.pyi"
EXTENSION = "quelm" + sysconfig.get_config_var("EXT_SUFFIX")
# The native half of quelm_sklearn, in that package's folder.
PIP = ["-m", "pip", "--disable-pip-version-check", "--no-input"]
BUILD_ENV = {**os.environ, "CMAKE_BUILD_PARALLEL_LEVEL": "2"}


def run(command, **kwargs):
    result = subprocess.run([str(part) for part in command], capture_output=True, text=True, timeout=1200,
                            **kwargs)
    assert result.returncode == 0, f"{command}\n{result.stdout}\n{result.stderr}"
    return result


def project_version():
    pyproject = (ROOT / "pyproject.toml").read_text()
    return re.search(r'^version = "([^"]+)"$', pyproject, re.M)[1]


@pytest.fixture(scope="module")
def sdist(tmp_path_factory):
    out = tmp_path_factory.mktemp("sdist")
    run([sys.executable, "-m", "build", "--sdist", "--no-isolation", "--outdir", out, ROOT], cwd=out)
    [archive] = out.glob("quelm-*.tar.gz")
    return archive


@pytest.fixture(scope="module")
def wheel(sdist, tmp_path_factory):
    # Built from the source archive, so the archive is proven to hold
    # everything the build needs.
    out = tmp_path_factory.mktemp("wheel")
    run([sys.executable, *PIP, "wheel", "--no-build-isolation", "--no-deps", "-w", out, sdist], cwd=out,
        env=BUILD_ENV)
    [built] = out.glob("quelm-*.whl")
    return built


@pytest.fixture(scope="module")
def bare_python(wheel, tmp_path_factory):
    """The interpreter of a new virtual environment that has only the wheel."""
    venv = tmp_path_factory.mktemp("bare") / "venv"
    run([sys.executable, "-m", "venv", venv])
    python = venv / "bin" / "python"
    run([python, *PIP, "install", "--no-index", "--no-deps", wheel])
    return python


def test_sdist_holds_the_sources_and_leaves_out_build_output(sdist):
    with tarfile.open(sdist) as archive:
        names = {name.split("/", 1)[1] for name in archive.getnames() if "/" in name}
    needed = {"CMakeLists.txt", "pyproject.toml", "LICENSE", "README.md", "PKG-INFO"}
    needed |= {str(path.relative_to(ROOT)) for path in (ROOT / "src").rglob("*")
               if path.is_file() and "__pycache__" not in path.parts and path.suffix != ".so"}
    assert "src/bindings/exports.map" in needed and "src/bindings/quelm-stubs/__init__.pyi" in needed
    assert sorted(needed - names) == []
    unwanted = [name for name in names
                if name.split("/")[0] in {"build", "dist", "_skbuild", ".ci", ".git"}
                or "__pycache__" in name or name.endswith(".so")]
    assert unwanted == []


def test_wheel_holds_the_module_its_stubs_and_license(wheel):
    with zipfile.ZipFile(wheel) as archive:
        names = set(archive.namelist())
        stub = archive.read("quelm-stubs/__init__.pyi").decode()
    info = f"quelm-{project_version()}.dist-info"
    # quelm_sklearn: its Python sources, its typing marker, its native part
    # and that part's stub.
    package = {f"quelm_sklearn/{path.name}" for path in (ROOT / "python" / "quelm_sklearn").iterdir()
               if path.suffix in {".py", ".typed", ".pyi"}}
    assert {"quelm_sklearn/py.typed", "quelm_sklearn/_core.pyi"} <= package
    package.add("quelm_sklearn/_core" + sysconfig.get_config_var("EXT_SUFFIX"))
    assert names == {EXTENSION, "quelm-stubs/__init__.pyi", f"{info}/METADATA", f"{info}/WHEEL",
                     f"{info}/RECORD", f"{info}/licenses/LICENSE", *package}
    assert stub == STUB.read_text()


def test_wheel_metadata_is_complete(wheel):
    with zipfile.ZipFile(wheel) as archive:
        metadata = email.parser.Parser().parsestr(
            archive.read(f"quelm-{project_version()}.dist-info/METADATA").decode())
    cmake_version = re.search(r"project\(quelm VERSION (\S+)", (ROOT / "CMakeLists.txt").read_text())[1]
    assert metadata["Name"] == "quelm"
    assert metadata["Version"] == project_version() == cmake_version
    assert metadata["Summary"]
    assert metadata["License"] == "MIT"
    assert metadata["Requires-Python"] == ">=3.8"
    classifiers = metadata.get_all("Classifier")
    assert "License :: OSI Approved :: MIT License" in classifiers
    assert "Typing :: Typed" in classifiers
    assert f"Programming Language :: Python :: {sys.version_info[0]}.{sys.version_info[1]}" in classifiers
    assert metadata["Description-Content-Type"] == "text/markdown"
    assert metadata.get_payload().strip() == (ROOT / "README.md").read_text().strip()


def test_scikit_learn_is_bounded_to_the_releases_the_tests_run_against():
    tomllib = pytest.importorskip("tomllib")
    version = pytest.importorskip("packaging.version")
    extras = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["optional-dependencies"]
    [scikit_learn] = [requirement for requirement in extras["sklearn"] if re.match(r"scikit-learn\b", requirement)]
    # Exactly a lower and an upper bound, and the installed release between them.
    bounds = re.findall(r"(~=|===|==|!=|<=|>=|<|>)\s*([^,;\s]+)", scikit_learn)
    assert sorted(operator for operator, _ in bounds) == ["<", ">="]
    limits = {operator: version.Version(release) for operator, release in bounds}
    installed = version.Version(importlib.metadata.version("scikit-learn"))
    assert limits[">="] <= installed < limits["<"]


def test_module_exports_only_its_init_function(wheel, tmp_path):
    with zipfile.ZipFile(wheel) as archive:
        archive.extract(EXTENSION, tmp_path)
    symbols = run(["nm", "-D", "--defined-only", tmp_path / EXTENSION]).stdout.split()
    # nm prints address, type and name per symbol.
    assert symbols[2::3] == ["PyInit_quelm"]


def test_bare_environment_imports_the_installed_module(bare_python, tmp_path):
    result = run([bare_python, "-I", "-c",
                  "import sys, quelm\n"
                  "print(quelm.__file__)\n"
                  "try:\n    import pytest\nexcept ImportError:\n    print('isolated')\n"],
                 cwd=tmp_path)
    location, isolated = result.stdout.split()
    assert Path(location).is_relative_to(bare_python.parent.parent)
    assert Path(location).name == EXTENSION
    assert isolated == "isolated"


def test_installed_wheel_runs_the_documented_examples(bare_python, tmp_path):
    documents = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
    result = run([bare_python, "-I", TESTS / "doc_examples.py", *documents], cwd=tmp_path)
    passed, failed = map(int, re.search(r"^(\d+) passed, (\d+) failed$", result.stdout, re.M).groups())
    assert failed == 0 and passed >= 10


def test_installed_wheel_runs_the_typed_example(bare_python, tmp_path):
    result = run([bare_python, "-I", TESTS / "data" / "typed_example.py"], cwd=tmp_path)
    assert result.stdout.endswith("typed example ran\n")


def test_mypy_finds_the_stubs_of_the_installed_wheel(bare_python, tmp_path):
    env = {key: value for key, value in os.environ.items() if key != "MYPYPATH"}
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--python-executable", str(bare_python),
         "--cache-dir", str(tmp_path / "cache"), str(TESTS / "data" / "typed_example.py")],
        capture_output=True, text=True, timeout=300, cwd=tmp_path, env=env)
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.fixture(scope="module")
def editable_python(tmp_path_factory):
    """A virtual environment with an editable install of this tree.

    The build must not need the network, so the environment sees the build
    requirements of the environment running the tests: its system site
    packages and, when the tests run in a virtual environment themselves,
    that environment's site packages through a .pth file.
    """
    venv = tmp_path_factory.mktemp("editable") / "venv"
    run([sys.executable, "-m", "venv", "--system-site-packages", venv])
    python = venv / "bin" / "python"
    if sys.prefix != sys.base_prefix:
        purelib = Path(run([python, "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"]).stdout.strip())
        (purelib / "_outer_environment.pth").write_text("\n".join(site.getsitepackages()) + "\n")
    run([python, *PIP, "install", "--no-build-isolation", "--no-deps", "-e", ROOT], cwd=venv, env=BUILD_ENV)
    return python


def test_editable_install_imports_and_trains(editable_python, tmp_path):
    result = run([editable_python, "-c",
                  "import quelm\n"
                  "clf = quelm.DecisionTreeClassifier()\n"
                  "clf.build_tree([[1.0], [2.0]], [0, 1])\n"
                  "print(quelm.__file__, clf.predict_classes([[0.0], [3.0]]))\n"],
                 cwd=tmp_path)
    location, prediction = result.stdout.split(" ", 1)
    assert Path(location).is_relative_to(editable_python.parent.parent)
    assert prediction.strip() == "[0, 1]"
    shown = run([editable_python, *PIP, "show", "quelm"]).stdout
    assert f"Editable project location: {ROOT}" in shown
    stub = Path(location).parent / "quelm-stubs" / "__init__.pyi"
    assert stub.read_text() == STUB.read_text()
