"""The README's first command on a stock Debian machine, where python3 is
Debian's own and externally managed (PEP 668): run in a fresh copy of the
project, with nothing but the system's programs on the path, it must make the
project's environment .venv, build the module into it and run the demo."""
import os
import re
import shutil
import subprocess

import pytest

from conftest import REPO

DEBIAN_PYTHON = "/usr/bin/python3"


def debian_python():
    """True where /usr/bin/python3 is the one Debian's package installed."""
    if not os.path.exists(DEBIAN_PYTHON) or shutil.which("dpkg") is None:
        return False
    owner = subprocess.run(["dpkg", "-S", os.path.realpath(DEBIAN_PYTHON)], capture_output=True)
    return owner.returncode == 0


def project_files():
    """The project's files as its working tree has them (committed or not),
    without what .gitignore leaves out: builds, environments, caches."""
    listed = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"], cwd=REPO,
                            capture_output=True, check=True).stdout
    return [name for name in listed.decode().split("\0") if name and os.path.isfile(os.path.join(REPO, name))]


@pytest.mark.stock_setup
@pytest.mark.skipif(os.environ.get("QUELM_SANITIZED") == "1",
                    reason="builds the module once more; the run without the sanitizer covers it")
@pytest.mark.skipif(not debian_python(), reason="needs Debian's own python3")
@pytest.mark.skipif(shutil.which("git") is None or not os.path.exists(os.path.join(REPO, ".git")),
                    reason="copies the project's files as git lists them")
def test_demo_command_on_debian_python_alone(tmp_path):
    copy = tmp_path / "quelm"
    for name in project_files():
        target = copy / name
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(os.path.join(REPO, name), target)
    assert not (copy / ".venv").exists()
    # The caller's interpreter, environment and tools stay out of reach; the
    # rest of the environment (the package index settings) is the machine's.
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHON", "PYTHONPATH", "PYTHONHOME", "VIRTUAL_ENV", "LD_PRELOAD")
           and not k.startswith(("PYENV", "QUELM_"))}
    env["PATH"] = "/usr/local/sbin:/usr/sbin:/usr/bin:/sbin:/bin"
    assert shutil.which("python3", path=env["PATH"]) == DEBIAN_PYTHON

    proc = subprocess.run(["bash", "scripts/demo.sh"], cwd=copy, env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=1800)
    assert proc.returncode == 0, proc.stdout[-2000:] + proc.stderr[-4000:]
    assert re.search(r"accuracy of the tree: +[01]\.\d+$", proc.stdout, re.M), proc.stdout
    assert re.search(r"accuracy of a forest \(50 trees\): +[01]\.\d+$", proc.stdout, re.M), proc.stdout

    venv_python = copy / ".venv" / "bin" / "python"
    base = subprocess.run([str(venv_python), "-c", "import sys, quelm; print(sys.base_prefix, quelm.__file__)"],
                          env=env, capture_output=True, text=True, check=True).stdout.split()
    assert base[0] == "/usr"  # an environment of Debian's interpreter...
    assert base[1].startswith(str(copy / ".venv"))  # ...holding the module
    outside = subprocess.run([DEBIAN_PYTHON, "-c", "import quelm"], env=env, cwd="/", capture_output=True, text=True)
    assert "No module named 'quelm'" in outside.stderr  # nothing went into Debian's own Python
    # The demo installs the build, not the test toolchain (scripts/test.sh adds that).
    toolchain = subprocess.run([str(venv_python), "-c", "import importlib.util\n"
                                "print([m for m in ('pytest', 'mypy', 'sklearn', 'dask') if importlib.util.find_spec(m)])"],
                               env=env, capture_output=True, text=True, check=True).stdout.strip()
    assert toolchain == "[]"


# ------------------------------------------------ the test command's stages

STAGE_STUBS = {
    # name: (path in the copy, body); $ORDER collects what ran, in order, and
    # $FAIL names the stage whose command fails.
    "setup": ("scripts/setup.sh", 'echo "setup $*" >>"$ORDER"'),
    "sanitize": ("scripts/sanitize.sh", 'echo sanitize >>"$ORDER"; [ "$FAIL" != sanitize ]'),
    "cmake": ("bin/cmake", 'echo cmake >>"$ORDER"; [ "$FAIL" != cpp ]'),
    "ctest": ("bin/ctest", 'echo ctest >>"$ORDER"; [ "$FAIL" != cpp ]'),
    # The interpreter: asked for its path, then run as pytest.
    "python": ("bin/python", 'if [ "$1" = -c ]; then echo "$0"; exit 0; fi\n'
                             'echo pytest >>"$ORDER"; echo "3 passed in 0.01s"; [ "$FAIL" != python ]'),
}
STAGES = ["C++ suite", "Python suite", "sanitizer stage"]


@pytest.mark.parametrize("fail, failed_stage", [
    ("none", None), ("cpp", "C++ suite"), ("python", "Python suite"), ("sanitize", "sanitizer stage")])
def test_test_command_runs_every_stage_and_reports_each(tmp_path, fail, failed_stage):
    copy = tmp_path / "quelm"
    (copy / "scripts").mkdir(parents=True)
    shutil.copy2(os.path.join(REPO, "scripts", "test.sh"), copy / "scripts" / "test.sh")
    for path, body in STAGE_STUBS.values():
        stub = copy / path
        stub.parent.mkdir(exist_ok=True)
        stub.write_text("#!/bin/bash\n" + body + "\n")
        stub.chmod(0o755)
    order = tmp_path / "order"
    env = {**os.environ, "PYTHON": str(copy / "bin" / "python"), "ORDER": str(order), "FAIL": fail}
    proc = subprocess.run(["bash", "scripts/test.sh"], cwd=copy, env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=120)

    assert (proc.returncode == 0) == (failed_stage is None), proc.stdout + proc.stderr
    ran = order.read_text().split("\n")
    # The test toolchain is installed first; the Python suite runs before the
    # sanitizer stage, and every stage runs whichever failed.
    assert ran[0] == "setup --tests"
    assert ran.index("cmake") < ran.index("pytest") < ran.index("sanitize")
    for stage in STAGES:
        status = "FAILED \\(1\\)" if stage == failed_stage else "passed"
        assert re.search(rf"^{re.escape(stage)} +{status} +\d+ s$", proc.stdout, re.M), proc.stdout
    assert proc.stdout.rstrip().endswith("Python suite: 3 passed in 0.01s")
